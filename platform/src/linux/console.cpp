/*
 * Tells whether a standard stream is a terminal, opens the controlling terminal for prompts and
 * hidden input, and routes interrupt signals. Terminal::open opens /dev/tty and hands the
 * descriptor to Tty, which closes it when destroyed. readHiddenLine holds an EchoOff for the
 * length of one read, so echo is restored when the read ends. installInterruptHandler sends
 * SIGINT, SIGTERM and SIGHUP to onSignal, which calls the stored function.
 */
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ferry::platform {

bool isTerminal(StandardStream stream) {
    const int fd = stream == StandardStream::Input ? STDIN_FILENO
                   : stream == StandardStream::Output ? STDOUT_FILENO
                                                      : STDERR_FILENO;
    return ::isatty(fd) == 1;
}

namespace {

class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &m_saved) == 0) {
            termios t = m_saved;
            // Echo is cleared but ECHONL is set, so the typed newline still shows and later output
            // starts on a fresh line.
            t.c_lflag &= static_cast<tcflag_t>(~ECHO);
            t.c_lflag |= ECHONL;
            m_active = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
        }
    }
    ~EchoOff() {
        // Only a change that took effect is undone, so a descriptor whose settings could not be
        // read is left alone.
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
};

class Tty final : public Terminal {
public:
    explicit Tty(int fd) : m_fd(fd) {}
    ~Tty() override { ::close(m_fd); }
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    void write(std::string_view text) override {
        // A courtesy: reading goes on when it fails.
        (void)!::write(m_fd, text.data(), text.size());
    }

    Read readHiddenLine(SecretText& line, bool (*stop)()) override {
        EchoOff noEcho(m_fd);
        char c = 0;
        Read result = Read::Line;
        for (;;) {
            const ssize_t r = ::read(m_fd, &c, 1);
            // With no SA_RESTART in the handler's flags, a signal breaks the read with EINTR;
            // reading resumes unless stop asks to give up.
            if (r < 0 && errno == EINTR) {
                if (stop != nullptr && stop()) {
                    result = Read::Interrupted;
                    break;
                }
                continue;
            }
            if (r <= 0) {
                // End of input or a failed read ends the line; End is reported only when nothing
                // was typed.
                result = line.empty() ? Read::End : Read::Line;
                break;
            }
            if (c == '\n')
                break;
            line.push_back(c);
        }
        // The last character typed is wiped so it does not linger in this frame.
        c = 0;
        return result;
    }

private:
    int m_fd;
};

void (*g_first)() = nullptr;
std::atomic<bool> g_signalled{false};

extern "C" void onSignal(int sig) {
    // The exchange tells the first signal from later ones: a second restores the default action
    // and raises it again, ending the process.
    if (g_signalled.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    if (g_first != nullptr)
        g_first();
}

} // namespace

std::unique_ptr<Terminal> Terminal::open() {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    return std::make_unique<Tty>(fd);
}

void installInterruptHandler(void (*first)()) {
    g_first = first;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

} // namespace ferry::platform
