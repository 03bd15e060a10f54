// The sheet controllers through a scripted port: default buttons, the password checks and their
// messages, Cancel, the add choice.
#include "mac_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace mactest;

// The opening that the assembled rules message must start with, checked at the end of the
// encryption test; rewording either of the first two shipped strings breaks that check.
const std::u16string kRulesText = u"The password does not meet the requirements:\n"
                                  u"- It must be 8 to 127 characters long.\n";

// Every test gets a fresh port. The port records each sheet shown, with its description, text and
// parent, and it answers from the scripted queues the test fills in beforehand.
class Sheets : public ::testing::Test {
protected:
    const StringTable& strings = shippedStrings();
    ScriptedSheets port;

    // Returns a new sheet on each call, so no password or flag left over from an earlier showing
    // carries into a test.
    EncryptionPasswordSheet encryptionSheet() {
        return EncryptionPasswordSheet(strings, u"Enter a password to encrypt \"a.txt\"", u"Password:",
                                       u"Confirm password:", u"Same", u"DDP", u"Ok", u"Cancel");
    }
};

// With no scripted answer, the port presses whichever button the last two flags mark as default.
// So (false, true) gives No, and (true, false) gives Yes. Once yesNoAnswers holds an answer, that
// answer wins over the default. All three showings are recorded.
TEST_F(Sheets, ReturnPressesTheFlaggedButton) {
    YesNoDlgHandler overwrite(u"exists", u"ok", u"ok", false, true); // No is the default
    overwrite.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_FALSE(overwrite.isValueReturnedYes);
    YesNoDlgHandler tryAgain(u"again?", u"Yes", u"No", true, false); // Yes is the default
    tryAgain.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_TRUE(tryAgain.isValueReturnedYes);
    port.yesNoAnswers = {false};
    YesNoDlgHandler answered(u"again?", u"Yes", u"No", true, false);
    answered.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_FALSE(answered.isValueReturnedYes);
    EXPECT_EQ(port.shown.size(), 3u);
    EXPECT_EQ(port.shown[0].description, "YesNoDlg");
}

TEST_F(Sheets, EncryptionSheetRefusesUntilThePasswordMeetsTheRulesAndIsConfirmed) {
    // Each typed() entry is one attempt: the password, its confirmation and two checkbox flags.
    // After each refused attempt the sheet is shown again, so four attempts give one sheet, three
    // messages and an empty queue.
    port.passwordTries = {typed(u"short", u"short"),             // rule broken
                          typed(u"long enough", u"long enough"), // a space: rule broken
                          typed(u"Longenough1", u"Longenough2"), // mismatch
                          typed(u"Longenough1", u"Longenough1", true, true)};
    auto sheet = encryptionSheet();
    sheet.showCustomDlg(port, SheetParent::ProgressSheet);

    // Only the accepted attempt fills password, and the checkbox flags come from that last
    // attempt.
    ASSERT_TRUE(sheet.password);
    EXPECT_EQ(std::u16string(sheet.password->begin(), sheet.password->end()), u"Longenough1");
    EXPECT_TRUE(sheet.isValidPassword);
    EXPECT_TRUE(sheet.isDeviceDefaultPasswordSet);
    EXPECT_TRUE(sheet.useSamePasswordForAllFilesSet);
    EXPECT_TRUE(port.passwordTries.empty());

    ASSERT_EQ(port.shown.size(), 4u);
    EXPECT_EQ(port.shown[0].description, "EncryptionPasswordDlg");
    EXPECT_EQ(port.shown[0].parent, SheetParent::ProgressSheet);
    // Four shipped strings, joined by single newlines, with a blank line before the closing
    // request.
    const std::u16string rules = strings.localizedString("MESSAGE_PASSWORD_MIN_REQUIREMENTS") + u"\n" +
                                 strings.localizedString("MESSAGE_PASSWORD_LENGTH_REQUIREMENT") + u"\n" +
                                 strings.localizedString("MESSAGE_PASSWORD_CHARS_REQUIREMENT") + u"\n\n" +
                                 strings.localizedString("MESSAGE_PASSWORD_ENTER_DIFFERENT_PASSWORD");
    EXPECT_EQ(port.shown[1].text, rules); // the same text whichever rule failed
    EXPECT_EQ(port.shown[2].text, rules);
    EXPECT_EQ(port.shown[3].text, strings.localizedString("MESSAGE_PASSWORD_MISMATCH"));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(port.shown[i].description, "okButtonDlg");
        // Refusal messages open on the password sheet itself, not on the parent passed to
        // showCustomDlg.
        EXPECT_EQ(port.shown[i].parent, SheetParent::CurrentSheet); // on the sheet itself
    }
    EXPECT_TRUE(rules.starts_with(kRulesText));
}

TEST_F(Sheets, CancellingAnyPasswordSheetYieldsNoPassword) {
    // A refused attempt followed by Cancel (nullopt) leaves password empty while isValidPassword
    // stays true. Callers must therefore test password, not the flag.
    port.passwordTries = {typed(u"short", u"short"), std::nullopt};
    auto enc = encryptionSheet();
    enc.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_FALSE(enc.password);
    EXPECT_TRUE(enc.isValidPassword);

    port.passwordTries = {std::nullopt};
    DecryptionPasswordSheet dec(strings, u"t", u"p", u"ddp", u"4 left", u"Ok", u"Cancel");
    dec.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_FALSE(dec.password);

    port.passwordTries = {std::nullopt};
    SetDeviceDefaultPasswordSheet set(strings, u"t", u"p", u"c", u"Ok", u"Cancel");
    set.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_FALSE(set.password);
    EXPECT_TRUE(set.isValidPassword);
}

TEST_F(Sheets, DecryptionSheetRefusesOnlyAnEmptyPassword) {
    // The empty attempt is refused. "x y" passes with an empty confirmation and a space that the
    // encryption rules would reject.
    port.passwordTries = {typed(u""), typed(u"x y", {}, true)}; // no policy check for decryption
    DecryptionPasswordSheet sheet(strings, u"t", u"p", u"ddp", u"4 left", u"Ok", u"Cancel");
    sheet.showCustomDlg(port, SheetParent::MainWindow);
    ASSERT_TRUE(sheet.password);
    EXPECT_EQ(std::u16string(sheet.password->begin(), sheet.password->end()), u"x y");
    EXPECT_TRUE(sheet.isDeviceDefaultPasswordSet);
    ASSERT_EQ(port.shown.size(), 2u);
    EXPECT_EQ(port.shown[1].text, strings.localizedString("MESSAGE_PASSWORD_EMPTY"));
}

TEST_F(Sheets, SetDeviceDefaultPasswordSheetMakesTheEncryptionChecks) {
    // "abcdefgX" differs only in its last character, which is enough for a mismatch; the second
    // attempt matches and is accepted.
    port.passwordTries = {typed(u"abcdefgh", u"abcdefgX"), typed(u"abcdefgh", u"abcdefgh")};
    SetDeviceDefaultPasswordSheet sheet(strings, u"t", u"p", u"c", u"Ok", u"Cancel");
    sheet.showCustomDlg(port, SheetParent::MainWindow);
    ASSERT_TRUE(sheet.password);
    EXPECT_EQ(port.shown.back().text, strings.localizedString("MESSAGE_PASSWORD_MISMATCH"));
}

TEST_F(Sheets, CopyEncryptChoiceAndSplash) {
    // The port takes one row per showing, so the first showing picks row 1 and the second picks
    // row 0.
    port.copyEncryptRows = {1, 0};
    CopyEncryptSheet choice(u"Add", u"How", u"Encrypt", u"Copy", u"OK");
    choice.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_EQ(choice.selectedRow, 1);
    choice.showCustomDlg(port, SheetParent::MainWindow);
    EXPECT_EQ(choice.selectedRow, 0);
    // Row 0 stays 0 and every other row becomes 1: here 5 becomes 1.
    choice.clickOK(5); // any row but the first copies
    EXPECT_EQ(choice.selectedRow, 1);

    {
        // splashOpen counts open splash windows. Both closeWindow and the splash's destruction
        // lower it, so the second showing is closed when the block ends.
        SplashScreen splash(u"Encrypting files...");
        splash.showCustomDlg(port, SheetParent::MainWindow);
        EXPECT_EQ(port.splashOpen, 1);
        splash.closeWindow();
        EXPECT_EQ(port.splashOpen, 0);
        splash.showCustomDlg(port, SheetParent::MainWindow);
    } // closed when it goes away
    EXPECT_EQ(port.splashOpen, 0);
}

} // namespace
