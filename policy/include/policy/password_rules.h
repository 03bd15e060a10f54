// The administrator's password rules: the check applied to every password that protects data (typed in
// the encryption options or chosen as the device default password), the message that explains a
// rejection, and the rule summary shown before the user chooses. Passwords typed to open a file are not
// checked. No user interface here: the caller shows the returned text.
#pragma once

#include "platform/hresult.h"

#include <string>
#include <string_view>

namespace ferry::policy {

inline constexpr int kMaxPasswordLength = 127;
// The characters allowed besides letters and digits unless the policy lists others.
inline constexpr std::u16string_view kDefaultValidSpecialChars = u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.";
inline constexpr std::u16string_view kInvalidPasswordCaption = u"Invalid Password";
inline constexpr std::u16string_view kPasswordMismatchMessage =
    u"The Password and Confirm Password do not match.";

struct PasswordRules {
    int minLength = 8;
    int maxLength = kMaxPasswordLength;
    int minUpperCase = 0;
    int minLowerCase = 0;
    int minDigits = 0;
    int minSpecial = 0;
    std::u16string validSpecialChars{kDefaultValidSpecialChars};
};

enum class PasswordVerdict {
    Accepted,
    BrokenRules, // the message is the rejection message
    Mismatch,    // the message is kPasswordMismatchMessage
};

struct PasswordCheck {
    HRESULT hr = E_FAIL; // S_OK when accepted
    PasswordVerdict verdict = PasswordVerdict::BrokenRules;
    std::u16string message; // what to show, with kInvalidPasswordCaption and an error icon; empty if accepted
};

// Lengths count UTF-16 units; letters and digits are the ASCII ones; a unit that is neither but occurs in
// the allowed list is special; anything else is forbidden.
bool meetsPasswordRules(const PasswordRules& rules, std::u16string_view password);

// The whole check: with `useBlankPassword` both texts count as empty; the rules first, then the exact
// comparison with the confirmation.
PasswordCheck checkPassword(const PasswordRules& rules, std::u16string_view password,
                            std::u16string_view confirmation, bool useBlankPassword);

// Every rule in force, one per line (joined by "\n"), then an empty line and "Please choose a different
// password."
std::u16string passwordRejectionMessage(const PasswordRules& rules);

// The explanation of the device-default-password dialog: its introduction and six rule lines.
std::u16string passwordRuleSummary(const PasswordRules& rules);

} // namespace ferry::policy
