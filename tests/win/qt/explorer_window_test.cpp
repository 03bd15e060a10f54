// The explorer window as a person meets it, on the offscreen platform: real widgets, real folders and
// files, the drives, lock and registry of the computer faked. Windows are found by object name.
#include "qt_test_main.h"
#include "real_files.h"
#include "win_fakes.h"

#include "platform/registry.h"
#include "win/explorer_app.h"
#include "win/messages.h"
#include "winqt/dialogs.h"
#include "winqt/icon_theme.h"
#include "winqt/main_frame.h"
#include "winqt/models.h"
#include "winqt/qt_ui_port.h"
#include "winqt/views.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <sys/stat.h>

using namespace ferry;
using namespace win_test;
namespace fs = std::filesystem;

namespace {

// Builds a real main window over a temporary drive of folders and files, with the drives, instance
// lock, registry and mount watcher faked, and drives it as a person would through actions, popups,
// keys and the clipboard. Session does the setup and start-up each test needs. MessageAnswerer
// polls for message windows, records their text and presses their first button, so runs that ask
// questions can go on. UrlCatcher takes the URLs handed to the desktop. Widgets and menu items are
// found by object name, items as command followed by the command's number.
QString qs(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Answers every message window as it appears (first button: OK, Yes or Retry) and keeps its text.
class MessageAnswerer : public QObject {
public:
    // `readingMs`: how long the person reads each message before answering it.
    explicit MessageAnswerer(int readingMs = 0) {
        // Runs from a 10 ms timer, so answers happen inside whatever event loop is running while a
        // dialog waits. Only visible message dialogs among the top-level widgets are handled.
        connect(&m_timer, &QTimer::timeout, this, [this, readingMs] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<winqt::CMessagesDialog*>(w);
                if (d == nullptr || !d->isVisible())
                    continue;
                // With a reading time, the first tick that sees a dialog stamps the time on the
                // dialog itself as a property. Later ticks skip it until readingMs has passed, so
                // with 1200 a dialog first seen at t is answered at the first tick after t+1200.
                if (readingMs > 0 && !d->property("shownAt").isValid())
                    d->setProperty("shownAt", QDateTime::currentMSecsSinceEpoch());
                if (readingMs > 0 && QDateTime::currentMSecsSinceEpoch() - d->property("shownAt").toLongLong() < readingMs)
                    continue;
                texts << d->text();
                saveScreenshot(d, QStringLiteral("ferrywin-message"));
                // The first button child found is clicked. A dialog without buttons is not clicked
                // and stays visible.
                const auto buttons = d->findChildren<QAbstractButton*>();
                if (!buttons.isEmpty())
                    buttons.first()->click();
            }
        });
        m_timer.start(10);
    }
    // Writes a PNG of the widget into the folder named by FERRY_SCREENSHOT_DIR. With the variable
    // unset or empty, nothing is written.
    static void saveScreenshot(QWidget* w, const QString& name) {
        const QByteArray dir = qgetenv("FERRY_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    // Texts of the answered messages, in the order they were answered.
    QStringList texts;

private:
    QTimer m_timer;
};

// Sets both access and modification time to whole seconds `when`, acting on a symlink itself
// rather than its target, so the date column shows a known day.
void setTime(const fs::path& p, std::int64_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Takes the URLs the program hands to the desktop instead of opening them.
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    // QDesktopServices::setUrlHandler calls the handler's slot by the name open, so this slot has
    // that name. It only records the URL.
    void open(const QUrl& url) { urls << url; }

public:
    QList<QUrl> urls;
};

// A drive with a few folders and files, the session started on it and the window filled.
struct Session {
    // Builds the drive and an owner-only runtime folder, and a volume list of a fixed root plus
    // the drive with the given kind on USB, then runs start-up. The window is created only when
    // start-up answers Run. It is then shown, and the constructor waits up to five seconds for its
    // first fill.
    explicit Session(DriveKind kind = DriveKind::Removable, win::BindMode mode = win::BindMode::Executable) {
        fs::create_directories(drive / "Reports" / "2026");
        fs::create_directories(drive / "Music");
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        writeText(drive / "ferrywin", "the program");
        writeText(drive / "one.txt", "x");
        writeText(drive / "empty.odt", "");
        writeText(drive / "notes.xyz", std::string(1025, 'n'));
        writeText(drive / "archive.zip", std::string(1234567, 'z'));
        // The same encrypted golden file is copied to the top and into Reports, so both levels
        // hold a file the list marks as encrypted.
        fs::copy_file(goldenEncryptedFile(), drive / "report.pdf.xml");
        fs::copy_file(goldenEncryptedFile(), drive / "Reports" / "budget.xlsx.xml");
        // These five files get one fixed time. The program and budget.xlsx.xml keep the time they
        // were written.
        for (const char* f : {"one.txt", "empty.odt", "notes.xyz", "archive.zip", "report.pdf.xml"})
            setTime(drive / f, 1765584000 + 12 * 3600); // Dec-13-2025 at noon UTC
        // The drive is the last volume in the list, so tests that pull it use pop_back.
        drives.volumes = {volume("/", DriveKind::Fixed, BusType::Other, 1),
                          volume(drive.string(), kind, BusType::Usb, 2)};
        const win::StartupPlatform computer{lock, drives, registry, (drive / "ferrywin").string(),
                                            runtime.string()};
        // The binding mode and drive path are passed in. Any answer but Run leaves started false
        // and frame null.
        started = app.startup(computer, {mode, drive.string()}, ui) == win::StartupResult::Run;
        if (!started)
            return;
        frame = std::make_unique<winqt::CMainFrame>(app, ui, drives, &watcher);
        // The spy exists before show(), so a firstFillDone emitted during show is not missed.
        QSignalSpy filled(frame.get(), &winqt::CMainFrame::firstFillDone);
        frame->show();
        filled.wait(5000);
    }
    // Row of a path under the drive in the list model, or -1 when the list has no such path, as
    // the delete test relies on.
    int rowOf(const std::string& name) const {
        return frame->listModel()->rowOfPath((drive / name).string());
    }
    QString cell(const std::string& name, int column) const {
        auto* m = frame->listModel();
        return m->data(m->index(rowOf(name), column), Qt::DisplayRole).toString();
    }
    // Replaces the list view's selection with whole rows for the given names, through the
    // selection model, so no clicks or focus are needed.
    void select(const std::vector<std::string>& names) {
        auto* view = frame->explorerView();
        view->clearSelection();
        for (const auto& n : names)
            view->selectionModel()->select(frame->listModel()->index(rowOf(n), 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Members are built in declaration order. dir must come before the drive and runtime paths
    // made from it, and locks before the lock that refers to it.
    TempDir dir;
    fs::path drive = dir / "STICK";
    fs::path runtime = dir / "run";
    FakeDrives drives;
    FakeLockTable locks;
    FakeInstanceLock lock{locks};
    FakeMountWatcher watcher;
    // The registry handed to start-up. Nothing is written to it here, so no client service key
    // exists.
    std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
    win::CKVExplorerApp app;
    winqt::QtUiPort ui;
    bool started = false;
    std::unique_ptr<winqt::CMainFrame> frame;
};

// Finds a popup item by object name and reports whether it can be used. A missing item is warned
// about and counts as not enabled.
bool enabled(QMenu& menu, win::Command id) {
    for (QAction* a : menu.actions())
        if (a->objectName() == QStringLiteral("command%1").arg(static_cast<int>(id)))
            return a->isEnabled();
    qWarning() << "no such item" << static_cast<int>(id);
    return false;
}

} // namespace

class ExplorerWindowTest : public QObject {
    Q_OBJECT
private slots:
    // The US English locale and UTC fix the texts checked below, such as the grouping in 1,206 KB
    // and the day in the date column. The icon theme lets icons be looked up by name.
    void initTestCase() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        winqt::useIconTheme();
    }

    void windowShowsTheDrive() {
        Session s;
        QVERIFY(s.started);
        winqt::CMainFrame& f = *s.frame;
        QCOMPARE(f.windowTitle(), QStringLiteral("Removable Storage Access Utility"));
        QVERIFY(f.findChild<winqt::CDirView*>(QStringLiteral("CDirView")));
        QVERIFY(f.findChild<winqt::CKVExplorerView*>(QStringLiteral("CKVExplorerView")));
        QVERIFY(f.findChild<winqt::CKVLogoBar*>(QStringLiteral("CKVLogoBar"))->isVisible());
        QVERIFY(f.findChild<QSplitter*>(QStringLiteral("splitter")));
        QVERIFY(f.statusBar()->isVisible());

        // The tree: the drive's name at the root, expand buttons only where a folder holds folders.
        auto* tree = f.treeModel();
        const QModelIndex root = tree->rootIndex();
        QCOMPARE(tree->data(root, Qt::DisplayRole).toString(), QStringLiteral("STICK"));
        QVERIFY(f.dirView()->isExpanded(root));
        // Music and Reports are the only top-level folders. Only Reports holds a folder, 2026, so
        // only it gets an expand button.
        QCOMPARE(tree->rowCount(root), 2);
        const QModelIndex music = tree->index(0, 0, root), reports = tree->index(1, 0, root);
        QCOMPARE(tree->data(music, Qt::DisplayRole).toString(), QStringLiteral("Music"));
        QVERIFY(!tree->hasChildren(music));
        QVERIFY(tree->hasChildren(reports));

        // The list: five columns with their headings; folders first, then files, in name order.
        auto* list = f.listModel();
        const QStringList headings = {"Name", "Size", "Type", "Date Modified", "Encrypted"};
        QCOMPARE(list->columnCount(), 5);
        for (int c = 0; c < 5; ++c)
            QCOMPARE(list->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), headings[c]);
        QStringList names;
        for (int r = 0; r < list->rowCount(); ++r)
            names << list->data(list->index(r, 0), Qt::DisplayRole).toString();
        // Folders come first, then files by name. ferrywin sorts among the files, and
        // report.pdf.xml is listed under its full name.
        QCOMPARE(names, QStringList({"Music", "Reports", "archive.zip", "empty.odt", "ferrywin", "notes.xyz",
                                     "one.txt", "report.pdf.xml"}));
        QCOMPARE(f.currentFolder(), s.drive.string());
        MessageAnswerer::saveScreenshot(&f, QStringLiteral("ferrywin-main"));
    }

    void cellsFollowTheRules() {
        Session s;
        QVERIFY(s.started);
        // Sizes are in KB rounded up: 1 byte gives 1 KB, 1025 bytes 2 KB, and 1234567 bytes
        // (1205.6 KB) 1,206 KB. An empty file shows 0 KB and a folder nothing.
        QCOMPARE(s.cell("one.txt", winqt::CFileListModel::ColSize), QStringLiteral("1 KB"));
        QCOMPARE(s.cell("empty.odt", winqt::CFileListModel::ColSize), QStringLiteral("0 KB"));
        QCOMPARE(s.cell("notes.xyz", winqt::CFileListModel::ColSize), QStringLiteral("2 KB"));
        QCOMPARE(s.cell("archive.zip", winqt::CFileListModel::ColSize), QStringLiteral("1,206 KB"));
        QCOMPARE(s.cell("Music", winqt::CFileListModel::ColSize), QString());
        QCOMPARE(s.cell("one.txt", winqt::CFileListModel::ColDate), QStringLiteral("Dec-13-2025"));

        // An encrypted PDF: the PDF's type and icon, "Yes".
        QCOMPARE(s.cell("report.pdf.xml", winqt::CFileListModel::ColType), QStringLiteral("PDF document"));
        // Type and icon follow the name without .xml, a PDF. An unknown extension shows as the
        // extension in capitals followed by File.
        QCOMPARE(s.cell("report.pdf.xml", winqt::CFileListModel::ColEncrypted), QStringLiteral("Yes"));
        QCOMPARE(s.cell("one.txt", winqt::CFileListModel::ColEncrypted), QStringLiteral("No"));
        QCOMPARE(s.cell("notes.xyz", winqt::CFileListModel::ColType), QStringLiteral("XYZ File"));
        auto* m = s.frame->listModel();
        const QIcon pdf = m->data(m->index(s.rowOf("report.pdf.xml"), 0), Qt::DecorationRole).value<QIcon>();
        QVERIFY(!pdf.isNull());
        // QIcon has no value comparison, so the icon is compared with the theme's application-pdf
        // icon by name.
        QCOMPARE(pdf.name(), QIcon::fromTheme(QStringLiteral("application-pdf")).name());
        QVERIFY(pdf.name().contains(QStringLiteral("pdf")));
        // Alignment: the size on the right.
        QCOMPARE(m->data(m->index(0, winqt::CFileListModel::ColSize), Qt::TextAlignmentRole).toInt() &
                     Qt::AlignRight,
                 int(Qt::AlignRight));

        // The widths are shares of the view, the name widest.
        auto* view = s.frame->explorerView();
        // Only relative widths are checked, since the shares depend on the view's size.
        QVERIFY(view->columnWidth(0) > view->columnWidth(1));
        QVERIFY(view->columnWidth(2) > view->columnWidth(1));
    }

    void columnClicksDoNotReorder() {
        Session s;
        QVERIFY(s.started);
        auto* header = s.frame->explorerView()->header();
        // Headers are not clickable, so the click below must leave both the first row and a file's
        // row where they were.
        QVERIFY(!header->sectionsClickable());
        const QString first = s.cell("Music", 0);
        const int before = s.rowOf("report.pdf.xml");
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionPosition(0) + 5, 5));
        QCOMPARE(s.rowOf("report.pdf.xml"), before);
        QCOMPARE(s.frame->listModel()->data(s.frame->listModel()->index(0, 0), Qt::DisplayRole).toString(),
                 first);
    }

    void popupsOnAnOpticalDrive() {
        Session s(DriveKind::Optical);
        QVERIFY(s.started);
        QVERIFY(s.app.boundDeviceIsOptical());
        // On an optical binding, the commands that write are disabled: Encrypt, Encrypt Folder,
        // Delete and setting the device password. Open and both decrypt commands stay enabled.
        s.select({"one.txt", "report.pdf.xml"});
        auto files = s.frame->makeFilePopup();
        QVERIFY(!enabled(*files, win::Command::Encrypt));
        QVERIFY(!enabled(*files, win::Command::Delete));
        QVERIFY(enabled(*files, win::Command::DecryptFiles));
        auto folders = s.frame->makeFolderPopup();
        QVERIFY(enabled(*folders, win::Command::Open));
        QVERIFY(!enabled(*folders, win::Command::EncryptFolder));
        QVERIFY(enabled(*folders, win::Command::DecryptFolder));
        QVERIFY(!enabled(*folders, win::Command::Delete));
        QVERIFY(!s.frame->action(win::Command::SetDefaultPassword)->isEnabled());
    }

    void popupsFollowTheSelection() {
        Session s;
        QVERIFY(s.started);
        s.select({"report.pdf.xml", "Music"});
        // selectedRows follows list order, not the order given to select, so Music comes first.
        const auto selected = s.frame->selectedRows();
        QCOMPARE(selected.size(), std::size_t(2));
        QCOMPARE(selected[0].name, std::string("Music")); // in list order
        QVERIFY(selected[0].isFolder);
        QCOMPARE(selected[1].path, (s.drive / "report.pdf.xml").string());
        QCOMPARE(selected[1].recognition, win::Recognition::Encrypted);
        // The tree's selected folder stays the drive root, since only the list selection changed.
        QCOMPARE(s.frame->selectedTreeFolder(), s.drive.string());

        s.select({"one.txt"});
        auto plain = s.frame->makeFilePopup();
        QVERIFY(enabled(*plain, win::Command::Encrypt));
        QVERIFY(!enabled(*plain, win::Command::DecryptFiles));
        QVERIFY(enabled(*plain, win::Command::Delete));
        // Delete is the file popup's third item, with its access key on the e; in the folder popup
        // it is the fourth, keyed on the D.
        QCOMPARE(plain->actions().at(2)->text(), QStringLiteral("D&elete"));
        // Popped up only so a screenshot can be taken, then hidden again.
        plain->popup(s.frame->mapToGlobal(QPoint(300, 150)));
        MessageAnswerer::saveScreenshot(plain.get(), QStringLiteral("ferrywin-file-popup"));
        plain->hide();
        s.select({"report.pdf.xml"});
        auto encrypted = s.frame->makeFilePopup();
        QVERIFY(!enabled(*encrypted, win::Command::Encrypt));
        QVERIFY(enabled(*encrypted, win::Command::DecryptFiles));
        auto folders = s.frame->makeFolderPopup();
        QCOMPARE(folders->actions().at(3)->text(), QStringLiteral("&Delete"));
        QVERIFY(enabled(*folders, win::Command::EncryptFolder));
    }

    void menusKeysAndAccessibleNames() {
        Session s;
        QVERIFY(s.started);
        struct Item {
            win::Command id;
            const char* text;
            QList<QKeySequence> keys;
        };
        // Each command's text, with & before its access key, and its full list of shortcuts. An
        // empty list means none.
        const Item items[] = {
            {win::Command::AddFiles, "&Add Files/Folders", {QKeySequence("Ctrl+F")}},
            {win::Command::SetDefaultPassword, "Set/Modify Device &Default Password", {}},
            {win::Command::ToggleDefaultPassword, "&Suspend Device Default Password", {}},
            {win::Command::Exit, "E&xit", {QKeySequence("Alt+X")}},
            {win::Command::Paste, "&Paste", {QKeySequence("Ctrl+V"), QKeySequence("Shift+Ins")}},
            {win::Command::ToggleLogoBar, "&LUM Logo", {}},
            {win::Command::ToggleStatusBar, "&Status Bar", {}},
            {win::Command::Split, "S&plit", {}},
            {win::Command::Refresh, "&Refresh", {QKeySequence("F5")}},
            {win::Command::Help, "Removable Storage Access Utility Help", {QKeySequence("Ctrl+H")}},
            {win::Command::About, "&About the Removable Storage Access Utility...", {QKeySequence("Ctrl+G")}},
        };
        for (const Item& i : items) {
            QAction* a = s.frame->action(i.id);
            QVERIFY(a != nullptr);
            QCOMPARE(a->text(), QString::fromUtf8(i.text));
            QCOMPARE(a->shortcuts(), i.keys);
        }
        QStringList menus;
        for (QAction* a : s.frame->menuBar()->actions())
            menus << a->text();
        QCOMPARE(menus, QStringList({"&File", "&Edit", "&View", "&Help"}));
        // Each menu found by object name is popped up only for a screenshot. The Edit menu is not
        // among them.
        for (const char* name : {"FileMenu", "ViewMenu", "HelpMenu"}) {
            auto* menu = s.frame->menuBar()->findChild<QMenu*>(QString::fromLatin1(name));
            QVERIFY(menu != nullptr);
            menu->popup(s.frame->mapToGlobal(QPoint(10, 30)));
            MessageAnswerer::saveScreenshot(
                menu, QStringLiteral("ferrywin-%1").arg(QString::fromLatin1(name).toLower()));
            menu->hide();
        }
        // The toggle cannot be used before a device default password was ever set.
        QVERIFY(s.frame->action(win::Command::SetDefaultPassword)->isEnabled());
        QVERIFY(!s.frame->action(win::Command::ToggleDefaultPassword)->isEnabled());

        // The view toggles.
        s.frame->action(win::Command::ToggleLogoBar)->trigger();
        QVERIFY(!s.frame->logoBar()->isVisible());
        s.frame->action(win::Command::ToggleStatusBar)->trigger();
        QVERIFY(!s.frame->statusBar()->isVisible());

        // Every control carries an accessible name.
        for (QWidget* w : s.frame->findChildren<QWidget*>()) {
            // Only these widget kinds count as controls, so labels and plain widgets may go
            // without an accessible name.
            const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractItemView*>(w) ||
                                 qobject_cast<QMenu*>(w) || qobject_cast<QSplitter*>(w) ||
                                 qobject_cast<QStatusBar*>(w) || qobject_cast<QMenuBar*>(w);
            if (control)
                QVERIFY2(!w->accessibleName().isEmpty(),
                         qPrintable(QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') +
                                    w->objectName()));
        }
        // Every button of the About window must be named OK.
        winqt::CAboutDlg about(s.frame.get());
        QVERIFY(about.windowTitle() == QStringLiteral("About the Removable Storage Access Utility"));
        for (QAbstractButton* b : about.findChildren<QAbstractButton*>())
            QCOMPARE(b->accessibleName(), QStringLiteral("OK"));
        about.show();
        MessageAnswerer::saveScreenshot(&about, QStringLiteral("ferrywin-about"));
    }

    void tabMovesBetweenThePanes() {
        Session s;
        QVERIFY(s.started);
        // The window is made active and waited for before key clicks are sent to it.
        s.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.frame.get()));
        s.frame->dirView()->setFocus();
        QTest::keyClick(s.frame->dirView(), Qt::Key_Tab);
        QVERIFY(s.frame->explorerView()->hasFocus());
        QTest::keyClick(s.frame->explorerView(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(s.frame->dirView()->hasFocus());
    }

    void helpIsWrittenToTheTemporaryFolderAndOpened() {
        Session s;
        QVERIFY(s.started);
        UrlCatcher catcher;
        // The file scheme is routed to the catcher, so the help page is recorded and not opened.
        // The handler is removed right after the trigger.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        s.frame->action(win::Command::Help)->trigger();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls.size(), 1);
        const fs::path opened = catcher.urls.first().toLocalFile().toStdString();
        // The page is written under a fixed name in the app's temporary folder and must be more
        // than 1000 bytes.
        QCOMPARE(opened, s.app.temporaryFolder() / "Removable_Storage_Access_Utility_Help.html");
        QVERIFY(fs::file_size(opened) > 1000);
    }

    void deleteAsksThenWipesAndSelectsTheRowBefore() {
        Session s;
        QVERIFY(s.started);
        MessageAnswerer answerer; // OK in the confirmation
        const int row = s.rowOf("one.txt");
        s.select({"one.txt"});
        s.frame->action(win::Command::Delete)->trigger();
        // The confirmation quotes the file's name. With OK pressed, the file is gone from both
        // disk and list.
        QCOMPARE(answerer.texts, QStringList{QStringLiteral("Are you sure you want to delete 'one.txt' ?")});
        QVERIFY(!fs::exists(s.drive / "one.txt"));
        QCOMPARE(s.rowOf("one.txt"), -1);
        const QModelIndexList selected = s.frame->explorerView()->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        // The row before the deleted one is selected, or row 0 when the deleted row was the first.
        QCOMPARE(selected.first().row(), std::max(0, row - 1));
        // The program itself is never deleted, and nothing else of the selection either.
        answerer.texts.clear();
        // A selection holding the program gets only the executable message, and notes.xyz, also
        // selected, is still on the drive.
        s.select({"ferrywin", "notes.xyz"});
        s.frame->action(win::Command::Delete)->trigger();
        QCOMPARE(answerer.texts, QStringList{qs(win::text::kDeleteExecutable)});
        QVERIFY(fs::exists(s.drive / "notes.xyz"));
    }

    // A popup's Delete acts on the items of the pane it belongs to, wherever the keyboard focus is.
    void deleteActsOnThePaneWhosePopupSentIt() {
        Session s;
        QVERIFY(s.started);
        MessageAnswerer answerer;
        s.select({"one.txt"});
        // The list gets focus, the tree's current folder moves to Music, and the list gets focus
        // again. The folder popup's Delete is then sent while the list has both focus and a
        // selection of its own.
        s.frame->explorerView()->setFocus();
        s.frame->dirView()->setCurrentIndex(s.frame->treeModel()->indexOfPath((s.drive / "Music").string()));
        s.frame->explorerView()->setFocus();
        auto folderPopup = s.frame->makeFolderPopup();
        // The Delete item is triggered by its object name, as a click in the popup would.
        for (QAction* a : folderPopup->actions())
            if (a->objectName() == QStringLiteral("command%1").arg(static_cast<int>(win::Command::Delete)))
                a->trigger();
        QCOMPARE(answerer.texts.value(0), QStringLiteral("Are you sure you want to delete 'Music' ?"));
        QVERIFY(!fs::exists(s.drive / "Music"));
        QVERIFY2(fs::exists(s.drive / "one.txt"), "the list's selection was not the popup's");
    }

    void pasteOntoAnOpticalDriveIsRefused() {
        Session s(DriveKind::Optical);
        QVERIFY(s.started);
        MessageAnswerer answerer;
        TempDir outside;
        writeText(outside / "in.txt", "to copy");
        // The clipboard takes ownership of the mime data once it is set.
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "in.txt").string()))});
        QApplication::clipboard()->setMimeData(data);
        s.frame->action(win::Command::Paste)->trigger();
        // Neither the plain name nor the encrypted .xml name appears on the drive.
        QCOMPARE(answerer.texts, QStringList{qs(win::text::kCopyToOptical)});
        QVERIFY(!fs::exists(s.drive / "in.txt"));
        QVERIFY(!fs::exists(s.drive / "in.txt.xml"));
    }

    void openingAPlainFileOfUnknownTypeSaysSo() {
        Session s;
        QVERIFY(s.started);
        MessageAnswerer answerer;
        QStringList handed;
        // The opener stands in for handing a file to the desktop. Returning false says no
        // application took it.
        s.ui.setOpener([&](const QString& file) {
            handed << file;
            return false; // no application for this type
        });
        s.select({"notes.xyz"});
        s.frame->action(win::Command::Open)->trigger();
        QCOMPARE(handed.size(), 1);
        QCOMPARE(answerer.texts, QStringList{qs(win::text::kNoCompatibleApplication)});
    }

    void doubleClickingAFolderRowShowsIt() {
        Session s;
        QVERIFY(s.started);
        auto* view = s.frame->explorerView();
        // Emitting activated stands for a double click on the row.
        emit view->activated(s.frame->listModel()->index(s.rowOf("Reports"), 0));
        QCOMPARE(s.frame->currentFolder(), (s.drive / "Reports").string());
        QCOMPARE(s.frame->treeModel()->pathOf(s.frame->dirView()->currentIndex()),
                 (s.drive / "Reports").string());
        // Reports holds the 2026 folder and budget.xlsx.xml. The Encrypted column is read only
        // after the model reports itself complete.
        QCOMPARE(s.frame->listModel()->rowCount(), 2);
        QTRY_VERIFY(s.frame->listModel()->isComplete());
        QCOMPARE(s.cell("Reports/budget.xlsx.xml", winqt::CFileListModel::ColEncrypted),
                 QStringLiteral("Yes"));

        // F5 rebuilds both views and stays in the folder, selection kept.
        s.select({"Reports/budget.xlsx.xml"});
        // A file written from outside the program, so only the refresh can bring it into the list.
        writeText(s.drive / "Reports" / "late.txt", "x");
        s.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.frame.get()));
        // The key goes to the list view after the window is activated.
        QTest::keyClick(s.frame->explorerView(), Qt::Key_F5);
        QCOMPARE(s.frame->currentFolder(), (s.drive / "Reports").string());
        QVERIFY(s.rowOf("Reports/late.txt") >= 0);
        QCOMPARE(s.frame->selectedRows().size(), std::size_t(1));
        QCOMPARE(s.frame->selectedRows().front().name, std::string("budget.xlsx.xml"));
    }

    // Start-up as the real program meets it: the session's decisions shown in the real message window.
    void startupThroughTheMessageWindow_data() {
        // Each row holds the drive kind and bus as enum integers, and the service ImagePath to
        // store, or - for no key. It also holds whether another instance already holds the lock,
        // whether start-up should run, and the single message expected, empty for none.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("bus");
        QTest::addColumn<QString>("imagePath"); // "-": no client key
        QTest::addColumn<bool>("secondInstance");
        QTest::addColumn<bool>("runs");
        QTest::addColumn<QString>("message"); // empty: none
        const int removable = int(DriveKind::Removable), fixed = int(DriveKind::Fixed);
        const int usb = int(BusType::Usb), other = int(BusType::Other), none = int(BusType::Unknown);
        QTest::newRow("second instance")
            << removable << usb << "-" << true << false << qs(win::text::kAlreadyRunning);
        QTest::newRow("client, long ImagePath")
            << removable << usb << "C:\\svc\\rss.exe" << false << false << qs(win::text::kClientInstalled);
        // A one-character ImagePath is not treated as an installed client, and start-up runs
        // without a message.
        QTest::newRow("client, one-character ImagePath")
            << removable << usb << "x" << false << true << QString();
        // A drive reported fixed on USB runs. A fixed drive on another bus is refused with the
        // not-removable message.
        QTest::newRow("USB disk reported fixed") << fixed << usb << "-" << false << true << QString();
        QTest::newRow("internal disk")
            << fixed << other << "-" << false << false << qs(win::text::kNotRemovable);
        // Network, RAM and floppy drives are refused without any message.
        QTest::newRow("network share")
            << int(DriveKind::Network) << none << "-" << false << false << QString();
        QTest::newRow("RAM disk") << int(DriveKind::RamDisk) << none << "-" << false << false << QString();
        QTest::newRow("floppy") << int(DriveKind::Floppy) << none << "-" << false << false << QString();
        QTest::newRow("optical") << int(DriveKind::Optical) << usb << "-" << false << true << QString();
    }
    void startupThroughTheMessageWindow() {
        QFETCH(int, kind);
        QFETCH(int, bus);
        QFETCH(QString, imagePath);
        QFETCH(bool, secondInstance);
        QFETCH(bool, runs);
        QFETCH(QString, message);
        TempDir dir;
        fs::create_directories(dir / "STICK");
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        writeText(dir / "STICK" / "ferrywin", "the program");
        FakeDrives drives;
        drives.volumes = {volume("/", DriveKind::Fixed, BusType::Other, 1),
                          volume((dir / "STICK").string(), DriveKind(kind), BusType(bus), 2)};
        auto registry = std::make_shared<platform::MemoryRegistry>();
        // The service key and its ImagePath value are written only when the row gives a path.
        if (imagePath != QStringLiteral("-")) {
            registry->createKey(platform::RegHive::LocalMachine, win::text::kClientServiceKey,
                                platform::RegAccessReadWrite);
            registry->setValue(platform::RegHive::LocalMachine, win::text::kClientServiceKey,
                               win::text::kClientImagePathValue,
                               platform::RegValue::string(imagePath.toStdU16String()));
        }
        FakeLockTable locks;
        // A second lock over the same table stands for the instance already running. It takes the
        // name before the session's own lock is made.
        FakeInstanceLock other(locks);
        if (secondInstance)
            QVERIFY(other.acquire(std::string(win::text::kInstanceName)));
        FakeInstanceLock lock(locks);
        MessageAnswerer answerer;
        win::CKVExplorerApp app;
        winqt::QtUiPort ui;
        const win::StartupPlatform computer{lock, drives, registry, (dir / "STICK" / "ferrywin").string(),
                                            (dir / "run").string()};
        // Start-up gets default options, so only the platform decides the outcome. Its message
        // must be the only one answered.
        QCOMPARE(app.startup(computer, {}, ui) == win::StartupResult::Run, runs);
        QCOMPARE(answerer.texts, message.isEmpty() ? QStringList() : QStringList{message});
    }

    void anotherDriveIsAnnounced() {
        Session s;
        QVERIFY(s.started);
        MessageAnswerer answerer;
        // A second removable USB volume appears. The window announces it once, and the app counts
        // two devices.
        s.drives.volumes.push_back(volume("/media/other", DriveKind::Removable, BusType::Usb, 9));
        s.frame->onMountsChanged();
        QCOMPARE(answerer.texts, QStringList{qs(win::text::kNewDevice)});
        QCOMPARE(s.app.deviceCount(), 2);
        // Removing that volume brings no further message, and the list keeps the eight rows of the
        // bound drive.
        s.drives.volumes.pop_back();
        s.frame->onMountsChanged();
        QCOMPARE(answerer.texts.size(), 1);
        QCOMPARE(s.frame->listModel()->rowCount(), 8); // still showing the drive
    }

    void removingTheBoundDriveEndsTheProgram() {
        Session s;
        QVERIFY(s.started);
        const fs::path temp = s.app.temporaryFolder();
        writeText(temp / "working.txt", "plaintext");
        // Pulling the bound drive, the last volume, ends the session with 0. The temporary folder,
        // with the plaintext left in it, is removed, and both views are emptied.
        QSignalSpy ended(s.frame.get(), &winqt::CMainFrame::sessionEnded);
        s.drives.volumes.pop_back();
        s.frame->onMountsChanged();
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.at(0).at(0).toInt(), 0);
        QVERIFY(!fs::exists(temp));
        QCOMPARE(s.frame->listModel()->rowCount(), 0);
        QCOMPARE(s.frame->treeModel()->rowCount(), 0);
    }

    // The program's own runs change folders too: bringing a folder in and deleting one are never told as
    // changes made outside the program.
    void ownRunsAreNotToldAsOutsideChanges() {
        Session s;
        QVERIFY(s.started);
        // Messages are answered only 1200 ms after they are first seen, so the run's closing
        // message stays up as if being read.
        MessageAnswerer answerer(1200); // the run's closing message is read for a while
        // With a device default password set, the copy-in encrypts without asking.
        s.app.setDeviceDefaultPassword(SecureWString(u"Device-default1")); // copy-in asks nothing
        TempDir outside;
        fs::create_directories(outside / "Project" / "Drafts" / "Old");
        writeText(outside / "Project" / "plan.txt", "plan");
        writeText(outside / "Project" / "Drafts" / "d.txt", "draft");
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "Project").string()))});
        QApplication::clipboard()->setMimeData(data);
        s.frame->explorerView()->setFocus();
        s.frame->action(win::Command::Paste)->trigger();
        // The copy-in is done once the deepest file exists under its encrypted .xml name, within
        // ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(s.drive / "Project" / "Drafts" / "d.txt.xml"), 10000);
        QTest::qWait(1500); // what the file system says about the run arrives after it
        QVERIFY2(!answerer.texts.contains(qs(win::text::kFoldersModified)), "an own copy-in told as outside");

        answerer.texts.clear();
        s.select({"Project"});
        // Deleting the copied folder is the second change made by the program itself. Its file
        // system reports get 1.5 s to arrive before the check.
        s.frame->action(win::Command::Delete)->trigger();
        QVERIFY(!fs::exists(s.drive / "Project"));
        QTest::qWait(1500);
        QVERIFY2(!answerer.texts.contains(qs(win::text::kFoldersModified)), "an own delete told as outside");
    }

    // A signal while a run works: the run is cancelled, then the session ends cleanly (its private folder
    // wiped), without a question and without spinning.
    void aSignalDuringARunEndsTheSessionCleanly() {
        Session s;
        QVERIFY(s.started);
        const fs::path temp = s.app.temporaryFolder();
        writeText(temp / "left.txt", "plaintext");
        QSignalSpy ended(s.frame.get(), &winqt::CMainFrame::sessionEnded);
        // The token is registered as the active run, so ending the session can cancel it.
        engine::CancelToken cancel;
        s.app.setActiveRun(&cancel);
        // A zero-delay single shot fires only once the event loop turns again, which here is while
        // runWorker waits for the worker.
        QTimer::singleShot(0, s.frame.get(), [&] { s.frame->endOnSignal(); }); // arrives while the run works
        const auto started = std::chrono::steady_clock::now();
        // The worker spins until cancelled, with a 20 second cap so it cannot spin forever.
        QVERIFY(s.ui.runWorker([&] {
            while (!cancel.cancelled() && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }));
        // The active run is cleared before checking that the token was cancelled and the session
        // ended once.
        s.app.setActiveRun(nullptr);
        QVERIFY(cancel.cancelled());
        QTRY_COMPARE(ended.count(), 1);
        QVERIFY(!fs::exists(temp));
    }

    void changesMadeElsewhereRefreshTheViews() {
        Session s;
        QVERIFY(s.started);
        MessageAnswerer answerer;
        // A file added: listed again, quietly.
        writeText(s.drive / "added.txt", "new");
        // An added file is listed within five seconds, with no message.
        QTRY_VERIFY_WITH_TIMEOUT(s.rowOf("added.txt") >= 0, 5000);
        QVERIFY(answerer.texts.isEmpty());
        // A folder renamed: the message, then tree and list rebuilt.
        fs::rename(s.drive / "Music", s.drive / "Songs");
        // A rename brings the folders-modified message. Afterwards Songs is in the list and,
        // sorting after Reports, is the tree's second child.
        QTRY_COMPARE_WITH_TIMEOUT(answerer.texts, QStringList{qs(win::text::kFoldersModified)}, 5000);
        QVERIFY(s.rowOf("Songs") >= 0);
        QCOMPARE(
            s.frame->treeModel()
                ->data(s.frame->treeModel()->index(1, 0, s.frame->treeModel()->rootIndex()), Qt::DisplayRole)
                .toString(),
            QStringLiteral("Songs"));
    }

    void waitWindowLooksAsItShould() {
        winqt::QtUiPort ui;
        // Showing the wait window makes waitWindow non-null, and hideWait makes it null again.
        ui.showWait(win::WaitKind::Loading);
        QVERIFY(ui.waitWindow() != nullptr);
        QCOMPARE(ui.waitWindow()->text(), qs(win::text::kWaitLoading));
        QCOMPARE(ui.waitWindow()->objectName(), QStringLiteral("CWaitDialog"));
        MessageAnswerer::saveScreenshot(ui.waitWindow(), QStringLiteral("ferrywin-wait"));
        ui.hideWait();
        QVERIFY(ui.waitWindow() == nullptr);

        // The write-back notice of an opened file is a window of its own: a run's progress and its Cancel
        // stay while it comes and goes.
        ui.showWait(win::WaitKind::Encrypting);
        winqt::CWaitDialog* run = ui.waitWindow();
        // The notice ends with the file's name. The wait window pointer is the same before, during
        // and after the notice.
        ui.showWriteBackNotice(u"report.odt");
        QVERIFY(ui.writeBackNotice() != nullptr);
        QVERIFY(ui.writeBackNotice()->text().endsWith(QStringLiteral("report.odt")));
        QCOMPARE(ui.waitWindow(), run);
        ui.hideWriteBackNotice();
        QVERIFY(ui.writeBackNotice() == nullptr);
        QCOMPARE(ui.waitWindow(), run);
        ui.hideWait();
    }

    // The question about a copy an earlier run left: its buttons say what each does; "&Encrypt Back" only
    // when the copy came from the drive served now.
    void leftoverQuestionOffersWhatCanBeDone() {
        win::LeftoverCopy copy;
        copy.path = "/run/user/1000/KVTemp/1b4e28ba-2fa1-11d2-883f-0016d3cca427/budget.ods";
        copy.original = "/media/ann/STICK/Finance/budget.ods.xml";
        copy.canEncryptBack = true;
        // With canEncryptBack set there are three buttons, without it only Discard and Keep for
        // Later. The names are sorted, so child order does not matter.
        for (bool here : {true, false}) {
            copy.canEncryptBack = here;
            winqt::CLeftoverCopyDlg dialog(copy);
            dialog.show();
            // The question's text must name both the copy's path and the original it came from.
            QVERIFY(dialog.text().contains(QString::fromStdString(copy.path)));
            QVERIFY(dialog.text().contains(QString::fromStdString(copy.original)));
            QStringList names;
            for (QAbstractButton* b : dialog.findChildren<QAbstractButton*>()) {
                QVERIFY(!b->accessibleName().isEmpty());
                names << b->accessibleName();
            }
            names.sort();
            QCOMPARE(names, here ? QStringList({"Discard", "Encrypt Back", "Keep for Later"})
                                 : QStringList({"Discard", "Keep for Later"}));
            if (here)
                MessageAnswerer::saveScreenshot(&dialog, QStringLiteral("ferrywin-leftover-copy"));
            // Clicking Discard, found by object name, sets the dialog's answer to Discard.
            dialog.findChild<QAbstractButton*>(QStringLiteral("Discard"))->click();
            QCOMPARE(dialog.answer(), win::LeftoverAnswer::Discard);
        }
    }

    // A file opened from the drive and saved a moment before the window closes: the save is on the drive.
    // The same with the drive pulled instead: the copy stays on disk and the person is told where.
    void aSaveJustBeforeLeavingIsNeverLost_data() {
        QTest::addColumn<bool>("drivePulled");
        QTest::newRow("window closed") << false;
        QTest::newRow("drive removed") << true;
    }
    void aSaveJustBeforeLeavingIsNeverLost() {
        QFETCH(bool, drivePulled);
        Session s;
        QVERIFY(s.started);
        const fs::path encrypted = s.drive / "memo.txt.xml";
        // The memo is encrypted under the same password then set as device default, so opening it
        // asks nothing.
        writeEncrypted(encrypted, {"Passw0rd!"}, "as opened");
        s.app.setDeviceDefaultPassword(SecureWString(u"Passw0rd!"));
        // refresh brings the newly written file into the list.
        s.frame->refresh();
        QString handed;
        // The opener records the working copy's path and reports success, so nothing is launched.
        s.ui.setOpener([&](const QString& file) {
            handed = file;
            return true;
        });
        MessageAnswerer answerer; // the save-as notice, and what leaving says
        s.select({"memo.txt.xml"});
        s.frame->action(win::Command::Open)->trigger();
        QVERIFY(!handed.isEmpty());
        const fs::path working = handed.toStdString();
        QVERIFY(s.frame->openAndTrack() != nullptr);
        ::chmod(working.c_str(), 0600);
        // The working copy is made owner-writable, then saved with new text just before leaving.
        writeText(working, "saved half a second before leaving");
        // After the drive is pulled, the saved copy keeps its text. The last message starts with
        // the working-copies-kept text and names the copy's path.
        if (drivePulled) {
            s.drives.volumes.pop_back();
            s.frame->onMountsChanged();
            QCOMPARE(readAll(working), std::string("saved half a second before leaving"));
            QVERIFY(answerer.texts.last().startsWith(qs(win::text::kWorkingCopiesKept)));
            QVERIFY(answerer.texts.last().contains(QString::fromStdString(working.string())));
        } else {
            // After the window closes, the save is encrypted back into memo.txt.xml, readable with
            // the same password, and the working copy is removed.
            s.frame->close();
            QCOMPARE(decrypted(encrypted, {"Passw0rd!"}), std::optional<std::string>("saved half a second before leaving"));
            QVERIFY(!fs::exists(working));
        }
    }
};

// Registers the test class with the test main.
static winqt_test::RegisterTest<ExplorerWindowTest> registered;
#include "explorer_window_test.moc"
