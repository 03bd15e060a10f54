// The administrator's policy block at the end of the executable: parsing any bytes, then the whole load
// at start-up (default certificate into the user's registry store, administrator key unwrapped), the
// store that then holds the certificate, and the password rules made from the block's values.
#include "fuzz_support.h"

#include "platform/registry.h"
#include "policy/password_rules.h"
#include "policy/policy_block.h"

#include <algorithm>

using ferry::fuzz::check;
namespace policy = ferry::policy;
namespace platform = ferry::platform;

namespace {

std::shared_ptr<platform::MemoryRegistry> g_registry;

// Each input starts from empty hives.
void clearUserHive() {
    std::vector<std::u16string> keys;
    g_registry->enumSubKeys(platform::RegHive::CurrentUser, u"", keys);
    for (const auto& key : keys)
        g_registry->deleteKey(platform::RegHive::CurrentUser, key);
}

void loadAsExecutable(std::span<const std::uint8_t> executable) {
    static ferry::fuzz::ScratchFile file("executable");
    file.write(executable);
    policy::PolicyValues values;
    policy::loadPolicy(file.path().string(), values);
    check(values.adminKey.size() == policy::kAdminKeySize, "the administrator key buffer changed size");
    values.adminKeyText();
    values.encryptionMethods();
    const policy::PasswordRules rules = values.passwordRules();
    policy::passwordRejectionMessage(rules);
    policy::passwordRuleSummary(rules);
    policy::checkPassword(rules, u"Abc-123", u"Abc-123", false);
    if (values.defaultCertEnabled && platform::isValidStoreName(values.defaultCertStoreName)) {
        platform::CertStore store;
        platform::SystemCertStoreProvider().openStore(values.defaultCertStoreName,
                                                      platform::CertStoreLocation::CurrentUser, store);
    }
    clearUserHive();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    g_registry = std::make_shared<platform::MemoryRegistry>();
    platform::setRegistry(g_registry);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    policy::PolicyBlock raw;
    policy::parsePolicyBlock(input, raw);

    // The input as the fields of a block with its trailer.
    ByteBuffer block(data, data + std::min(size, policy::kPolicyFieldsSize));
    block.resize(policy::kPolicyFieldsSize, 0);
    block.insert(block.end(), policy::kPolicyTrailer.begin(), policy::kPolicyTrailer.end());
    policy::PolicyBlock parsed;
    check(policy::parsePolicyBlock(block, parsed) == S_OK, "a block with its trailer did not parse");

    ByteBuffer written;
    if (policy::serializePolicyBlock(parsed, written) == S_OK) {
        policy::PolicyBlock again;
        check(policy::parsePolicyBlock(written, again) == S_OK && again == parsed,
              "a block does not read back as it was written");
    }

    ferry::SecureBuffer adminKey;
    if (policy::unwrapAdminKey(parsed.adminKeyText, adminKey) == S_OK)
        check(adminKey.size() == policy::kAdminKeySize, "an unwrapped administrator key of the wrong size");
    ByteBuffer der;
    if (platform::certificateFromSerializedElement(parsed.defaultCertBlob, der))
        platform::Certificate::fromDer(der);

    loadAsExecutable(block);
    loadAsExecutable(input);
    return 0;
}
