#include "engine/leftovers.h"

#include "files.h"

#include "keywrap/key_handler_base.h"
#include "platform/wipe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ferry::engine {

namespace {

constexpr std::string_view kPrefix = ".ferry-tmp-";
constexpr std::size_t kHexDigits = 16;
constexpr std::size_t kKeyBytes = 32;

std::string stateFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/ferry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    return home.empty() ? std::string() : home + "/.local/state/ferry";
}

bool makePrivateFolders(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makePrivateFolders(path.substr(0, slash)))
        return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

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
        key = fresh;
        const std::string folder = stateFolder();
        if (folder.empty() || !makePrivateFolders(folder))
            return;
        const std::string file = folder + "/temporary-names.key";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const bool written =
                ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                ::fsync(fd) == 0;
            ::close(fd);
            if (!written)
                ::unlink(file.c_str());
            return;
        }
        fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return;
        struct stat st {};
        std::array<std::uint8_t, kKeyBytes> stored{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyBytes) &&
            ::pread(fd, stored.data(), stored.size(), 0) == static_cast<ssize_t>(stored.size()))
            key = stored;
        ::close(fd);
    });
    return key;
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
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

namespace {

// This process's id, taken again in a child after fork (names carry the id of the process that made them).
std::atomic<pid_t> g_pid{0};

pid_t processId() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pid = ::getpid();
        ::pthread_atfork(nullptr, nullptr, [] { g_pid = ::getpid(); });
    });
    return g_pid.load(std::memory_order_relaxed);
}

} // namespace

std::string newTemporaryName() {
    // Names need to be unlikely to collide, not secret: O_EXCL settles any collision.
    thread_local std::mt19937_64 rng([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }());
    std::uint8_t random[8];
    const std::uint64_t v = rng();
    std::memcpy(random, &v, sizeof random);
    const std::string pidAndRandom = std::to_string(processId()) + "-" + hex(random, sizeof random);
    return std::string(kPrefix) + pidAndRandom + "-" + tagOf(pidAndRandom);
}

int removeLeftovers(const Folder& folder) {
    std::vector<std::string> names;
    {
        const int dup = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dup < 0)
            return 0;
        DIR* dir = ::fdopendir(dup);
        if (dir == nullptr) {
            ::close(dup);
            return 0;
        }
        while (const dirent* e = ::readdir(dir)) {
            if (isReservedName(e->d_name))
                names.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    int removed = 0;
    for (const std::string& name : names) {
        long pid = 0;
        if (!isOwnTemporaryName(name, &pid))
            continue;
        // A name of a process that still runs belongs to a run in progress, not to an interrupted one.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // It may hold plaintext: wiped, not only removed.
        if (ferry::platform::wipeFileAt(folder.fd(), name.c_str()) != ferry::platform::WipeResult::Failed)
            ++removed;
    }
    return removed;
}

} // namespace ferry::engine
