/*
 * Checks a candidate password against a PasswordRules set and builds the English texts that
 * describe those rules. meetsPasswordRules does the counting. checkPassword runs it before
 * comparing the confirmation, so a password that breaks the rules reports BrokenRules even when
 * the two entries also differ. passwordRejectionMessage and passwordRuleSummary share the %1/%2
 * templates, which fill completes, but they format their lines differently: the rejection text
 * leaves out minimums of zero, while the summary lists every one.
 */
#include "policy/password_rules.h"

#include "crypto/rsutil.h"

#include <string>

namespace ferry::policy {
namespace {

// Widens the ASCII decimal text of n one char per code unit; for example, -3 becomes u"-3".
std::u16string number(int n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// `text` with its first "%1" (and then its first "%2") replaced.
std::u16string fill(std::u16string_view text, std::u16string_view p1, std::u16string_view p2 = {}) {
    std::u16string out(text);
    // Only the first %1 is replaced, so a %1 carried in by p1 survives for a later fill;
    // passwordRuleSummary nests fill calls on exactly that.
    replaceFirst(out, u"%1", p1);
    if (!p2.empty())
        replaceFirst(out, u"%2", p2);
    return out;
}

constexpr std::u16string_view kLength = u"between %1 and %2 characters in length";
constexpr std::u16string_view kLengthLine = u"Between %1 and %2 characters in length";
constexpr std::u16string_view kCharacters =
    u"consist of only letters, numbers and/or special characters including %1";
constexpr std::u16string_view kUpper = u"%1 uppercase letter(s)";
constexpr std::u16string_view kLower = u"%1 lowercase letter(s)";
constexpr std::u16string_view kDigits = u"%1 numeric digit(s)";
constexpr std::u16string_view kSpecial = u"%1 special character(s)";

} // namespace

bool meetsPasswordRules(const PasswordRules& rules, std::u16string_view password) {
    // Length is in UTF-16 code units, so a character outside the BMP counts as two.
    const auto length = static_cast<long long>(password.size());
    if (length < rules.minLength || length > rules.maxLength)
        return false;
    int upper = 0, lower = 0, digits = 0, special = 0;
    // Only ASCII letters and digits count in their own classes. Every other code unit must be
    // listed in validSpecialChars, or the password fails at once. For example, with '!' listed,
    // "Abc1234!" counts upper 1, lower 2, digits 4, special 1.
    for (char16_t c : password) {
        if (c >= u'A' && c <= u'Z')
            ++upper;
        else if (c >= u'a' && c <= u'z')
            ++lower;
        else if (c >= u'0' && c <= u'9')
            ++digits;
        else if (rules.validSpecialChars.find(c) != std::u16string::npos)
            ++special;
        else
            return false; // a forbidden character
    }
    return upper >= rules.minUpperCase && lower >= rules.minLowerCase && digits >= rules.minDigits &&
           special >= rules.minSpecial;
}

PasswordCheck checkPassword(const PasswordRules& rules, std::u16string_view password,
                            std::u16string_view confirmation, bool useBlankPassword) {
    // A blank password empties both entries, so it is accepted only if the rules allow length 0
    // and no minimum counts above zero.
    if (useBlankPassword)
        password = confirmation = {};
    PasswordCheck result;
    if (!meetsPasswordRules(rules, password)) {
        result.verdict = PasswordVerdict::BrokenRules;
        result.message = passwordRejectionMessage(rules);
        return result;
    }
    if (password != confirmation) {
        result.verdict = PasswordVerdict::Mismatch;
        result.message = kPasswordMismatchMessage;
        return result;
    }
    result.hr = S_OK;
    result.verdict = PasswordVerdict::Accepted;
    return result;
}

std::u16string passwordRejectionMessage(const PasswordRules& rules) {
    std::u16string m = u"The password does not meet the minimum requirements. It must contain the following:";
    m += u"\n" + fill(kLengthLine, number(rules.minLength), number(rules.maxLength));
    if (!rules.validSpecialChars.empty())
        m += u"\n- " + fill(kCharacters, rules.validSpecialChars);
    else
        m += u"\n- consist of only letters and numbers";
    // A minimum of zero or below produces no line.
    const std::pair<int, std::u16string_view> minimums[] = {{rules.minUpperCase, kUpper},
                                                            {rules.minLowerCase, kLower},
                                                            {rules.minDigits, kDigits},
                                                            {rules.minSpecial, kSpecial}};
    for (const auto& [minimum, text] : minimums)
        if (minimum > 0)
            m += u"\n" + fill(text, number(minimum));
    m += u"\n\nPlease choose a different password.";
    return m;
}

std::u16string passwordRuleSummary(const PasswordRules& rules) {
    std::u16string s =
        u"Please enter a password that will serve as your device default password. This will be used "
        u"both to encrypt and decrypt data. The device default password must adhere to the following "
        u"password strength requirements: ";
    s += u"\n - " + fill(kLength, number(rules.minLength), number(rules.maxLength));
    // The inner fill turns the template into "...including - %1", and the outer fill puts the
    // special characters in that slot.
    s += u"\n - " + fill(fill(kCharacters, u"- %1"), rules.validSpecialChars);
    // Same nesting: kUpper becomes " - %1 uppercase letter(s)", and the count then fills %1.
    s += u"\n" + fill(fill(kUpper, u" - %1"), number(rules.minUpperCase));
    s += u"\n" + fill(fill(kLower, u" - %1"), number(rules.minLowerCase));
    s += u"\n" + fill(u" - %1 numeric digit(s)", number(rules.minDigits));
    s += u"\n" + fill(u" - %1 special character(s)", number(rules.minSpecial));
    return s;
}

} // namespace ferry::policy
