// The registry kept as two ".reg" files.
#include "platform/registry.h"

#include "platform/file_io.h"
#include "registry_hive.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::platform {
namespace {

// The minimum gap between two polls: 2 ms on the coarse monotonic clock.
constexpr std::int64_t kPollIntervalNs = 2'000'000;
// readAll refuses hive files above 64 MiB (64 << 20 bytes).
constexpr std::size_t kMaxHiveFileSize = 64u << 20;

// What tells us that a file changed: identity, size and times.
struct FileSig {
    // Stays false when stat fails. All other fields then stay zero, so two missing files compare
    // equal.
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    mode_t mode = 0;

    // A difference in any field counts as a change, so a chmod, a touch or a rename onto the path
    // is noticed.
    bool operator==(const FileSig&) const = default;
};

FileSig sigOf(const struct stat& st) {
    return FileSig{true,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                   st.st_mode};
}

FileSig statSig(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileSig{};
    return sigOf(st);
}

// The coarse clock is cheaper to read, and its lower resolution only shifts when a poll happens.
std::int64_t coarseNowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The contents of an open file, or false when it cannot be read (or is absurdly large).
bool readAll(int fd, std::string& out) {
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return true;
        // The check runs before appending, so the buffer never exceeds kMaxHiveFileSize. For
        // example, 100 bytes under 64 MiB followed by a full 16 KiB read fails.
        if (out.size() + static_cast<std::size_t>(r) > kMaxHiveFileSize)
            return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

// The result of one load. hive is a shared pointer to const, so the cache and every reader share
// one tree that nobody edits.
struct Loaded {
    HRESULT hr = S_OK;
    FileSig sig;
    std::shared_ptr<const detail::Hive> hive;
    std::vector<std::string> errors;
};

Loaded loadHive(const std::string& path, RegHive which) {
    Loaded l;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // A missing file, or a missing directory on its path, reads as an empty hive with hr S_OK
        // and sig.exists false.
        if (errno == ENOENT || errno == ENOTDIR) {
            l.hive = std::make_shared<detail::Hive>();
            return l;
        }
        l.hr = errno == EACCES ? REG_E_ACCESS_DENIED : HRESULT_FROM_ERRNO(errno);
        return l;
    }
    struct stat st {};
    // Anything other than a regular file, such as a directory at the path, is EINVAL.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        l.hr = HRESULT_FROM_ERRNO(EINVAL);
        return l;
    }
    // The signature comes from the descriptor that is read, so it describes the bytes parsed even
    // if the path is replaced later.
    l.sig = sigOf(st);
    std::string bytes;
    if (!readAll(fd.get(), bytes)) {
        l.hr = HRESULT_FROM_ERRNO(EIO);
        return l;
    }
    // Parse problems land in errors while a hive is still returned. modify will not write over
    // such a hive.
    l.hive = std::make_shared<detail::Hive>(detail::Hive::parse(bytes, detail::rootNames(which), l.errors));
    return l;
}

} // namespace

// Holds both hive paths, a per-hive cache of the last load guarded by mutex, and poll state used
// only by pollExternalChanges. Reads go through current(); writes go through modify, which
// refreshes the cache after each successful write.
struct FileRegistry::Impl {
    // Index 0 is the machine hive and 1 the user hive, as index() maps them.
    std::string paths[2];
    std::mutex mutex; // guards the caches
    Loaded cache[2];

    std::mutex pollMutex;
    std::atomic<std::int64_t> nextPollNs{0};
    // Ordered as machine file, machine directory, user file, user directory.
    FileSig polled[4];

    static int index(RegHive h) { return h == RegHive::LocalMachine ? 0 : 1; }

    void pollSigs(FileSig (&out)[4]) const {
        for (int i = 0; i < 2; ++i) {
            out[2 * i] = statSig(paths[i]);
            // A directory's signature changes when entries are added, removed or renamed, so a
            // hive replaced by rename is noticed.
            out[2 * i + 1] = statSig(directoryOf(paths[i]));
        }
    }

    // The hive as the file holds it now (re-read when the file changed since the last read).
    Loaded current(RegHive hive) {
        const int i = index(hive);
        UniqueFd fd(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() >= 0) {
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0) {
                std::lock_guard lock(mutex);
                // The cache is reused only when it loaded cleanly and the open file still has the
                // same signature. Otherwise the file is re-read without the lock held, and the new
                // load, even a failed one, replaces the cache.
                if (cache[i].hive && cache[i].hr == S_OK && cache[i].sig == sigOf(st))
                    return cache[i];
            }
        }
        fd.reset();
        Loaded l = loadHive(paths[i], hive);
        std::lock_guard lock(mutex);
        cache[i] = l;
        return l;
    }

    bool mayRead(RegHive hive) const {
        const std::string& p = paths[index(hive)];
        // Readable when the file is missing (it reads as an empty hive) or when the process may
        // read it.
        return ::access(p.c_str(), F_OK) != 0 || ::access(p.c_str(), R_OK) == 0;
    }

    bool mayWrite(RegHive hive) const {
        const std::string& p = paths[index(hive)];
        if (::access(p.c_str(), F_OK) == 0 && ::access(p.c_str(), W_OK) != 0)
            return false;
        std::string dir = directoryOf(p);
        // Walks up to the nearest existing ancestor, where makeDirectories would create the rest.
        // For example, if only /home/u exists for /home/u/.config/ferry/user.reg, /home/u must be
        // writable and searchable.
        while (::access(dir.c_str(), F_OK) != 0) {
            const std::string parent = directoryOf(dir);
            if (parent == dir)
                break;
            dir = parent;
        }
        return ::access(dir.c_str(), W_OK | X_OK) == 0;
    }

    // Runs a read against the hive as it is now.
    template <class F> HRESULT read(RegHive hive, F&& f) noexcept {
        try {
            const Loaded l = current(hive);
            // A load failure is returned without calling f.
            return l.hr != S_OK ? l.hr : f(*l.hive);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    template <class F> HRESULT write(RegHive hive, F&& change) noexcept {
        try {
            return modify(hive, change);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    // Read-modify-write of a hive under its lock file. `change` returns S_OK to write the result,
    // S_FALSE when it changed nothing, or a failure.
    template <class F> HRESULT modify(RegHive hive, F&& change) {
        const int i = index(hive);
        const std::string& path = paths[i];
        const bool machine = hive == RegHive::LocalMachine;
        const std::string dir = directoryOf(path);
        // Directories are created 0755 for the machine hive and 0700 for the user hive.
        if (!makeDirectories(dir, machine ? 0755 : 0700))
            return errno == EACCES ? REG_E_ACCESS_DENIED : HRESULT_FROM_ERRNO(errno ? errno : EIO);

        // The lock file beside the hive serialises writers across processes. flock holds until
        // lockFd closes on return, covering the reload, edit, write and cache update.
        UniqueFd lockFd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                               machine ? 0644 : 0600));
        if (lockFd.get() < 0)
            return errno == EACCES ? REG_E_ACCESS_DENIED : HRESULT_FROM_ERRNO(errno);
        while (::flock(lockFd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return HRESULT_FROM_ERRNO(errno);
        }

        // The hive is reloaded under the lock instead of taken from the cache, so a write made by
        // another process since the last read is kept.
        Loaded fresh = loadHive(path, hive);
        if (fresh.hr != S_OK)
            return fresh.hr;
        // A hive with parse errors is cached so hiveErrors can report them, and the file is not
        // rewritten.
        if (!fresh.errors.empty()) {
            std::lock_guard lock(mutex);
            cache[i] = fresh;
            return REG_E_MALFORMED_HIVE;
        }
        // The edit goes on a copy, so readers holding the previous shared hive still see it
        // unchanged.
        auto edited = std::make_shared<detail::Hive>(*fresh.hive);
        const HRESULT hr = change(*edited);
        if (hr != S_OK)
            return hr == S_FALSE ? S_OK : hr;

        const std::string text = edited->format(detail::rootNames(hive).front());
        // An existing file keeps its permission bits (07777 strips the type bits). A new file gets
        // 0644 for the machine hive and 0600 for the user hive.
        const mode_t mode = fresh.sig.exists ? (fresh.sig.mode & 07777) : (machine ? 0644 : 0600);
        const HRESULT written =
            replaceFileAtomically(path, mode, [&](int fd) { return writeAll(fd, text.data(), text.size()); });
        if (written != S_OK)
            return written;

        {
            std::lock_guard lock(mutex);
            cache[i].hr = S_OK;
            // The signature is taken after the rename, so the next current() matches the file just
            // written instead of re-reading it.
            cache[i].sig = statSig(path);
            cache[i].hive = std::move(edited);
            cache[i].errors.clear();
        }
        notifyRegistryChanged();
        return S_OK;
    }
};

FileRegistry::FileRegistry(std::string machineHivePath, std::string userHivePath)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->paths[0] = std::move(machineHivePath);
    m_impl->paths[1] = std::move(userHivePath);
    // Starting signatures are recorded so the first poll reports only changes made after
    // construction.
    m_impl->pollSigs(m_impl->polled);
}

FileRegistry::~FileRegistry() = default;

std::string FileRegistry::defaultMachineHivePath() {
    // A non-empty FERRY_REGISTRY_DIR places both hives in that directory.
    if (const char* dir = std::getenv("FERRY_REGISTRY_DIR"); dir && *dir)
        return std::string(dir) + "/machine.reg";
    return "/etc/ferry/machine.reg";
}

std::string FileRegistry::defaultUserHivePath() {
    if (const char* dir = std::getenv("FERRY_REGISTRY_DIR"); dir && *dir)
        return std::string(dir) + "/user.reg";
    // Falls back in order: XDG_CONFIG_HOME (used only when absolute), HOME, the passwd entry for
    // the effective user, then /tmp.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/ferry/user.reg";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        home = "/tmp";
    return home + "/.config/ferry/user.reg";
}

std::shared_ptr<FileRegistry> FileRegistry::withDefaultLocations() {
    return std::make_shared<FileRegistry>(defaultMachineHivePath(), defaultUserHivePath());
}

const std::string& FileRegistry::hivePath(RegHive hive) const {
    return m_impl->paths[Impl::index(hive)];
}

std::vector<std::string> FileRegistry::hiveErrors(RegHive hive) {
    try {
        return m_impl->current(hive).errors;
    } catch (...) {
        return {};
    }
}

HRESULT FileRegistry::openKey(RegHive hive, std::u16string_view path, unsigned access) {
    try {
        // Read access is checked before loading. Write access is checked only after the key is
        // found, so a missing key gives REG_E_NOT_FOUND even without write access.
        if (!m_impl->mayRead(hive))
            return REG_E_ACCESS_DENIED;
        const Loaded l = m_impl->current(hive);
        if (l.hr != S_OK)
            return l.hr;
        if (l.hive->findKey(path) == nullptr)
            return REG_E_NOT_FOUND;
        if ((access & RegAccessWrite) != 0 && !m_impl->mayWrite(hive))
            return REG_E_ACCESS_DENIED;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT FileRegistry::createKey(RegHive hive, std::u16string_view path, unsigned access) {
    // Any result from openKey other than REG_E_NOT_FOUND, success or error, is returned unchanged.
    const HRESULT hr = openKey(hive, path, access);
    if (hr != REG_E_NOT_FOUND)
        return hr;
    if (!m_impl->mayWrite(hive))
        return REG_E_ACCESS_DENIED;
    return m_impl->write(hive, [&](detail::Hive& h) {
        // The key is checked again on the freshly locked hive. If another writer made it
        // meanwhile, the result is S_FALSE, which modify turns into S_OK without writing.
        if (h.findKey(path) != nullptr)
            return S_FALSE;
        return h.createKey(path) != nullptr ? S_OK : REG_E_INVALID;
    });
}

HRESULT FileRegistry::queryValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                                 RegValue& out) {
    return m_impl->read(hive,
                        [&](const detail::Hive& h) { return detail::hiveQueryValue(h, path, name, out); });
}

HRESULT FileRegistry::setValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                               const RegValue& value) {
    return m_impl->write(hive, [&](detail::Hive& h) { return detail::hiveSetValue(h, path, name, value); });
}

HRESULT FileRegistry::deleteValue(RegHive hive, std::u16string_view path, std::u16string_view name) {
    return m_impl->write(hive, [&](detail::Hive& h) { return detail::hiveDeleteValue(h, path, name); });
}

HRESULT FileRegistry::deleteKey(RegHive hive, std::u16string_view path) {
    return m_impl->write(hive, [&](detail::Hive& h) { return h.deleteKey(path) ? S_OK : REG_E_NOT_FOUND; });
}

HRESULT FileRegistry::enumSubKeys(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) {
    return m_impl->read(hive, [&](const detail::Hive& h) { return detail::hiveEnumSubKeys(h, path, out); });
}

HRESULT FileRegistry::enumValues(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) {
    return m_impl->read(hive, [&](const detail::Hive& h) { return detail::hiveEnumValues(h, path, out); });
}

void FileRegistry::pollExternalChanges() noexcept {
    const std::int64_t now = coarseNowNs();
    // Cheap early exit when the last poll was under 2 ms ago. Relaxed ordering suffices, because a
    // stale value only moves when a poll happens.
    if (now < m_impl->nextPollNs.load(std::memory_order_relaxed))
        return;
    // try_to_lock lets a poll already running win; a concurrent caller returns instead of waiting.
    std::unique_lock lock(m_impl->pollMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    m_impl->nextPollNs.store(now + kPollIntervalNs, std::memory_order_relaxed);
    FileSig now4[4];
    m_impl->pollSigs(now4);
    bool changed = false;
    for (int i = 0; i < 4; ++i) {
        // Every differing signature is stored, and any number of changes sends one notification.
        if (!(now4[i] == m_impl->polled[i])) {
            m_impl->polled[i] = now4[i];
            changed = true;
        }
    }
    if (changed)
        notifyRegistryChanged();
}

} // namespace ferry::platform
