// The administrator's policy as the command-line tool applies it when encrypting: the policy block of the
// running executable, or the defaults when it has none.
#pragma once

#include "credentials.h"

#include "policy/policy_block.h"

#include <optional>
#include <string>

namespace ferry::cli {

class PolicyInForce {
public:
    PolicyInForce(ferry::policy::PolicyValues values, bool fromBlock)
        : m_values(std::move(values)), m_fromBlock(fromBlock) {}

    // The rules' own rejection text when a new password breaks them.
    std::optional<std::string> checkNewPassword(const ferry::SecureWString& password) const;
    // UsageError when the administrator's policy block does not offer a method the user asked for. Without
    // a block every method the tool has is offered.
    void checkMethods(bool passwords, bool certificates) const;
    bool alternateHash() const { return m_values.alternateHash; }
    // The administrator key (as a workstation key) and the default certificate, when the policy enables them.
    void addPolicyKeys(Credentials& credentials) const;
    const ferry::policy::PolicyValues& values() const { return m_values; }

private:
    ferry::policy::PolicyValues m_values;
    bool m_fromBlock;
};

PolicyInForce loadPolicyInForce();

} // namespace ferry::cli
