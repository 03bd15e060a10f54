// ferrymac: finds the removable drive it was started from and shows it, encrypted files marked.
#include "mac/command_line.h"
#include "macfiles/engine_file_work.h"
#include "macqt/program.h"
#include "macqt/qt_support.h"

#include "platform/drives.h"
#include "platform/process_protection.h"
#include "platform/system_info.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    using namespace ferry;
    // Passwords live in this process's memory: no core file or other process may carry them off.
    platform::protectProcessMemory();
    for (int i = 1; i < argc; ++i) {
        // Help and version need no display.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            std::strcmp(argv[i], "--version") == 0) {
            const mac::CommandLineResult command =
                mac::parseCommandLine(std::vector<std::string>(argv, argv + argc), FERRY_PRODUCT_VERSION);
            (command.toStandardError ? std::cerr : std::cout) << command.output;
            return command.exitStatus;
        }
        // Screenshots are rendered offscreen, the same wherever they are made.
        if (std::strcmp(argv[i], "--screenshots") == 0 && std::getenv("QT_QPA_PLATFORM") == nullptr)
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Only the plugins carried on the drive, and its data, found from the program's own file (also when
    // it was started through the dynamic loader, where the toolkit would look beside the loader).
    const platform::CarriedFolders carried = platform::carriedFolders();
    if (!carried.plugins.empty())
        QCoreApplication::setLibraryPaths({QString::fromStdString(carried.plugins)});
    const bool choseWayland = platform::preferWaylandWindows();
    QApplication app(argc, argv);
    if (choseWayland)
        qunsetenv("QT_QPA_PLATFORM");
    QApplication::setApplicationName(QStringLiteral("Ferrymac"));
    QApplication::setApplicationVersion(QStringLiteral(FERRY_PRODUCT_VERSION));
    // File types and icons carried with the program (qt.conf's data folder when it runs from a drive).
    platform::addDataFolder(carried.data.empty() ? QLibraryInfo::path(QLibraryInfo::DataPath).toStdString()
                                                 : carried.data);
    macqt::ensureIconTheme();

    std::vector<std::string> arguments;
    for (const QString& a : QApplication::arguments())
        arguments.push_back(macqt::toPath(a));
    const mac::CommandLineResult command = mac::parseCommandLine(arguments, FERRY_PRODUCT_VERSION);
    if (!command.proceed) {
        (command.toStandardError ? std::cerr : std::cout) << command.output;
        return command.exitStatus;
    }

    const QString programFolder = QFileInfo(macqt::fromPath(platform::systemInfo().executablePath())).path();
    mac::StringTable strings;
    const QString tablePath = programFolder + QStringLiteral("/en.lproj/Localizable.strings");
    if (std::string error; !strings.load(macqt::toPath(tablePath), &error))
        std::cerr << "ferrymac: the string table: " << error << " (built-in texts are shown)\n";

    mac::EngineFileWork files;
    const auto drives = platform::linuxDriveFacts();
    const auto watcher = platform::linuxMountWatcher();
    macqt::ProgramPlatform platform;
    platform.drives = drives.get();
    platform.watcher = watcher.get();
    platform.dates = &mac::systemFileDates();
    platform.files = &files;
    platform.facts.programFolder = macqt::toPath(programFolder);
    platform.facts.runtimeFolder = platform::userRuntimeFolder();
    platform.handleQuitSignals = true;

    macqt::FerrymacProgram program(platform, strings);
    const bool screenshots = !command.options.screenshotFolder.empty();
    if (const auto status = program.start(command.options.bind, !screenshots))
        return *status;
    if (screenshots)
        return macqt::renderScreenshots(program, macqt::fromPath(command.options.screenshotFolder));
    return program.exec();
}
