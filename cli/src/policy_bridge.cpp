/*
 * Connects the policy library to the command-line tool. loadPolicyInForce reads the running
 * executable's policy block and values, and PolicyInForce answers the encrypt command's questions
 * from them.
 */
#include "policy_bridge.h"

#include "platform/system_info.h"
#include "platform/text.h"

#include <filesystem>

namespace ferry::cli {

std::optional<std::string> PolicyInForce::checkNewPassword(const ferry::SecureWString& password) const {
    std::u16string_view pw(password.data(), password.size());
    ferry::policy::PasswordCheck check =
        ferry::policy::checkPassword(m_values.passwordRules(), pw, pw, false);
    if (check.hr == S_OK)
        return std::nullopt;
    // The rules' own message is converted to UTF-8 for the caller to show.
    return ferry::text::toUtf8(check.message);
}

void PolicyInForce::checkMethods(bool passwords, bool certificates) const {
    // Without a policy block every method is allowed.
    if (!m_fromBlock)
        return;
    switch (m_values.encryptionMethods()) {
    case ferry::policy::EncryptionMethods::PasswordOnly:
        if (certificates)
            throw UsageError("the policy in force allows encryption with a password only");
        break;
    case ferry::policy::EncryptionMethods::CertificateOnly:
        if (passwords)
            throw UsageError("the policy in force allows encryption with certificates only");
        break;
    case ferry::policy::EncryptionMethods::PasswordAndCertificates:
        break;
    }
}

void PolicyInForce::addPolicyKeys(Credentials& credentials) const {
    ferry::SecureBuffer adminKey = m_values.adminWorkstationKey();
    // The administrator key is appended after the user's workstation keys, and only when the
    // policy holds one.
    if (!adminKey.empty())
        credentials.upcKeys.push_back(std::move(adminKey));
    // The default certificate is added only when enabled and given a serial number, and it is
    // looked up in the current user's store named by the policy.
    if (m_values.defaultCertEnabled && !m_values.defaultCertSerialNumber.empty())
        credentials.storeRecipients.push_back(
            {m_values.defaultCertSerialNumber, u"", m_values.defaultCertStoreName, /*currentUser=*/true});
}

PolicyInForce loadPolicyInForce() {
    ferry::policy::PolicyValues values;
    // The tool's own file, also when it was started through the dynamic loader.
    const std::string self = ferry::platform::systemInfo().executablePath();
    bool fromBlock = false;
    // Without a known executable path the defaults apply and fromBlock stays false.
    if (!self.empty()) {
        ferry::policy::PolicyBlock block;
        // fromBlock depends only on reading the block, not on whether loadPolicy succeeds.
        fromBlock = ferry::policy::readPolicyBlock(self, block) == S_OK;
        ferry::policy::loadPolicy(self, values);
    }
    return PolicyInForce(std::move(values), fromBlock);
}

} // namespace ferry::cli
