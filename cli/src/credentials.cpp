#include "credentials.h"

#include "runner.h"
#include "text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ferry::cli {

namespace {

// A small std::string-like holder for UTF-8 secrets that wipes itself.
using SecureString = std::basic_string<char, std::char_traits<char>, ferry::ZeroingAllocator<char>>;

ferry::SecureWString toSecureWide(const SecureString& utf8) {
    ferry::SecureWString out;
    utf8ToSecureUtf16(std::string_view(utf8.data(), utf8.size()), out);
    return out;
}

void stripLineEnd(SecureString& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

class TerminalEcho {
public:
    explicit TerminalEcho(int fd) : m_fd(fd) {
        if (::tcgetattr(fd, &m_saved) == 0) {
            termios t = m_saved;
            t.c_lflag &= static_cast<tcflag_t>(~ECHO);
            t.c_lflag |= ECHONL;
            m_active = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
        }
    }
    ~TerminalEcho() {
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    TerminalEcho(const TerminalEcho&) = delete;
    TerminalEcho& operator=(const TerminalEcho&) = delete;

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
};

SecureString readLineFromTerminal(int fd, const std::string& prompt) {
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        // The prompt is a courtesy; reading goes on.
    }
    TerminalEcho noEcho(fd);
    SecureString line;
    char c;
    for (;;) {
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) {
            if (interruptFlag().load())
                throw UsageError("interrupted");
            continue;
        }
        if (r <= 0) {
            if (line.empty())
                throw UsageError("no password entered");
            break;
        }
        if (c == '\n')
            break;
        line.push_back(c);
    }
    c = 0;
    stripLineEnd(line);
    return line;
}

} // namespace

ferry::SecureWString readPasswordFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw UsageError("cannot read password file " + path + ": " + std::strerror(errno));
    SecureString content;
    char buf[256];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        content.append(buf, static_cast<std::size_t>(r));
        if (content.find('\n') != SecureString::npos || content.size() > 64 * 1024)
            break;
    }
    ferry::secureWipe(buf, sizeof buf);
    ::close(fd);
    std::size_t nl = content.find('\n');
    if (nl != SecureString::npos)
        content.resize(nl);
    stripLineEnd(content);
    return toSecureWide(content);
}

std::optional<ferry::SecureWString> passwordFromEnvironment() {
    const char* value = std::getenv("FERRY_PASSWORD");
    if (value == nullptr)
        return std::nullopt;
    SecureString s(value);
    return toSecureWide(s);
}

bool haveTerminal() {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

ferry::SecureWString askPassword(const std::string& prompt, bool confirm) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw UsageError("no terminal to ask for a password; use --password-file or FERRY_PASSWORD");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    for (int attempt = 0; attempt < 3; ++attempt) {
        SecureString first = readLineFromTerminal(fd, prompt);
        if (!confirm)
            return toSecureWide(first);
        SecureString second = readLineFromTerminal(fd, "Confirm password: ");
        if (first == second)
            return toSecureWide(first);
        const char msg[] = "The Password and Confirm Password do not match.\n";
        (void)!::write(fd, msg, sizeof msg - 1);
    }
    throw UsageError("passwords did not match");
}

ferry::SecureBuffer parseHexKey(const std::string& hex) {
    if (hex.size() % 2 != 0)
        throw UsageError("--upc-key: odd number of hexadecimal digits");
    ferry::SecureBuffer key;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            throw UsageError("--upc-key: not a hexadecimal key");
        };
        key.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw UsageError("--upc-key: a workstation key has 16, 24 or 32 bytes (32, 48 or 64 hex digits)");
    return key;
}

} // namespace ferry::cli
