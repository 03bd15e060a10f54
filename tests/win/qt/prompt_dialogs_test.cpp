// The dialogs of decryption, encryption and the device default password as a person meets them, on the
// offscreen platform: found by object name, their texts, limits and states, their answers; the UI port
// running a worker whose questions come back to the GUI thread; and the main window's commands driving
// the workflows through these dialogs. FERRY_SCREENSHOT_DIR, when set, receives a picture of each dialog.
#include "qt_test_main.h"
#include "real_files.h"
#include "win_fakes.h"

#include "platform/registry.h"
#include "policy/password_rules.h"
#include "win/explorer_app.h"
#include "win/messages.h"
#include "winqt/dialogs.h"
#include "winqt/icon_theme.h"
#include "winqt/main_frame.h"
#include "winqt/models.h"
#include "winqt/prompt_dialogs.h"
#include "winqt/qt_ui_port.h"
#include "winqt/views.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <sys/stat.h>

using namespace ferry;
using namespace win_test;

namespace {

// Builds a QString from the view's UTF-16 units and its explicit length, so the view needs no
// terminator; the tests use it to compare widget texts with the u16 text constants.
QString qs(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Does nothing unless FERRY_SCREENSHOT_DIR is set. adjustSize runs first so that the picture has
// the size the layout asks for. The file is written as <dir>/<name>.png.
void screenshot(QWidget* w, const QString& name) {
    const QByteArray dir = qgetenv("FERRY_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    w->adjustSize();
    w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// findChild searches the whole subtree by object name and returns null when nothing matches. The
// tests rely on that null to prove a control is absent, as with the smart-card box when it isn't
// offered.
template <class T> T* child(QWidget* parent, const char* name) {
    return parent->findChild<T*>(QString::fromLatin1(name));
}

// Each index gives a distinct name and serial number; for example, i = 2 gives "Ann Example 2"
// with serial "102". Every certificate shares the same issuer, expiry, details and the "MY" store.
win::CertificateChoice certificate(int i) {
    win::CertificateChoice c;
    c.commonName = u"Ann Example " + text::fromUtf8(std::to_string(i));
    c.issuerName = u"Example Issuing CA";
    c.expiration = u"3/31/2028";
    c.details = u"Subject: CN=Ann Example";
    c.identity.serialNumber = text::fromUtf8(std::to_string(100 + i));
    c.identity.storeName = u"MY";
    return c;
}

// The file name holds an ampersand and blanks, and the tests compare the label against it as
// given.
win::EncryptOptionsRequest optionsRequest(int method, int certificates) {
    win::EncryptOptionsRequest r;
    r.fileName = u"Quarterly & Annual.xlsx";
    r.encryptionMethod = method;
    for (int i = 0; i < certificates; ++i)
        r.certificates.push_back(certificate(i));
    return r;
}

// Every control of a window carries an accessible name.
bool everyControlNamed(QWidget* w) {
    // Only buttons, line edits and tree views are checked, so labels and group boxes may stay
    // unnamed. The first unnamed control is logged with its class and object name, and the search
    // stops there.
    for (QWidget* c : w->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(c) || qobject_cast<QLineEdit*>(c) || qobject_cast<QTreeView*>(c)) {
            if (c->accessibleName().isEmpty()) {
                qWarning() << "no accessible name:" << c->metaObject()->className() << c->objectName();
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Each slot builds its dialog on the stack and drives it by object name. The static RegisterTest
// below puts the class on the list that main runs.
class PromptDialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the slots. The fixed US English locale makes dates such as "3/31/2028" and
    // sizes such as "3.0 MB" compare as written.
    void initTestCase() {
        winqt::useIconTheme();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void passwordPromptShowsItsTextsAndGivesThePassword() {
        win::PasswordPromptRequest r;
        r.fileName = u"Minutes & Notes.docx";
        r.remainingAttempts = 3;
        r.offerSmartCard = true;
        winqt::CLRSUPasswordDlg d(r);
        d.show();
        // The label shows the ampersand in the name literally.
        QCOMPARE(child<QLabel>(&d, "fileName")->text(), QStringLiteral("Minutes & Notes.docx"));
        QCOMPARE(child<QLabel>(&d, "passwordLabel")->text(), QStringLiteral("Password:"));
        // The attempt count of 3 from the request appears in the status line.
        QCOMPARE(d.statusText(), QStringLiteral("3 password attempts remaining."));
        QCOMPARE(child<QCheckBox>(&d, "smartCard")->text(), qs(win::text::kSmartCardChoice));
        QCOMPARE(child<QCheckBox>(&d, "makeDefault")->text(), qs(win::text::kMakeDefaultPassword));
        QVERIFY(child<QCheckBox>(&d, "makeDefault")->isEnabled());
        QCOMPARE(child<QLineEdit>(&d, "password")->echoMode(), QLineEdit::Password);
        QVERIFY(everyControlNamed(&d));
        screenshot(&d, QStringLiteral("ferrywin-password"));

        // keyClicks sends real key events, so the text arrives the same way typed input would.
        QTest::keyClicks(child<QLineEdit>(&d, "password"), QStringLiteral("s3cret!"));
        child<QCheckBox>(&d, "makeDefault")->setChecked(true);
        // OK both accepts the dialog and fixes the answer that answer() later returns.
        child<QPushButton>(&d, "OK")->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        const win::PasswordPromptAnswer a = d.answer();
        QCOMPARE(a.action, win::PasswordPromptAction::Ok);
        QVERIFY(a.password == u"s3cret!");
        QVERIFY(a.makeDeviceDefault);
        QVERIFY2(child<QLineEdit>(&d, "password")->text().isEmpty(), "the field is emptied once read");

        // Without a certificate-wrapped key there is no smart-card choice; on optical media no default.
        r.offerSmartCard = false;
        // With the default forbidden, the makeDefault box still exists but is disabled, while the
        // smart-card box is not created at all.
        r.allowMakeDefault = false;
        winqt::CLRSUPasswordDlg plain(r);
        QVERIFY(!child<QCheckBox>(&plain, "smartCard"));
        QVERIFY(!child<QCheckBox>(&plain, "makeDefault")->isEnabled());
        child<QPushButton>(&plain, "Cancel")->click();
        QCOMPARE(plain.answer().action, win::PasswordPromptAction::Cancel);
    }

    // Ticking the smart-card box disables the password field, and OK then answers SmartCard
    // instead of Ok.
    void passwordPromptSmartCardChoice() {
        win::PasswordPromptRequest r;
        r.fileName = u"a.txt";
        r.offerSmartCard = true;
        winqt::CLRSUPasswordDlg d(r);
        child<QCheckBox>(&d, "smartCard")->setChecked(true);
        QVERIFY(!child<QLineEdit>(&d, "password")->isEnabled());
        child<QPushButton>(&d, "OK")->click();
        QCOMPARE(d.answer().action, win::PasswordPromptAction::SmartCard);
    }

    // The dialog opens locked for 3 seconds and counts down. Every lock-sensitive control is
    // disabled and only Cancel stays usable.
    void lockedPromptCountsDownThenOpens() {
        win::PasswordPromptRequest r;
        r.fileName = u"a.txt";
        r.remainingAttempts = 5;
        r.offerSmartCard = true;
        r.locked = true;
        r.lockSeconds = 3;
        winqt::CLRSUPasswordDlg d(r);
        // A 200 ms tick shortens each counted second, so the QTRY waits below end within their
        // default timeout.
        d.setTickInterval(200);
        d.show();
        QVERIFY(d.isLocked());
        for (const char* name : {"OK", "password", "passwordLabel", "makeDefault", "smartCard"})
            QVERIFY2(!child<QWidget>(&d, name)->isEnabled(), name);
        QVERIFY(child<QPushButton>(&d, "Cancel")->isEnabled());
        // The status line starts empty and shows the countdown only after the first tick; with
        // lockSeconds 3, that tick shows 2 seconds.
        QCOMPARE(d.statusText(), QString());
        QTRY_COMPARE(d.statusText(), QStringLiteral("You may attempt decryption again in 2 seconds."));
        screenshot(&d, QStringLiteral("ferrywin-password-locked"));
        QTRY_VERIFY(!d.isLocked());
        // Once unlocked, the status line shows the remaining attempts again, compared exactly as
        // the dialog words it here.
        QCOMPARE(d.statusText(), QStringLiteral("5 password attempts remaining"));
        for (const char* name : {"OK", "password", "passwordLabel", "makeDefault", "smartCard"})
            QVERIFY2(child<QWidget>(&d, name)->isEnabled(), name);
    }

    // One row per policy method: 0 and 1 ask for a password only, 2 asks for a certificate only,
    // and 3 asks for both. Each row checks the texts and which groups are enabled.
    void encryptionOptionsFollowThePolicysMethods() {
        struct Case {
            int method;
            std::u16string_view explain, sameForAll;
            bool certificates, password;
        };
        for (const Case c :
             {Case{0, win::text::kExplainPassword, win::text::kSameForAllPassword, false, true},
              Case{1, win::text::kExplainPassword, win::text::kSameForAllPassword, false, true},
              Case{2, win::text::kExplainCertificate, win::text::kSameForAllCertificate, true, false},
              Case{3, win::text::kExplainBoth, win::text::kSameForAll, true, true}}) {
            // Three certificates are given and no checker, so OK is never vetoed in this test.
            winqt::CLRSUEncryptDlg d(optionsRequest(c.method, 3), {});
            d.show();
            QCOMPARE(d.windowTitle(), QStringLiteral("Options"));
            QCOMPARE(child<QLabel>(&d, "explanation")->text(), qs(c.explain));
            QCOMPARE(child<QCheckBox>(&d, "sameForAll")->text(), qs(c.sameForAll));
            QCOMPARE(child<QLabel>(&d, "fileName")->text(), QStringLiteral("Quarterly & Annual.xlsx"));
            QCOMPARE(child<QGroupBox>(&d, "selectedFile")->title(), QStringLiteral("Selected File"));
            QCOMPARE(child<QGroupBox>(&d, "passwordGroup")->title(), QStringLiteral("Password"));
            QCOMPARE(child<QGroupBox>(&d, "certificateGroup")->title(), QStringLiteral("Certificate"));
            QCOMPARE(child<QGroupBox>(&d, "encryptionGroup")->title(), QStringLiteral("Encryption"));
            QCOMPARE(child<QLabel>(&d, "confirmLabel")->text(), QStringLiteral("Confirm:"));
            QCOMPARE(child<QLabel>(&d, "certificateHint")->text(), qs(win::text::kCertificateHint));
            for (const char* b : {"OK", "Cancel", "Cancel All", "viewDetails"})
                QVERIFY2(child<QPushButton>(&d, b), b);
            QCOMPARE(child<QPushButton>(&d, "viewDetails")->text(), QStringLiteral("View Details"));
            auto* list = child<QTreeView>(&d, "certificates");
            QCOMPARE(list->isEnabled() && child<QGroupBox>(&d, "certificateGroup")->isEnabled(),
                     c.certificates);
            // When certificates are in use, the first row starts as the current one; otherwise
            // there is no current index.
            QCOMPARE(list->currentIndex().isValid(), c.certificates); // the first row selected
            QCOMPARE(child<QLineEdit>(&d, "password")->isEnabled(), c.password);
            // The makeDefault box is hidden only for the certificate-only method.
            QCOMPARE(child<QCheckBox>(&d, "makeDefault")->isVisible(), c.method != 2);
            QCOMPARE(child<QLineEdit>(&d, "password")->maxLength(), 127);
            QCOMPARE(child<QLineEdit>(&d, "confirm")->maxLength(), 127);
            // The blank-password box stays hidden because this request does not offer it; the next
            // test sets offerBlankPassword and expects it shown.
            QVERIFY(!child<QCheckBox>(&d, "useBlankPassword")->isVisible());
            QVERIFY(everyControlNamed(&d));
            if (c.method == 3) {
                const QStringList headings = {"Select", "Common Name", "Issuer", "Expiration Date"};
                for (int i = 0; i < 4; ++i)
                    QCOMPARE(list->model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString(),
                             headings[i]);
                // The given widths, or the heading's when it needs more.
                const int widths[] = {45, 145, 160, 90};
                for (int i = 0; i < 4; ++i) {
                    QVERIFY(list->columnWidth(i) >= widths[i]);
                    QVERIFY(list->columnWidth(i) >=
                            list->header()->fontMetrics().horizontalAdvance(headings[i]));
                }
                // Columns 1 and 2 are asserted to keep their given widths exactly.
                QCOMPARE(list->columnWidth(1), 145);
                QCOMPARE(list->columnWidth(2), 160);
                QCOMPARE(list->model()->data(list->model()->index(0, 3), Qt::DisplayRole).toString(),
                         QStringLiteral("3/31/2028"));
                // Row 1 is ticked so the screenshot shows a checked certificate.
                list->model()->setData(list->model()->index(1, 0), Qt::Checked, Qt::CheckStateRole);
                screenshot(&d, QStringLiteral("ferrywin-options"));
            }
            if (c.method == 0)
                screenshot(&d, QStringLiteral("ferrywin-options-password-only"));
        }
    }

    // The checker runs on every OK press and keeps the dialog open whenever it returns a
    // rejection. The four presses trace as follows: 11 certificates exceed 10; then "Long-enough1"
    // against "Long-enough2" is a mismatch; then "short" has 5 characters, fewer than 8; then the
    // answer passes.
    void encryptionOptionsCheckKeepsTheDialogOpenUntilTheAnswerPasses() {
        auto request = optionsRequest(3, 11);
        request.offerBlankPassword = true;
        int checks = 0;
        std::vector<win::Message> shown;
        winqt::CLRSUEncryptDlg d(
            request, [&](const win::EncryptOptionsAnswer& a) -> std::optional<win::DialogRejection> {
                ++checks;
                // The too-many test comes first, so the mismatched fields typed below are not yet
                // reported.
                if (a.selectedCertificates.size() > 10) {
                    win::DialogRejection r;
                    r.message.text = std::u16string(win::text::kTooManyCertificates);
                    return r;
                }
                if (a.password != a.confirmation) {
                    win::DialogRejection r;
                    r.message.text = u"mismatch";
                    return r;
                }
                if (a.password.size() < 8) {
                    win::DialogRejection r;
                    r.message.text = u"rules";
                    // Only the rules rejection asks for the fields to be emptied; the mismatch
                    // leaves them as typed.
                    r.clearPasswordFields = true;
                    return r;
                }
                return std::nullopt;
            });
        // Captures each rejection's message instead of opening a message window.
        d.setMessageShower([&](const win::Message& m) { shown.push_back(m); });
        d.show();
        QVERIFY(child<QCheckBox>(&d, "useBlankPassword")->isVisible());
        // All 11 rows are ticked through the model, as a click on the Select column would do.
        auto* model = d.certificateModel();
        for (int i = 0; i < 11; ++i)
            model->setData(model->index(i, 0), Qt::Checked, Qt::CheckStateRole);
        auto* password = child<QLineEdit>(&d, "password");
        auto* confirm = child<QLineEdit>(&d, "confirm");
        QTest::keyClicks(password, QStringLiteral("Long-enough1"));
        QTest::keyClicks(confirm, QStringLiteral("Long-enough2"));
        child<QPushButton>(&d, "OK")->click();
        // A rejected OK leaves the dialog shown and unanswered.
        QVERIFY(d.isVisible());
        QCOMPARE(shown.back().text, std::u16string(win::text::kTooManyCertificates));
        // Unticking row 10 leaves 10 certificates selected, which the checker's limit of more than
        // 10 allows.
        model->setData(model->index(10, 0), Qt::Unchecked, Qt::CheckStateRole);
        child<QPushButton>(&d, "OK")->click();
        QCOMPARE(shown.back().text, std::u16string(u"mismatch"));
        QCOMPARE(password->text(), QStringLiteral("Long-enough1")); // a mismatch keeps what was typed
        password->setText(QStringLiteral("short"));
        confirm->setText(QStringLiteral("short"));
        child<QPushButton>(&d, "OK")->click();
        QCOMPARE(shown.back().text, std::u16string(u"rules"));
        QVERIFY2(password->text().isEmpty() && confirm->text().isEmpty(), "broken rules empty both fields");
        QTest::keyClicks(password, QStringLiteral("Long-enough1"));
        QTest::keyClicks(confirm, QStringLiteral("Long-enough1"));
        // The strength radio button and sameForAll box are set before the final OK so that the
        // answer can be seen to carry them.
        child<QRadioButton>(&d, "aes128")->setChecked(true);
        child<QCheckBox>(&d, "sameForAll")->setChecked(true);
        child<QPushButton>(&d, "OK")->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // Four OK presses gave four checks, so no press bypassed the checker.
        QCOMPARE(checks, 4);
        const auto a = d.answer();
        QCOMPARE(a.action, win::EncryptOptionsAction::Ok);
        QVERIFY(a.password == u"Long-enough1");
        QCOMPARE(a.selectedCertificates.size(), std::size_t(10));
        QCOMPARE(a.strength, win::AesStrength::Aes128);
        QVERIFY(a.sameForAll);
        // After the answer is taken, the password field is empty, just as in the password prompt.
        QVERIFY(password->text().isEmpty());

        // View Details shows the selected certificate; Cancel All answers so.
        winqt::CLRSUEncryptDlg other(optionsRequest(2, 2), {});
        other.setMessageShower([&](const win::Message& m) { shown.push_back(m); });
        child<QPushButton>(&other, "viewDetails")->click();
        QCOMPARE(shown.back().text, std::u16string(u"Subject: CN=Ann Example"));
        child<QPushButton>(&other, "Cancel All")->click();
        QCOMPARE(other.answer().action, win::EncryptOptionsAction::CancelAll);
    }

    // The checker applies the default policy rules and accepts only an S_OK result. Any other
    // result becomes a rejection that empties both fields and shows the policy's message.
    void defaultPasswordDialogShowsTheRulesAndEmptiesRejectedFields() {
        policy::PasswordRules rules;
        win::DefaultPasswordRequest r;
        r.ruleSummary = policy::passwordRuleSummary(rules);
        std::vector<win::Message> shown;
        winqt::CDefaultPassword d(
            r, [&](const SecureWString& p, const SecureWString& c) -> std::optional<win::DialogRejection> {
                const auto check = policy::checkPassword(rules, p, c, false);
                if (check.hr == S_OK)
                    return std::nullopt;
                win::DialogRejection rej;
                rej.message.text = check.message;
                rej.clearPasswordFields = true;
                return rej;
            });
        d.setMessageShower([&](const win::Message& m) { shown.push_back(m); });
        d.show();
        QCOMPARE(d.windowTitle(), qs(win::text::kDefaultPasswordTitle));
        // The explanation shows the rule summary as the messages helper renders it.
        QCOMPARE(child<QLabel>(&d, "explanation")->text(), winqt::messageText(r.ruleSummary));
        // The button text carries an & mnemonic, while its accessible name is the plain word.
        QCOMPARE(child<QPushButton>(&d, "OK")->text(), QStringLiteral("&OK"));
        QCOMPARE(child<QPushButton>(&d, "OK")->accessibleName(), QStringLiteral("OK"));
        QCOMPARE(child<QLabel>(&d, "passwordLabel")->text(), QStringLiteral("Password"));
        QCOMPARE(child<QLabel>(&d, "confirmLabel")->text(), QStringLiteral("Confirm"));
        // Both fields share the 127-character limit of the options dialog.
        QCOMPARE(child<QLineEdit>(&d, "password")->maxLength(), 127);
        QVERIFY(everyControlNamed(&d));
        screenshot(&d, QStringLiteral("ferrywin-default-password"));

        auto* password = child<QLineEdit>(&d, "password");
        auto* confirm = child<QLineEdit>(&d, "confirm");
        QTest::keyClicks(password, QStringLiteral("short"));
        QTest::keyClicks(confirm, QStringLiteral("short"));
        // "short" fails the default rules, so exactly one message is shown and the dialog stays
        // open with both fields cleared.
        child<QPushButton>(&d, "OK")->click();
        QVERIFY(d.isVisible());
        QCOMPARE(shown.size(), std::size_t(1));
        QVERIFY(password->text().isEmpty() && confirm->text().isEmpty());
        QTest::keyClicks(password, QStringLiteral("Long-enough"));
        QTest::keyClicks(confirm, QStringLiteral("Long-enough"));
        child<QPushButton>(&d, "OK")->click();
        // The second, long enough, pair passes, and the answer is marked accepted with the typed
        // password.
        QVERIFY(d.answer().accepted);
        QVERIFY(d.answer().password == u"Long-enough");
    }

    // The choice given to the constructor is preselected. Cancel answers Cancel whatever was
    // preselected.
    void copyInChoiceRemembersTheLastAnswer() {
        winqt::CKVOptions d(win::CopyInChoice::DontEncrypt);
        d.show();
        QCOMPARE(d.windowTitle(), QStringLiteral("Removable Storage Access Utility - Options"));
        QVERIFY(child<QRadioButton>(&d, "dontEncrypt")->isChecked());
        QVERIFY(everyControlNamed(&d));
        screenshot(&d, QStringLiteral("ferrywin-copy-in-options"));
        child<QRadioButton>(&d, "encrypt")->setChecked(true);
        child<QPushButton>(&d, "OK")->click();
        QCOMPARE(d.choice(), win::CopyInChoice::Encrypt);
        winqt::CKVOptions cancelled(win::CopyInChoice::Encrypt);
        child<QPushButton>(&cancelled, "Cancel")->click();
        QCOMPARE(cancelled.choice(), win::CopyInChoice::Cancel);
    }

    // The second item is marked as a folder, and its Type column reads "File Folder" instead of
    // "File".
    void encryptOnCloseListsTheItemsAndSelectsAll() {
        winqt::CEncryptOnClose d({{"/media/STICK/plain.txt", false}, {"/media/STICK/Photos", true}});
        d.show();
        QCOMPARE(d.windowTitle(), QStringLiteral("Encrypt On Close"));
        auto* list = child<QTreeView>(&d, "unencryptedList");
        QVERIFY(list != nullptr);
        auto* m = list->model();
        QCOMPARE(m->headerData(0, Qt::Horizontal).toString(),
                 QStringLiteral("Unencrypted File(s)/Folder(s)"));
        QCOMPARE(m->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Type"));
        QCOMPARE(m->data(m->index(0, 1)).toString(), QStringLiteral("File"));
        QCOMPARE(m->data(m->index(1, 1)).toString(), QStringLiteral("File Folder"));
        QVERIFY(everyControlNamed(&d));
        auto* all = child<QCheckBox>(&d, "selectAll");
        QCOMPARE(all->text(), QStringLiteral("Select All Files"));
        // Clicking "Select All Files" ticks every row. Unticking one row clears the box again, so
        // only row 0 is selected when OK is pressed.
        all->click();
        screenshot(&d, QStringLiteral("ferrywin-encrypt-on-close"));
        // Unticking one row clears "Select All Files".
        m->setData(m->index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
        QVERIFY(!all->isChecked());
        child<QPushButton>(&d, "OK")->click();
        const win::EncryptOnCloseAnswer a = d.answer();
        QVERIFY(a.accepted);
        QCOMPARE(a.selected, std::vector<std::size_t>{0});
    }

    // The folder holds two files, one with a blank in its name, and a subfolder, so that the
    // dialog can pick files and folders in one go.
    void addDialogSelectsFilesAndFoldersTogether() {
        TempDir folder;
        writeText(folder / "a.txt", "a");
        writeText(folder / "b c.txt", "b");
        fs::create_directories(folder / "Sub");
        winqt::CSelectDialog d(QString::fromStdString(folder.path().string()));
        d.show();
        QCOMPARE(d.windowTitle(), QStringLiteral("Add Files and Folders"));
        QCOMPARE(d.labelText(QFileDialog::Accept), QStringLiteral("&Add"));
        QCOMPARE(d.labelText(QFileDialog::FileName), QStringLiteral("File/Folder"));
        // The file-type filter is hidden, since the dialog picks any file or folder.
        QVERIFY(!child<QWidget>(&d, "fileTypeCombo")->isVisible());
        QVERIFY(everyControlNamed(&d));
        // Typed names: a quoted list is split at the quotes; one name may hold blanks.
        QCOMPARE(winqt::CSelectDialog::splitTypedNames(QStringLiteral("\"a.txt\" \"Sub\"")),
                 (QStringList{QStringLiteral("a.txt"), QStringLiteral("Sub")}));
        QCOMPARE(winqt::CSelectDialog::splitTypedNames(QStringLiteral("b c.txt")),
                 QStringList{QStringLiteral("b c.txt")});
        // A quoted list selects both a file and the folder at once.
        child<QLineEdit>(&d, "fileNameEdit")->setText(QStringLiteral("\"a.txt\" \"Sub\""));
        // The short wait lets the dialog react to the new text before the Add button is looked up.
        QTest::qWait(50);
        bool addButton = false;
        // The Add button is found by both its mnemonic text and its plain accessible name, since
        // it has no fixed object name here.
        for (auto* b : d.findChildren<QPushButton*>())
            addButton = addButton || (b->text() == QStringLiteral("&Add") && b->accessibleName() == "Add");
        QVERIFY(addButton);
        screenshot(&d, QStringLiteral("ferrywin-add-files-and-folders"));
        d.accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QStringList chosen = d.chosen();
        // The results are sorted so the comparison does not depend on the dialog's order. "Sub"
        // sorts before "a.txt" because uppercase letters come first.
        chosen.sort();
        QCOMPARE(chosen, (QStringList{QString::fromStdString((folder / "Sub").string()),
                                      QString::fromStdString((folder / "a.txt").string())}));
    }

    // A worker's questions are answered on the GUI thread; its progress reaches the wait window, whose
    // Cancel reaches the worker.
    void workerAsksThroughTheGuiThreadAndCanBeCancelled() {
        // The dialog hook sees each dialog the port opens. singleShot(0, d, ...) defers the answer
        // until the dialog's own event loop runs, and the lambda checks that this happens on the
        // GUI thread.
        winqt::QtUiPort ui;
        ui.setDialogHook([](QDialog* d) {
            QTimer::singleShot(0, d, [d] {
                QCOMPARE(QThread::currentThread(), qApp->thread());
                if (auto* p = qobject_cast<winqt::CLRSUPasswordDlg*>(d)) {
                    QTest::keyClicks(child<QLineEdit>(p, "password"), QStringLiteral("pw"));
                    child<QPushButton>(p, "OK")->click();
                }
            });
        });
        std::thread::id workerThread;
        win::PasswordPromptAnswer answer;
        bool stopped = false;
        // The checks after it read what the worker stored by reference, once runWorker has
        // returned.
        const bool ran = ui.runWorker([&] {
            workerThread = std::this_thread::get_id();
            win::PasswordPromptRequest r;
            r.fileName = u"a.txt";
            answer = ui.askPassword(r);
            win::ProgressReport p;
            p.kind = win::WaitKind::Decrypting;
            // 3 << 20 is 3,145,728 bytes and 12 << 20 is 12,582,912 bytes. The wait window shows
            // them as "3.0 MB of 12.0 MB", so MB here means 2^20 bytes.
            p.done = 3u << 20;
            p.total = 12u << 20;
            p.item = u"big.iso";
            p.bytesPerSecond = 1u << 20;
            // With 9 seconds left, the window shows "about 9 seconds left".
            p.secondsLeft = 9;
            ui.reportProgress(p);
            // The user looks at the progress and presses Cancel.
            for (int i = 0; i < 500 && !stopped; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                stopped = !ui.reportProgress(p);
            }
        });
        QVERIFY(ran);
        QVERIFY(workerThread != std::this_thread::get_id());
        QCOMPARE(answer.action, win::PasswordPromptAction::Ok);
        QVERIFY(answer.password == u"pw");
        QVERIFY(!stopped); // nobody pressed Cancel yet: the loop ran out
        auto* wait = ui.waitWindow();
        QVERIFY(wait);
        QCOMPARE(wait->text(), qs(win::text::kWaitDecrypting));
        QVERIFY(wait->progressText().contains(QStringLiteral("3.0 MB of 12.0 MB")));
        QVERIFY(wait->progressText().contains(QStringLiteral("about 9 seconds left")));
        QVERIFY(wait->progressText().contains(QStringLiteral("big.iso")));
        screenshot(wait, QStringLiteral("ferrywin-progress"));

        // Now with Cancel pressed while the worker runs.
        ui.hideWait();
        ui.setDialogHook({});
        bool cancelSeen = false;
        // Polls every 10 ms and clicks the wait window's Cancel as soon as it is visible, standing
        // in for the user.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            if (ui.waitWindow() && child<QPushButton>(ui.waitWindow(), "Cancel")->isVisible())
                child<QPushButton>(ui.waitWindow(), "Cancel")->click();
        });
        poll.start(10);
        ui.runWorker([&] {
            win::ProgressReport p;
            p.total = 10;
            for (int i = 0; i < 500 && !cancelSeen; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                cancelSeen = !ui.reportProgress(p);
            }
        });
        // The worker saw a false report before its 500 tries ran out, so Cancel reached it.
        QVERIFY(cancelSeen);
    }
};

// The static object registers the class on the list that main runs.
static winqt_test::RegisterTest<PromptDialogsTest> registered;

namespace {

// The explorer window on a drive of real files, with the file engine behind its commands (as the program
// has it); every dialog is answered by `answer` as it opens.
struct Window {
    // A test drive of real files is mounted as a removable USB volume, the program is started on
    // it, and every dialog is answered as it opens. The constructor waits up to 5 seconds for the
    // first fill of the list.
    Window() {
        // Certificate stores of the test's own: the decryption looks there first.
        fs::create_directories(dir / "stores");
        ::setenv("FERRY_CERTSTORE_DIR", (dir / "stores").c_str(), 1);
        fs::create_directories(drive / "Docs");
        fs::create_directories(out);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        writeText(drive / "ferrywin", "the program");
        // The encrypted file uses the password "pw", which answer() types into the password
        // prompt.
        writeEncrypted(drive / "secret.txt.xml", {"pw"}, "the secret");
        writeText(drive / "Docs" / "plan.txt", "the plan");
        // There are two volumes: the root as a fixed disk and the test drive as a removable USB
        // disk.
        drives.volumes = {volume("/", DriveKind::Fixed, BusType::Other, 1),
                          volume(drive.string(), DriveKind::Removable, BusType::Usb, 2)};
        const win::StartupPlatform computer{lock, drives, registry, (drive / "ferrywin").string(),
                                            runtime.string()};
        // started is true only when startup answers Run; each test checks it before using the
        // window.
        started = app.startup(computer, {}, ui) == win::StartupResult::Run;
        ui.setDialogHook([this](QDialog* d) {
            // The answer is deferred until the dialog's event loop runs. Message texts are
            // recorded before the message window is closed.
            QTimer::singleShot(0, d, [this, d] {
                if (auto* m = qobject_cast<winqt::CMessagesDialog*>(d))
                    messages << m->text();
                answer(d);
            });
        });
        frame = std::make_unique<winqt::CMainFrame>(app, ui, drives, nullptr);
        // The spy is made before show() so that a firstFillDone emitted during showing is not
        // missed.
        QSignalSpy filled(frame.get(), &winqt::CMainFrame::firstFillDone);
        frame->show();
        filled.wait(5000);
    }
    // Clears the selection and selects the whole row of the named file on the test drive.
    void select(const std::string& name) {
        auto* view = frame->explorerView();
        view->clearSelection();
        view->selectionModel()->select(
            frame->listModel()->index(frame->listModel()->rowOfPath((drive / name).string()), 0),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Answers the dialogs of decryption and the device default password; message windows get OK.
    void answer(QDialog* d) {
        // File dialogs are pointed at the out directory and accepted through the accept slot
        // called by name.
        if (auto* f = qobject_cast<QFileDialog*>(d)) {
            f->setDirectory(QString::fromStdString(out.string()));
            f->selectFile(QString::fromStdString(out.string()));
            QMetaObject::invokeMethod(f, "accept");
        } else if (auto* p = qobject_cast<winqt::CLRSUPasswordDlg*>(d)) {
            QTest::keyClicks(child<QLineEdit>(p, "password"), QStringLiteral("pw"));
            child<QPushButton>(p, "OK")->click();
        } else if (auto* dp = qobject_cast<winqt::CDefaultPassword*>(d)) {
            QTest::keyClicks(child<QLineEdit>(dp, "password"), QStringLiteral("Long-enough"));
            QTest::keyClicks(child<QLineEdit>(dp, "confirm"), QStringLiteral("Long-enough"));
            child<QPushButton>(dp, "OK")->click();
        } else if (auto* m = qobject_cast<winqt::CMessagesDialog*>(d)) {
            // A message window is closed by its first button.
            m->findChildren<QAbstractButton*>().first()->click();
        } else {
            // Any other dialog is rejected.
            d->reject();
        }
    }

    // The variable is removed so that later tests do not use this test's stores.
    ~Window() { ::unsetenv("FERRY_CERTSTORE_DIR"); }

    // Members are built in declaration order, so dir exists before drive, out and runtime are
    // derived from it, and locks exists before lock refers to it. frame is declared last, so it is
    // destroyed before the app and UI port it was given.
    TempDir dir;
    fs::path drive = dir / "STICK";
    fs::path out = dir / "out";
    fs::path runtime = dir / "run";
    FakeDrives drives;
    FakeLockTable locks;
    FakeInstanceLock lock{locks};
    std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
    win::CKVExplorerApp app;
    winqt::QtUiPort ui;
    bool started = false;
    QStringList messages;
    std::unique_ptr<winqt::CMainFrame> frame;
};

} // namespace

// Each slot builds a fresh Window, so no drive, registry or default password carries over between
// slots.
class WindowCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void decryptToLocationThroughTheDialogs() {
        Window w;
        QVERIFY(w.started);
        w.select("secret.txt.xml");
        // The file lands in out right after trigger, with exactly one success message. The
        // selection still holds only the encrypted file, and no worker is left running.
        w.frame->action(win::Command::DecryptFiles)->trigger();
        QCOMPARE(readAll(w.out / "secret.txt"), std::string("the secret"));
        QCOMPARE(w.messages, QStringList{qs(win::text::kDecryptSucceeded)});
        QCOMPARE(w.frame->selectedRows().size(), std::size_t(1));
        QCOMPARE(w.frame->selectedRows().front().name, std::string("secret.txt.xml"));
        QVERIFY(!w.ui.workerRunning());
    }

    void encryptTheFolderAndTheListShowsTheResult() {
        Window w;
        QVERIFY(w.started);
        // With a device default password set beforehand, encrypting the folder uses it without a
        // password dialog, and no message is shown.
        w.app.setDeviceDefaultPassword(u"Long-enough");
        QVERIFY(w.frame->showFolder((w.drive / "Docs").string()));
        w.frame->action(win::Command::EncryptFolder)->trigger();
        QVERIFY(!fs::exists(w.drive / "Docs" / "plan.txt"));
        QCOMPARE(decrypted(w.drive / "Docs" / "plan.txt.xml", {"Long-enough"}).value_or(""),
                 std::string("the plan"));
        // QTRY waits for the list to pick up the new encrypted file.
        QTRY_VERIFY(w.frame->listModel()->rowOfPath((w.drive / "Docs" / "plan.txt.xml").string()) >= 0);
        QVERIFY(w.messages.isEmpty());
    }

    // The toggle is disabled until a default exists. Set opens the default-password dialog, which
    // answer() fills with "Long-enough". The toggle then flips between Suspend and Reinstate, and
    // a suspended default still counts as set.
    void deviceDefaultPasswordThroughTheMenu() {
        Window w;
        QVERIFY(w.started);
        QAction* set = w.frame->action(win::Command::SetDefaultPassword);
        QAction* toggle = w.frame->action(win::Command::ToggleDefaultPassword);
        QVERIFY(set->isEnabled());
        QVERIFY(!toggle->isEnabled());
        set->trigger();
        QCOMPARE(w.messages, QStringList{qs(win::text::kDefaultPasswordSet)});
        QVERIFY(w.app.deviceDefaultPasswordInForce() == SecureWString(u"Long-enough"));
        QVERIFY(toggle->isEnabled());
        QCOMPARE(toggle->text(), qs(win::kSuspendDefaultText));
        toggle->trigger();
        QCOMPARE(w.messages.last(), qs(win::text::kDefaultPasswordSuspended));
        QCOMPARE(toggle->text(), qs(win::kReinstateDefaultText));
        toggle->trigger();
        QCOMPARE(toggle->text(), qs(win::kSuspendDefaultText));
        QVERIFY(w.app.deviceDefaultPasswordSet());
    }
};

// The static object registers the window tests as well.
static winqt_test::RegisterTest<WindowCommandsTest> registeredWindow;
#include "prompt_dialogs_test.moc"
