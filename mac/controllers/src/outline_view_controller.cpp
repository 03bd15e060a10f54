/*
 * Drives the folder outline window. init chooses the root folder and a temp folder and subscribes
 * to session notifications; awakeFromNib then attaches the view and checks the root path that init
 * chose. The data-source methods serve OutlineViewNode trees kept in the shared Session, which
 * also holds the selected item and the bTableViewChanged flag that makes nodes reread their
 * folders during a reload. Methods that touch the view do nothing until awakeFromNib has set it,
 * and the quit and window-close handlers delete the temp folder first.
 */
#include "mac/outline_view_controller.h"

#include "mac/get_app_path.h"
#include "mac/outline_view_node.h"

#include <algorithm>

namespace ferry::mac {

OutlineViewController::OutlineViewController(Session& session, const Workspace& workspace,
                                             const StringTable& strings, SheetPort& sheets, AppPort& app,
                                             StartupFacts facts)
    : m_session(session), m_workspace(workspace), m_strings(strings), m_sheets(sheets), m_app(app),
      m_facts(std::move(facts)), m_volumes(session, app, sheets, strings, [this] { deleteTempFolder(); }) {}

// The observer callbacks capture this, so each one init registered is removed here; otherwise a
// later post would run on a destroyed controller.
OutlineViewController::~OutlineViewController() {
    for (const auto token : m_observers)
        m_session.nc.removeObserver(token);
}

void OutlineViewController::deleteTempFolder() {
    // An empty tempLocation means init made no temp folder (no runtime folder, or all three
    // attempts failed), so there is nothing to delete.
    if (!m_session.tempLocation.empty())
        m_rsutil.DeleteTempFolder(m_session.tempLocation);
}

// Callers pass deleteTemp false when the failure comes before any temp folder was made. The
// process always ends with status 1 after the message.
void OutlineViewController::terminateWithMessage(const char* key, bool deleteTemp) {
    okButtonDlgHandler message(m_strings.localizedString(key), m_strings.localizedString("OK_BUTTON", u"ok"));
    message.showCustomDlg(m_sheets, SheetParent::None);
    if (deleteTemp)
        deleteTempFolder();
    m_app.terminate(1);
}

// The root comes from a bound folder first, then a drive, then the launch location found by
// GetAppPath. Only a bound folder sets boundToFolder, which lets awakeFromNib skip the
// removable-media check.
bool OutlineViewController::init(const BindOptions& options) {
    if (!options.bindFolder.empty()) {
        m_session.applicationRootPath = options.bindFolder;
        m_session.boundToFolder = true;
    } else if (!options.drive.empty()) {
        m_session.applicationRootPath = options.drive;
    } else {
        GetAppPath locator(m_session, m_workspace, m_strings, m_facts.programFolder);
        if (!locator.getApplicationLaunchPath()) {
            // The launch path could not be found, so the app ends before any temp folder exists.
            terminateWithMessage("MESSAGE_CANNOT_FIND_ACCESS_UTILITY", false);
            return false;
        }
    }
    m_app.consoleLine("correct app path");
    // programFiles is derived from the root, so it must come after every branch above has set
    // applicationRootPath.
    m_session.programFiles = app::ProgramFiles::forDrive(m_session.applicationRootPath);

    if (!m_facts.runtimeFolder.empty()) {
        // Temp folders left by earlier runs are cleared before a new one is made.
        RSUtil::removeStaleTempFolders(m_facts.runtimeFolder);
        // Another instance cleaning up at the same moment may take a new folder before it is locked
        // (and remove it): then a new one.
        for (int attempt = 0; attempt < 3 && m_session.tempLocation.empty(); ++attempt) {
            // Each attempt draws a fresh random path. The loop stops at the first folder that is
            // created and locked, and leaves tempLocation empty after three failures.
            const std::string path = RSUtil::tempFolderPath(m_facts.runtimeFolder);
            if (m_rsutil.CreateTempFolder(path))
                m_session.tempLocation = path;
        }
    }
    // Nodes start out reading from their cache. The two observers keep the view in step with table
    // changes and double-clicks posted on the session's notification center.
    m_session.bTableViewChanged = false;
    m_observers.push_back(
        m_session.nc.addObserver(kTableViewContentsChanged, [this] { reloadOutlineView(); }));
    m_observers.push_back(
        m_session.nc.addObserver(kTableItemDoubleClicked, [this] { expandItemInOutlineView(); }));
    return true;
}

bool OutlineViewController::awakeFromNib(OutlineViewPort& view) {
    m_view = &view;
    m_volumes.startWatching(m_workspace.drives().mountedVolumes());
    const std::vector<std::string> media = m_workspace.mountedRemovableMedia();
    // The root must exactly equal one of the mounted removable-media paths as a string, unless the
    // app is bound to a folder.
    const bool mounted = std::find(media.begin(), media.end(), m_session.applicationRootPath) != media.end();
    if (m_session.boundToFolder || mounted) {
        // Row 0 is the root node, the only child of the outline's top.
        m_view->selectRow(0);
        return true;
    }
    terminateWithMessage("MESSAGE_INCORRECT_PATH_FOR_APP_LAUNCH", true);
    return false;
}

void OutlineViewController::applicationDidFinishLaunching() {
    // The flag is cleared before the dialog, so the NTFS notice appears at most once per session.
    if (!m_session.showNTFSMessage)
        return;
    m_session.showNTFSMessage = false;
    okButtonDlgHandler notice(m_strings.localizedString("MESSAGE_NTFS_DRIVE"),
                              m_strings.localizedString("OK_BUTTON", u"ok"));
    notice.showCustomDlg(m_sheets, SheetParent::MainWindow);
}

void OutlineViewController::quitApplication() {
    deleteTempFolder();
    m_app.terminate(0);
}

void OutlineViewController::handleQuitEvent() {
    deleteTempFolder();
    m_app.terminate(0);
}

void OutlineViewController::windowWillClose() {
    deleteTempFolder();
    m_app.terminate(0);
}

// Deletes the temp folder and answers true, so the app quits once its last window closes.
bool OutlineViewController::applicationShouldTerminateAfterLastWindowClosed() {
    deleteTempFolder();
    return true;
}

std::shared_ptr<OutlineViewNode> OutlineViewController::rootItem() {
    return OutlineViewNode::rootItem(m_session);
}

int OutlineViewController::numberOfChildrenOfItem(OutlineViewNode* item) {
    // A null item stands for the invisible top of the outline, whose only child is the root. A
    // node that is not a folder reports -1 here.
    return item == nullptr ? 1 : item->numberOfChildren();
}

OutlineViewNode* OutlineViewController::childOfItem(int index, OutlineViewNode* item) {
    if (item == nullptr)
        return index == 0 ? rootItem().get() : nullptr;
    return item->childAtIndex(index);
}

bool OutlineViewController::isItemExpandable(OutlineViewNode* item) {
    // The top is always expandable. A node that is not a folder (-1) and an empty folder (0) are
    // not.
    return item == nullptr || item->numberOfChildren() > 0;
}

std::string OutlineViewController::objectValueForItem(const OutlineViewNode* item) const {
    // The displayed text is the node's last path component.
    return item == nullptr ? std::string() : item->relativePath();
}

void OutlineViewController::outlineViewSelectionDidChange() {
    if (m_view == nullptr)
        return;
    // The node is stored in the session as a shared pointer so the selection keeps it alive across
    // reloads. It is then expanded, and kOutlineSelectionChanged is posted.
    OutlineViewNode* node = m_view->itemAtRow(m_view->selectedRow());
    m_session.selectedItem = node == nullptr ? nullptr : node->shared_from_this();
    if (node != nullptr)
        m_view->expandItem(node);
    m_session.nc.post(kOutlineSelectionChanged);
}

// Expanded rows are recorded by last path component, because the node objects are replaced on
// reload and only names can be matched afterwards.
std::vector<std::string> OutlineViewController::expandedState() const {
    std::vector<std::string> names;
    if (m_view == nullptr)
        return names;
    for (int row = 0; row < m_view->numberOfRows(); ++row) {
        const OutlineViewNode* node = m_view->itemAtRow(row);
        if (node != nullptr && m_view->isItemExpanded(node))
            names.push_back(node->relativePath());
    }
    return names;
}

// Rows are rescanned for each name, and expanding a node adds rows below it. Since expandedState
// lists parents before their children, a child folder becomes findable once its parent has been
// expanded.
void OutlineViewController::setExpandedState(const std::vector<std::string>& names) {
    if (m_view == nullptr)
        return;
    for (const std::string& name : names) {
        for (int row = 0; row < m_view->numberOfRows(); ++row) {
            OutlineViewNode* node = m_view->itemAtRow(row);
            if (node != nullptr && node->relativePath() == name) {
                m_view->expandItem(node);
                break;
            }
        }
    }
}

void OutlineViewController::setSelectedItem(OutlineViewNode* node) {
    if (m_view == nullptr || node == nullptr)
        return;
    const int row = m_view->rowForItem(node);
    if (row >= 0)
        m_view->selectRow(row);
}

void OutlineViewController::reloadOutlineView() {
    if (m_view == nullptr)
        return;
    // The rows shown now are read as they are; only the reload itself makes the nodes read their folders
    // again (a node read while the view still holds the old ones would leave the view pointing at nodes
    // that are gone).
    m_session.bTableViewChanged = false;
    // The selection is kept as a row number. For example, a selection at row 3 reselects whatever
    // node sits at row 3 once the expanded state is restored.
    const int selectedRow = m_session.selectedItem ? m_view->rowForItem(m_session.selectedItem.get()) : -1;
    const std::vector<std::string> expanded = expandedState();
    // The flag is set only around reloadData, so rootItem builds a new root and children() rereads
    // folders during the reload. expandedState above ran with the flag false and read the old
    // cached nodes.
    m_session.bTableViewChanged = true;
    m_view->reloadData();
    m_session.bTableViewChanged = false;
    setExpandedState(expanded);
    // Deselecting first means that, when the old row no longer exists, the view is left with no
    // selection.
    m_view->deselectAll();
    if (selectedRow >= 0)
        setSelectedItem(m_view->itemAtRow(selectedRow));
}

// Runs on a table double-click. It looks among the selected node's children for the one named
// selectedItemInTableView, expands the selected node and selects that child. Nothing happens when
// no child matches or the selection is not a folder.
void OutlineViewController::expandItemInOutlineView() {
    if (m_view == nullptr || !m_session.selectedItem)
        return;
    const auto* children = m_session.selectedItem->children();
    if (children == nullptr)
        return;
    for (const auto& child : *children) {
        if (child->relativePath() == m_session.selectedItemInTableView) {
            m_view->expandItem(m_session.selectedItem.get());
            setSelectedItem(child.get());
            return;
        }
    }
}

} // namespace ferry::mac
