// The string table (syntax, fallback, formats, the shipped table) and the fixed policy.
#include "mac/kvrs_policies.h"
#include "mac/string_table.h"
#include "mac_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace mactest;

// The raw text mixes a block comment, a line comment, escapes for quote, backslash, newline, tab
// and \U with four hex digits, a bare unquoted key and value, a key with no value, and a repeated
// key. The assertions show a later entry replaces an earlier one, so "A" ends as "replaced" and
// not "one".
TEST(StringTable, ReadsTheStringTableSyntax) {
    StringTable t;
    std::string error;
    ASSERT_TRUE(t.parse(R"(/* A block
  comment */ "A" = "one";   // a line comment
"B"="two \"quoted\" \\ back\nnext\ttab \U00e9";
BARE_KEY = bare.value;
"ONLY";
"A" = "replaced";
)",
                        &error))
        << error;
    EXPECT_EQ(t.localizedString("A"), u"replaced");
    EXPECT_EQ(t.localizedString("B"), u"two \"quoted\" \\ back\nnext\ttab \u00e9");
    // An unquoted key and value are read up to the ";", and the dot stays part of the value.
    EXPECT_EQ(t.localizedString("BARE_KEY"), u"bare.value");
    // A key written alone, with no "=" and no value, maps to itself.
    EXPECT_EQ(t.localizedString("ONLY"), u"ONLY");
    // With no fallback given, a missing key yields "default". The second argument at the next line
    // replaces that fallback.
    EXPECT_EQ(t.localizedString("MISSING"), u"default");
    EXPECT_EQ(t.localizedString("MISSING", u"Ok"), u"Ok");
}

// The input is built by hand as UTF-16 little-endian: the FF FE byte order mark first, then each
// code unit low byte first. So U+00E4 becomes E4 00. parse has to see the mark and decode the rest
// as UTF-16 rather than as single bytes.
TEST(StringTable, ReadsUtf16WithItsByteOrderMark) {
    const std::u16string text = u"\"K\" = \"v\u00e4lue\";";
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    StringTable t;
    ASSERT_TRUE(t.parse(bytes));
    EXPECT_EQ(t.localizedString("K"), u"v\u00e4lue");
}

TEST(StringTable, ReportsTheLineOfAFaultAndKeepsWhatCameBefore) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"A\" = \"1\";\n\"B\" = \"2\"\n\"C\" = \"3\";", "line 3: \";\" was expected"},
        {"\"A\" = \"1\";\n/* open", "line 2: a comment is not closed"},
        {"\"A\" = \"1\";\n\"B\" = ;", "line 2: a value was expected after \"=\""},
        {"\"A\" = \"1\";\n\"B\" = \"unterminated;", "line 2: a value was expected after \"=\""},
    };
    for (const auto& [text, expected] : cases) {
        StringTable t;
        std::string error;
        EXPECT_FALSE(t.parse(text, &error)) << text;
        EXPECT_EQ(error, expected) << text;
        // Whatever parse read before the fault stays in the table, so "A" is still found after
        // every failed parse.
        EXPECT_EQ(t.localizedString("A"), u"1");
    }
    StringTable missing;
    std::string error;
    // load on a path that cannot be read fails, and its message contains "cannot read".
    EXPECT_FALSE(missing.load("/nonexistent/Localizable.strings", &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// formatMessage fills %@ with text or with a number shown as text, and %d and %ld with numbers. It
// accepts %n$ positions and turns %% into "%". Directives it does not know (%i, %s, %x, a lone
// "%"), directives with no argument left, and positions past the end are all kept exactly as
// written.
TEST(StringTable, FormatsTakeTheirNamedArguments) {
    const std::vector<FormatArgument> pathAndCount{std::u16string(u"/media/STICK/a.xml"), std::int64_t{3}};
    const std::vector<FormatArgument> none;
    const std::vector<FormatArgument> number{std::int64_t{4}};
    // Each case points at one of the argument vectors above instead of holding its own copy.
    const struct {
        std::u16string format;
        const std::vector<FormatArgument>* args;
        std::u16string expected;
    } cases[] = {
        {u"%@ exists", &pathAndCount, u"/media/STICK/a.xml exists"},
        {u"%@: %d left", &pathAndCount, u"/media/STICK/a.xml: 3 left"},
        {u"%2$d of %1$@", &pathAndCount, u"3 of /media/STICK/a.xml"},
        {u"attempts: %ld, %i%%", &number, u"attempts: 4, %i%"},
        {u"text for a number: %@", &number, u"text for a number: 4"},
        {u"missing %@ and %d", &none, u"missing %@ and %d"},
        {u"unknown %s %x %", &number, u"unknown %s %x %"},
        {u"%9$@ out of range", &number, u"%9$@ out of range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatMessage(c.format, *c.args), c.expected) << ferry::text::toUtf8(c.format);
}

// Every key the program looks up is in the table it ships, and each format holds the one directive its
// argument fills.
TEST(StringTable, TheShippedTableHoldsEveryKey) {
    // shippedStrings returns the table built into the program, so this test needs no file on disk.
    const StringTable& t = shippedStrings();
    const char* keys[] = {"OK_BUTTON",
                          "YES_BUTTON",
                          "NO_BUTTON",
                          "CANCEL_BUTTON",
                          "MESSAGE_CANNOT_FIND_ACCESS_UTILITY",
                          "MESSAGE_INCORRECT_PATH_FOR_APP_LAUNCH",
                          "MESSAGE_NTFS_DRIVE",
                          "MESSAGE_NEW_RS_DEVICE_DETECTED",
                          "MAC_ACCESS_UTILITY_FOLDER_NAME",
                          "MAC_ACCESS_UTILITY_DMG_FILE_NAME",
                          "MAC_MOUNTED_ACCESS_UTILITY_DMG_FILE_NAME",
                          "MESSAGE_CONTEXT_SENSITIVE_MENU_OPEN",
                          "MESSAGE_CONTEXT_SENSITIVE_MENU_ENCRYPT",
                          "MESSAGE_CONTEXT_SENSITIVE_MENU_DECRYPT",
                          "MESSAGE_CONTEXT_SENSITIVE_MENU_DELETE",
                          "MESSAGE_ABOUT_DLG_TITLE",
                          "MESSAGE_ABOUT_DLG_COPYRIGHT",
                          "MESSAGE_ABOUT_DLG_VERSION",
                          "MESSAGE_DECRYPTION_DLG_DECRYPT_FILE_FOLDER",
                          "MESSAGE_DECRYPTION_DLG_PASSWORD",
                          "MESSAGE_DECRYPTION_DLG_SET_DDP",
                          "MESSAGE_PASSWORD_ATTEMPTS",
                          "MESSAGE_PASSWORD_EMPTY",
                          "MESSAGE_TRY_AGAIN_YES_NO",
                          "MESSAGE_EXCEED_LIMIT_PASSWORD_ATTEMPTS",
                          "MESSAGE_CANNOT_DECRYPT_CERT_ENCRYPTED_FILE",
                          "MESSAGE_INVALID_DESTINATION_PATH",
                          "MESSAGE_OVERWRITE_YES_NO",
                          "MESSAGE_DECRYPTION_SUCCESS_DLG",
                          "MESSAGE_DECRYPTION_FAILED_DLG",
                          "MESSAGE_WORKING_FROM_DEVICE",
                          "MESSAGE_ENCRYPTION_DLG_ENCRYPT_FILE_FOLDER",
                          "MESSAGE_ENCRYPTION_DLG_PASSWORD",
                          "MESSAGE_ENCRYPTON_DLG_CONFIRM_PASSWORD",
                          "MESSAGE_ENCRYPTON_DLG_USE_SAME_PASSWORD",
                          "MESSAGE_ENCRYPTION_DLG_SET_DDP",
                          "MESSAGE_PASSWORD_MIN_REQUIREMENTS",
                          "MESSAGE_PASSWORD_LENGTH_REQUIREMENT",
                          "MESSAGE_PASSWORD_CHARS_REQUIREMENT",
                          "MESSAGE_PASSWORD_ENTER_DIFFERENT_PASSWORD",
                          "MESSAGE_PASSWORD_MISMATCH",
                          "MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES",
                          "MESSAGE_SPLASH_SCREEN_COPYING_FILES",
                          "MESSAGE_COPY_ENCRYPT_DLG",
                          "MESSAGE_COPY_ENCRYPT_DLG_OPTIONS",
                          "MESSAGE_COPY_ENCRYPT_DLG_ENCRYPT_OPTION",
                          "MESSAGE_COPY_ENCRYPT_DLG_NO_ENCRYPTION_OPTION",
                          "MESSAGE_ENCRYPT_ACCESS_UTILITY",
                          "MESSAGE_ENCRYPTION_INSUFFICIENT_SPACE",
                          "MESSAGE_ENCRYPTION_SUCCESS_DLG",
                          "MESSAGE_ENCRYPTION_FAILED_DLG",
                          "MESSAGE_COPY_FILES_WITHOUT_ENCRYPTION_SUCCESS",
                          "MESSAGE_DELETE_ALERT_BOX_WINDOW_TITLE",
                          "MESSAGE_DELETE_ALERT_BOX_STRING",
                          "MESSAGE_DELETION_FAILED",
                          "MESSAGE_SETUP_DDP_DLG",
                          "MESSAGE_DDP_SUCCESS",
                          "MESSAGE_DDP_CANCEL",
                          "MESSAGE_DDP_SUSPEND",
                          "MESSAGE_COMMAND_NOT_AVAILABLE",
                          "MESSAGE_BOUND_TO_FOLDER"};
    // contains is used rather than localizedString, because a missing key would otherwise pass
    // silently by returning the fallback.
    for (const char* key : keys)
        EXPECT_TRUE(t.contains(key)) << key;
    EXPECT_EQ(t.localizedString("MAC_ACCESS_UTILITY_DMG_FILE_NAME"), u"Ferrymac.dmg");
    // FERRY_TEST_VERSION is joined to the literal at compile time, so the version line must match
    // the build's version string exactly.
    EXPECT_EQ(t.localizedString("MESSAGE_ABOUT_DLG_VERSION"), u"Version " FERRY_TEST_VERSION);

    const std::vector<FormatArgument> path{std::u16string(u"/P")};
    const std::vector<FormatArgument> count{std::int64_t{7}};
    // These three formats take one path argument. Any '%' left afterwards would mean an unfilled
    // directive, or a %% escape, since formatMessage turns that into a single '%'.
    for (const char* key :
         {"MESSAGE_TRY_AGAIN_YES_NO", "MESSAGE_OVERWRITE_YES_NO", "MESSAGE_BOUND_TO_FOLDER"}) {
        const std::u16string text = formatMessage(t.localizedString(key), path);
        EXPECT_NE(text.find(u"/P"), std::u16string::npos) << key;
        EXPECT_EQ(text.find(u'%'), std::u16string::npos) << key;
    }
    // These three take one count. The digit 7 appears only if the directive consumed the integer
    // argument.
    for (const char* key :
         {"MESSAGE_PASSWORD_ATTEMPTS", "MESSAGE_ENCRYPTION_SUCCESS_DLG", "MESSAGE_DELETE_ALERT_BOX_STRING"}) {
        const std::u16string text = formatMessage(t.localizedString(key), count);
        EXPECT_NE(text.find(u'7'), std::u16string::npos) << key;
        EXPECT_EQ(text.find(u'%'), std::u16string::npos) << key;
    }
}

// The policy is a fixed object with no inputs, so each getter is compared against a constant.
TEST(KVRSPolicies, HoldsTheFixedValues) {
    const KVRSPolicies p;
    EXPECT_EQ(p.getMinPasswordLen(), 8);
    EXPECT_EQ(p.getMaxPasswordLen(), 127);
    // The backslash and double quote are escaped in the literal and count as one character each,
    // which is how the list reaches 30 characters, checked at the next line.
    EXPECT_EQ(p.getListOfValidNonAlphaChars(), u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.");
    EXPECT_EQ(p.getListOfValidNonAlphaChars().size(), 30u);
    // The four minimum counts are checked together through their sum.
    EXPECT_EQ(p.getNumOfMustNonAlphaChars() + p.getNumOfMustUpperCaseChars() +
                  p.getNumOfMustLowerCaseChars() + p.getNumOfMustDigits(),
              0);
    EXPECT_EQ(p.getEncryptionStrengthForAES(), 256);
    EXPECT_EQ(p.getMaxIncorrectPwdAttempts(), 4);
    EXPECT_EQ(p.getDelayInPwdAttemptsInSecs(), 60);
}

// Codes as the cases show them: 1 for fewer than 8 characters (empty included), 2 for more than
// 127, 3 for a character outside ASCII letters, digits and the listed set, and 0 when accepted. No
// case combines two faults, so which code wins then is not tested.
TEST(KVRSPolicies, ValidatePasswordCodes) {
    const std::u16string listed = u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.";
    std::u16string fromTheList;
    // The 30-character list is repeated to 150 characters and cut to 127. That leaves four full
    // copies plus the first seven characters of a fifth, so every listed character appears and the
    // length sits exactly on the upper bound.
    while (fromTheList.size() < 127)
        fromTheList += listed;
    fromTheList.resize(127);
    const std::pair<std::u16string, int> cases[] = {
        {u"abcdefg", 1}, // 7 characters
        {u"", 1},
        {std::u16string(128, u'a'), 2}, // 128 characters
        {u"abcdefg~", 3},               // tilde is not listed
        {u"abcd efg", 3},               // nor is a space
        {u"abcd\u00e9fgh", 3},          // an accented letter
        {u"abcdefgh", 0},               // eight lower-case letters: no required counts
        {u"ABCdef12", 0},
        {fromTheList, 0}, // exactly 127 listed characters
        {std::u16string(127, u'Z'), 0},
    };
    const KVRSPolicies p;
    for (const auto& [password, code] : cases)
        EXPECT_EQ(p.ValidatePassword(password), code) << ferry::text::toUtf8(password);
}

} // namespace
