// The flows' decisions through a scripted user, on a real folder tree with real encrypted files (their
// passwords are checked for real; the file work itself is the stand-in at the flows' seam): the
// session passwords and their commands, the password order and attempts, the destination and overwrite
// rules, opening, encrypting in place, adding and deleting, with every message by key and parent.
#include "mac/password_finder.h"
#include "mac_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace mactest;
using ferry::SecureWString;

// The default password of writeEncrypted, so files written without a password open with this one.
const std::u16string kPassword = u"Passw0rd!";

// Looks keys up in the same shipped table the flows use, so the expectations follow that table
// instead of copying its text. fallback is passed through to localizedString.
std::u16string key(std::string_view k, std::u16string_view fallback = u"default") {
    return shippedStrings().localizedString(k, fallback);
}

// Formats the keyed message with the path as its single argument.
std::u16string withPath(std::string_view k, const fs::path& path) {
    const std::vector<FormatArgument> args{ferry::text::fromUtf8(path.string())};
    return formatMessage(key(k), args);
}

// Formats the keyed message with the count as its single argument.
std::u16string withCount(std::string_view k, std::int64_t n) {
    const std::vector<FormatArgument> args{n};
    return formatMessage(key(k), args);
}

// Builds the secure type from a literal, so comparisons with session passwords need no conversion.
SecureWString secure(std::u16string_view text) {
    return SecureWString(text);
}

class Flows : public FlowTest {
protected:
    // Sheet descriptions in the order they were shown, for checking the sequence of sheets without
    // their texts.
    std::vector<std::string> descriptions() const {
        std::vector<std::string> d;
        for (const auto& s : h.sheets.shown)
            d.push_back(s.description);
        return d;
    }
};

// ---- session passwords ----

TEST(SessionPasswords, Transitions) {
    // Walks one SessionPasswords through set, suspend, reinstate, capture and the same-password
    // choice, checking what each query returns after each step.
    SessionPasswords p;
    EXPECT_FALSE(p.isDeviceDefaultPasswordSet());
    EXPECT_FALSE(p.isDeviceDefaultPasswordSuspended());

    // A password that has been set serves both as the device default and as the encryption
    // password.
    p.set(secure(u"first-one"));
    EXPECT_TRUE(p.isDeviceDefaultPasswordSet());
    EXPECT_EQ(p.deviceDefaultPassword(), secure(u"first-one"));
    EXPECT_EQ(p.encryptionPassword(), secure(u"first-one"));

    // Suspending moves the password aside: it is no longer active or used for encryption, but the
    // cached copy keeps it for reinstate.
    p.suspend();
    EXPECT_FALSE(p.isDeviceDefaultPasswordSet());
    EXPECT_TRUE(p.isDeviceDefaultPasswordSuspended());
    EXPECT_FALSE(p.deviceDefaultPassword());
    EXPECT_EQ(p.cachedDeviceDefaultPassword(), secure(u"first-one"));
    EXPECT_FALSE(p.encryptionPassword());

    p.reinstate(); // exactly the suspended password comes back
    EXPECT_TRUE(p.isDeviceDefaultPasswordSet());
    EXPECT_EQ(p.deviceDefaultPassword(), secure(u"first-one"));
    // After reinstate nothing is cached, so a second reinstate has nothing to bring back.
    EXPECT_FALSE(p.cachedDeviceDefaultPassword());

    // Set while suspended keeps the suspended password aside; capture forgets it.
    p.suspend();
    p.set(secure(u"second-one"));
    EXPECT_TRUE(p.isDeviceDefaultPasswordSet());
    // Setting a new password also ends the suspension, while first-one stays cached.
    EXPECT_FALSE(p.isDeviceDefaultPasswordSuspended());
    EXPECT_EQ(p.cachedDeviceDefaultPassword(), secure(u"first-one"));
    p.suspend();
    // capture both sets the password and ends the suspension, as the checks after it show.
    p.capture(secure(u"third-one"));
    EXPECT_EQ(p.deviceDefaultPassword(), secure(u"third-one"));
    EXPECT_FALSE(p.cachedDeviceDefaultPassword());
    EXPECT_FALSE(p.isDeviceDefaultPasswordSuspended());
    p.reinstate(); // nothing suspended: nothing changes
    EXPECT_EQ(p.deviceDefaultPassword(), secure(u"third-one"));

    // The same-password choice serves encryption only when no device default password is active.
    p.suspend();
    // With the device default suspended, encryptionPassword returns the same-password choice.
    // Resetting the choice leaves no encryption password.
    p.chooseSamePassword(secure(u"same-for-all"));
    EXPECT_EQ(p.encryptionPassword(), secure(u"same-for-all"));
    p.resetSamePassword();
    EXPECT_FALSE(p.encryptionPassword());

    // The repeated opened-one is kept once, at the place where it was first accepted.
    p.rememberAccepted(secure(u"opened-one"));
    p.rememberAccepted(secure(u"opened-two"));
    p.rememberAccepted(secure(u"opened-one"));
    EXPECT_EQ(p.cachedPasswordsList(),
              (std::vector<SecureWString>{secure(u"opened-one"), secure(u"opened-two")}));
}

// Runs the set, suspend and reinstate commands through the table, checking the messages in order
// and how each command changes which menu items validateMenuItem enables.
TEST_F(Flows, DeviceDefaultPasswordCommandsShowTheirMessagesAndEnableEachOther) {
    start();
    // Cancel changes nothing.
    h.sheets.passwordTries = {std::nullopt};
    h.table.setModifyDeviceDefaultPassword();
    EXPECT_EQ(h.sheets.texts(),
              (std::vector<std::u16string>{key("MESSAGE_SETUP_DDP_DLG"), key("MESSAGE_DDP_CANCEL")}));
    EXPECT_EQ(h.sheets.shown[0].description, "SetDeviceDefaultPasswordDlg");
    EXPECT_FALSE(h.table.passwords().isDeviceDefaultPasswordSet());
    // Without a password, suspend stays disabled.
    EXPECT_FALSE(h.table.validateMenuItem(kMenuSuspendDDP));

    // The sheet's own checks keep it up until the password is good and confirmed.
    h.sheets.shown.clear();
    // The first pair fails the sheet's checks, so the sheet comes back for the second pair. Three
    // sheets are shown in all: the password sheet, the rules message on it, and the success
    // message.
    h.sheets.passwordTries = {typed(u"short", u"short"), typed(u"Longenough1", u"Longenough1")};
    h.table.setModifyDeviceDefaultPassword();
    ASSERT_EQ(h.sheets.shown.size(), 3u);
    EXPECT_EQ(h.sheets.shown[1].parent, SheetParent::CurrentSheet); // the rules, on the sheet
    EXPECT_EQ(h.sheets.shown[2].text, key("MESSAGE_DDP_SUCCESS"));
    EXPECT_EQ(h.table.passwords().deviceDefaultPassword(), secure(u"Longenough1"));
    EXPECT_TRUE(h.table.validateMenuItem(kMenuSuspendDDP));
    // While a password is active, reinstate is disabled.
    EXPECT_FALSE(h.table.validateMenuItem(kMenuReinstateDDP));

    h.sheets.shown.clear();
    // Suspend shows its own message and swaps which of suspend and reinstate is enabled.
    h.table.suspendDeviceDefaultPassword();
    EXPECT_EQ(h.sheets.texts(), std::vector<std::u16string>{key("MESSAGE_DDP_SUSPEND")});
    EXPECT_FALSE(h.table.validateMenuItem(kMenuSuspendDDP));
    EXPECT_TRUE(h.table.validateMenuItem(kMenuReinstateDDP));

    h.sheets.shown.clear();
    // Reinstating brings back the same password and shows the success message again.
    h.table.reinstateDeviceDefaultPassword();
    EXPECT_EQ(h.sheets.texts(), std::vector<std::u16string>{key("MESSAGE_DDP_SUCCESS")});
    EXPECT_EQ(h.table.passwords().deviceDefaultPassword(), secure(u"Longenough1"));
    EXPECT_TRUE(h.table.validateMenuItem(kMenuSuspendDDP));
    // The Set/Modify item, named here by its title, stays enabled while a password is active.
    EXPECT_TRUE(h.table.validateMenuItem(u"Set/Modify Device Default Password"));
}

// ---- decryption ----

TEST_F(Flows, DecryptsToTheChosenFolderUnderThePlainName) {
    // An encrypted file and a plain one side by side; only the encrypted row is decrypted.
    writeEncrypted(root / "report.txt.xml", "figures");
    writeText(root / "notes.txt", "plain");
    start();
    select({u"notes.txt", u"report.txt.xml"}); // the plain row is skipped
    // One panel choice: the out folder, outside the drive.
    h.sheets.panelChoices = {{out.string()}};
    // One typed password, and it is the right one.
    h.sheets.passwordTries = {typed(kPassword)};
    // The reload count before the run, so the check afterwards can show that the run added at
    // least one.
    const int reloads = h.tableView.reloads;
    h.table.decryptFileFolder();

    EXPECT_TRUE(fs::exists(out / "report.txt"));
    EXPECT_FALSE(fs::exists(out / "notes.txt"));
    // The plain row never reaches the file work: decrypt is asked for once.
    EXPECT_EQ(h.files.pathsOf("decrypt"), std::vector<std::string>{(root / "report.txt.xml").string()});
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "DecryptionPasswordDlg", "okButtonDlg"}));
    EXPECT_EQ(h.sheets.shown[0].text, u"Save to Location");
    // The prompt names the file in double quotes after the keyed text.
    EXPECT_EQ(h.sheets.shown[1].text,
              key("MESSAGE_DECRYPTION_DLG_DECRYPT_FILE_FOLDER") + u"\"report.txt.xml\"");
    EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
    EXPECT_GT(h.tableView.reloads, reloads); // the table is reloaded after a success
    // The password that opened a file is remembered for the session.
    EXPECT_EQ(h.table.passwords().cachedPasswordsList(), std::vector<SecureWString>{secure(kPassword)});
}

// Three files, two under one password and one under another, to show which passwords are tried
// before the user is asked.
TEST_F(Flows, PasswordOrderDeviceDefaultThenAcceptedThenTheUser) {
    writeEncrypted(root / "a.txt.xml", "a", u"first-pass");
    writeEncrypted(root / "b.txt.xml", "b", u"first-pass");
    writeEncrypted(root / "c.txt.xml", "c", u"device-pass");
    start();

    // A device default password that fits: no sheet at all.
    h.table.passwords().set(secure(u"device-pass"));
    select({u"c.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    h.table.decryptFileFolder();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "okButtonDlg"}));
    EXPECT_TRUE(fs::exists(out / "c.txt"));

    // A password typed for the first file opens the later ones without asking.
    h.sheets.shown.clear();
    select({u"a.txt.xml", u"b.txt.xml"});
    // The same out folder, spelled through its parent. c.txt is removed first, so no overwrite
    // question comes up.
    h.sheets.panelChoices = {{(out / "..").string() + "/out"}};
    fs::remove(out / "c.txt");
    // Only one password is scripted. a gets it from the sheet, and b opens with it as an accepted
    // password, so a single password sheet is shown for both files.
    h.sheets.passwordTries = {typed(u"first-pass")};
    h.table.decryptFileFolder();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "DecryptionPasswordDlg", "okButtonDlg"}));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    EXPECT_TRUE(fs::exists(out / "b.txt"));
    EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
}

// Each case scripts the try-again answers and the wrong passwords, and the expected sequence of
// sheets is built from them.
TEST_F(Flows, AttemptsCountDownAndEndInTheLimitOrAtNo) {
    writeEncrypted(root / "a.txt.xml", "a");
    start();
    struct Case {
        std::vector<bool> tryAgain; // answers to the try-again questions
        std::size_t passwordsTyped; // wrong ones
        bool limitMessage;
    };
    // For the first case the expected sheets are the panel, then three rounds of a password sheet
    // followed by a question, a fourth password sheet, the limit message and the failure report.
    // For the third case they are two password sheets, each followed by a question (Yes, then No),
    // and then the failure report.
    const Case cases[] = {
        {{true, true, true}, 4, true}, // four wrong: the limit
        {{false}, 1, false},           // No fails the file at once
        {{true, false}, 2, false},
    };
    for (const Case& c : cases) {
        h.sheets.shown.clear();
        select({u"a.txt.xml"});
        h.sheets.panelChoices = {{out.string()}};
        // The try-again answers for this case.
        h.sheets.yesNoAnswers.assign(c.tryAgain.begin(), c.tryAgain.end());
        h.sheets.passwordTries.clear();
        for (std::size_t i = 0; i < c.passwordsTyped; ++i)
            h.sheets.passwordTries.push_back(typed(u"wrong-" + std::u16string(1, char16_t(u'0' + i))));
        h.table.decryptFileFolder();
        EXPECT_FALSE(fs::exists(out / "a.txt"));
        std::vector<std::string> expected{"panel"};
        for (std::size_t i = 0; i < c.passwordsTyped; ++i) {
            expected.push_back("DecryptionPasswordDlg");
            // A try-again question follows each wrong password except the last one in a case that
            // reaches the limit.
            if (i + 1 < c.passwordsTyped || !c.limitMessage)
                expected.push_back("YesNoDlg");
        }
        // The limit message comes just before the failure report.
        if (c.limitMessage)
            expected.push_back("okButtonDlg");
        expected.push_back("okButtonDlg");
        EXPECT_EQ(descriptions(), expected);
        for (const auto& s : h.sheets.shown) {
            if (s.description == "YesNoDlg") {
                // Every try-again question names the file by its full path.
                EXPECT_EQ(s.text, withPath("MESSAGE_TRY_AGAIN_YES_NO", root / "a.txt.xml"));
            }
        }
        if (c.limitMessage) {
            EXPECT_EQ(h.sheets.shown[h.sheets.shown.size() - 2].text,
                      key("MESSAGE_EXCEED_LIMIT_PASSWORD_ATTEMPTS"));
        }
        EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_FAILED_DLG"));
        // Wrong passwords are never remembered.
        EXPECT_TRUE(h.table.passwords().cachedPasswordsList().empty());
    }
}

// Drives the finder directly, outside any flow, to read the attempts line that each password sheet
// shows.
TEST_F(Flows, TheAttemptsLineAndTheDeviceDefaultBox) {
    writeEncrypted(root / "a.txt.xml", "a");
    start();
    // The sheets' attempts texts, as the user sees them, through a port that keeps them.
    struct Recording : ScriptedSheets {
        std::vector<std::u16string> attempts;
        // Keeps the attempts text before the scripted answer is given.
        void runDecryptionPasswordSheet(DecryptionPasswordSheet& sheet, SheetParent parent) override {
            attempts.push_back(sheet.passAttemptsRemainingFieldValue);
            ScriptedSheets::runDecryptionPasswordSheet(sheet, parent);
        }
    } port;
    SessionPasswords passwords;
    // The finder gets its own SessionPasswords, so nothing from the fixture's session applies.
    DecryptionPasswordFinder finder(shippedStrings(), port, passwords);
    // Two wrong passwords, then the right one with the third argument true, which ticks the device
    // default box.
    port.passwordTries = {typed(u"wrong-one"), typed(u"wrong-two"), typed(kPassword, {}, true)};
    // Yes to both try-again questions, so the third password sheet comes.
    port.yesNoAnswers = {true, true};
    // One password key, as inspect would report for this file.
    const LockedFile file{(root / "a.txt.xml").string(), 1};
    for (int i = 0; i < 3; ++i) {
        auto p = finder.nextPassword(file);
        ASSERT_TRUE(p);
        // Each password is reported back as having opened the file only when it equals kPassword.
        finder.tried(file, *p, *p == secure(kPassword));
    }
    // The remaining attempts count down from 4 to 2 over the three sheets.
    EXPECT_EQ(port.attempts, (std::vector<std::u16string>{withCount("MESSAGE_PASSWORD_ATTEMPTS", 4),
                                                          withCount("MESSAGE_PASSWORD_ATTEMPTS", 3),
                                                          withCount("MESSAGE_PASSWORD_ATTEMPTS", 2)}));
    // The box was ticked with the password that opened the file: it is the device default password now.
    EXPECT_EQ(passwords.deviceDefaultPassword(), secure(kPassword));
    EXPECT_EQ(passwords.cachedPasswordsList(), std::vector<SecureWString>{secure(kPassword)});
}

TEST_F(Flows, CertificateOnlyFilesAreRefused) {
    // A header without a Password element.
    writeEncrypted(root / "cert.txt.xml", "c");
    // Blanks out the Password element so the header no longer holds a password-wrapped key.
    auto bytes = test_support::readFile(root / "cert.txt.xml");
    const auto text = test_support::fromUtf16le(bytes);
    const auto from = text.find(u"<Password");
    // 11 is the length of the closing tag, so the cut reaches the tag's end.
    const auto to = text.find(u"</Password>") + 11;
    // Spaces of the same length keep the header's size, so nothing after it moves.
    std::u16string changed = text.substr(0, from) + std::u16string(to - from, u' ') + text.substr(to);
    const auto header = test_support::utf16le(changed);
    // The changed header is copied over the start of the original bytes; the rest of the file
    // stays as it was.
    std::copy(header.begin(), header.end(), bytes.begin());
    test_support::writeFile(root / "cert.txt.xml", bytes);
    start();
    select({u"cert.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    // No password is scripted, and none is asked for.
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.texts(), (std::vector<std::u16string>{
                                    u"Save to Location", key("MESSAGE_CANNOT_DECRYPT_CERT_ENCRYPTED_FILE"),
                                    key("MESSAGE_DECRYPTION_FAILED_DLG")}));
    // The file is refused before any decrypt work is requested.
    EXPECT_TRUE(h.files.pathsOf("decrypt").empty());
}

// Destinations on the drive are refused, and the panel is shown again until a folder outside the
// drive is chosen.
TEST_F(Flows, ADestinationOnTheDriveOpensThePanelAgain) {
    writeEncrypted(root / "a.txt.xml", "a");
    fs::create_directories(root / "inside");
    start();
    select({u"a.txt.xml"});
    // Three choices in turn: a folder inside the drive, the drive's root, then out.
    h.sheets.panelChoices = {{(root / "inside").string()}, {root.string()}, {out.string()}};
    h.sheets.passwordTries = {typed(kPassword)};
    h.table.decryptFileFolder();
    ASSERT_GE(h.sheets.shown.size(), 3u);
    EXPECT_EQ(h.sheets.shown[1].text, key("MESSAGE_INVALID_DESTINATION_PATH"));
    // The refusal is shown on the panel, not on the window.
    EXPECT_EQ(h.sheets.shown[1].parent, SheetParent::Panel);
    EXPECT_EQ(h.sheets.shown[2].text, key("MESSAGE_INVALID_DESTINATION_PATH"));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "inside" / "a.txt"));

    // Cancelling the panel ends the flow as a failure.
    h.sheets.shown.clear();
    // No panel choice is left scripted, so the panel is cancelled.
    select({u"a.txt.xml"});
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.texts(),
              (std::vector<std::u16string>{u"Save to Location", key("MESSAGE_DECRYPTION_FAILED_DLG")}));
}

TEST_F(Flows, OverwriteQuestionNoByDefaultAndTheLastRowDecides) {
    writeEncrypted(root / "a.txt.xml", "a");
    writeEncrypted(root / "b.txt.xml", "b");
    // Existing outputs under both plain names.
    writeText(out / "a.txt", "mine");
    writeText(out / "b.txt", "mine too");
    start();

    // Return on both questions: No, both rows skipped, the result is a failure.
    select({u"a.txt.xml", u"b.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    // No answers are scripted, so each question takes its default, No. No password sheet appears,
    // since nothing is left to decrypt.
    h.table.decryptFileFolder();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "YesNoDlg", "YesNoDlg", "okButtonDlg"}));
    EXPECT_EQ(h.sheets.shown[1].text, withPath("MESSAGE_OVERWRITE_YES_NO", out / "a.txt"));
    EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_FAILED_DLG"));
    // 4 bytes is "mine", so the file is untouched.
    EXPECT_EQ(test_support::readFile(out / "a.txt").size(), 4u);

    // Yes then No: the first is replaced, and the last row's No makes the run a failure.
    h.sheets.shown.clear();
    h.sheets.panelChoices = {{out.string()}};
    // Yes for a.txt, No for b.txt.
    h.sheets.yesNoAnswers = {true, false};
    h.sheets.passwordTries = {typed(kPassword)};
    h.table.decryptFileFolder();
    EXPECT_NE(test_support::readFile(out / "a.txt").size(), 4u);
    // 8 bytes is "mine too", so b.txt is untouched.
    EXPECT_EQ(test_support::readFile(out / "b.txt").size(), 8u);
    // Even though a.txt was replaced, the last row's No makes the run's report a failure.
    EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_FAILED_DLG"));

    // No then Yes: success.
    h.sheets.shown.clear();
    h.sheets.panelChoices = {{out.string()}};
    // No password is scripted; kPassword, accepted in the previous run, is remembered.
    h.sheets.yesNoAnswers = {false, true};
    h.table.decryptFileFolder();
    EXPECT_NE(test_support::readFile(out / "b.txt").size(), 8u);
    // This time the last row succeeds, so the report is a success although a.txt was skipped.
    EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_SUCCESS_DLG"));
}

TEST_F(Flows, AHeaderWithoutContentSucceedsWithoutAFileOrAQuestion) {
    // A header with no content after it.
    writeEncrypted(root / "empty.txt.xml", "");
    start();
    select({u"empty.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    h.table.decryptFileFolder();
    // No password sheet, no overwrite question and no output file, yet the run is reported as a
    // success.
    EXPECT_EQ(h.sheets.texts(),
              (std::vector<std::u16string>{u"Save to Location", key("MESSAGE_DECRYPTION_SUCCESS_DLG")}));
    EXPECT_FALSE(fs::exists(out / "empty.txt"));
}

// Decrypting a folder builds it completely before replacing the existing folder at the
// destination.
TEST_F(Flows, FoldersAreWalkedWithoutQuestionsAndReplacedOnlyWhenComplete) {
    writeEncrypted(root / "docs" / "a.txt.xml", "a");
    writeEncrypted(root / "docs" / "sub" / "b.txt.xml", "b");
    // The destination already holds a docs folder.
    writeText(out / "docs" / "old.txt", "old");
    start();
    select({u"docs"});
    // A plain file that arrives after the row was made is copied as it is.
    writeText(root / "docs" / "sub" / "plain.txt", "plain");

    // A failure inside: the existing folder is kept as it was.
    h.files.failOn[(root / "docs" / "sub" / "b.txt.xml").string()] = WorkStatus::Failed;
    h.sheets.panelChoices = {{out.string()}};
    // Yes to replacing docs.
    h.sheets.yesNoAnswers = {true};
    h.sheets.passwordTries = {typed(kPassword)};
    h.table.decryptFileFolder();
    EXPECT_EQ(h.sheets.shown.back().text, key("MESSAGE_DECRYPTION_FAILED_DLG"));
    EXPECT_TRUE(fs::exists(out / "docs" / "old.txt"));
    EXPECT_FALSE(fs::exists(out / "docs" / "a.txt"));
    // Only docs remains in out: no partly built folder is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1); // nothing left over

    // Without it: one question for the folder, none inside; the old folder is replaced.
    h.files.failOn.clear();
    h.sheets.shown.clear();
    h.sheets.panelChoices = {{out.string()}};
    // A single answer: the question is asked for the folder, not for the files inside it.
    h.sheets.yesNoAnswers = {true};
    h.table.decryptFileFolder();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "YesNoDlg", "okButtonDlg"}));
    EXPECT_EQ(h.sheets.shown[1].text, withPath("MESSAGE_OVERWRITE_YES_NO", out / "docs"));
    EXPECT_TRUE(fs::exists(out / "docs" / "a.txt"));
    EXPECT_TRUE(fs::exists(out / "docs" / "sub" / "b.txt"));
    EXPECT_TRUE(fs::exists(out / "docs" / "sub" / "plain.txt"));
    EXPECT_FALSE(fs::exists(out / "docs" / "old.txt"));
    // Again only docs is in out, now with the old contents gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// Decrypting several rows from the context menu ends without a final report.
TEST_F(Flows, ContextMenuMultiRowDecryptionReportsNothing) {
    writeEncrypted(root / "a.txt.xml", "a");
    writeEncrypted(root / "b.txt.xml", "b");
    start();
    select({u"a.txt.xml", u"b.txt.xml"});
    h.sheets.panelChoices = {{out.string()}};
    h.sheets.passwordTries = {typed(kPassword)};
    h.table.perform(MenuAction::DecryptAllSelectedFiles);
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "DecryptionPasswordDlg"}));
    // b opens with the password typed for a, without a second sheet.
    EXPECT_TRUE(fs::exists(out / "b.txt"));
}

// ---- opening ----

TEST_F(Flows, OpeningAnEncryptedFileUsesAPrivateWorkingCopy) {
    writeEncrypted(root / "report.txt.xml", "figures");
    start();
    select({u"report.txt.xml"});
    h.sheets.passwordTries = {std::nullopt}; // Cancel: nothing is opened, nothing said
    h.table.openFile();
    EXPECT_TRUE(h.desktop.opened.empty());
    EXPECT_EQ(descriptions(), std::vector<std::string>{"DecryptionPasswordDlg"});
    // The working location is still empty after the cancel.
    EXPECT_TRUE(fs::is_empty(h.session.tempLocation));

    h.sheets.shown.clear();
    h.sheets.passwordTries = {typed(kPassword)};
    // Double-clicking opens the file too.
    h.table.doDoubleClick();
    ASSERT_EQ(h.desktop.opened.size(), 1u);
    const fs::path copy = h.desktop.opened[0];
    EXPECT_EQ(copy.filename(), "report.txt");
    // The copy lies in its own folder, one level below the session's working location.
    EXPECT_EQ(copy.parent_path().parent_path(), fs::path(h.session.tempLocation));
    // That folder's permissions are read, write and search for the owner only, and nothing for
    // anyone else.
    EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_WORKING_FROM_DEVICE"));

    // Opening it again makes a fresh copy and never replaces the one that may still be open.
    h.table.doDoubleClick(); // the password is remembered now
    ASSERT_EQ(h.desktop.opened.size(), 2u);
    EXPECT_NE(h.desktop.opened[0], h.desktop.opened[1]);
    // The first copy is still there after the second open.
    EXPECT_TRUE(fs::exists(h.desktop.opened[0]));
}

// ---- encryption in place ----

TEST_F(Flows, EncryptingFilesInPlaceWithProgressAndCount) {
    // Two plain files and one that is already encrypted.
    writeText(root / "a.txt", "alpha");
    writeText(root / "b.txt", "beta");
    writeEncrypted(root / "c.txt.xml", "c");
    start();
    select({u"a.txt", u"b.txt", u"c.txt.xml"});
    // One sheet: the same password for all files of the run.
    h.sheets.passwordTries = {typed(u"Longenough1", u"Longenough1", false, true)};
    h.table.encryptFileFolder();

    EXPECT_TRUE(fs::exists(root / "a.txt.xml"));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_TRUE(fs::exists(root / "b.txt.xml"));
    // The encrypted file is not encrypted a second time.
    EXPECT_FALSE(fs::exists(root / "c.txt.xml.xml"));
    EXPECT_EQ(descriptions(),
              (std::vector<std::string>{"SplashScreen", "EncryptionPasswordDlg", "okButtonDlg"}));
    EXPECT_EQ(h.sheets.shown[0].text, key("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"));
    EXPECT_EQ(h.sheets.shown[1].text, key("MESSAGE_ENCRYPTION_DLG_ENCRYPT_FILE_FOLDER") + u"\"a.txt\"");
    // The password sheet is shown on the progress sheet.
    EXPECT_EQ(h.sheets.shown[1].parent, SheetParent::ProgressSheet);
    // The count is 2: only the files that were actually encrypted.
    EXPECT_EQ(h.sheets.shown[2].text, withCount("MESSAGE_ENCRYPTION_SUCCESS_DLG", 2));
    // The splash screen is closed by the end of the run.
    EXPECT_EQ(h.sheets.splashOpen, 0);
    for (const auto& c : h.files.calls) {
        if (c.op == "encryptInPlace") {
            // Both encryptions used the one typed password.
            EXPECT_EQ(c.password, "Longenough1");
        }
    }
    // The table shows the result, and the choice does not outlive the run.
    EXPECT_EQ(h.names(), (std::vector<std::u16string>{u"a.txt.xml", u"b.txt.xml", u"c.txt.xml"}));
    EXPECT_FALSE(h.table.passwords().useSamePasswordForAllFilesSet());

    // A second run, without the same-password box: each file asks for its own password.
    writeText(root / "d.txt", "delta");
    writeText(root / "e.txt", "echo");
    h.table.setFilesForTableView();
    select({u"d.txt", u"e.txt"});
    h.sheets.shown.clear();
    h.sheets.passwordTries = {typed(u"Longenough2", u"Longenough2"), typed(u"Longenough3", u"Longenough3")};
    h.table.encryptFileFolder();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"SplashScreen", "EncryptionPasswordDlg",
                                                        "EncryptionPasswordDlg", "okButtonDlg"}));
}

TEST_F(Flows, TheDeviceDefaultPasswordEncryptsWithoutAskingAndTheBoxSetsIt) {
    writeText(root / "a.txt", "alpha");
    writeText(root / "b.txt", "beta");
    start();
    // A suspended one is forgotten when the box sets another: nothing is left to reinstate.
    h.table.passwords().set(secure(u"Suspended1"));
    h.table.suspendDeviceDefaultPassword();
    ASSERT_TRUE(h.table.validateMenuItem(kMenuReinstateDDP));
    select({u"a.txt"});
    // The third argument true ticks the device default box.
    h.sheets.passwordTries = {typed(u"Longenough1", u"Longenough1", true)};
    h.table.encryptFileFolder();
    EXPECT_EQ(h.table.passwords().deviceDefaultPassword(), secure(u"Longenough1"));
    // The suspended Suspended1 is dropped, so reinstate is disabled and suspend is enabled.
    EXPECT_FALSE(h.table.passwords().cachedDeviceDefaultPassword());
    EXPECT_FALSE(h.table.validateMenuItem(kMenuReinstateDDP));
    EXPECT_TRUE(h.table.validateMenuItem(kMenuSuspendDDP));
    h.table.setFilesForTableView();
    select({u"b.txt"});
    h.sheets.shown.clear();
    h.table.encryptFileFolder();
    // With the device default active, the second run asks for nothing.
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"SplashScreen", "okButtonDlg"}));
    // The last recorded call is b's encryption, made under that password.
    EXPECT_EQ(h.files.calls.back().password, "Longenough1");
}

// The drive's own program files (by the drive's manifest, not by name): encrypting, deleting or adding
// over one that is chosen is refused with its message; the person's files go ahead.
TEST_F(Flows, TheDrivesProgramFilesAreRefused) {
    // prepareDrive returns the program's files with their contents, so the test can check after
    // the delete that none of them changed.
    const auto bundle = prepareDrive();
    writeText(root / "a.txt", "alpha");
    // A file of the person's, named like the program.
    writeText(root / "Ferrywin.exe.txt", "a file of the person's, whatever its name");
    start();
    // A device default password, so no password sheet interrupts the run.
    h.table.passwords().set(secure(u"Longenough1"));

    // Two of these are program entries and are refused with one message each; the two files go
    // ahead.
    select({u"a.txt", u"ferrywin", u"FerryFiles", u"Ferrywin.exe.txt"});
    h.table.encryptFileFolder();
    EXPECT_TRUE(fs::exists(root / "a.txt.xml"));
    EXPECT_TRUE(fs::exists(root / "Ferrywin.exe.txt.xml"));
    EXPECT_EQ(h.sheets.texts(),
              (std::vector<std::u16string>{
                  key("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"), key("MESSAGE_ENCRYPT_ACCESS_UTILITY"),
                  key("MESSAGE_ENCRYPT_ACCESS_UTILITY"), withCount("MESSAGE_ENCRYPTION_SUCCESS_DLG", 2)}));

    h.table.setFilesForTableView();
    h.sheets.shown.clear();
    // The alert's default answer is Yes, delete.
    select({u"Ferrymac", u"ferrymac.sh"});
    h.table.deleteFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_DELETE_ACCESS_UTILITY"));
    // Every program file keeps its content after the delete.
    for (const auto& [path, content] : bundle) {
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << path;
    }
}

TEST_F(Flows, OnlyAProgramFileSelectedGetsNoReport) {
    writeText(root / "Ferrywin.exe", "program");
    start();
    select({u"Ferrywin.exe"});
    // Nothing is encrypted, since the only row is a program file, so no success report follows the
    // refusal.
    h.table.encryptFileFolder();
    EXPECT_EQ(h.sheets.texts(), (std::vector<std::u16string>{key("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"),
                                                             key("MESSAGE_ENCRYPT_ACCESS_UTILITY")}));
    EXPECT_TRUE(h.files.pathsOf("encryptInPlace").empty());
}

// A no-space failure on the second file stops the run. The first file stays encrypted and the rest
// are untouched.
TEST_F(Flows, AFailureStopsTheRunAndKeepsWhatWasDone) {
    for (const char* n : {"a.txt", "b.txt", "c.txt"})
        writeText(root / n, n);
    writeText(root / "empty.txt", "");
    start();
    h.table.passwords().set(secure(u"Longenough1"));
    // NoSpace is set for b only.
    h.files.failOn[(root / "b.txt").string()] = WorkStatus::NoSpace;
    select({u"a.txt", u"b.txt", u"c.txt", u"empty.txt"});
    h.table.encryptFileFolder();
    EXPECT_TRUE(fs::exists(root / "a.txt.xml"));
    EXPECT_TRUE(fs::exists(root / "b.txt"));
    EXPECT_TRUE(fs::exists(root / "c.txt"));
    EXPECT_EQ(h.sheets.texts(), (std::vector<std::u16string>{key("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"),
                                                             key("MESSAGE_ENCRYPTION_INSUFFICIENT_SPACE"),
                                                             key("MESSAGE_ENCRYPTION_FAILED_DLG")}));
    // The table shows the state on disk after the stop.
    EXPECT_EQ(h.names(), (std::vector<std::u16string>{u"a.txt.xml", u"b.txt", u"c.txt", u"empty.txt"}));

    // Cancel on the sheet fails the run; an empty file is left as it is without a question.
    h.table.passwords().suspend();
    h.files.failOn.clear();
    h.sheets.shown.clear();
    select({u"c.txt", u"empty.txt"});
    h.sheets.passwordTries = {std::nullopt};
    h.table.encryptFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_ENCRYPTION_FAILED_DLG"));
    h.sheets.shown.clear();
    // An empty file alone: no password sheet, and a success with a count of 0.
    select({u"empty.txt"});
    h.table.encryptFileFolder();
    EXPECT_EQ(h.sheets.texts(),
              (std::vector<std::u16string>{key("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"),
                                           withCount("MESSAGE_ENCRYPTION_SUCCESS_DLG", 0)}));
    EXPECT_TRUE(fs::exists(root / "empty.txt"));
}

// ---- adding ----

TEST_F(Flows, AddingEncryptsCopiesEncryptedFilesUnchangedAndRefreshes) {
    // The sources live outside the drive, under the harness's folder.
    const fs::path home = h.dir / "home";
    writeText(home / "a.txt", "alpha");
    writeEncrypted(home / "e.txt.xml", "already");
    writeText(home / "pics" / "p.png", "png");
    writeEncrypted(home / "pics" / "q.png.xml", "q");
    writeText(home / "pics" / "empty.txt", "");
    start();
    int refreshes = 0;
    // Counts content-changed notifications over the whole run.
    h.session.nc.addObserver(kTableViewContentsChanged, [&] { ++refreshes; });
    h.sheets.panelChoices = {
        {(home / "a.txt").string(), (home / "e.txt.xml").string(), (home / "pics").string()}};
    // Row 0 of the copy-or-encrypt sheet: encrypt.
    h.sheets.copyEncryptRows = {0};
    // The fourth argument true means one password for all files.
    h.sheets.passwordTries = {typed(u"Longenough1", u"Longenough1", false, true)};
    h.table.addFileFolder();

    EXPECT_TRUE(fs::exists(root / "a.txt.xml"));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    // An encrypted source is copied byte for byte, not encrypted again.
    EXPECT_EQ(test_support::readFile(root / "e.txt.xml"), test_support::readFile(home / "e.txt.xml"));
    EXPECT_TRUE(fs::exists(root / "pics" / "p.png.xml"));
    EXPECT_EQ(test_support::readFile(root / "pics" / "q.png.xml"),
              test_support::readFile(home / "pics" / "q.png.xml"));
    // The empty file is copied as it is.
    EXPECT_TRUE(fs::exists(root / "pics" / "empty.txt"));
    EXPECT_TRUE(fs::exists(home / "a.txt")); // the sources stay
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "CopyEncryptDlg", "SplashScreen",
                                                        "EncryptionPasswordDlg", "okButtonDlg"}));
    EXPECT_EQ(h.sheets.shown[0].text, u"Add Files/Folder");
    EXPECT_EQ(h.sheets.shown[1].text, key("MESSAGE_COPY_ENCRYPT_DLG"));
    EXPECT_EQ(h.sheets.shown[2].text, key("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"));
    // The count is 2: a.txt and p.png, the files actually encrypted.
    EXPECT_EQ(h.sheets.shown.back().text, withCount("MESSAGE_ENCRYPTION_SUCCESS_DLG", 2));
    // The report is shown on the progress sheet.
    EXPECT_EQ(h.sheets.shown.back().parent, SheetParent::ProgressSheet);
    EXPECT_EQ(h.sheets.splashOpen, 0);
    // One refresh for the whole run, not one per file.
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(h.table.passwords().useSamePasswordForAllFilesSet());
    // Nothing is left under a temporary name.
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(Flows, AddingAsCopiesAndTheReportOfEachMode) {
    const fs::path home = h.dir / "home";
    writeText(home / "a.txt", "alpha");
    writeText(home / "b.txt", "beta");
    start();
    h.sheets.panelChoices = {{(home / "a.txt").string()}};
    // Row 1: copy without encrypting.
    h.sheets.copyEncryptRows = {1};
    h.table.addFileFolder();
    // 5 bytes is "alpha", so the copy is plain.
    EXPECT_EQ(test_support::readFile(root / "a.txt").size(), 5u);
    // The third sheet, after the panel and the mode sheet.
    EXPECT_EQ(h.sheets.texts()[2], key("MESSAGE_SPLASH_SCREEN_COPYING_FILES"));
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_COPY_FILES_WITHOUT_ENCRYPTION_SUCCESS"));

    // A copy that fails is not reported as copied.
    h.sheets.shown.clear();
    // The copy of b fails.
    h.files.failOn[(home / "b.txt").string()] = WorkStatus::Failed;
    h.sheets.panelChoices = {{(home / "b.txt").string()}};
    h.sheets.copyEncryptRows = {1};
    h.table.addFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_COPY_FILES_FAILED"));

    // Encrypt mode with nothing encrypted (the sheet cancelled): the failure.
    h.files.failOn.clear();
    h.sheets.shown.clear();
    h.sheets.panelChoices = {{(home / "b.txt").string()}};
    h.sheets.copyEncryptRows = {0};
    // Cancel on the encryption sheet.
    h.sheets.passwordTries = {std::nullopt};
    h.table.addFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_ENCRYPTION_FAILED_DLG"));
    EXPECT_FALSE(fs::exists(root / "b.txt.xml"));

    // Cancelling the panel ends the flow before anything is asked.
    h.sheets.shown.clear();
    // No panel choice is left, so the panel is cancelled.
    h.table.addFileFolder();
    EXPECT_EQ(descriptions(), std::vector<std::string>{"panel"});
}

TEST_F(Flows, AddingAsksBeforeReplacing) {
    const fs::path home = h.dir / "home";
    writeText(home / "a.txt", "new alpha");
    writeText(home / "docs" / "n.txt", "new");
    // An existing entry under a.txt's encrypted name, and a docs folder holding o.txt.
    writeText(root / "a.txt.xml", "old encrypted name");
    writeText(root / "docs" / "o.txt", "old");
    start();
    // A device default is set, so no password sheet appears.
    h.table.passwords().set(secure(u"Longenough1"));

    // Return: No, both kept.
    h.sheets.panelChoices = {{(home / "a.txt").string(), (home / "docs").string()}};
    // No answers are scripted, so both questions default to No.
    h.table.addFileFolder();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"panel", "CopyEncryptDlg", "SplashScreen", "YesNoDlg",
                                                        "YesNoDlg", "okButtonDlg"}));
    // The question names the plain name on the drive, although the entry in the way is a.txt.xml.
    EXPECT_EQ(h.sheets.shown[3].text, withPath("MESSAGE_OVERWRITE_YES_NO", root / "a.txt"));
    // The questions are shown on the progress sheet.
    EXPECT_EQ(h.sheets.shown[3].parent, SheetParent::ProgressSheet);
    EXPECT_EQ(h.sheets.shown[4].text, withPath("MESSAGE_OVERWRITE_YES_NO", root / "docs"));
    // 18 bytes is "old encrypted name", so the old entry is kept.
    EXPECT_EQ(test_support::readFile(root / "a.txt.xml").size(), 18u);
    EXPECT_TRUE(fs::exists(root / "docs" / "o.txt"));

    // Yes: replaced.
    h.sheets.shown.clear();
    h.sheets.panelChoices = {{(home / "a.txt").string(), (home / "docs").string()}};
    h.sheets.yesNoAnswers = {true, true};
    h.table.addFileFolder();
    // Now a real encrypted file.
    EXPECT_TRUE(isEncryptedFile((root / "a.txt.xml").string()));
    EXPECT_TRUE(fs::exists(root / "docs" / "n.txt.xml"));
    // docs is replaced as a whole, so o.txt is gone.
    EXPECT_FALSE(fs::exists(root / "docs" / "o.txt"));
    EXPECT_EQ(h.sheets.texts().back(), withCount("MESSAGE_ENCRYPTION_SUCCESS_DLG", 2));
}

TEST_F(Flows, AFolderIsAddedWholeOrNotAtAll) {
    const fs::path home = h.dir / "home";
    writeText(home / "docs" / "a.txt", "alpha");
    writeText(home / "docs" / "b.txt", "beta");
    writeText(home / "c.txt", "charlie");
    writeText(home / "d.txt", "delta");
    start();
    h.table.passwords().set(secure(u"Longenough1"));
    // One file inside docs fails.
    h.files.failOn[(home / "docs" / "b.txt").string()] = WorkStatus::Failed;
    h.sheets.panelChoices = {{(home / "docs").string(), (home / "c.txt").string()}};
    h.table.addFileFolder();
    // docs is not added at all, not even its a.txt.
    EXPECT_FALSE(fs::exists(root / "docs"));
    EXPECT_TRUE(fs::exists(root / "c.txt.xml"));
    // The count covers only c.txt.
    EXPECT_EQ(h.sheets.texts().back(), withCount("MESSAGE_ENCRYPTION_SUCCESS_DLG", 1));
    // Only c.txt.xml is in the drive's root: nothing is half added.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

    // No space: the message, and the run stops there without a report.
    h.sheets.shown.clear();
    h.files.failOn = {{(home / "c.txt").string(), WorkStatus::NoSpace}};
    h.sheets.panelChoices = {{(home / "c.txt").string(), (home / "d.txt").string()}};
    // Yes to replacing the c.txt.xml left by the first run.
    h.sheets.yesNoAnswers = {true};
    h.table.addFileFolder();
    EXPECT_EQ(h.sheets.texts().back(), key("MESSAGE_ENCRYPTION_INSUFFICIENT_SPACE"));
    // The run stops at c, so d is never added.
    EXPECT_FALSE(fs::exists(root / "d.txt.xml"));
    // The splash screen is closed even though no report is shown.
    EXPECT_EQ(h.sheets.splashOpen, 0);
}

// ---- deleting ----

TEST_F(Flows, DeletingAfterTheAlert) {
    writeText(root / "a.txt", "alpha");
    writeText(root / "docs" / "b.txt", "beta");
    writeText(root / "c.txt", "charlie");
    start();
    select({u"a.txt", u"docs"});
    struct Case {
        int button;
        bool deletes;
    };
    // Alert buttons by index are 0 Yes, 1 No and 2 Cancel. Cancel and No keep both items; only Yes
    // deletes them.
    for (const Case c : {Case{2, false}, Case{1, false}, Case{0, true}}) {
        h.sheets.shown.clear();
        h.sheets.alertButtons = {c.button};
        h.table.removeFileFolder();
        ASSERT_FALSE(h.sheets.shown.empty());
        // The alert gives the number of selected items.
        EXPECT_EQ(h.sheets.shown[0].text, withCount("MESSAGE_DELETE_ALERT_BOX_STRING", 2));
        EXPECT_EQ(fs::exists(root / "a.txt"), !c.deletes);
        EXPECT_EQ(fs::exists(root / "docs"), !c.deletes);
    }
    EXPECT_TRUE(fs::exists(root / "c.txt"));
    // Only c.txt is left in the table after the deletion.
    EXPECT_EQ(h.names(), std::vector<std::u16string>{u"c.txt"});

    // An item that cannot be removed is named; the others are still removed.
    writeText(root / "d.txt", "delta");
    h.table.setFilesForTableView();
    select({u"c.txt", u"d.txt"});
    // c.txt fails to be removed.
    h.files.failOn[(root / "c.txt").string()] = WorkStatus::Failed;
    h.sheets.shown.clear();
    // The same deletion, this time through the menu action.
    h.table.perform(MenuAction::DeleteFileFolder);
    EXPECT_EQ(h.sheets.texts(),
              (std::vector<std::u16string>{withCount("MESSAGE_DELETE_ALERT_BOX_STRING", 2),
                                           withPath("MESSAGE_DELETION_FAILED", root / "c.txt")}));
    // d.txt is removed despite the failure on c.txt.
    EXPECT_FALSE(fs::exists(root / "d.txt"));
}

TEST(DeleteAlert, TitleButtonsAndDefault) {
    Harness h;
    const fs::path root = h.medium("STICK", false);
    writeText(root / "a.txt", "a");
    ASSERT_TRUE(h.start(drive(root.string())));
    // Keeps a copy of the alert as the flow built it, then answers with button 1, No.
    struct Keeping : ScriptedSheets {
        AlertSheet seen;
        void runAlertSheet(AlertSheet& alert, SheetParent parent) override {
            seen = alert;
            ScriptedSheets::runAlertSheet(alert, parent);
            // Overrides the scripted answer with 1, No, so nothing is deleted.
            alert.returnCode = 1;
        }
    } port;
    FakeFileWork files;
    SessionPasswords passwords;
    // The flow is built directly from its context, with its own sheets, passwords and file work.
    const FlowContext ctx{h.session, h.table.device(), shippedStrings(), port, passwords, files, h.desktop,
                          {}};
    FileRow row;
    row.fullPath = (root / "a.txt").string();
    DeleteFlow(ctx).deleteFileFolder({row});
    // The fallbacks given to key here differ from the default one.
    EXPECT_EQ(port.seen.title, key("MESSAGE_DELETE_ALERT_BOX_WINDOW_TITLE", u"Title"));
    EXPECT_EQ(port.seen.buttons,
              (std::vector<std::u16string>{key("YES_BUTTON", u"Yes"), key("NO_BUTTON", u"No"),
                                           key("CANCEL_BUTTON", u"Cancel")}));
    // Answering No leaves the file in place.
    EXPECT_TRUE(fs::exists(root / "a.txt"));
}

} // namespace
