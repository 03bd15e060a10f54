/*
 * CMainFrame is the explorer window: a folder tree and a file list over the bound root, with
 * menus, popups, keys, drag-and-drop and paste that all lead to dispatch or bringIn. Commands run
 * the shared workflows through the QtUiPort. afterRun then rebuilds the views and selects what the
 * run touched. A QFileSystemWatcher on the loaded folders feeds a 300 ms single-shot timer whose
 * check rebuilds the tree or refills the list; CommandScope throws away changes that arrive while
 * a command runs. Removal of the drive, a signal or closing the window ends the session, and
 * sessionEnded is emitted after the pending work is handled.
 */
#include "winqt/main_frame.h"

#include "accessible.h"
#include "win/certificates.h"
#include "win/decrypt_workflow.h"
#include "win/default_password.h"
#include "win/encrypt_workflow.h"
#include "win/engine_file_work.h"
#include "win/file_operations.h"
#include "win/help_document.h"
#include "win/messages.h"
#include "win/open_and_track.h"
#include "win/unattended_ui.h"
#include "win/walk_plan.h"
#include "winqt/dialogs.h"
#include "winqt/models.h"
#include "winqt/qt_ui_port.h"
#include "winqt/views.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

#include <iostream>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::winqt {

namespace {

QString qs(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
// Paths are kept as bytes and converted only through QFile's local file-name encoding, so names
// the user's encoding cannot represent still round-trip.
QString fromPath(const std::string& p) {
    return QFile::decodeName(QByteArray::fromStdString(p));
}
std::string toPath(const QString& p) {
    return QFile::encodeName(p).toStdString();
}

// Uses lstat, so a symbolic link to a folder counts as not a folder, and a missing path gives
// false.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Leaves the caption empty, so the message box shows the application title.
void tell(QtUiPort& ui, std::u16string_view text, win::MessageIcon icon = win::MessageIcon::Information) {
    win::Message m;
    m.text = std::u16string(text);
    m.icon = icon;
    ui.showMessage(m);
}

// The folders directly in `folder`, as the tree would list them.
std::vector<std::string> subfoldersNow(const std::string& folder) {
    return win::CKVExplorerDoc::subfolders(folder);
}

} // namespace

// m_doc is built over the app's bound root. Registering this window with the UI port gives the
// port's dialogs a parent, and the destructor undoes this.
CMainFrame::CMainFrame(win::CKVExplorerApp& app, QtUiPort& ui, const platform::DriveFacts& drives,
                       platform::MountWatcher* watcher, QWidget* parent)
    : QMainWindow(parent), m_app(app), m_ui(ui), m_drives(drives), m_mountWatcher(watcher),
      m_doc(app.boundRoot()) {
    setObjectName(QStringLiteral("CMainFrame"));
    setWindowTitle(qs(win::text::kAppTitle));
    setAccessibleName(windowTitle());
    setWindowIcon(QIcon::fromTheme(QStringLiteral("drive-removable-media-usb")));
    m_ui.setParentWindow(this);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_logoBar = new CKVLogoBar(central);
    layout->addWidget(m_logoBar);

    m_splitter = new QSplitter(Qt::Horizontal, central);
    m_splitter->setObjectName(QStringLiteral("splitter"));
    m_splitter->setAccessibleName(QStringLiteral("Split"));
    m_splitter->setChildrenCollapsible(false);
    m_dirView = new CDirView(m_splitter);
    m_listView = new CKVExplorerView(m_splitter);
    m_treeModel = new CDirTreeModel(this);
    m_listModel = new CFileListModel(this);
    m_dirView->setModel(m_treeModel);
    m_listView->setModel(m_listModel);
    m_splitter->addWidget(m_dirView);
    m_splitter->addWidget(m_listView);
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 3);
    layout->addWidget(m_splitter, 1);
    setCentralWidget(central);
    QWidget::setTabOrder(m_dirView, m_listView);
    // Both viewports accept drops and pass their events to eventFilter, which handles drag, drop
    // and split tracking.
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(m_dirView), static_cast<QAbstractItemView*>(m_listView)}) {
        view->setAcceptDrops(true);
        view->viewport()->setAcceptDrops(true);
        view->viewport()->installEventFilter(this);
    }

    statusBar()->setObjectName(QStringLiteral("statusBar"));
    statusBar()->setAccessibleName(QStringLiteral("Status Bar"));
    m_bindingLabel = new QLabel(this);
    m_bindingLabel->setObjectName(QStringLiteral("binding"));
    const QString root = fromPath(m_app.boundRoot());
    m_bindingLabel->setText(
        m_app.bindMode() == win::BindMode::Folder
            ? QStringLiteral("Folder %1 (bound with --bind-folder: not checked as a removable drive)")
                  .arg(root)
            : QStringLiteral("Drive %1").arg(root));
    m_bindingLabel->setAccessibleName(m_bindingLabel->text());
    statusBar()->addPermanentWidget(m_bindingLabel);
    statusBar()->showMessage(QStringLiteral("Ready"));

    buildMenus();

    // Changing the tree's current item fills the list, and rows inserted into the tree model
    // (folders loaded on expansion) update the watched folders.
    connect(m_dirView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { onTreeSelection(); });
    connect(m_treeModel, &QAbstractItemModel::rowsInserted, this, [this] { updateWatches(); });
    connect(m_listView, &QAbstractItemView::activated, this, &CMainFrame::onListActivated);
    connect(m_listView, &CKVExplorerView::popupRequested, this, [this](const QPoint& at) {
        auto menu = makeFilePopup();
        menu->exec(at);
    });
    connect(m_dirView, &CDirView::popupRequested, this, [this](const QPoint& at) {
        auto menu = makeFolderPopup();
        menu->exec(at);
    });
    // The list model reports when it has finished filling; this may be the last condition the
    // first-fill signal waits for.
    connect(m_listModel, &CFileListModel::filled, this, [this] {
        statusBar()->showMessage(QStringLiteral("Ready"));
        maybeFirstFillDone();
    });

    // Each change restarts the single-shot timer, so a burst of changes leads to one check 300 ms
    // after the last one.
    m_changeTimer.setSingleShot(true);
    m_changeTimer.setInterval(300);
    connect(&m_folderWatcher, &QFileSystemWatcher::directoryChanged, this, &CMainFrame::onFolderChanged);
    connect(&m_changeTimer, &QTimer::timeout, this, &CMainFrame::checkFolderChanges);

    // The watcher's descriptor is watched for exceptional conditions only. onMountsChanged then
    // asks the watcher whether anything really changed.
    if (m_mountWatcher != nullptr && m_mountWatcher->descriptor() >= 0) {
        m_mountNotifier = new QSocketNotifier(m_mountWatcher->descriptor(), QSocketNotifier::Exception, this);
        connect(m_mountNotifier, &QSocketNotifier::activated, this, &CMainFrame::onMountsChanged);
    }
    resize(900, 600);
}

CMainFrame::~CMainFrame() {
    m_ui.setParentWindow(nullptr);
}

QAction* CMainFrame::makeAction(win::Command id, QMenu* menu) {
    const win::CommandInfo& info = win::commandInfo(id);
    auto* action = new QAction(qs(info.text), this);
    // Object names follow the "command<id>" pattern, the same as the popup items, so each command
    // can be found by its id.
    action->setObjectName(QStringLiteral("command%1").arg(static_cast<int>(id)));
    QList<QKeySequence> keys;
    // Each key text from the command table is parsed as a portable key sequence; a command may
    // have several shortcuts.
    for (auto key : info.keys)
        keys << QKeySequence(QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size())));
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [this, id] { dispatch(id); });
    if (menu != nullptr)
        menu->addAction(action);
    addAction(action); // keys work with the menu bar hidden too
    // Stored by numeric id for action(); actions that are never made give nullptr there.
    m_actions.insert(static_cast<int>(id), action);
    return action;
}

QAction* CMainFrame::action(win::Command id) const {
    return m_actions.value(static_cast<int>(id), nullptr);
}

void CMainFrame::buildMenus() {
    menuBar()->setObjectName(QStringLiteral("menuBar"));
    menuBar()->setAccessibleName(QStringLiteral("Menu Bar"));
    auto addMenu = [this](std::u16string_view title, const char* name) {
        QMenu* m = menuBar()->addMenu(qs(title));
        m->setObjectName(QString::fromLatin1(name));
        m->setAccessibleName(stripMnemonic(m->title()));
        return m;
    };
    QMenu* file = addMenu(win::kFileMenu, "FileMenu");
    makeAction(win::Command::AddFiles, file);
    file->addSeparator();
    makeAction(win::Command::SetDefaultPassword, file);
    makeAction(win::Command::ToggleDefaultPassword, file);
    file->addSeparator();
    makeAction(win::Command::Exit, file);
    // The default-password items are recomputed each time the File menu opens, and once right
    // away, so their shortcuts start in the right enabled state.
    connect(file, &QMenu::aboutToShow, this, &CMainFrame::updateDefaultPasswordItems);
    updateDefaultPasswordItems();

    QMenu* edit = addMenu(win::kEditMenu, "EditMenu");
    makeAction(win::Command::Paste, edit);

    QMenu* view = addMenu(win::kViewMenu, "ViewMenu");
    // Both toggles start checked, to match the visible logo bar and status bar; dispatch reads the
    // checked state after each toggle.
    QAction* logo = makeAction(win::Command::ToggleLogoBar, view);
    logo->setCheckable(true);
    logo->setChecked(true);
    QAction* status = makeAction(win::Command::ToggleStatusBar, view);
    status->setCheckable(true);
    status->setChecked(true);
    makeAction(win::Command::Split, view);
    view->addSeparator();
    makeAction(win::Command::Refresh, view);

    QMenu* help = addMenu(win::kHelpMenu, "HelpMenu");
    makeAction(win::Command::Help, help);
    help->addSeparator();
    makeAction(win::Command::About, help);

    // Commands that live only in the popups.
    for (auto id : {win::Command::Open, win::Command::EncryptFolder, win::Command::DecryptFolder,
                    win::Command::Delete, win::Command::Encrypt, win::Command::DecryptFiles})
        makeAction(id, nullptr);
    // The list's Delete key.
    auto* deleteKey = new QAction(this);
    deleteKey->setShortcut(QKeySequence::Delete);
    // WidgetShortcut limits this Delete key to the list view, and Pane::List makes it delete the
    // list's selection even if the list has no rows selected.
    deleteKey->setShortcutContext(Qt::WidgetShortcut);
    connect(deleteKey, &QAction::triggered, this, [this] { dispatch(win::Command::Delete, Pane::List); });
    m_listView->addAction(deleteKey);
}

void CMainFrame::updateDefaultPasswordItems() {
    // Whether Set is enabled, and the toggle's text and state, depend on the policy's encryption
    // method, optical media and the device's password history.
    const win::DefaultPasswordMenuState s =
        win::defaultPasswordMenuState(m_app.policy().encryptionMethod, m_app.boundDeviceIsOptical(),
                                      m_app.deviceDefaultPasswordSet(), m_app.deviceDefaultPasswordEverSet());
    action(win::Command::SetDefaultPassword)->setEnabled(s.setEnabled);
    QAction* toggle = action(win::Command::ToggleDefaultPassword);
    toggle->setEnabled(s.toggleEnabled);
    toggle->setText(qs(s.toggleText));
}

void CMainFrame::addPopupItem(QMenu& menu, win::Command id, std::u16string_view text, bool enabled, Pane from) {
    QAction* a = menu.addAction(qs(text));
    a->setObjectName(QStringLiteral("command%1").arg(static_cast<int>(id)));
    a->setEnabled(enabled);
    // The pane the popup belongs to is captured, so Open and Delete act on that pane whichever
    // widget has focus.
    connect(a, &QAction::triggered, this, [this, id, from] { dispatch(id, from); });
}

bool CMainFrame::treeSent(Pane from) const {
    // An explicit pane always decides. For Focused, the tree is meant when it has focus or when
    // the list has no selection. Example: focus in the list with nothing selected still means the
    // tree.
    if (from != Pane::Focused)
        return from == Pane::Tree;
    return m_dirView->hasFocus() || !m_listView->selectionModel()->hasSelection();
}

QStringList CMainFrame::selectedPaths() const {
    QStringList out;
    for (const win::FileRow& row : selectedRows())
        out << fromPath(row.path);
    return out;
}

// Paths no longer in the list are skipped. The rows found are added to the current selection,
// which is not cleared.
void CMainFrame::reselect(const QStringList& paths) {
    for (const QString& p : paths) {
        const int r = m_listModel->rowOfPath(toPath(p));
        if (r >= 0)
            m_listView->selectionModel()->select(m_listModel->index(r, 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

std::vector<win::FileRow> CMainFrame::selectedRows() const {
    QModelIndexList rows = m_listView->selectionModel()->selectedRows();
    // Sorted by row, so the rows come in list order whatever order they were clicked in.
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<win::FileRow> out;
    for (const QModelIndex& i : rows)
        out.push_back(m_listModel->row(i.row()));
    return out;
}

std::string CMainFrame::selectedTreeFolder() const {
    return m_treeModel->pathOf(m_dirView->currentIndex());
}

std::unique_ptr<QMenu> CMainFrame::makeFilePopup() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("FilePopup"));
    menu->setAccessibleName(QStringLiteral("File"));
    bool anyEncrypted = false, anyPlain = false;
    for (const win::FileRow& row : selectedRows()) {
        // A file still being recognised may be either.
        anyEncrypted |= row.recognition != win::Recognition::Plain;
        anyPlain |= row.recognition != win::Recognition::Encrypted;
    }
    const win::FileMenuState s = win::fileMenuState(m_app.boundDeviceIsOptical(), anyEncrypted, anyPlain);
    addPopupItem(*menu, win::Command::Encrypt, win::commandInfo(win::Command::Encrypt).text, s.encrypt, Pane::List);
    addPopupItem(*menu, win::Command::DecryptFiles, win::commandInfo(win::Command::DecryptFiles).text,
                 s.decrypt, Pane::List);
    addPopupItem(*menu, win::Command::Delete, win::kFileDeleteText, s.remove, Pane::List);
    return menu;
}

std::unique_ptr<QMenu> CMainFrame::makeFolderPopup() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("FolderPopup"));
    menu->setAccessibleName(QStringLiteral("Folder"));
    const win::FolderMenuState s = win::folderMenuState(m_app.boundDeviceIsOptical());
    addPopupItem(*menu, win::Command::Open, win::commandInfo(win::Command::Open).text, s.open, Pane::Tree);
    addPopupItem(*menu, win::Command::EncryptFolder, win::commandInfo(win::Command::EncryptFolder).text,
                 s.encryptFolder, Pane::Tree);
    addPopupItem(*menu, win::Command::DecryptFolder, win::commandInfo(win::Command::DecryptFolder).text,
                 s.decrypt, Pane::Tree);
    addPopupItem(*menu, win::Command::Delete, win::kFolderDeleteText, s.remove, Pane::Tree);
    return menu;
}

// Counts nested commands. Only the outermost scope, when the count drops back to zero, throws away
// the recorded folder changes and stops the timer. Example: paste inside dispatch makes bringIn
// raise the count to 2, and the changes are cleared only when dispatch's scope ends.
struct CMainFrame::CommandScope {
    explicit CommandScope(CMainFrame& frame) : m_frame(frame) { ++m_frame.m_commandsRunning; }
    ~CommandScope() {
        if (--m_frame.m_commandsRunning == 0) {
            // What the file system said about the command's own changes is old news now.
            m_frame.m_changedFolders.clear();
            m_frame.m_changeTimer.stop();
        }
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;
    CMainFrame& m_frame;
};

void CMainFrame::dispatch(win::Command id, Pane from) {
    // Every command runs inside a scope, so file-system changes it causes are not reported to the
    // user as outside changes.
    const CommandScope scope(*this);
    switch (id) {
    case win::Command::Exit:
        close();
        return;
    case win::Command::Refresh:
        refresh();
        return;
    case win::Command::ToggleLogoBar:
        m_logoBar->setVisible(action(id)->isChecked());
        return;
    case win::Command::ToggleStatusBar:
        statusBar()->setVisible(action(id)->isChecked());
        return;
    case win::Command::Split:
        startSplitTracking();
        return;
    case win::Command::Help:
        help();
        return;
    case win::Command::About: {
        CAboutDlg about(this);
        about.exec();
        return;
    }
    case win::Command::Open:
        openItems(treeSent(from));
        return;
    case win::Command::DecryptFiles:
        decryptItems(false);
        return;
    case win::Command::DecryptFolder:
        decryptItems(true);
        return;
    case win::Command::Encrypt:
        encryptItems(false);
        return;
    case win::Command::EncryptFolder:
        encryptItems(true);
        return;
    case win::Command::SetDefaultPassword: {
        win::DefaultPasswordWorkflow workflow(m_app, m_ui);
        // Set is reached by its shortcut even when the menu item is disabled, so the workflow's
        // own menu state is checked again before running it.
        if (workflow.menuState().setEnabled)
            workflow.setOrModify();
        updateDefaultPasswordItems();
        return;
    }
    case win::Command::ToggleDefaultPassword:
        win::DefaultPasswordWorkflow(m_app, m_ui).toggle();
        // The menu items are refreshed after the workflow, since it may change the device's
        // password state.
        updateDefaultPasswordItems();
        return;
    case win::Command::Delete:
        deleteItems(treeSent(from));
        return;
    case win::Command::AddFiles:
        addFiles();
        return;
    case win::Command::Paste:
        paste();
        return;
    }
}

win::CertificateSource& CMainFrame::certificates() {
    // An injected source takes precedence; otherwise the store is created on first use and the
    // same one is reused afterwards.
    if (m_certificateSource != nullptr)
        return *m_certificateSource;
    if (!m_storeCertificates)
        m_storeCertificates = std::make_unique<win::StoreCertificates>();
    return *m_storeCertificates;
}

win::FileWork& CMainFrame::fileWork() {
    // Same scheme as certificates(): injected work first, else one lazily created engine-backed
    // instance.
    if (m_work != nullptr)
        return *m_work;
    if (!m_engineWork)
        m_engineWork = std::make_unique<win::EngineFileWork>();
    return *m_engineWork;
}

// "&Decrypt to location...": the list's selection, or the tree's folder.
void CMainFrame::decryptItems(bool fromTree) {
    // Refused while a worker runs or after the session ended, like the other file commands.
    if (m_ui.workerRunning() || m_ended)
        return;
    win::DecryptionWorkflow workflow(m_app, fileWork(), m_ui, m_drives);
    win::DecryptionResult result;
    // The selection before the run is restored when the run reports no processed paths.
    QStringList before = selectedPaths();
    if (fromTree) {
        const std::string folder = selectedTreeFolder();
        if (folder.empty())
            return;
        result = workflow.decryptFolder(folder);
    } else {
        const std::vector<win::FileRow> rows = selectedRows();
        if (rows.empty())
            return;
        result = workflow.decryptSelection(rows);
    }
    QStringList processed;
    for (const auto& p : result.processed)
        processed << fromPath(p);
    afterRun(processed.isEmpty() ? before : processed);
}

// "&Encrypt" (the list's selection) and "&Encrypt Folder" (the tree's folder).
void CMainFrame::encryptItems(bool fromTree) {
    if (m_ui.workerRunning() || m_ended)
        return;
    std::vector<std::string> items;
    if (fromTree) {
        const std::string folder = selectedTreeFolder();
        if (!folder.empty())
            items.push_back(folder);
    } else {
        // Links in the selection are skipped; a selection of nothing but links does nothing.
        for (const win::FileRow& row : selectedRows())
            if (!row.isLink)
                items.push_back(row.path);
    }
    if (items.empty())
        return;
    win::EncryptionWorkflow workflow(m_app, fileWork(), m_ui, certificates());
    const win::EncryptionResult result = workflow.encryptSelection(items);
    QStringList select;
    for (const auto& p : result.encrypted)
        select << fromPath(p);
    // Besides the encrypted outputs, originals that still exist are selected again: folders by
    // lstat, anything else by access(F_OK), which follows links.
    for (const auto& p : items)
        if (isFolder(p) || ::access(p.c_str(), F_OK) == 0)
            select << fromPath(p);
    afterRun(select);
}

// A run is over: what it changed on the drive is shown (quietly: the changes were the program's own),
// and the drive's going away during the run ends the session now.
void CMainFrame::afterRun(const QStringList& select) {
    // The menu items are refreshed before anything else, because a run can change the
    // default-password state even when the session is about to end.
    updateDefaultPasswordItems();
    // A drive removal noticed during the run ends the session here, instead of refreshing views of
    // a drive that has gone away.
    if (m_endPending) {
        endSession();
        return;
    }
    // The run's own folder changes are dropped before refresh, so checkFolderChanges does not
    // report them as outside changes.
    m_changeTimer.stop();
    m_changedFolders.clear();
    refresh();
    m_listView->clearSelection();
    reselect(select);
    // The view scrolls to the first row of the new selection.
    const QModelIndexList rows = m_listView->selectionModel()->selectedRows();
    if (!rows.isEmpty())
        m_listView->scrollTo(rows.first());
}

// Created and started on first use, then kept for the rest of the window's life. fileWork() must
// already be valid when it is created.
win::OpenAndTrack& CMainFrame::tracker() {
    if (!m_tracker) {
        m_tracker = std::make_unique<win::OpenAndTrack>(m_app, fileWork(), m_ui);
        m_tracker->start();
    }
    return *m_tracker;
}

void CMainFrame::takeUpLeftovers() {
    if (m_ended)
        return;
    tracker().takeUpLeftovers();
    // The views are refreshed because taking up leftovers can change files on the drive.
    refresh();
}

// A fresh FileOperations is built for each call, over the same file work, certificates and
// tracker.
win::FileOperations CMainFrame::operations() {
    return win::FileOperations(m_app, fileWork(), m_ui, certificates(), tracker());
}

// "&Open": the tree's folder shown; from the list, a folder shown, a file opened.
void CMainFrame::openItems(bool fromTree) {
    if (m_ui.workerRunning() || m_ended)
        return;
    if (fromTree) {
        // From the tree only the current folder is shown again; nothing is opened.
        const std::string path = m_treeModel->pathOf(m_dirView->currentIndex());
        if (!path.empty())
            openFolderRow(path);
        return;
    }
    // The file operations decide the outcome; a folder among the rows is shown in the views.
    const win::OpenOutcome outcome = operations().open(selectedRows());
    if (outcome.kind == win::OpenOutcome::Kind::ShowFolder)
        openFolderRow(outcome.folder);
    updateDefaultPasswordItems();
}

// "D&elete": the list's selection, or the tree's folder; the row before the first deleted one is selected.
void CMainFrame::deleteItems(bool fromTree) {
    if (m_ui.workerRunning() || m_ended)
        return;
    std::vector<win::FileRow> rows;
    int firstRow = -1;
    if (fromTree) {
        const std::string folder = selectedTreeFolder();
        // The root itself cannot be deleted from the tree.
        if (folder.empty() || folder == m_doc.root())
            return;
        win::FileRow row;
        row.path = folder;
        row.name = win::lastNameOf(folder);
        row.isFolder = true;
        rows.push_back(row);
    } else {
        rows = selectedRows();
        const QModelIndexList selected = m_listView->selectionModel()->selectedRows();
        // Remembers the smallest selected row, so the neighbour of the deleted block can be
        // selected afterwards.
        for (const QModelIndex& i : selected)
            firstRow = firstRow < 0 ? i.row() : std::min(firstRow, i.row());
    }
    const win::DeleteResult result = operations().remove(rows);
    // When nothing was started (for example because the user declined), the views stay as they
    // are.
    if (!result.started)
        return;
    if (fromTree) {
        // The folder went; its parent is shown.
        const std::size_t slash = rows.front().path.find_last_of('/');
        m_currentFolder = slash == 0 ? std::string("/") : rows.front().path.substr(0, slash);
    }
    // Selects the row above the first deleted one, or row 0 when the first deleted row was 0.
    // Example: rows 5–7 deleted selects the new row 4.
    afterRun({});
    if (firstRow >= 0 && m_listModel->rowCount() > 0) {
        const QModelIndex select = m_listModel->index(std::max(0, firstRow - 1), 0);
        m_listView->selectionModel()->select(select,
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_listView->setCurrentIndex(select);
    }
}

void CMainFrame::addFiles() {
    // Needs a folder shown in the list, since that folder is the copy destination.
    if (m_ui.workerRunning() || m_ended || m_currentFolder.empty())
        return;
    const win::CopyInResult result = operations().addFilesAndFolders(m_currentFolder);
    if (result.started)
        afterRun({});
}

void CMainFrame::bringIn(const std::vector<std::string>& paths, const std::string& destination) {
    if (m_ui.workerRunning() || m_ended || destination.empty())
        return;
    // This has its own scope because drops reach it from a timer, not through dispatch.
    const CommandScope scope(*this);
    const win::CopyInResult result = operations().bringIn(paths, destination);
    if (result.started)
        afterRun({});
}

namespace {

// The files a transfer offers: the program's own format (one path a line), else the file manager's list.
std::vector<std::string> pathsOf(const QMimeData* data) {
    std::vector<std::string> paths;
    if (data == nullptr)
        return paths;
    // The program's own format is checked first. Its payload is split at '\n', empty lines are
    // dropped and each line is taken as raw path bytes.
    const QString own = QString::fromLatin1(win::text::kClipboardFormat.data(),
                                            static_cast<qsizetype>(win::text::kClipboardFormat.size()));
    if (data->hasFormat(own)) {
        for (const QByteArray& line : data->data(own).split('\n'))
            if (!line.isEmpty())
                paths.push_back(line.toStdString());
        return paths;
    }
    // Otherwise only local-file URLs are used; other URLs are ignored. A null mime data object
    // gives an empty list.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths.push_back(toPath(url.toLocalFile()));
    return paths;
}

} // namespace

// Paste: into the folder shown (from the list) or the tree's folder (from the tree).
void CMainFrame::paste() {
    // With the tree focused, files go into the tree's current folder; otherwise into the folder
    // the list shows.
    const std::string destination = m_dirView->hasFocus() ? selectedTreeFolder() : m_currentFolder;
    bringIn(pathsOf(QApplication::clipboard()->mimeData()), destination);
}

// The folder a drop lands in: the tree's folder under the pointer, else the folder the list shows.
std::string CMainFrame::dropFolder(QObject* viewport, const QPoint& at) const {
    if (viewport == m_dirView->viewport()) {
        const std::string folder = m_treeModel->pathOf(m_dirView->indexAt(at));
        // A drop on empty tree space falls back to the tree's current folder.
        return folder.empty() ? selectedTreeFolder() : folder;
    }
    return m_currentFolder;
}

void CMainFrame::help() {
    // The help document is written to the temporary folder and opened with the desktop's default
    // handler. An empty path or a failed open shows the internal-error message.
    const std::filesystem::path path = win::writeHelpDocument(m_app.temporaryFolder());
    if (path.empty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(fromPath(path.string()))))
        tell(m_ui, win::text::kInternalError, win::MessageIcon::Error);
}

// The menu bar's own button and menu for the menus that do not fit, made by the toolkit when needed.
void CMainFrame::nameToolkitControls() {
    // The toolkit creates the overflow button and menu only when the menus do not fit, so this
    // runs on every show and names only controls still without an accessible name.
    for (QWidget* w : menuBar()->findChildren<QWidget*>())
        if (w->accessibleName().isEmpty() && (qobject_cast<QMenu*>(w) || w->inherits("QToolButton")))
            w->setAccessibleName(QStringLiteral("More Menus"));
}

void CMainFrame::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    nameToolkitControls();
    // The first fill is scheduled only once, however often the window is shown again.
    if (m_started)
        return;
    m_started = true;
    // The tree is filled shortly after the window first shows, under the loading window.
    QTimer::singleShot(100, this, &CMainFrame::initialFill);
}

void CMainFrame::initialFill() {
    // Skipped if the session has ended or a folder is already shown, for example because an
    // earlier refresh came first.
    if (m_ended || !m_currentFolder.empty())
        return;
    m_started = true;
    m_ui.showWait(win::WaitKind::Loading);
    // View updates are off during the refresh, so the views repaint once afterwards rather than
    // row by row under the wait window.
    m_dirView->setUpdatesEnabled(false);
    m_listView->setUpdatesEnabled(false);
    refresh();
    m_dirView->setUpdatesEnabled(true);
    m_listView->setUpdatesEnabled(true);
    m_ui.hideWait();
    // The root is expanded 100 ms later; setting m_rootExpanded may complete the conditions for
    // the first-fill signal.
    QTimer::singleShot(100, this, [this] {
        m_dirView->expand(m_treeModel->rootIndex());
        m_rootExpanded = true;
        maybeFirstFillDone();
    });
}

void CMainFrame::maybeFirstFillDone() {
    // firstFillDone is emitted once, only when all of these hold: started, root expanded, list
    // complete and a folder shown.
    if (m_firstFillPending && m_started && m_rootExpanded && m_listModel->isComplete() &&
        !m_currentFolder.empty()) {
        m_firstFillPending = false;
        emit firstFillDone();
    }
}

void CMainFrame::refresh() {
    if (m_ended)
        return;
    // The current folder, the expanded folders and the selection are saved before the reset,
    // because resetting the model invalidates its indexes.
    const std::string keep = m_currentFolder;
    std::vector<std::string> expanded;
    for (const auto& f : m_treeModel->loadedFolders()) {
        const QModelIndex i = m_treeModel->indexOfPath(f);
        if (i.isValid() && m_dirView->isExpanded(i))
            expanded.push_back(f);
    }
    const QStringList selected = selectedPaths();

    m_currentFolder.clear();
    // If the root is no longer a folder, both views are emptied and the internal-error message is
    // shown.
    if (!isFolder(m_doc.root())) {
        m_treeModel->reset({}, {});
        m_listModel->clear();
        tell(m_ui, win::text::kInternalError, win::MessageIcon::Error);
        return;
    }
    m_treeModel->reset(m_doc.root(), fromPath(m_doc.rootLabel()));
    for (const auto& f : expanded) {
        const QModelIndex i = m_treeModel->indexOfPath(f);
        if (i.isValid())
            m_dirView->expand(i);
    }
    // The previous folder is kept if it still exists and lies inside the document, otherwise the
    // root is shown.
    const std::string target = !keep.empty() && isFolder(keep) && m_doc.contains(keep) ? keep : m_doc.root();
    showFolder(target);
    reselect(selected);
    updateWatches();
}

bool CMainFrame::showFolder(const std::string& folder) {
    const QModelIndex index = m_treeModel->indexOfPath(folder);
    // Returns false for a folder the tree model has no index for.
    if (!index.isValid())
        return false;
    for (QModelIndex p = index.parent(); p.isValid(); p = p.parent())
        m_dirView->expand(p);
    // setCurrentIndex to the same index emits no currentChanged, so in that case the list is
    // refilled directly.
    if (m_dirView->currentIndex() == index && m_currentFolder == folder) {
        fillList(folder);
    } else {
        m_dirView->setCurrentIndex(index); // fills the list
    }
    m_dirView->scrollTo(index);
    return true;
}

void CMainFrame::onTreeSelection() {
    const std::string path = m_treeModel->pathOf(m_dirView->currentIndex());
    if (path.empty())
        return;
    // A tree entry whose folder is gone produces a message and a full refresh.
    if (!isFolder(path)) {
        tell(m_ui, win::text::kItemVanished);
        refresh();
        return;
    }
    fillList(path);
}

void CMainFrame::fillList(const std::string& folder) {
    // The current folder is set before filling, so even after a failed fill, watches and later
    // refreshes use it.
    m_currentFolder = folder;
    statusBar()->showMessage(QStringLiteral("Listing %1 ...").arg(fromPath(folder)));
    int error = 0;
    if (!m_listModel->setFolder(folder, &error)) {
        tell(m_ui, win::text::kDeviceNotFound, win::MessageIcon::Error);
        statusBar()->showMessage(QStringLiteral("Ready"));
    }
    updateWatches();
}

void CMainFrame::onListActivated(const QModelIndex& index) {
    if (!index.isValid())
        return;
    // Activation does not go through dispatch, so it opens its own scope.
    const CommandScope scope(*this);
    const win::FileRow& row = m_listModel->row(index.row());
    if (row.isFolder)
        openFolderRow(row.path);
    else
        openItems(false);
}

void CMainFrame::openFolderRow(const std::string& path) {
    // A folder that is gone or not in the tree produces a message and a refresh.
    if (!isFolder(path) || !showFolder(path)) {
        tell(m_ui, win::text::kItemVanished);
        refresh();
    }
}

void CMainFrame::updateWatches() {
    QStringList wanted;
    for (const auto& f : m_treeModel->loadedFolders())
        wanted << fromPath(f);
    if (!m_currentFolder.empty())
        wanted << fromPath(m_currentFolder);
    // Duplicates are removed and only the difference to what is already watched is passed to the
    // watcher, so unchanged folders are neither removed nor added again.
    wanted.removeDuplicates();
    const QStringList watched = m_folderWatcher.directories();
    QStringList gone, added;
    for (const QString& w : watched)
        if (!wanted.contains(w))
            gone << w;
    for (const QString& w : wanted)
        if (!watched.contains(w))
            added << w;
    if (!gone.isEmpty())
        m_folderWatcher.removePaths(gone);
    if (!added.isEmpty())
        m_folderWatcher.addPaths(added);
}

void CMainFrame::onFolderChanged(const QString& path) {
    m_changedFolders.insert(path);
    m_changeTimer.start();
}

void CMainFrame::checkFolderChanges() {
    // While a command or worker runs, the recorded changes are left in place, and the outermost
    // CommandScope clears them when it ends.
    if (m_ui.workerRunning() || m_commandsRunning > 0)
        return; // changes of a command are the program's own: shown when it is over
    // exchange hands over the recorded set and leaves it empty, so each change is handled once.
    const QSet<QString> changed = std::exchange(m_changedFolders, {});
    if (m_ended || !isFolder(m_doc.root()))
        return; // the drive itself is gone: the mount watcher ends the session
    // Folders renamed, added or removed outside the program change the tree: say so and rebuild.
    bool foldersChanged = false;
    for (const QString& c : changed) {
        const std::string path = toPath(c);
        // A changed folder that no longer exists, or a loaded folder whose subfolders differ from
        // what the tree holds, means the tree must be rebuilt.
        if (!isFolder(path)) {
            foldersChanged = true;
            break;
        }
        const auto loaded = m_treeModel->loadedFolders();
        if (std::find(loaded.begin(), loaded.end(), path) != loaded.end() &&
            m_treeModel->loadedChildren(path) != subfoldersNow(path)) {
            foldersChanged = true;
            break;
        }
    }
    if (foldersChanged) {
        tell(m_ui, win::text::kFoldersModified);
        refresh();
        return;
    }
    // Files changed in the folder shown: list it again, quietly, keeping the selection.
    if (changed.contains(fromPath(m_currentFolder))) {
        const QStringList selected = selectedPaths();
        fillList(m_currentFolder);
        reselect(selected);
    }
}

void CMainFrame::onMountsChanged() {
    if (m_ended)
        return;
    // The notifier can fire without a real change; the watcher decides.
    if (m_mountWatcher != nullptr && !m_mountWatcher->changed())
        return;
    const win::DeviceEvent event = m_app.onVolumesChanged(m_drives.mountedVolumes(), m_ui);
    // Only removal of the bound device ends the session; other volume events are handled by the
    // app alone.
    if (event != win::DeviceEvent::BoundDeviceRemoved)
        return;
    if (m_ui.workerRunning()) {
        m_endPending = true; // the run is being cancelled; the session ends when it is over
        return;
    }
    endSession();
}

void CMainFrame::endOnSignal() {
    // Once ended, sessionEnded is emitted again, so a repeated signal is still answered.
    if (m_ended) {
        emit sessionEnded(0);
        return;
    }
    m_app.cancelActiveRun();
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
        dialog->reject();
    // Ended only from the window's own loop: not while a run or a dialog still has its loop on the stack.
    if (m_ui.workerRunning() || QApplication::activeModalWidget() != nullptr ||
        QApplication::activePopupWidget() != nullptr) {
        // Retried every 50 ms until no worker, modal dialog or popup is left.
        QTimer::singleShot(50, this, &CMainFrame::endOnSignal);
        return;
    }
    // No one is there to answer, so the closing questions go to the unattended UI, which writes to
    // standard error.
    win::UnattendedUi nobody(std::cerr);
    endSession(nobody);
}

void CMainFrame::endSession() {
    endSession(m_ui);
}

void CMainFrame::endSession(win::UiPort& ui) {
    // The session is marked ended and watching stops before the views are emptied, so no change
    // check runs in between.
    m_ended = true;
    m_changeTimer.stop();
    if (!m_folderWatcher.directories().isEmpty())
        m_folderWatcher.removePaths(m_folderWatcher.directories());
    // The drive is gone: both views empty.
    m_listModel->clear();
    m_treeModel->reset({}, {});
    // A write-back under way finishes first, and one more pass takes every save that can go (none when
    // the drive is gone); the copies holding saves that could not go are kept, and the person is told where.
    tracker().useUi(ui);
    win::FileOperations(m_app, fileWork(), ui, certificates(), tracker()).leave();
    emit sessionEnded(0);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (!m_ended) {
        // Files copied in plain are offered for encryption; the tracker ends; the temporary folder is
        // cleaned.
        operations().closeHandling();
        m_ended = true;
    }
    event->accept();
}

// "Split": the divider follows the arrow keys until Enter (keep) or Escape (back to where it was).
void CMainFrame::startSplitTracking() {
    // A second Split while tracking is ignored. The sizes are saved for Escape, and the pointer
    // moves to the handle.
    if (m_splitTracking)
        return;
    m_splitTracking = true;
    m_splitSizesBefore = m_splitter->sizes();
    if (QWidget* handle = m_splitter->handle(1)) {
        QCursor::setPos(handle->mapToGlobal(handle->rect().center()));
        QApplication::setOverrideCursor(Qt::SplitHCursor);
    }
    // An application-wide filter lets the arrow keys reach tracking whichever widget has focus.
    qApp->installEventFilter(this);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_listView->viewport() || watched == m_dirView->viewport()) {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* drag = static_cast<QDropEvent*>(event);
            // Drag enter and move are always consumed, but they are accepted only when the data
            // carries paths and the session has not ended.
            if (!pathsOf(drag->mimeData()).empty() && !m_ended) {
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            }
            return true;
        }
        if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            const std::vector<std::string> paths = pathsOf(drop->mimeData());
            const std::string destination = dropFolder(watched, drop->position().toPoint());
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            // After the drag's own loop has ended: the copy-in asks questions of its own.
            QTimer::singleShot(0, this, [this, paths, destination] { bringIn(paths, destination); });
            return true;
        }
    }
    // While tracking, every key press is swallowed. Left and Right move the divider 8 pixels, but
    // only if the shrinking pane is wider than 8. Example: 200/600 becomes 192/608.
    if (m_splitTracking && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        QList<int> sizes = m_splitter->sizes();
        const int step = 8;
        switch (key->key()) {
        case Qt::Key_Left:
            if (sizes.size() == 2 && sizes[0] > step) {
                sizes[0] -= step;
                sizes[1] += step;
                m_splitter->setSizes(sizes);
            }
            return true;
        case Qt::Key_Right:
            if (sizes.size() == 2 && sizes[1] > step) {
                sizes[0] += step;
                sizes[1] -= step;
                m_splitter->setSizes(sizes);
            }
            return true;
        case Qt::Key_Escape:
            // Escape puts the saved sizes back, then ends tracking like Enter does.
            m_splitter->setSizes(m_splitSizesBefore);
            [[fallthrough]];
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_splitTracking = false;
            qApp->removeEventFilter(this);
            QApplication::restoreOverrideCursor();
            return true;
        default:
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace ferry::winqt
