/*
 * Checks a password against the policy's length bounds and allowed characters. It returns 0 when
 * the password passes, 1 when it is too short, 2 when it is too long, and 3 for the first
 * character that is not allowed.
 */
#include "mac/kvrs_policies.h"

namespace ferry::mac {

std::int32_t KVRSPolicies::ValidatePassword(std::u16string_view password) const {
    // The length counts UTF-16 code units, so a character outside the basic plane counts as two
    // and must also pass the character check as two halves.
    const auto n = static_cast<std::int64_t>(password.size());
    if (n < minPasswordLen)
        return 1;
    if (n > maxPasswordLen)
        return 2;
    for (const char16_t c : password) {
        const bool accepted = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                              (c >= u'0' && c <= u'9') ||
                              listOfValidNonAlphaChars.find(c) != std::u16string::npos;
        if (!accepted)
            return 3;
    }
    return 0;
}

} // namespace ferry::mac
