/*
 * Manages a private working folder: a folder owned by the effective user with no group or other
 * permission bits, held open by descriptor so later work goes relative to it rather than through
 * the path. PrivateFolder opens or creates it through its parent on construction, hands out
 * randomly named subfolders and can take a non-blocking exclusive lock. Unless released, it wipes
 * the contents on destruction and removes the folder when the path still names the same folder.
 * Removal walks the tree by names relative to open descriptors without following links, with files
 * going through wipeFileAt. Also locates the user's temporary and state folders and keeps a small
 * secret file in the state folder.
 */
#include "platform/private_folder.h"

#include "platform/io_seam.h"
#include "platform/wipe.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ferry::platform {

namespace {

// Throws std::system_error carrying errno value e and a message naming the path.
[[noreturn]] void refuse(const fs::path& p, const std::string& why, int e = EPERM) {
    throw std::system_error(e, std::generic_category(), "refusing to use " + p.string() + ": " + why);
}

// Checks an opened folder: a folder, ours, closed to everyone else.
void checkPrivate(int fd, const fs::path& p) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        refuse(p, std::strerror(errno), errno);
    if (!S_ISDIR(st.st_mode))
        refuse(p, "it is not a folder", ENOTDIR);
    if (st.st_uid != ::geteuid())
        refuse(p, "it belongs to another user");
    // Any group or other bit refuses the folder: 0750 leaves 050 and fails, while 0700 passes.
    if ((st.st_mode & 077) != 0)
        refuse(p, "other users can reach it");
}

// Opens the existing folder `name` inside the folder `dirFd` without following a link and checks that it is
// private.
int openCheckedAt(int dirFd, const char* name, const fs::path& shown) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat st {};
        // A link in that place is reported as a link, whatever errno the open gave.
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            refuse(shown, "it is a symbolic link", ELOOP);
        if (e == ENOTDIR)
            refuse(shown, "it is not a folder", e);
        refuse(shown, std::strerror(e), e);
    }
    // The descriptor is closed before a refusal propagates so it does not leak.
    try {
        checkPrivate(fd, shown);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// Opens (creating when missing) a private folder `name` inside the folder `parentFd`.
int openPrivateAt(int parentFd, const char* name, const fs::path& shown) {
    // An existing name (EEXIST) is accepted here and must then pass the same checks as a new
    // folder.
    if (ferry::io::makeDirAt(parentFd, name, 0700) != 0 && errno != EEXIST)
        refuse(shown, std::string("cannot create it: ") + std::strerror(errno), errno);
    return openCheckedAt(parentFd, name, shown);
}

// Empties the folder `dirFd` (depth first), never following links.
// Returns true when nothing is left in the folder.
bool wipeContents(int dirFd, const fs::path& path, const std::function<bool(const fs::path&)>& keep) {
    int dupFd = ::dup(dirFd);
    if (dupFd < 0)
        return false;
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
        ::close(dupFd);
        return false;
    }
    // The duplicate shares its position with the folder's own descriptor: from the start every time.
    ::rewinddir(dir);
    // Names are collected before anything is removed, so deletions do not disturb the directory
    // stream.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    bool empty = true;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                // The subfolder's own result is not used; whether it was emptied shows up in the
                // removal below.
                wipeContents(sub, path / name, keep);
                ::close(sub);
            }
            // Removal is tried twice, and the folder counts as not empty only when both attempts
            // fail.
            if (ferry::io::removeFolderAt(dirFd, name.c_str()) != 0 &&
                ferry::io::removeFolderAt(dirFd, name.c_str()) != 0)
                empty = false;
        } else if (S_ISREG(st.st_mode) && keep && keep(path / name)) {
            empty = false;
        } else if (wipeFileAt(dirFd, name.c_str()) == WipeResult::Failed) {
            // Overwritten and removed; a file with other names elsewhere only loses this one.
            empty = false;
        }
    }
    return empty;
}

// Formats 16 bytes from std::random_device as 32 hex digits in 8-4-4-4-12 groups, 36 characters in
// all.
std::string guidText() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& c : b)
        c = static_cast<unsigned char>(rd());
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

} // namespace

PrivateFolder::PrivateFolder(fs::path path) : m_path(std::move(path)) {
    // A bare name such as "work" has an empty parent and is opened relative to ".".
    fs::path parent = m_path.parent_path().empty() ? fs::path(".") : m_path.parent_path();
    int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        refuse(m_path, "its parent folder cannot be opened: " + std::string(std::strerror(errno)), errno);
    // The parent descriptor is closed on both paths; on a throw it is closed before rethrowing.
    try {
        m_fd = openPrivateAt(parentFd, m_path.filename().c_str(), m_path);
    } catch (...) {
        ::close(parentFd);
        throw;
    }
    ::close(parentFd);
}

PrivateFolder::~PrivateFolder() {
    // A released folder keeps its contents, but m_fd is closed either way.
    if (!m_released)
        wipe();
    if (m_fd >= 0)
        ::close(m_fd);
}

fs::path PrivateFolder::createWorkingFolder() {
    // Up to 8 random names are tried. Only EEXIST moves on to the next name, and any other mkdir
    // error throws.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = guidText();
        if (ferry::io::makeDirAt(m_fd, name.c_str(), 0700) == 0) {
            // The new folder is checked like any other and then closed, so the caller gets only
            // its path.
            int fd = openPrivateAt(m_fd, name.c_str(), m_path / name);
            ::close(fd);
            return m_path / name;
        }
        if (errno != EEXIST)
            refuse(m_path / name, std::strerror(errno), errno);
    }
    refuse(m_path, "no free working folder name", EEXIST);
}

bool PrivateFolder::tryLock() noexcept {
    if (m_fd < 0)
        return false;
    int rc;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting, and EINTR is retried.
    while ((rc = ::flock(m_fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return false;
    // A holder that went away may have removed the folder between its creation and this lock.
    struct stat held {
    }, named{};
    if (::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        return true;
    ::flock(m_fd, LOCK_UN);
    return false;
}

void PrivateFolder::wipe() noexcept {
    if (m_fd < 0)
        return;
    // Contents go first because rmdir removes only an empty folder.
    wipeContents(m_fd, m_path, {});
    // Remove the folder itself only when the name still leads to the folder we hold.
    struct stat held {
    }, named{};
    if (::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        ::rmdir(m_path.c_str());
    ::close(m_fd);
    // Marks the folder as gone, so later wipe, lock and child calls return early and the
    // destructor does not close it again.
    m_fd = -1;
}

bool PrivateFolder::wipeContentsExcept(const std::function<bool(const fs::path&)>& inUse) noexcept {
    if (m_fd < 0)
        return true;
    try {
        // True when nothing is left; regular files for which inUse returns true stay, and they
        // make the result false.
        return wipeContents(m_fd, m_path, inUse);
    } catch (...) {
        return false;
    }
}

bool PrivateFolder::wipeChild(const std::string& name) noexcept {
    // Only a single name directly inside the folder is accepted: an empty name, ".", ".." and
    // anything containing a slash are refused.
    if (m_fd < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    try {
        struct stat st {};
        if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(st.st_mode))
            return wipeFileAt(m_fd, name.c_str()) != WipeResult::Failed;
        const int sub = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            wipeContents(sub, m_path / name, {});
            ::close(sub);
        }
        // Fails when anything inside the subfolder survived.
        return ferry::io::unlinkAt(m_fd, name.c_str(), AT_REMOVEDIR) == 0;
    } catch (...) {
        return false;
    }
}

// Throws when path is not an existing private folder; a relative path resolves against the current
// directory.
void checkPrivateFolder(const fs::path& path) {
    ::close(openCheckedAt(AT_FDCWD, path.c_str(), path));
}

fs::path userTemporaryRoot() {
    const char* t = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; an unset or relative value falls back to /tmp.
    if (t != nullptr && t[0] == '/')
        return t;
    return "/tmp";
}

std::string userStateFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/ferry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    // HOME comes first with the password database as fallback; an empty result means no state
    // folder is available.
    return home.empty() ? std::string() : home + "/.local/state/ferry";
}

namespace {

bool makePrivateFolders(const std::string& path) {
    struct stat st {};
    // An existing path, checked without following a link, is accepted only when it is a folder,
    // and its permissions are left as they are.
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const auto slash = path.rfind('/');
    // Parents are created first, recursively: for /home/u/.local/state/ferry with only /home/u
    // present, .local, state and ferry are made in that order, each as 0700 before the umask
    // applies.
    if (slash != std::string::npos && slash > 0 && !makePrivateFolders(path.substr(0, slash)))
        return false;
    // EEXIST covers another process creating the same folder in between.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool loadOrKeepUserSecret(const std::string& name, std::uint8_t* secret, std::size_t n) {
    const std::string folder = userStateFolder();
    if (folder.empty() || !makePrivateFolders(folder))
        return false;
    const std::string file = folder + "/" + name;
    // O_EXCL lets only the first caller store its secret; when the file already exists, the code
    // falls through to loading it.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool written =
            ::write(fd, secret, n) == static_cast<ssize_t>(n) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written)
            ::unlink(file.c_str());
        return written;
    }
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    std::vector<std::uint8_t> stored(n);
    // The stored bytes replace the caller's only when the file is regular, owned by the effective
    // user, closed to group and others, exactly n bytes long and fully read; otherwise secret is
    // left unchanged and false is returned.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(n) &&
                    ::pread(fd, stored.data(), n, 0) == static_cast<ssize_t>(n);
    ::close(fd);
    if (ok)
        std::copy(stored.begin(), stored.end(), secret);
    return ok;
}

} // namespace ferry::platform
