// The whole program, assembled: the session, the controllers, the window, the sheets, the mount-table
// watcher and the quit signals. Platform objects are handed in, so tests start the program on fake drives.
#pragma once

#include "mac/outline_view_controller.h"
#include "mac/session.h"
#include "mac/string_table.h"
#include "mac/table_view_controller.h"
#include "mac/workspace.h"
#include "macqt/qt_desktop.h"
#include "macqt/sheet_dialogs.h"

#include "platform/drives.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QSocketNotifier;

namespace ferry::macqt {

class MainWindow;

struct ProgramPlatform {
    const platform::DriveFacts* drives = nullptr;
    platform::MountWatcher* watcher = nullptr; // may be null: no volume notifications
    const mac::FileDates* dates = nullptr;
    mac::StartupFacts facts;
    // Whether SIGTERM, SIGHUP and SIGINT end the program through its quit path (the program itself, not
    // tests).
    bool handleQuitSignals = false;
    // Ends the event loops when the program ends (QCoreApplication::exit when none is given). Tests that
    // go on running sheets after a program ended hand in their own.
    std::function<void(int)> endEventLoops;
};

// The application object as the controllers see it: console lines and termination.
class QtAppPort : public mac::AppPort {
public:
    QtAppPort(std::function<void(std::string_view)> console, std::function<void(int)> endEventLoops);
    void consoleLine(std::string_view line) override;
    void terminate(int exitStatus) override;
    bool terminated() const { return m_terminated; }
    int exitStatus() const { return m_status; }

private:
    std::function<void(std::string_view)> m_console;
    std::function<void(int)> m_endEventLoops;
    bool m_terminated = false;
    int m_status = 0;
};

class FerrymacProgram : public QObject, public SheetParents {
    Q_OBJECT
public:
    // `console` receives the diagnostic lines (standard error when none is given).
    FerrymacProgram(ProgramPlatform platform, const mac::StringTable& strings,
                    std::function<void(std::string_view)> console = {});
    ~FerrymacProgram() override;

    // Start-up in order: binding and the temporary folder, the window, the table's view (device
    // properties, the crypto module), the tree's root selected, the window shown, and the NTFS notice
    // once the event loop runs (unless `launchNotices` is false: pictures, not a session). Returns the exit
    // status when the program ends during start-up.
    std::optional<int> start(const mac::BindOptions& options, bool launchNotices = true);
    // Runs the event loop until the program ends; returns its exit status.
    int exec();

    QWidget* mainWindow() const override;
    MainWindow* window() const { return m_window.get(); }
    mac::Session& session() { return m_session; }
    mac::OutlineViewController& outline() { return m_outline; }
    mac::TableViewController& table() { return m_table; }
    QtSheetPort& sheets() { return m_sheets; }
    QtDesktop& desktop() { return m_desktop; }
    const QtAppPort& app() const { return m_app; }
    const mac::StringTable& strings() const { return m_strings; }

    // The mount table changed (the watcher's descriptor fired, or a test says so).
    void mountTableChanged();

private:
    ProgramPlatform m_platform;
    const mac::StringTable& m_strings;
    mac::Session m_session;
    mac::Workspace m_workspace;
    QtDesktop m_desktop;
    QtSheetPort m_sheets;
    QtAppPort m_app;
    mac::OutlineViewController m_outline;
    mac::TableViewController m_table;
    std::unique_ptr<MainWindow> m_window;
    QSocketNotifier* m_mountNotifier = nullptr;
    QSocketNotifier* m_quitNotifier = nullptr;
};

// Renders the main window and each sheet (drawn on the window, as a sheet shows) as PNG files into
// `folder`: ferrymac-main.png and ferrymac-sheet-<name>.png. Returns 0, or 1 when a file could not be
// written.
int renderScreenshots(FerrymacProgram& program, const QString& folder);

} // namespace ferry::macqt
