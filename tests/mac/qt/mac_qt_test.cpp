// The window and the sheets on the offscreen platform, found by object name: the program started on
// fake drives, the table and tree, header clicks, the context menu, the sheets' modality, default buttons
// and password checks, accessible names, the screenshot mode.
#include "macfiles/engine_file_work.h"
#include "macqt/file_table_model.h"
#include "macqt/main_window.h"
#include "macqt/open_panel.h"
#include "macqt/program.h"
#include "macqt/qt_support.h"
#include "macqt/sheet_dialogs.h"

#include "mac_test_support.h"
#include "support/engine_support.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <functional>
#include <thread>

using namespace mactest;
using ferry::macqt::FerrymacProgram;
using ferry::macqt::MainWindow;
using ferry::macqt::ProgramPlatform;

namespace {

// Runs `act` on the next visible modal dialog with this object name (any name when empty), from the event
// loop the dialog runs. Gives up after about five seconds, closing whatever modal widget is up.
void onModal(const QString& name, std::function<void(QWidget*)> act, bool* seen = nullptr) {
    // A parentless timer polls for the dialog because the call that opens it blocks in the
    // dialog's own event loop, so the answer must be armed before that call and runs inside that
    // loop; the timer deletes itself once it acts or gives up.
    auto* timer = new QTimer;
    // Shared so every copy of the slot counts the same tries; at 10 ms a tick, 500 tries make the
    // five seconds of the function's comment.
    auto tries = std::make_shared<int>(0);
    timer->setInterval(10);
    // `seen` is kept as a raw pointer, so the flag it points at must outlive the timer; the tests
    // pass locals that live past the blocking call.
    QObject::connect(timer, &QTimer::timeout, [timer, tries, name, act, seen] {
        QWidget* modal = QApplication::activeModalWidget();
        // The visibility check keeps the action off a dialog that is already built but not yet
        // shown; an empty `name` matches any modal widget.
        if (modal != nullptr && modal->isVisible() && (name.isEmpty() || modal->objectName() == name)) {
            // Stopped before `act` runs, because `act` may itself spin an event loop (pressing a
            // button, nesting another `onModal`), and a running timer would then fire again on the
            // same dialog.
            timer->stop();
            // deleteLater rather than delete, as this code runs inside the timer's own timeout
            // slot.
            timer->deleteLater();
            // Set before `act`, so the caller sees the dialog was reached even when `act` fails a
            // check part way.
            if (seen != nullptr)
                *seen = true;
            act(modal);
            return;
        }
        // After about five seconds with no match the waiting stops for good.
        if (++*tries > 500) {
            timer->stop();
            timer->deleteLater();
            // Closing whatever modal widget is up, even one with another name, lets the blocked
            // call in the test return so the test fails on its checks instead of hanging.
            if (modal != nullptr)
                modal->close();
        }
    });
    timer->start();
}

// A Return key on a dialog, or on a field inside it, is the way these tests answer a sheet with
// its default button.
void pressReturn(QWidget* w) {
    QTest::keyClick(w, Qt::Key_Return);
}

// Turns an engine string into a QString, so shipped messages can be compared with label texts.
QString text16(const std::u16string& s) {
    return ferry::macqt::qs(s);
}

// Every control under `root` that shows a text carries that text, without "&", as its accessible name.
QStringList unnamedControls(QWidget* root) {
    QStringList missing;
    auto check = [&](QWidget* w) {
        // Controls hidden relative to `root` are skipped; `root` itself is checked even when it is
        // not shown.
        if (!w->isVisibleTo(root) && w != root)
            return;
        QString visible;
        // Only buttons and labels give a visible text; for other widgets `visible` stays empty.
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            visible = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            visible = l->text();
        // The mnemonic marker is dropped, so a button titled "&Yes" must be named "Yes".
        const QString expected = ferry::macqt::withoutMnemonic(visible);
        // Line edits and item views show no fixed caption, so any non-empty accessible name will
        // do; for the rest, no text asks for nothing, and a text asks for that exact name.
        const bool named =
            qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QAbstractItemView*>(w) != nullptr
                ? !w->accessibleName().isEmpty()
                : (visible.isEmpty() || w->accessibleName() == expected);
        if (!named)
            missing << (w->metaObject()->className() + QStringLiteral(" ") + w->objectName());
    };
    // The root is checked first, then its descendants of the four kinds that can carry a name.
    check(root);
    for (QWidget* w : root->findChildren<QWidget*>())
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
            qobject_cast<QAbstractItemView*>(w))
            check(w);
    return missing;
}

// A drive with plain and encrypted files, a folder, and the program started on it.
struct Running {
    // The temporary tree that holds the fake drive, the runtime folder and the program folder.
    test_support::TempDir dir;
    // Tests empty `volumes` to make the drive vanish before or after start-up.
    FakeDrives drives;
    FakeDates dates;
    // The fake whose `onCall` hook lets a test watch or hold a file operation.
    FakeFileWork files;
    std::string root;
    // Lines the program writes to its console callback, in order.
    std::vector<std::string> console;
    // Built last in the constructor, once the drive tree and every fake it is handed exist.
    std::unique_ptr<FerrymacProgram> program;

    // Used in place of `files` only when the constructor is asked for the engine.
    ferry::mac::EngineFileWork engineFiles;

    // `engine`: the program's own file work over the engine, in place of the stand-in.
    explicit Running(const std::string& type = "vfat", bool engine = false) {
        // The volume's folder name, STICK, is what the tree shows for the drive.
        root = (dir / "media" / "STICK").string();
        writeText(fs::path(root) / "Ferrymac" / "Ferrymac.dmg", "image");
        writeText(fs::path(root) / "notes.txt", "notes");
        // 5000 bytes, which the Size column shows as "4 KB": 5000 / 1024 is about 4.88, taken down
        // to 4.
        writeText(fs::path(root) / "Budget.ods", std::string(5000, 'b'));
        // The only file in Archive is encrypted, which is what makes the folder read YES in the
        // Encrypted column.
        writeEncrypted(fs::path(root) / "report.txt.xml", "quarterly figures");
        writeEncrypted(fs::path(root) / "Archive" / "old.txt.xml", "old");
        // The runtime folder is made owner-only, the way a per-user runtime folder is set up.
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        // The volume's type picks the behaviour: "ntfs3" turns the drive read-only, as one test
        // checks.
        drives.volumes.push_back(volume(root, type));
        ProgramPlatform platform;
        platform.drives = &drives;
        platform.dates = &dates;
        // The cast gives both branches of the conditional one pointer type.
        platform.files = engine ? static_cast<ferry::mac::MacFileWork*>(&engineFiles) : &files;
        platform.facts.programFolder = (dir / "app").string();
        platform.facts.runtimeFolder = (dir / "run").string();
        // A no-op, so when the program ends (for example when its drive goes away) the test's own
        // event loops keep running.
        platform.endEventLoops = [](int) {}; // the test's own loops go on
        // The console callback captures `this`, so the program must not outlive this object.
        program = std::make_unique<FerrymacProgram>(platform, shippedStrings(),
                                                    [this](std::string_view l) { console.emplace_back(l); });
    }

    MainWindow* window() const { return program->window(); }
    // Both views are found by object name: "tableView" for the file list and "outlineView" for the
    // folder tree.
    QTableView* table() const { return window()->findChild<QTableView*>(QStringLiteral("tableView")); }
    QTreeView* tree() const { return window()->findChild<QTreeView*>(QStringLiteral("outlineView")); }
    // Column 0 texts, in the order the model shows them now, so after a header click they follow
    // the new sort.
    QStringList names() const {
        QStringList out;
        auto* model = table()->model();
        for (int r = 0; r < model->rowCount(); ++r)
            out << model->index(r, 0).data().toString();
        return out;
    }
    // Gives -1 when the name is not in the table.
    int rowOf(const QString& name) const { return static_cast<int>(names().indexOf(name)); }
    // Clears the selection, then selects each given row whole; with an empty list nothing is left
    // selected.
    void selectRows(std::initializer_list<int> rows) const {
        table()->selectionModel()->clearSelection();
        for (int r : rows)
            table()->selectionModel()->select(table()->model()->index(r, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The current index moves to the last row given, with NoUpdate, so setting it does not
        // change the selection just made.
        if (rows.size() > 0)
            table()->selectionModel()->setCurrentIndex(table()->model()->index(*(rows.end() - 1), 0),
                                                       QItemSelectionModel::NoUpdate);
    }
    // The centre of a cell in viewport coordinates, where QTest mouse events on the viewport are
    // aimed.
    QPoint cellCenter(int row, int column = 0) const {
        return table()->visualRect(table()->model()->index(row, column)).center();
    }
};

} // namespace

// Every private slot runs as one test case in order; each builds its own program, and sheets are
// answered through `onModal`.
class MacQtTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all cases; both the icon theme and the engine set-up must be in place
    // before any window is built.
    void initTestCase() {
        ferry::macqt::ensureIconTheme();
        QVERIFY(setupTAMR() == S_OK);
    }

    // An empty optional from `start` means the program came up; a failed start returns an exit
    // status instead.
    void windowShowsTheDrive() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        QVERIFY(r.window()->isVisible());
        QVERIFY(r.tree() != nullptr && r.table() != nullptr);
        // The tree opens on the drive itself, named after its folder STICK.
        QCOMPARE(r.tree()->selectionModel()->currentIndex().data().toString(), QStringLiteral("STICK"));
        // The first listing, before any header click, is this order by name.
        QCOMPARE(r.names(),
                 (QStringList{"Archive", "Budget.ods", "Ferrymac", "notes.txt", "report.txt.xml"}));

        auto* model = r.table()->model();
        QStringList headers;
        for (int c = 0; c < model->columnCount(); ++c)
            headers << model->headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"Name", "Size", "Date Modified", "Type", "Encrypted"}));
        // The table shows its icons at 14 by 14 pixels.
        QCOMPARE(r.table()->iconSize(), QSize(14, 14));
        const int report = r.rowOf("report.txt.xml");
        QCOMPARE(model->index(report, 4).data().toString(), QStringLiteral("YES"));
        QCOMPARE(model->index(r.rowOf("notes.txt"), 4).data().toString(), QStringLiteral("NO"));
        // A folder reads YES too when, as Archive, it holds only encrypted files.
        QCOMPARE(model->index(r.rowOf("Archive"), 4).data().toString(), QStringLiteral("YES"));
        // The 5000-byte file, shown in whole kilobytes taken down.
        QCOMPARE(model->index(r.rowOf("Budget.ods"), 1).data().toString(), QStringLiteral("4 KB"));
        QVERIFY(!model->index(r.rowOf("notes.txt"), 3).data().toString().isEmpty()); // the MIME kind
        QVERIFY(!model->index(r.rowOf("notes.txt"), 0).data(Qt::DecorationRole).value<QIcon>().isNull());
        // Nothing is selected when the window first appears.
        QVERIFY(r.table()->selectionModel()->selectedRows().isEmpty());
        // The program's first console line reports on where it runs from.
        QVERIFY(r.console.front() == "correct app path");
    }

    // A click on the Size header sorts by size, a second reverses the order, and the rows selected
    // before stay selected through both.
    void headerClicksSortAndKeepTheSelection() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        r.selectRows({r.rowOf("notes.txt"), r.rowOf("Archive")});
        QHeaderView* header = r.table()->horizontalHeader();
        // The middle of header section 1 (Size), in the header viewport's coordinates.
        const QPoint size(header->sectionViewportPosition(1) + header->sectionSize(1) / 2,
                          header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, size);
        const QStringList ascending = r.names();
        QCOMPARE(ascending.front(), QStringLiteral("Archive")); // folders have size 0
        QCOMPARE(header->sortIndicatorSection(), 1);
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        QStringList selected;
        for (const QModelIndex& i : r.table()->selectionModel()->selectedRows())
            selected << i.data().toString();
        // Sorted so the check does not depend on the rows' new positions.
        selected.sort();
        QCOMPARE(selected, (QStringList{"Archive", "notes.txt"}));

        // The same section clicked again flips the order to descending.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, size);
        QStringList reversed = ascending;
        std::reverse(reversed.begin(), reversed.end());
        QCOMPARE(r.names(), reversed);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(r.table()->selectionModel()->selectedRows().size(), 2);
    }

    // Encrypt and Decrypt follow what the selected files are; items that do not need a selection
    // stay on without one.
    void menusFollowTheSelectionAndTheDrive() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        MainWindow* w = r.window();
        r.selectRows({r.rowOf("notes.txt")});
        // Called by hand for the first selection, which the later steps show is also done on every
        // selection change.
        w->updateMenuEnabling();
        QVERIFY(w->menuAction("Encrypt")->isEnabled());
        QVERIFY(!w->menuAction("Decrypt")->isEnabled());
        // On this fresh drive, Suspend is off while Set/Modify is on.
        QVERIFY(!w->menuAction("Suspend Device Default Password")->isEnabled());
        QVERIFY(w->menuAction("Set/Modify Device Default Password")->isEnabled());
        r.selectRows({r.rowOf("report.txt.xml")}); // the selection change updates the menu itself
        QVERIFY(!w->menuAction("Encrypt")->isEnabled());
        QVERIFY(w->menuAction("Decrypt")->isEnabled());
        // With nothing selected, Delete goes off but adding files and About stay on.
        r.table()->selectionModel()->clearSelection();
        QVERIFY(!w->menuAction("Delete")->isEnabled());
        QVERIFY(w->menuAction("Add Files/Folders")->isEnabled());
        QVERIFY(w->menuAction("About Ferrymac")->isEnabled());
    }

    // An NTFS drive opens read-only: a notice on the window at start-up, then no item that would
    // write to the drive.
    void ntfsDriveIsReadOnlyAndNoticedOnce() {
        Running r("ntfs3");
        bool seen = false;
        QString text;
        QWidget* parent = nullptr;
        // Armed before `start`, because the notice comes up during start-up and blocks until it is
        // answered.
        onModal(
            QStringLiteral("okButtonDlg"),
            [&](QWidget* d) {
                text = d->findChild<QLabel*>(QStringLiteral("textFieldTitleValue"))->text();
                parent = d->parentWidget();
                pressReturn(d);
            },
            &seen);
        QVERIFY(!r.program->start({}).has_value());
        QTRY_VERIFY(seen);
        QCOMPARE(text, text16(shippedStrings().localizedString("MESSAGE_NTFS_DRIVE")));
        // The notice is a sheet on the main window, not a free window.
        QCOMPARE(parent, static_cast<QWidget*>(r.window()));
        r.selectRows({r.rowOf("notes.txt")});
        // Even with a plain file selected, nothing that writes to the drive is offered.
        QVERIFY(!r.window()->menuAction("Encrypt")->isEnabled());
        QVERIFY(!r.window()->menuAction("Add Files/Folders")->isEnabled());
        QVERIFY(!r.window()->menuAction("Delete")->isEnabled());
    }

    // A Control-click on a row, and the keyboard context-menu event, both bring up the menu for
    // the chosen rows.
    void controlClickPopsUpTheContextMenu() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        r.table()->show();
        QStringList items;
        // A menu's exec blocks, so a polling timer reads its items and closes it from inside its
        // loop.
        auto* timer = new QTimer(this);
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, this, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                timer->stop();
                for (QAction* a : menu->actions())
                    items << a->text();
                menu->close();
            }
        });
        timer->start();
        const int report = r.rowOf("report.txt.xml");
#ifdef Q_OS_MACOS
        const Qt::KeyboardModifier control = Qt::MetaModifier;
#else
        const Qt::KeyboardModifier control = Qt::ControlModifier;
#endif
        // The Control-click on the encrypted file selects it alone and opens its menu.
        QTest::mouseClick(r.table()->viewport(), Qt::LeftButton, control, r.cellCenter(report));
        QTRY_VERIFY(!items.isEmpty());
        // An encrypted file is offered Open, Decrypt and Delete.
        QCOMPARE(items, (QStringList{"Open", "Decrypt", "Delete"}));
        QCOMPARE(r.table()->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(r.table()->selectionModel()->selectedRows().front().row(), report);

        // The context-menu key (the window turns it into a keyboard context-menu event) asks for the same
        // menu; with two plain rows it offers Encrypt and Delete.
        items.clear();
        r.selectRows({r.rowOf("notes.txt"), r.rowOf("Budget.ods")});
        // Restarted, because the slot stops the timer once it has read a menu.
        timer->start();
        const QPoint at = r.cellCenter(r.rowOf("notes.txt"));
        // A keyboard-reason event sent straight to the viewport, at the first selected row's
        // centre.
        QContextMenuEvent key(QContextMenuEvent::Keyboard, at, r.table()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(r.table()->viewport(), &key);
        QTRY_VERIFY(!items.isEmpty());
        QCOMPARE(items, (QStringList{"Encrypt", "Delete"}));
        // Deleted here, because its slot holds references to locals of this case while its parent,
        // the test object, lives on.
        delete timer;
    }

    void doubleClickingAFolderOpensItInTheTree() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        const int archive = r.rowOf("Archive");
        r.selectRows({archive});
        // Mouse events only reach the view once the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(r.window()));
        // A press first, as a person's double click begins with one.
        QTest::mouseClick(r.table()->viewport(), Qt::LeftButton, {}, r.cellCenter(archive));
        QTest::mouseDClick(r.table()->viewport(), Qt::LeftButton, {}, r.cellCenter(archive));
        // QTRY because the tree follows the double click only after the event loop turns.
        QTRY_COMPARE(r.tree()->selectionModel()->currentIndex().data().toString(), QStringLiteral("Archive"));
        // The table now lists Archive's contents.
        QCOMPARE(r.names(), QStringList{"old.txt.xml"});
    }

    // Losing the drive ends the program with status 0 and removes its temporary folder.
    void theBoundDriveGoingAwayEndsTheProgram() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        // The session's temporary folder exists once start-up has finished.
        const std::string temp = r.program->session().tempLocation;
        QVERIFY(fs::is_directory(temp));
        // The drive is taken away, then the program is told the mount table changed, which is what
        // makes it look again.
        r.drives.volumes.clear();
        r.program->mountTableChanged();
        QVERIFY(r.program->app().terminated());
        QCOMPARE(r.program->app().exitStatus(), 0);
        QVERIFY(!fs::exists(temp));
    }

    // With no drive present, start-up fails: a lone, application-modal message, and no window
    // after it.
    void aStartUpFailureMessageStandsAloneAndWaitsForOk() {
        Running r;
        r.drives.volumes.clear();
        bool seen = false;
        bool visible = false, standAlone = false;
        Qt::WindowModality modality = Qt::NonModal;
        onModal(
            QStringLiteral("okButtonDlg"),
            [&](QWidget* d) {
                visible = d->isVisible();
                standAlone = d->parentWidget() == nullptr;
                modality = d->windowModality();
                QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("buttonTitleValue")),
                                  Qt::LeftButton);
            },
            &seen);
        // The failed start gives exit status 1, only after the message's button has been clicked.
        QVERIFY(r.program->start({}) == std::optional<int>(1));
        QVERIFY(seen);
        QVERIFY(visible);
        QVERIFY(standAlone);
        QCOMPARE(modality, Qt::ApplicationModal);
        // No main window is built when start-up fails.
        QVERIFY(r.window() == nullptr);
    }

    // A message shown on the main window becomes a window-modal sheet with that window as parent.
    void sheetsAreWindowModalOnTheirParent() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        // `showCustomDlg` blocks until the sheet is answered, so the answer is armed before it.
        ferry::mac::okButtonDlgHandler message(u"Hello", u"OK");
        QWidget* parent = nullptr;
        Qt::WindowModality modality = Qt::NonModal;
        onModal(QStringLiteral("okButtonDlg"), [&](QWidget* d) {
            parent = d->parentWidget();
            modality = d->windowModality();
            pressReturn(d);
        });
        message.showCustomDlg(r.program->sheets(), ferry::mac::SheetParent::MainWindow);
        QVERIFY(message.wasClicked());
        QCOMPARE(parent, static_cast<QWidget*>(r.window()));
        QCOMPARE(modality, Qt::WindowModal);
    }

    // Return picks whichever button is flagged default, for either choice of default.
    void returnPressesTheFlaggedButton() {
        // A port with no parents, used with SheetParent::None, so the dialog stands alone.
        ferry::macqt::QtSheetPort port;
        for (const bool yesDefault : {true, false}) {
            // The Yes flag and the No flag are opposite on each pass, so exactly one button is
            // default.
            ferry::mac::YesNoDlgHandler question(u"Again?", u"Yes", u"No", yesDefault, !yesDefault);
            QString defaultName;
            onModal(QStringLiteral("YesNoDlg"), [&](QWidget* d) {
                for (auto* b : d->findChildren<QPushButton*>())
                    if (b->isDefault())
                        defaultName = b->objectName();
                pressReturn(d);
            });
            question.showCustomDlg(port, ferry::mac::SheetParent::None);
            // Return answers Yes only on the pass where Yes is default.
            QCOMPARE(question.isValueReturnedYes, yesDefault);
            // The default button's object name shows which one Return pressed.
            QCOMPARE(defaultName, yesDefault ? QStringLiteral("firstButtonTitleValue")
                                             : QStringLiteral("secondButtonTitleValue"));
        }
    }

    // Mismatched passwords are refused on OK with a message over the sheet; the sheet stays up
    // with its fields cleared, and a matching pair is then kept.
    void passwordSheetChecksOnOkAndClearsItsFields() {
        ferry::macqt::QtSheetPort port;
        ferry::mac::EncryptionPasswordSheet sheet(shippedStrings(), u"Enter a password", u"Password:",
                                                  u"Confirm:", u"Same for all", u"Device default", u"Ok",
                                                  u"Cancel");
        QString nestedText;
        QString nestedParent;
        QString fieldAfterRefusal = QStringLiteral("unset");
        onModal(QStringLiteral("EncryptionPasswordDlg"), [&](QWidget* d) {
            auto* password = d->findChild<QLineEdit*>(QStringLiteral("passwordField"));
            auto* confirm = d->findChild<QLineEdit*>(QStringLiteral("confirmpasswordField"));
            QCOMPARE(password->echoMode(), QLineEdit::Password);
            // Two different passwords, so pressing OK must bring up the mismatch message.
            QTest::keyClicks(password, QStringLiteral("Longenough1"));
            QTest::keyClicks(confirm, QStringLiteral("Longenough2"));
            // Armed before the OK click below, which opens the message and blocks in its loop.
            onModal(QStringLiteral("okButtonDlg"), [&, d, password, confirm](QWidget* m) {
                nestedText = m->findChild<QLabel*>(QStringLiteral("textFieldTitleValue"))->text();
                nestedParent = m->parentWidget() != nullptr ? m->parentWidget()->objectName() : QString();
                pressReturn(m);
                // Back on the password sheet, still up: type it right this time.
                QTimer::singleShot(0, d, [&, d, password, confirm] {
                    // The field's text after the refusal, expected empty because a refusal clears
                    // the fields.
                    fieldAfterRefusal = password->text();
                    QTest::keyClicks(password, QStringLiteral("Longenough1"));
                    QTest::keyClicks(confirm, QStringLiteral("Longenough1"));
                    d->findChild<QCheckBox*>(QStringLiteral("isDeviceDefaultPassword"))->setChecked(true);
                    // Return in the password field accepts the sheet with the matching pair.
                    pressReturn(password);
                });
            });
            QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
        });
        sheet.showCustomDlg(port, ferry::mac::SheetParent::None);
        QCOMPARE(nestedText, text16(shippedStrings().localizedString("MESSAGE_PASSWORD_MISMATCH")));
        QCOMPARE(nestedParent, QStringLiteral("EncryptionPasswordDlg"));
        QCOMPARE(fieldAfterRefusal, QString());
        QVERIFY(sheet.password.has_value());
        QCOMPARE(QString::fromStdU16String(std::u16string(sheet.password->begin(), sheet.password->end())),
                 QStringLiteral("Longenough1"));
        // The device-default box ticked before accepting is reported set; the same-for-all box,
        // never touched, is not.
        QVERIFY(sheet.isDeviceDefaultPasswordSet);
        QVERIFY(!sheet.useSamePasswordForAllFilesSet);

        ferry::mac::DecryptionPasswordSheet dec(shippedStrings(), u"t", u"p", u"ddp", u"4 left", u"Ok",
                                                u"Cancel");
        // Escape cancels: whatever was typed, no password is kept.
        onModal(QStringLiteral("DecryptionPasswordDlg"), [&](QWidget* d) {
            QTest::keyClicks(d->findChild<QLineEdit*>(QStringLiteral("passwordField")),
                             QStringLiteral("typed"));
            QTest::keyClick(d, Qt::Key_Escape);
        });
        dec.showCustomDlg(port, ferry::mac::SheetParent::None);
        QVERIFY(!dec.password.has_value());
    }

    // Each control showing text is named by that text, both on the window and on every kind of
    // sheet built directly on its handler.
    void everyControlHasAnAccessibleName() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        const QStringList unnamed = unnamedControls(r.window());
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
        // Each action with text, separators aside, carries an object name.
        for (QAction* a : r.window()->findChildren<QAction*>())
            if (!a->isSeparator() && !a->text().isEmpty())
                QVERIFY2(!a->objectName().isEmpty(), qPrintable(a->text()));

        const auto& s = shippedStrings();
        ferry::mac::okButtonDlgHandler ok(u"Text", u"OK");
        // The Yes title keeps its "&" so the check below sees the mnemonic dropped from its name.
        ferry::mac::YesNoDlgHandler yesNo(u"Text", u"&Yes", u"No", true, false);
        ferry::mac::CopyEncryptSheet copy(u"Add", u"How", u"Encrypt", u"Copy", u"OK");
        ferry::mac::SplashScreen splash(u"Encrypting files...");
        ferry::mac::EncryptionPasswordSheet enc(s, u"t", u"Password:", u"Confirm:", u"Same", u"DDP", u"Ok",
                                                u"Cancel");
        ferry::mac::DecryptionPasswordSheet dec(s, u"t", u"Password:", u"DDP", u"4 left", u"Ok", u"Cancel");
        ferry::mac::SetDeviceDefaultPasswordSheet set(s, u"t", u"Password:", u"Confirm:", u"Ok", u"Cancel");
        // The dialogs are built but never shown; `unnamedControls` checks them through visibility
        // relative to each dialog.
        ferry::macqt::OkButtonDialog d1(ok, r.window());
        ferry::macqt::YesNoDialog d2(yesNo, r.window());
        ferry::macqt::CopyEncryptDialog d3(copy, r.window());
        ferry::macqt::SplashDialog d4(splash, r.window());
        ferry::macqt::PasswordDialog d5(enc, r.window());
        ferry::macqt::PasswordDialog d6(dec, r.window());
        ferry::macqt::PasswordDialog d7(set, r.window());
        for (QDialog* d : std::initializer_list<QDialog*>{&d1, &d2, &d3, &d4, &d5, &d6, &d7}) {
            const QStringList missing = unnamedControls(d);
            QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(", "))));
            QVERIFY(!d->objectName().isEmpty());
        }
        QCOMPARE(d2.findChild<QPushButton*>(QStringLiteral("firstButtonTitleValue"))->accessibleName(),
                 QStringLiteral("Yes"));
        // The field is named "Password", without the colon of its label "Password:".
        QCOMPARE(d5.findChild<QLineEdit*>(QStringLiteral("passwordField"))->accessibleName(),
                 QStringLiteral("Password"));
    }

    // One open panel chooses files and folders together; its accept button stays off until
    // something is chosen, and a double click and Up move between folders.
    void theOpenPanelChoosesFilesAndFoldersTogether() {
        test_support::TempDir dir;
        const fs::path home = dir / "home";
        writeText(home / "a.txt", "a");
        writeText(home / "b.txt", "b");
        writeText(home / "docs" / "inner.txt", "i");
        ferry::mac::OpenPanel panel;
        panel.title = u"Add Files/Folder";
        panel.prompt = u"Add";
        panel.canChooseDirectories = true;
        panel.allowsMultipleSelection = true;
        // The third argument is the folder the panel first shows.
        ferry::macqt::OpenPanelDialog dialog(panel, nullptr, QString::fromStdString(home.string()));
        auto* model = dialog.model();
        const QModelIndex shown = model->index(QString::fromStdString(home.string()));
        // QTRY because QFileSystemModel fills its rows on a background thread; the three rows are
        // a.txt, b.txt and docs.
        QTRY_COMPARE(model->rowCount(shown), 3);
        auto* accept = dialog.findChild<QPushButton*>(QStringLiteral("acceptButton"));
        QCOMPARE(accept->text(), QStringLiteral("Add"));
        QVERIFY(!accept->isEnabled()); // nothing chosen yet
        // A file and a folder chosen at once, which enables the accept button.
        dialog.selectNames({"a.txt", "docs"});
        QVERIFY(accept->isEnabled());
        // Full paths; sorted because the order of the choice is not checked.
        std::vector<std::string> chosen = dialog.currentChoice();
        std::sort(chosen.begin(), chosen.end());
        QCOMPARE(chosen, (std::vector<std::string>{(home / "a.txt").string(), (home / "docs").string()}));

        // A double click opens a folder; "Up" goes back.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The docs row is found through the model by its path, then clicked once before the double
        // click.
        const QPoint docs = dialog.view()->visualRect(model->index((home / "docs").c_str())).center();
        QTest::mouseClick(dialog.view()->viewport(), Qt::LeftButton, {}, docs);
        QTest::mouseDClick(dialog.view()->viewport(), Qt::LeftButton, {}, docs);
        QTRY_COMPARE(dialog.folder(), QString::fromStdString((home / "docs").string()));
        // Up goes back to the folder the double click left.
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("upButton")), Qt::LeftButton);
        QCOMPARE(dialog.folder(), QString::fromStdString(home.string()));
        const QStringList unnamed = unnamedControls(&dialog);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    }

    // A destination the panel's `refuses` check turns down shows a message on the panel and keeps
    // it up; the next folder is then taken.
    void aRefusedDestinationKeepsThePanelUp() {
        test_support::TempDir dir;
        const fs::path drive = dir / "drive", out = dir / "out";
        fs::create_directories(drive);
        fs::create_directories(out);
        // A plain shown widget serves as the main window the port's parents report.
        QWidget window;
        window.show();
        // The port asks these parents where to put a sheet; only the main window is given.
        struct Parents : ferry::macqt::SheetParents {
            QWidget* w;
            QWidget* mainWindow() const override { return w; }
        } parents;
        parents.w = &window;
        ferry::macqt::QtSheetPort port(&parents);
        ferry::mac::OpenPanel panel;
        panel.title = u"Save to Location";
        panel.prompt = u"Save";
        panel.canChooseFiles = false;
        panel.canChooseDirectories = true;
        QWidget* messageParent = nullptr;
        // Refuses only the drive folder itself, after showing its message on the panel; any other
        // folder is accepted.
        panel.refuses = [&](const std::string& chosen) {
            if (chosen != drive.string())
                return false;
            ferry::mac::okButtonDlgHandler refusal(u"not on the drive", u"OK");
            refusal.showCustomDlg(port, ferry::mac::SheetParent::Panel);
            return true;
        };
        // 0 means the message never came, 1 that it came, 2 that the panel was still up after it,
        // -1 that the panel had gone.
        int step = 0;
        onModal(QStringLiteral("OpenPanel"), [&](QWidget* w) {
            auto* d = static_cast<ferry::macqt::OpenPanelDialog*>(w);
            d->setFolder(QString::fromStdString(drive.string()));
            onModal(QStringLiteral("okButtonDlg"), [&, d](QWidget* m) {
                messageParent = m->parentWidget();
                step = 1;
                pressReturn(m);
                // Queued on the panel so it runs back in the panel's loop after the message
                // closes.
                QTimer::singleShot(0, d, [&, d] {
                    step = d->isVisible() ? 2 : -1; // still up after the refusal
                    d->setFolder(QString::fromStdString(out.string()));
                    d->findChild<QPushButton*>(QStringLiteral("acceptButton"))->click();
                });
            });
            // The first accept, on the drive folder, which `refuses` turns down.
            d->findChild<QPushButton*>(QStringLiteral("acceptButton"))->click();
        });
        // Blocks until the panel is accepted or closed.
        port.runOpenPanel(panel, ferry::mac::SheetParent::MainWindow);
        QCOMPARE(step, 2);
        QCOMPARE(messageParent != nullptr ? messageParent->objectName() : QString(),
                 QStringLiteral("OpenPanel"));
        // Only the second folder ends up chosen.
        QCOMPARE(panel.chosen, std::vector<std::string>{out.string()});
    }

    // Decrypt asks its destination, password and result on the window's thread, while the file
    // work itself runs on another thread.
    void flowsAskOnTheWindowWhileTheFileWorkRunsAside() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        const fs::path out = r.dir / "out";
        fs::create_directories(out);
        r.selectRows({r.rowOf("report.txt.xml")});
        std::thread::id workThread;
        // Records which thread runs the decryption.
        r.files.onCall = [&](const FakeFileWork::Call& c) {
            if (c.op == "decrypt")
                workThread = std::this_thread::get_id();
        };
        QString result;
        // Each `onModal` is armed before the action that opens the next dialog: the panel's accept
        // opens the password sheet, whose Return starts the work and then the result message.
        onModal(QStringLiteral("OpenPanel"), [&](QWidget* w) {
            auto* d = static_cast<ferry::macqt::OpenPanelDialog*>(w);
            d->setFolder(QString::fromStdString(out.string()));
            onModal(QStringLiteral("DecryptionPasswordDlg"), [&](QWidget* p) {
                QTest::keyClicks(p->findChild<QLineEdit*>(QStringLiteral("passwordField")), "Passw0rd!");
                onModal(QStringLiteral("okButtonDlg"), [&](QWidget* m) {
                    result = m->findChild<QLabel*>(QStringLiteral("textFieldTitleValue"))->text();
                    pressReturn(m);
                });
                pressReturn(p);
            });
            d->findChild<QPushButton*>(QStringLiteral("acceptButton"))->click();
        });
        // Blocks until the whole flow, result message included, is over.
        r.window()->menuAction("Decrypt")->trigger();
        QCOMPARE(result, text16(shippedStrings().localizedString("MESSAGE_DECRYPTION_SUCCESS_DLG")));
        QVERIFY(fs::exists(out / "report.txt"));
        // The recorded id is set, so the decryption ran, and it is not the test's thread.
        QVERIFY(workThread != std::thread::id());
        QVERIFY(workThread != std::this_thread::get_id()); // the bytes were worked aside
    }

    // While the file work runs the window ignores input and shows the progress sheet; the run then
    // ends normally.
    void theWindowTakesNoInputWhileFilesAreWorked() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        // The password is set beforehand, so no password sheet comes up.
        r.program->table().passwords().set(u"Longenough1");
        r.selectRows({r.rowOf("notes.txt")});
        std::atomic<bool> release{false}, working{false};
        // Holds the in-place encryption on its work thread until the ticker releases it.
        r.files.onCall = [&](const FakeFileWork::Call& c) {
            if (c.op != "encryptInPlace")
                return;
            working = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        // A timer of the test counts the turns of the event loop while the work waits; only the wait's
        // own loop can turn it then. After a few, a click on another row, and the work goes on.
        int ticksWhileWorking = 0;
        // Ticks count only while the work is held, so five ticks prove the event loop turned
        // during the wait.
        bool clickIgnored = false, progressShown = false;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (!working || release)
                return;
            if (++ticksWhileWorking < 5)
                return;
            // The progress sheet must be the active modal widget at that point.
            const QWidget* modal = QApplication::activeModalWidget();
            progressShown = modal != nullptr && modal->objectName() == QStringLiteral("SplashScreen");
            // A click on another row, which the selection check below expects to be ignored.
            QTest::mouseClick(r.table()->viewport(), Qt::LeftButton, {}, r.cellCenter(r.rowOf("Budget.ods")));
            const auto rows = r.table()->selectionModel()->selectedRows();
            clickIgnored = rows.size() == 1 && rows.front().row() == r.rowOf("notes.txt");
            // Armed before the release, because the result message comes up only after the work
            // ends.
            onModal(QStringLiteral("okButtonDlg"), [](QWidget* m) { pressReturn(m); });
            release = true;
        });
        ticker.start(5);
        // Returns once the encryption and its result message are done.
        r.window()->menuAction("Encrypt")->trigger();
        QVERIFY(ticksWhileWorking >= 5);
        QVERIFY(progressShown);
        QVERIFY(clickIgnored);
        // After the run, the file work is no longer busy.
        QVERIFY(!r.program->files().busy());
        QVERIFY(fs::exists(fs::path(r.root) / "notes.txt.xml"));
    }

    // Encrypting a plain file through the window with the engine's file work.
    void encryptingThroughTheWindowWithTheEngine() {
        Running r("vfat", true);
        QVERIFY(!r.program->start({}).has_value());
        r.selectRows({r.rowOf("notes.txt")});
        QString result;
        onModal(QStringLiteral("EncryptionPasswordDlg"), [&](QWidget* p) {
            QTest::keyClicks(p->findChild<QLineEdit*>(QStringLiteral("passwordField")), "Longenough1");
            QTest::keyClicks(p->findChild<QLineEdit*>(QStringLiteral("confirmpasswordField")), "Longenough1");
            onModal(QStringLiteral("okButtonDlg"), [&](QWidget* m) {
                result = m->findChild<QLabel*>(QStringLiteral("textFieldTitleValue"))->text();
                pressReturn(m);
            });
            pressReturn(p);
        });
        r.window()->menuAction("Encrypt")->trigger();
        // The success message is formatted with a count of 1, for the one file encrypted.
        const std::vector<ferry::mac::FormatArgument> one{std::int64_t{1}};
        QCOMPARE(result, text16(ferry::mac::formatMessage(
                             shippedStrings().localizedString("MESSAGE_ENCRYPTION_SUCCESS_DLG"), one)));
        QVERIFY(!fs::exists(fs::path(r.root) / "notes.txt"));
        // The engine, with the password used and the Mac layout, gets back the original text
        // "notes".
        QCOMPARE(ferry::test::decryptWithEngine((fs::path(r.root) / "notes.txt.xml").string(),
                                                {"Longenough1"}, ferry::engine::Layout::Mac),
                 std::optional<std::string>("notes"));
        QVERIFY(r.names().contains(QStringLiteral("notes.txt.xml"))); // the table shows the result
    }

    // After an encryption run (in place, and adding in the encrypt mode) and its result message, the
    // progress sheet is gone and the window takes the next command: a Delete chosen from the context
    // menu, reached by a Control-click as the user reaches it.
    void theProgressSheetEndsWithItsRun() {
        // The success message for one file, expected in both passes.
        const QString one = text16(ferry::mac::formatMessage(
            shippedStrings().localizedString("MESSAGE_ENCRYPTION_SUCCESS_DLG"),
            std::vector<ferry::mac::FormatArgument>{std::int64_t{1}}));
        // A fresh program on each pass: encrypting in place, then adding a file in the encrypt
        // mode.
        for (const bool adding : {false, true}) {
            Running r("vfat", true);
            QVERIFY(!r.program->start({}).has_value());
            // Shown and exposed, because the later Control-click goes through the window system.
            r.window()->show();
            QVERIFY(QTest::qWaitForWindowExposed(r.window()));
            // The password is set beforehand, so no password sheet is asked.
            r.program->table().passwords().set(u"Longenough1");
            QString result;
            // Arms the handler for the result message; it must be armed before the step that
            // starts the run.
            auto answerResult = [&] {
                onModal(QStringLiteral("okButtonDlg"), [&](QWidget* m) {
                    result = m->findChild<QLabel*>(QStringLiteral("textFieldTitleValue"))->text();
                    pressReturn(m);
                });
            };
            const fs::path home = r.dir / "home";
            if (adding) {
                writeText(home / "letter.txt", "dear");
                onModal(QStringLiteral("OpenPanel"), [&](QWidget* w) {
                    auto* panel = static_cast<ferry::macqt::OpenPanelDialog*>(w);
                    panel->setFolder(QString::fromStdString(home.string()));
                    // Waits inside the panel's loop until the file model lists the one new file.
                    QTRY_VERIFY(panel->model()->rowCount(panel->model()->index(
                                    QString::fromStdString(home.string()))) == 1);
                    panel->selectNames({"letter.txt"});
                    onModal(QStringLiteral("CopyEncryptDlg"), [&](QWidget* c) {
                        // Armed before Return on the copy sheet, which starts the run that ends in
                        // the result message.
                        answerResult();
                        pressReturn(c); // the first option: encrypt
                    });
                    panel->findChild<QPushButton*>(QStringLiteral("acceptButton"))->click();
                });
                r.window()->menuAction("Add Files/Folders")->trigger();
                QVERIFY(fs::exists(fs::path(r.root) / "letter.txt.xml"));
            } else {
                r.selectRows({r.rowOf("notes.txt")});
                answerResult();
                r.window()->menuAction("Encrypt")->trigger();
                QVERIFY(fs::exists(fs::path(r.root) / "notes.txt.xml"));
            }
            QCOMPARE(result, one);
            // QTRY because the progress sheet may close only after the event loop turns.
            QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
            // No top-level progress sheet may be left visible.
            for (QWidget* w : QApplication::topLevelWidgets())
                QVERIFY2(!(w->objectName() == QStringLiteral("SplashScreen") && w->isVisible()),
                         "the progress sheet stayed up");

            // The next command, as the user gives it.
            bool menuSeen = false, alertSeen = false;
            // Watches for the context menu, then picks Delete from it.
            QTimer menuWatch;
            menuWatch.setInterval(10);
            connect(&menuWatch, &QTimer::timeout, this, [&] {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (menu == nullptr)
                    return;
                menuWatch.stop();
                menuSeen = true;
                // Armed before Delete is triggered, because the delete alert blocks; its first
                // button, as the file's removal below shows, goes on with the delete.
                onModal(QStringLiteral("AlertSheet"), [&](QWidget* a) {
                    alertSeen = true;
                    a->findChild<QPushButton*>(QStringLiteral("alertButton0"))->click();
                });
                for (QAction* action : menu->actions())
                    if (action->text() == QStringLiteral("Delete"))
                        action->trigger();
                menu->close();
            });
            menuWatch.start();
#ifdef Q_OS_MACOS
            const Qt::KeyboardModifier control = Qt::MetaModifier;
#else
            const Qt::KeyboardModifier control = Qt::ControlModifier;
#endif
            // Through the window system, where a window under a modal sheet gets no input.
            const QPoint at = r.table()->viewport()->mapTo(r.window(), r.cellCenter(r.rowOf("report.txt.xml")));
            // Sent to the window's handle at the row's point in window coordinates, so a modal
            // sheet still up would take the click.
            QTest::mouseClick(r.window()->windowHandle(), Qt::LeftButton, control, at);
            // A two-second wait for the menu, in place of the default.
            QTRY_VERIFY_WITH_TIMEOUT(menuSeen, 2000);
            QTRY_VERIFY(alertSeen);
            QTRY_VERIFY(!fs::exists(fs::path(r.root) / "report.txt.xml"));
        }
    }

    // Screenshot mode writes one PNG for the window and each sheet and panel, each the size of the
    // window.
    void screenshotModeWritesTheWindowAndEverySheet() {
        Running r;
        QVERIFY(!r.program->start({}).has_value());
        const QString folder = QString::fromStdString((r.dir / "shots").string());
        // Zero is the success value of `renderScreenshots`.
        QCOMPARE(ferry::macqt::renderScreenshots(*r.program, folder), 0);
        const QStringList expected{"ferrymac-main.png",
                                   "ferrymac-sheet-message.png",
                                   "ferrymac-sheet-yesno.png",
                                   "ferrymac-sheet-copy-encrypt.png",
                                   "ferrymac-sheet-progress.png",
                                   "ferrymac-sheet-encryption-password.png",
                                   "ferrymac-sheet-decryption-password.png",
                                   "ferrymac-sheet-set-device-default-password.png",
                                   "ferrymac-sheet-delete.png",
                                   "ferrymac-panel-add.png",
                                   "ferrymac-panel-save.png"};
        // Each expected file loads as an image the size of the window.
        for (const QString& name : expected) {
            const QImage image(folder + QLatin1Char('/') + name);
            QVERIFY2(!image.isNull(), qPrintable(name));
            QCOMPARE(image.size(), r.window()->size());
        }
        // Where the environment asks for it (the docs), the same pictures are kept.
        if (const QByteArray docs = qgetenv("FERRYMAC_SCREENSHOT_DIR"); !docs.isEmpty())
            QCOMPARE(ferry::macqt::renderScreenshots(*r.program, QString::fromLocal8Bit(docs)), 0);
    }
};

// QTEST_MAIN supplies `main`, creating the application and running every private slot of
// MacQtTest; the moc include serves the Q_OBJECT class declared in this file.
QTEST_MAIN(MacQtTest)
#include "mac_qt_test.moc"
