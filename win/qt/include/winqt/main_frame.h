// CMainFrame: the explorer window. A splitter holds the folder tree of the bound drive (CDirView) and the
// file list of the selected folder (CKVExplorerView), under the logo bar (CKVLogoBar) and over the status
// bar. It carries every menu, key and popup of the program, watches the folders it shows for changes made
// elsewhere, and hands mount-table changes to the session (a new drive is announced; the removal of the
// bound drive ends the session).
#pragma once

#include "platform/drives.h"
#include "win/commands.h"
#include "win/explorer_app.h"
#include "win/explorer_doc.h"
#include "win/file_work.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QMainWindow>
#include <QSet>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QSocketNotifier;
class QSplitter;

namespace ferry::win {
class CertificateSource;
class FileOperations;
class OpenAndTrack;
} // namespace ferry::win

namespace ferry::winqt {

class CDirTreeModel;
class CDirView;
class CFileListModel;
class CKVExplorerView;
class CKVLogoBar;
class QtUiPort;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // `watcher` may be null (no mount-table notifications; tests call onMountsChanged themselves).
    CMainFrame(win::CKVExplorerApp& app, QtUiPort& ui, const platform::DriveFacts& drives,
               platform::MountWatcher* watcher, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CDirView* dirView() const { return m_dirView; }
    CKVExplorerView* explorerView() const { return m_listView; }
    CFileListModel* listModel() const { return m_listModel; }
    CDirTreeModel* treeModel() const { return m_treeModel; }
    CKVLogoBar* logoBar() const { return m_logoBar; }
    QSplitter* splitter() const { return m_splitter; }
    QAction* action(win::Command id) const;
    const std::string& currentFolder() const { return m_currentFolder; }

    // What the workflows act on: the list's selected rows (full paths, folder or file, encrypted or not) in
    // list order, and the folder selected in the tree.
    std::vector<win::FileRow> selectedRows() const;
    std::string selectedTreeFolder() const;

    // The popups for the current selection, as they would open (the caller owns them).
    std::unique_ptr<QMenu> makeFilePopup();
    std::unique_ptr<QMenu> makeFolderPopup();

    // Shows `folder` in both views (the tree item selected, its entries in the list).
    bool showFolder(const std::string& folder);

    // The tracker of opened files (null until a file was opened).
    win::OpenAndTrack* openAndTrack() const { return m_tracker.get(); }

    // The file work behind decryption and encryption (the file engine unless set).
    void setFileWork(win::FileWork* work) { m_work = work; }
    // Where the encryption options find recipient certificates (the personal stores unless set).
    void setCertificateSource(win::CertificateSource* certificates) { m_certificateSource = certificates; }

public slots:
    // Rebuilds tree and list, keeping the current folder when it still exists.
    void refresh();
    // The mount table changed (the watcher's descriptor fired).
    void onMountsChanged();
    // The first fill: tree, then list, under the loading wait window.
    void initialFill();
    // The working copies earlier runs left in the temporary folder: the person is asked about each.
    void takeUpLeftovers();
    // SIGINT, SIGTERM, SIGHUP: the run under way is cancelled and the dialogs open are closed; once they
    // are gone the session ends as on Exit, but without asking anything (nobody may be there to answer),
    // and sessionEnded follows.
    void endOnSignal();

signals:
    // The window is shown and the first folder is listed with every fact in place.
    void firstFillDone();
    // The session is over (the bound drive went away); the program ends with this code.
    void sessionEnded(int exitCode);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    QAction* makeAction(win::Command id, QMenu* menu);
    // Which pane's items a command acts on: the one whose popup or key sent it, else the one with the
    // keyboard focus (the tree, or the list when nothing is selected there).
    enum class Pane { Focused, List, Tree };
    void dispatch(win::Command id, Pane from = Pane::Focused);
    void addPopupItem(QMenu& menu, win::Command id, std::u16string_view text, bool enabled, Pane from);
    bool treeSent(Pane from) const;
    QStringList selectedPaths() const;
    void reselect(const QStringList& paths);
    void onTreeSelection();
    void onListActivated(const QModelIndex& index);
    void openFolderRow(const std::string& path);
    void fillList(const std::string& folder);
    void updateWatches();
    void onFolderChanged(const QString& path);
    void checkFolderChanges();
    void updateDefaultPasswordItems();
    void startSplitTracking();
    void maybeFirstFillDone();
    void nameToolkitControls();
    void endSession();
    void endSession(win::UiPort& ui);
    void help();
    void decryptItems(bool fromTree);
    void openItems(bool fromTree);
    void deleteItems(bool fromTree);
    void addFiles();
    void bringIn(const std::vector<std::string>& paths, const std::string& destination);
    void paste();
    std::string dropFolder(QObject* viewport, const QPoint& at) const;
    win::OpenAndTrack& tracker();
    win::FileOperations operations();
    void encryptItems(bool fromTree);
    void afterRun(const QStringList& select);
    win::CertificateSource& certificates();
    win::FileWork& fileWork();

    win::CKVExplorerApp& m_app;
    QtUiPort& m_ui;
    const platform::DriveFacts& m_drives;
    platform::MountWatcher* m_mountWatcher;
    win::CKVExplorerDoc m_doc;

    CKVLogoBar* m_logoBar = nullptr;
    QSplitter* m_splitter = nullptr;
    CDirView* m_dirView = nullptr;
    CKVExplorerView* m_listView = nullptr;
    CDirTreeModel* m_treeModel = nullptr;
    CFileListModel* m_listModel = nullptr;
    QLabel* m_bindingLabel = nullptr;
    QSocketNotifier* m_mountNotifier = nullptr;
    QHash<int, QAction*> m_actions;

    std::string m_currentFolder;
    QFileSystemWatcher m_folderWatcher;
    QSet<QString> m_changedFolders;
    QTimer m_changeTimer;
    bool m_started = false;
    bool m_firstFillPending = true;
    bool m_rootExpanded = false;
    bool m_ended = false;
    bool m_splitTracking = false;
    QList<int> m_splitSizesBefore;
    win::FileWork* m_work = nullptr;
    std::unique_ptr<win::FileWork> m_engineWork;
    win::CertificateSource* m_certificateSource = nullptr;
    std::unique_ptr<win::CertificateSource> m_storeCertificates;
    std::unique_ptr<win::OpenAndTrack> m_tracker; // made, and its thread started, with the first "Open"
    bool m_endPending = false; // the drive went away during a run: the session ends once it is over
    // Commands under way (with their questions and closing messages): what they change on the drive is
    // the program's own, shown by their refresh, never told as a change made outside the program.
    int m_commandsRunning = 0;
    struct CommandScope;
};

} // namespace ferry::winqt
