// The Mac program's policy values. Unlike the Windows program it reads no policy from anywhere: every
// instance holds the same fixed values. Callers make a fresh instance whenever they need a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferry::mac {

class KVRSPolicies {
public:
    KVRSPolicies() = default;

    std::int32_t getMinPasswordLen() const { return minPasswordLen; }
    std::int32_t getMaxPasswordLen() const { return maxPasswordLen; }
    const std::u16string& getListOfValidNonAlphaChars() const { return listOfValidNonAlphaChars; }
    std::int32_t getNumOfMustNonAlphaChars() const { return numOfMustNonAlphaChars; }
    std::int32_t getNumOfMustUpperCaseChars() const { return numOfMustUpperCaseChars; }
    std::int32_t getNumOfMustLowerCaseChars() const { return numOfMustLowerCaseChars; }
    std::int32_t getNumOfMustDigits() const { return numOfMustDigits; }
    std::int32_t getEncryptionStrengthForAES() const { return encryptionStrengthForAES; }
    std::int32_t getMaxIncorrectPwdAttempts() const { return maxIncorrectPwdAttempts; }
    std::int32_t getDelayInPwdAttemptsInSecs() const { return delayInPwdAttemptsInSecs; }

    // 0 when a new password meets the rules; 1 too short, 2 too long, 3 a character outside letters
    // a-z and A-Z, digits and the listed punctuation. Lengths count UTF-16 units. The required counts
    // are carried but not checked: eight lower-case letters are a valid password.
    std::int32_t ValidatePassword(std::u16string_view password) const;

private:
    std::int32_t minPasswordLen = 8;
    std::int32_t maxPasswordLen = 127;
    std::u16string listOfValidNonAlphaChars = u"!@#$%&*+?<>^()-_={}[]|\\;:'\"/,.";
    std::int32_t numOfMustNonAlphaChars = 0;
    std::int32_t numOfMustUpperCaseChars = 0;
    std::int32_t numOfMustLowerCaseChars = 0;
    std::int32_t numOfMustDigits = 0;
    std::int32_t encryptionStrengthForAES = 256;
    std::int32_t maxIncorrectPwdAttempts = 4;
    std::int32_t delayInPwdAttemptsInSecs = 60;
};

} // namespace ferry::mac
