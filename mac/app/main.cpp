// ferrymac: finds the removable drive it was started from and shows it, encrypted files marked.
#include "mac/command_line.h"
#include "macqt/program.h"
#include "macqt/qt_support.h"

#include "platform/drives.h"

#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    using namespace ferry;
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

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ferrymac"));
    QApplication::setApplicationVersion(QStringLiteral(FERRY_PRODUCT_VERSION));
    macqt::ensureIconTheme();

    std::vector<std::string> arguments;
    for (const QString& a : QApplication::arguments())
        arguments.push_back(macqt::toPath(a));
    const mac::CommandLineResult command = mac::parseCommandLine(arguments, FERRY_PRODUCT_VERSION);
    if (!command.proceed) {
        (command.toStandardError ? std::cerr : std::cout) << command.output;
        return command.exitStatus;
    }

    const QString programFolder = QApplication::applicationDirPath();
    mac::StringTable strings;
    const QString tablePath = programFolder + QStringLiteral("/en.lproj/Localizable.strings");
    if (std::string error; !strings.load(macqt::toPath(tablePath), &error))
        std::cerr << "ferrymac: the string table: " << error << " (built-in texts are shown)\n";

    const auto drives = platform::linuxDriveFacts();
    const auto watcher = platform::linuxMountWatcher();
    macqt::ProgramPlatform platform;
    platform.drives = drives.get();
    platform.watcher = watcher.get();
    platform.dates = &mac::systemFileDates();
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
