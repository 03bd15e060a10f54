#include "engine/leftovers.h"

#include "files.h"

#include "keywrap/key_handler_base.h"
#include "platform/files.h"
#include "platform/private_folder.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/wipe.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

using ferry::keywrap::CRSKeyHandlerBase;

namespace ferry::engine {

namespace {

constexpr std::string_view kPrefix = ".ferry-tmp-";
constexpr std::size_t kHexDigits = 16;
constexpr std::size_t kKeyBytes = 32;

// The key the tags are made with: read from the user's state folder, made there on first use. A key
// file that is not the user's own, private and whole is not trusted; a process without one uses a key
// of its own (its leftovers are then never recognised, so never removed: the safe side).
const std::array<std::uint8_t, kKeyBytes>& tagKey() {
    static std::array<std::uint8_t, kKeyBytes> key{};
    static std::once_flag once;
    std::call_once(once, [] {
        std::random_device random;
        std::array<std::uint8_t, kKeyBytes> fresh{};
        for (auto& b : fresh)
            b = static_cast<std::uint8_t>(random());
        ferry::platform::loadOrKeepUserSecret("temporary-names.key", fresh.data(), fresh.size());
        key = fresh;
    });
    return key;
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    return text::hexLower(bytes, n);
}

// The tag of "<pid>-<random>": 8 bytes of SHA-256 over the key and that text, as 16 hex digits.
std::string tagOf(std::string_view pidAndRandom) {
    const auto& key = tagKey();
    ByteBuffer input(key.begin(), key.end());
    constexpr std::string_view kContext = "ferry temporary name|";
    input.insert(input.end(), kContext.begin(), kContext.end());
    input.insert(input.end(), pidAndRandom.begin(), pidAndRandom.end());
    std::array<std::uint8_t, 32> digest{};
    if (!detail::cryptoReady() || CRSKeyHandlerBase::Sha256(input, digest) != S_OK)
        return std::string(kHexDigits, 'x'); // never a valid tag: such a name is never taken for ours
    return hex(digest.data(), kHexDigits / 2);
}

bool isHex(std::string_view s) {
    if (s.size() != kHexDigits)
        return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

bool isReservedName(std::string_view name) {
    // ".ferry-tmp-<pid>-<16 hex>" (the form earlier versions made) or with "-<16 hex>" after it.
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix)
        return false;
    const std::string_view rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10)
        return false;
    for (std::size_t i = 0; i < dash; ++i)
        if (!std::isdigit(static_cast<unsigned char>(rest[i])))
            return false;
    const std::string_view tail = rest.substr(dash + 1);
    auto hexRun = [](std::string_view s) {
        return s.size() == kHexDigits && std::all_of(s.begin(), s.end(), [](char c) {
                   return std::isxdigit(static_cast<unsigned char>(c)) != 0;
               });
    };
    if (tail.size() == kHexDigits)
        return hexRun(tail);
    return tail.size() == 2 * kHexDigits + 1 && tail[kHexDigits] == '-' &&
           hexRun(tail.substr(0, kHexDigits)) && hexRun(tail.substr(kHexDigits + 1));
}

bool isOwnTemporaryName(std::string_view name, long* pid) {
    if (!isReservedName(name))
        return false;
    const std::string_view rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (rest.size() != dash + 1 + kHexDigits + 1 + kHexDigits)
        return false;
    const std::string_view random = rest.substr(dash + 1, kHexDigits);
    const std::string_view tag = rest.substr(dash + 2 + kHexDigits);
    if (!isHex(random) || !isHex(tag))
        return false;
    if (tagOf(rest.substr(0, dash + 1 + kHexDigits)) != tag)
        return false;
    if (pid != nullptr)
        *pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    return true;
}

std::string newTemporaryName() {
    // Names need to be unlikely to collide, not secret: O_EXCL settles any collision.
    thread_local std::mt19937_64 rng([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }());
    std::uint8_t random[8];
    const std::uint64_t v = rng();
    std::memcpy(random, &v, sizeof random);
    const std::string pidAndRandom = std::to_string(ferry::platform::currentProcessId()) + "-" + hex(random, sizeof random);
    return std::string(kPrefix) + pidAndRandom + "-" + tagOf(pidAndRandom);
}

int removeLeftovers(const Folder& folder) {
    std::vector<std::string> names;
    {
        std::vector<ferry::platform::FolderItem> entries;
        int error = 0;
        ferry::platform::readFolder(folder.fd(), entries, error);
        for (const auto& e : entries)
            if (isReservedName(e.name))
                names.push_back(e.name);
    }
    int removed = 0;
    for (const std::string& name : names) {
        long pid = 0;
        if (!isOwnTemporaryName(name, &pid))
            continue;
        // A name of a process that still runs belongs to a run in progress, not to an interrupted one.
        if (ferry::platform::processRunning(pid))
            continue;
        ferry::platform::FileStatus st;
        if (!ferry::platform::statusAt(folder.fd(), name.c_str(), st) ||
            st.kind != ferry::platform::FileKind::Regular || !st.ownedByUser)
            continue;
        // It may hold plaintext: wiped, not only removed.
        if (ferry::platform::wipeFileAt(folder.fd(), name.c_str()) != ferry::platform::WipeResult::Failed)
            ++removed;
    }
    return removed;
}

} // namespace ferry::engine
