// ferrywin: the explorer program. Parses its command line, runs the session's start-up checks with the
// computer's real drives, lock and registry, and opens the explorer window.
#include "platform/drives.h"
#include "platform/process_protection.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "win/command_line.h"
#include "win/explorer_app.h"
#include "winqt/icon_theme.h"
#include "winqt/main_frame.h"
#include "winqt/qt_ui_port.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <unistd.h>

using namespace ferry;

namespace {

// SIGINT, SIGTERM and SIGHUP end the program the way closing its window does, without asking anything
// (see CMainFrame::endOnSignal): the handler only writes a byte that the event loop reads.
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

void closeOnSignals(winqt::CMainFrame& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
        window.endOnSignal(); // sessionEnded then ends the program
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    // Passwords live in this process's memory: no core file or other process may carry them off.
    platform::protectProcessMemory();
    // --help and --version need no window system: answered before the toolkit starts.
    const win::CommandLine early =
        win::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), true);
    if (early.help) {
        std::cout << early.usage;
        return 0;
    }
    if (early.version) {
        std::cout << win::versionText() << "\n";
        return 0;
    }
    if (early.bind.mode != win::BindMode::Executable) {
        std::error_code ec;
        if (!std::filesystem::is_directory(early.bind.path, ec)) {
            std::cerr << "ferrywin: "
                      << (early.bind.mode == win::BindMode::Drive ? "--drive" : "--bind-folder")
                      << ": not a folder: " << early.bind.path << "\n";
            return 2;
        }
    }
    // A screenshot can be made without a display.
    if (!early.screenshot.empty() && !hasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // Only the plugins carried on the drive, and its data, found from the program's own file (also when
    // it was started through the dynamic loader, where the toolkit would look beside the loader).
    const platform::CarriedFolders carried = platform::carriedFolders();
    if (!carried.plugins.empty())
        QCoreApplication::setLibraryPaths({QString::fromStdString(carried.plugins)});
    const bool choseWayland = platform::preferWaylandWindows();
    QApplication qtApp(argc, argv);
    if (choseWayland)
        qunsetenv("QT_QPA_PLATFORM");
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i)
        rest.emplace_back(argv[i]); // what the toolkit left of the command line
    const win::CommandLine options = win::parseCommandLine(rest);
    if (!options.error.empty()) {
        std::cerr << "ferrywin: " << options.error << "\nRun 'ferrywin --help' for the options.\n";
        return 2;
    }
    // File types and icons carried with the program (qt.conf's data folder when it runs from a drive).
    platform::addDataFolder(carried.data.empty() ? QLibraryInfo::path(QLibraryInfo::DataPath).toStdString()
                                                 : carried.data);
    winqt::useIconTheme();

    win::CKVExplorerApp app;
    winqt::QtUiPort ui;
    const std::unique_ptr<platform::InstanceLock> lock = platform::linuxInstanceLock();
    const std::unique_ptr<platform::DriveFacts> drives = platform::linuxDriveFacts();
    const std::unique_ptr<platform::MountWatcher> watcher = platform::linuxMountWatcher();
    const win::StartupPlatform computer{*lock, *drives, platform::registry(),
                                        platform::systemInfo().executablePath(),
                                        platform::userRuntimeFolder()};
    if (app.startup(computer, options.bind, ui) != win::StartupResult::Run)
        return 1;

    winqt::CMainFrame frame(app, ui, *drives, watcher.get());
    QObject::connect(&frame, &winqt::CMainFrame::sessionEnded, &qtApp,
                     [](int code) { QCoreApplication::exit(code); });
    if (options.quitAfterShown || !options.screenshot.empty()) {
        QObject::connect(&frame, &winqt::CMainFrame::firstFillDone, &qtApp, [&] {
            // One more turn of the event loop, so that the filled rows are painted.
            QTimer::singleShot(0, &qtApp, [&] {
                int code = 0;
                if (!options.screenshot.empty()) {
                    const QString file = QFile::decodeName(QByteArray::fromStdString(options.screenshot));
                    if (frame.grab().save(file, "PNG")) {
                        std::cout << "ferrywin: the window is in " << QDir(file).absolutePath().toStdString()
                                  << "\n";
                    } else {
                        std::cerr << "ferrywin: cannot write " << options.screenshot << "\n";
                        code = 1;
                    }
                }
                frame.close();
                QCoreApplication::exit(code);
            });
        });
    }
    closeOnSignals(frame);
    frame.show();
    if (!options.quitAfterShown && options.screenshot.empty())
        QObject::connect(&frame, &winqt::CMainFrame::firstFillDone, &frame, &winqt::CMainFrame::takeUpLeftovers,
                         Qt::QueuedConnection);
    return qtApp.exec();
}
