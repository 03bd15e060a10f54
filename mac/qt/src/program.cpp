/*
 * Wires the program together. The program class owns the session, the workspace, the app port and
 * both controllers. Its start method creates the main window and hands the window's view ports to
 * the controllers. Outside events reach the Qt event loop through socket notifiers: one on the
 * mount watcher's descriptor, and one on a pipe that a signal handler writes to on quit signals.
 * QtAppPort records only the first termination and its status; start and exec check it, so a quit
 * requested during start-up skips the event loop.
 */
#include "macqt/program.h"

#include "macqt/main_window.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace ferry::macqt {

namespace {

// The quit request of the desktop or the terminal (SIGTERM, SIGHUP, SIGINT), brought to the event loop
// through a pipe so the temporary folder is deleted before the program ends.
int g_quitPipe[2] = {-1, -1};

// Only write() is called because it is async-signal-safe. The byte's value is never read; its
// arrival is what wakes the read notifier.
void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_quitPipe[1], &byte, 1);
}

int quitSignalDescriptor() {
    // The static initializer creates the pipe and installs the handlers once, however often this
    // is called. A result of -1 means the pipe could not be made and no handlers were installed.
    static const int fd = [] {
        // The pipe is non-blocking so that a full pipe makes the handler's write fail instead of
        // blocking inside a signal handler. It also lets the drain loop stop once the pipe is
        // empty.
        if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes system calls interrupted by these signals resume instead of failing.
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGTERM, SIGHUP, SIGINT})
            ::sigaction(signal, &action, nullptr);
        return g_quitPipe[0];
    }();
    return fd;
}

} // namespace

QtAppPort::QtAppPort(std::function<void(std::string_view)> console, std::function<void(int)> endEventLoops)
    : m_console(std::move(console)), m_endEventLoops(std::move(endEventLoops)) {}

void QtAppPort::consoleLine(std::string_view line) {
    // Without a console callback, lines go to standard error.
    if (m_console)
        m_console(line);
    else
        std::cerr << line << '\n' << std::flush;
}

void QtAppPort::terminate(int exitStatus) {
    // Only the first call takes effect; the exit statuses of later calls are ignored.
    if (m_terminated)
        return;
    m_terminated = true;
    m_status = exitStatus;
    // Ends every event loop, nested sheets included; before the main loop runs, start-up sees the flag.
    if (m_endEventLoops)
        m_endEventLoops(exitStatus);
    else
        QCoreApplication::exit(exitStatus);
}

FerrymacProgram::FerrymacProgram(ProgramPlatform platform, const mac::StringTable& strings,
                                 std::function<void(std::string_view)> console)
    : m_platform(std::move(platform)), m_strings(strings),
      m_workspace(*m_platform.drives,
                  m_platform.dates != nullptr ? *m_platform.dates : mac::systemFileDates()),
      m_sheets(this), m_app(std::move(console), m_platform.endEventLoops),
      m_outline(m_session, m_workspace, strings, m_sheets, m_app, m_platform.facts),
      m_table(m_session, m_workspace, m_desktop, strings, m_sheets, m_app) {}

FerrymacProgram::~FerrymacProgram() {
    // The window is destroyed first, while the controllers and session it refers to still exist.
    m_window.reset();
    if (!m_session.tempLocation.empty())
        mac::RSUtil().DeleteTempFolder(m_session.tempLocation);
}

QWidget* FerrymacProgram::mainWindow() const {
    return m_window.get();
}

std::optional<int> FerrymacProgram::start(const mac::BindOptions& options, bool launchNotices) {
    // When a step fails, start returns the status held by the app port rather than nullopt.
    if (!m_outline.init(options))
        return m_app.exitStatus();
    m_window = std::make_unique<MainWindow>(m_session, m_outline, m_table, m_strings, m_desktop);
    m_table.viewDidLoad(m_window->tablePort());
    if (!m_outline.awakeFromNib(m_window->outlinePort()))
        return m_app.exitStatus();

    if (m_platform.watcher != nullptr && m_platform.watcher->descriptor() >= 0) {
        // The watcher's descriptor is watched for exceptional conditions. changed() confirms a
        // real change before the mounted volumes are read again.
        m_mountNotifier =
            new QSocketNotifier(m_platform.watcher->descriptor(), QSocketNotifier::Exception, this);
        connect(m_mountNotifier, &QSocketNotifier::activated, this, [this] {
            if (m_platform.watcher->changed())
                mountTableChanged();
        });
    }
    if (m_platform.handleQuitSignals) {
        if (const int fd = quitSignalDescriptor(); fd >= 0) {
            m_quitNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(m_quitNotifier, &QSocketNotifier::activated, this, [this, fd] {
                // Drains every pending byte, so several signals lead to one handleQuitEvent and
                // the notifier does not fire again for the same bytes.
                char buffer[16];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
                m_outline.handleQuitEvent();
            });
        }
    }
    connect(qApp, &QGuiApplication::lastWindowClosed, this,
            [this] { m_outline.applicationShouldTerminateAfterLastWindowClosed(); });

    m_window->show();
    if (launchNotices)
        QTimer::singleShot(0, this, [this] { m_outline.applicationDidFinishLaunching(); });
    if (m_app.terminated())
        return m_app.exitStatus();
    // nullopt tells the caller that start-up succeeded and exec() should run next.
    return std::nullopt;
}

int FerrymacProgram::exec() {
    if (m_app.terminated())
        return m_app.exitStatus();
    const int status = QApplication::exec();
    // A termination requested during the loop overrides the loop's own return value.
    return m_app.terminated() ? m_app.exitStatus() : status;
}

void FerrymacProgram::mountTableChanged() {
    // Sends the controller's volume notifier the full list of currently mounted volumes.
    m_outline.volumeNotifier().mountTableChanged(m_platform.drives->mountedVolumes());
}

} // namespace ferry::macqt
