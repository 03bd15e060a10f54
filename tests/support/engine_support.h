// Reading files back through the file engine in tests: the plaintext of an encrypted file by either
// reader, for checking what a run left behind.
#pragma once

#include "engine/operations.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferry::test {

inline ferry::SecureWString wide(const std::string& ascii) {
    return ferry::SecureWString(ascii.begin(), ascii.end());
}

// The plaintext of an encrypted file, unlocked with the passwords (and workstation keys); nothing when it
// is not an encrypted file or does not decrypt.
inline std::optional<std::string>
decryptWithEngine(const std::string& file, const std::vector<std::string>& passwords,
                  ferry::engine::Layout reader = ferry::engine::Layout::Windows,
                  const std::vector<ferry::SecureBuffer>& workstationKeys = {}) {
    namespace engine = ferry::engine;
    ferry::tlv::KeyRequest keys;
    for (const auto& p : passwords)
        keys.passwords.push_back(wide(p));
    keys.workstationKeys = workstationKeys;
    engine::FixedKeys provider(std::move(keys));
    engine::Run run(engine::Seams{&provider, nullptr, nullptr, nullptr});
    engine::Outcome failure;
    const auto source = engine::sourceAt(file, failure);
    if (!source)
        return std::nullopt;
    std::string out;
    std::mutex mutex;
    std::uint64_t length = 0;
    const engine::Outcome o =
        engine::verifyItem(run, *source, engine::ReadSettings{reader}, &length,
                           [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                               std::lock_guard<std::mutex> lock(mutex);
                               if (out.size() < length)
                                   out.resize(static_cast<std::size_t>(length));
                               std::copy(data, data + n, out.begin() + static_cast<std::ptrdiff_t>(offset));
                           });
    if (!o.ok())
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace ferry::test
