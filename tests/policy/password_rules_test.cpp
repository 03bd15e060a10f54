/*
 * Checks the password rule checker and the two texts made from a rule set. A table test runs
 * checkPassword over rule sets built by the local helper. It compares the verdict, the result code
 * and the message: the message for broken rules must equal passwordRejectionMessage for the same
 * rules, and a mismatch has its own fixed text. Two more tests pin the exact wording of the
 * rejection message and of the six-line summary, including how an empty special-character list and
 * nonzero minimums change them.
 */
#include "policy/password_rules.h"

#include <gtest/gtest.h>

using namespace ferry::policy;

namespace {

std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Starts from a default PasswordRules, so fields not set here keep their defaults; the messages
// below still show a maximum of 127 for these rule sets.
PasswordRules with(int minLength, int upper, int lower, int digits, int special,
                   std::u16string_view allowed) {
    PasswordRules r;
    r.minLength = minLength;
    r.minUpperCase = upper;
    r.minLowerCase = lower;
    r.minDigits = digits;
    r.minSpecial = special;
    r.validSpecialChars = allowed;
    return r;
}

} // namespace

// Covers the length bounds (8 and 127 with the defaults), characters outside the allowed set, a
// case-sensitive confirmation, the blank flag, each minimum count and non-ASCII characters.
TEST(PasswordRules, CheckTable) {
    const PasswordRules defaults;
    const PasswordRules strict = with(10, 2, 1, 1, 1, u"!#");
    const PasswordRules blankOk = with(0, 0, 0, 0, 0, kDefaultValidSpecialChars);
    // This rule set requires one special character but lists none, so no password can pass it;
    // both of its cases expect BrokenRules.
    const PasswordRules noSpecials = with(1, 0, 0, 0, 1, u"");
    // The defaults reject "café…" and a full-width A. Listing é as a special character is what
    // lets the password pass here.
    const PasswordRules accented = with(8, 0, 0, 0, 0, u"\u00e9");
    // Listing 'a' does not make it count as special: "aaaa" still fails the minimum of one, while
    // "aaa!" passes through '!'.
    const PasswordRules lettersAsSpecial = with(4, 0, 0, 0, 1, u"a!");
    // The rules are held by reference to the locals above, which outlive the loop.
    const struct {
        const PasswordRules& rules;
        std::u16string password, confirmation;
        bool blank;
        PasswordVerdict verdict;
    } cases[] = {
        {defaults, u"abcdefgh", u"abcdefgh", false, PasswordVerdict::Accepted},
        {defaults, u"abcdefg", u"abcdefg", false, PasswordVerdict::BrokenRules},     // seven: too short
        {defaults, u"abcd efgh", u"abcd efgh", false, PasswordVerdict::BrokenRules}, // a blank is not allowed
        {defaults, std::u16string(127, u'x'), std::u16string(127, u'x'), false, PasswordVerdict::Accepted},
        {defaults, std::u16string(128, u'x'), std::u16string(128, u'x'), false, PasswordVerdict::BrokenRules},
        {defaults, u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.", u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.", false,
         PasswordVerdict::Accepted},
        {defaults, u"abcdefgh~", u"abcdefgh~", false, PasswordVerdict::BrokenRules},
        {defaults, u"Abcdefgh", u"abcdefgh", false, PasswordVerdict::Mismatch},   // differs in case only
        {defaults, u"abcdefgh", u"abcdefgh", true, PasswordVerdict::BrokenRules}, // blank: empty is too short
        {blankOk, u"whatever", u"different", true, PasswordVerdict::Accepted},    // both taken as empty
        {blankOk, u"", u"", false, PasswordVerdict::Accepted},
        {strict, u"ABcdef12!x", u"ABcdef12!x", false, PasswordVerdict::Accepted},
        {strict, u"Abcdef12!x", u"Abcdef12!x", false, PasswordVerdict::BrokenRules}, // one upper-case
        {strict, u"ABCDEF12!X", u"ABCDEF12!X", false, PasswordVerdict::BrokenRules}, // no lower-case
        {strict, u"ABcdefgh!x", u"ABcdefgh!x", false, PasswordVerdict::BrokenRules}, // no digit
        {strict, u"ABcdef12xx", u"ABcdef12xx", false, PasswordVerdict::BrokenRules}, // no special
        {strict, u"ABcdef12@x", u"ABcdef12@x", false, PasswordVerdict::BrokenRules}, // @ not in this list
        {noSpecials, u"abc", u"abc", false, PasswordVerdict::BrokenRules},           // cannot ever pass
        {noSpecials, u"abc!", u"abc!", false, PasswordVerdict::BrokenRules},
        {defaults, u"caf\u00e9abcd", u"caf\u00e9abcd", false, PasswordVerdict::BrokenRules},
        {accented, u"caf\u00e9abcd", u"caf\u00e9abcd", false, PasswordVerdict::Accepted},
        {defaults, u"\uFF21bcdefgh", u"\uFF21bcdefgh", false, PasswordVerdict::BrokenRules}, // full-width A
        {lettersAsSpecial, u"aaaa", u"aaaa", false, PasswordVerdict::BrokenRules}, // a counts as a letter
        {lettersAsSpecial, u"aaa!", u"aaa!", false, PasswordVerdict::Accepted},
    };
    for (const auto& c : cases) {
        const PasswordCheck r = checkPassword(c.rules, c.password, c.confirmation, c.blank);
        EXPECT_EQ(r.verdict, c.verdict) << narrow(c.password);
        // Both kinds of rejection share E_FAIL, so only the verdict tells them apart.
        EXPECT_EQ(r.hr, c.verdict == PasswordVerdict::Accepted ? S_OK : E_FAIL);
        switch (c.verdict) {
        case PasswordVerdict::Accepted:
            EXPECT_TRUE(r.message.empty());
            break;
        case PasswordVerdict::BrokenRules:
            // The message does not name the rule that failed; it is the full list for the rule
            // set.
            EXPECT_EQ(r.message, passwordRejectionMessage(c.rules));
            break;
        case PasswordVerdict::Mismatch:
            EXPECT_EQ(r.message, u"The Password and Confirm Password do not match.");
            break;
        }
    }
}

// With the defaults, only the length line and the character-set line appear, because minimums of
// zero are left out. With an empty list, the set line drops "special characters including".
TEST(PasswordRules, RejectionMessageListsEveryRuleInForce) {
    EXPECT_EQ(passwordRejectionMessage(PasswordRules{}),
              u"The password does not meet the minimum requirements. It must contain the following:\n"
              u"Between 8 and 127 characters in length\n"
              u"- consist of only letters, numbers and/or special characters including "
              u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.\n"
              u"\n"
              u"Please choose a different password.");
    EXPECT_EQ(passwordRejectionMessage(with(12, 1, 2, 3, 4, u"")),
              u"The password does not meet the minimum requirements. It must contain the following:\n"
              u"Between 12 and 127 characters in length\n"
              u"- consist of only letters and numbers\n"
              u"1 uppercase letter(s)\n"
              u"2 lowercase letter(s)\n"
              u"3 numeric digit(s)\n"
              u"4 special character(s)\n"
              u"\n"
              u"Please choose a different password.");
    // A list holding "%2" is inserted as it is.
    EXPECT_NE(passwordRejectionMessage(with(8, 0, 0, 0, 0, u"%2%1")).find(u"including %2%1\n"),
              std::u16string::npos);
}

// Unlike the rejection message, the summary keeps all four counts even at zero. With an empty list
// it still ends the set line with "including - " and nothing after it.
TEST(PasswordRules, SummaryAlwaysShowsSixLines) {
    EXPECT_EQ(
        passwordRuleSummary(PasswordRules{}),
        u"Please enter a password that will serve as your device default password. This will be used both to "
        u"encrypt and decrypt data. The device default password must adhere to the following password "
        u"strength requirements: \n"
        u" - between 8 and 127 characters in length\n"
        u" - consist of only letters, numbers and/or special characters including - "
        u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.\n"
        u" - 0 uppercase letter(s)\n"
        u" - 0 lowercase letter(s)\n"
        u" - 0 numeric digit(s)\n"
        u" - 0 special character(s)");
    const std::u16string s = passwordRuleSummary(with(6, 1, 2, 3, 4, u""));
    EXPECT_NE(s.find(u"\n - between 6 and 127 characters in length\n"
                     u" - consist of only letters, numbers and/or special characters including - \n"
                     u" - 1 uppercase letter(s)\n - 2 lowercase letter(s)\n - 3 numeric digit(s)\n"
                     u" - 4 special character(s)"),
              std::u16string::npos);
}
