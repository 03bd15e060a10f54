// The application's delegate: start-up (binding to the drive, the temporary folder), the quit paths,
// the volume notifications, and the folder tree's data source and maintenance. The tree itself is
// reached through OutlineViewPort, so every rule here runs without widgets.
#pragma once

#include "mac/device.h"
#include "mac/rs_util.h"
#include "mac/session.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"
#include "mac/volume_notifier.h"
#include "mac/workspace.h"

#include <optional>
#include <string>
#include <vector>

namespace ferry::mac {

class OutlineViewNode;

// The folder tree as the controller sees it: rows of visible nodes, top to bottom.
class OutlineViewPort {
public:
    virtual ~OutlineViewPort() = default;
    // Reloads every node from the data source (the session's root is made again meanwhile).
    virtual void reloadData() = 0;
    virtual int numberOfRows() const = 0;
    virtual OutlineViewNode* itemAtRow(int row) const = 0;
    // -1 when the node has no row (not shown, or not part of the tree any more).
    virtual int rowForItem(const OutlineViewNode* node) const = 0;
    virtual bool isItemExpanded(const OutlineViewNode* node) const = 0;
    virtual void expandItem(OutlineViewNode* node) = 0;
    // -1 when no row is selected.
    virtual int selectedRow() const = 0;
    // Selects the row alone; the view then reports the selection change (outlineViewSelectionDidChange).
    virtual void selectRow(int row) = 0;
    virtual void deselectAll() = 0;
};

// How the program was asked to bind.
struct BindOptions {
    std::string drive;      // --drive PATH: this mounted drive instead of searching
    std::string bindFolder; // --bind-folder PATH: any folder, without the removable-drive check
};

// The facts the program starts from, injected so that tests can start it on a fake platform.
struct StartupFacts {
    std::string programFolder; // the folder the program runs from (the mounted image)
    std::string runtimeFolder; // the user's private runtime folder, which holds the temporary folder
};

class OutlineViewController {
public:
    OutlineViewController(Session& session, const Workspace& workspace, const StringTable& strings,
                          SheetPort& sheets, AppPort& app, StartupFacts facts);
    ~OutlineViewController();
    OutlineViewController(const OutlineViewController&) = delete;
    OutlineViewController& operator=(const OutlineViewController&) = delete;

    // Start-up, first half: binds to the drive and makes the temporary folder. False when the program
    // must end (the message has been shown and termination requested).
    bool init(const BindOptions& options);
    // Start-up, second half, once the window exists: registers for volume notifications and selects
    // the drive's root in the tree. False when the program must end.
    bool awakeFromNib(OutlineViewPort& view);
    // Launching finished: the NTFS notice, once.
    void applicationDidFinishLaunching();

    // Quit paths: each deletes the temporary folder first.
    void quitApplication();
    void handleQuitEvent();
    void windowWillClose();
    bool applicationShouldTerminateAfterLastWindowClosed();

    // Data source (nullptr stands for the invisible top item).
    int numberOfChildrenOfItem(OutlineViewNode* item);
    OutlineViewNode* childOfItem(int index, OutlineViewNode* item);
    bool isItemExpandable(OutlineViewNode* item);
    std::string objectValueForItem(const OutlineViewNode* item) const;
    // The root node as the data source hands it out (made again while bTableViewChanged is set).
    std::shared_ptr<OutlineViewNode> rootItem();

    void outlineViewSelectionDidChange();
    void reloadOutlineView();
    void refreshViews() { reloadOutlineView(); }
    void expandItemInOutlineView();
    void setSelectedItem(OutlineViewNode* node);
    std::vector<std::string> expandedState() const;
    void setExpandedState(const std::vector<std::string>& names);

    VolumeNotifier& volumeNotifier() { return m_volumes; }
    const std::string& tempLocation() const { return m_session.tempLocation; }

private:
    void deleteTempFolder();
    void terminateWithMessage(const char* key, bool deleteTemp);

    Session& m_session;
    const Workspace& m_workspace;
    const StringTable& m_strings;
    SheetPort& m_sheets;
    AppPort& m_app;
    StartupFacts m_facts;
    RSUtil m_rsutil;
    VolumeNotifier m_volumes;
    OutlineViewPort* m_view = nullptr;
    std::vector<NotificationCenter::Token> m_observers;
};

} // namespace ferry::mac
