#include "win/in_use.h"

#include "platform/file_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::win {

// A read lease is granted only while no one has the file open for writing (EAGAIN otherwise). The lease is
// given back at once; taking it needs the file to be the user's own.
bool heldOpenForWriting(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

namespace {

bool isNumber(const char* s) {
    if (*s == '\0')
        return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

} // namespace

// Every process directory of /proc that belongs to the user, except our own; every descriptor in its fd
// folder looked at through the link (stat follows it to the open file). Processes that end on the way and
// descriptors closed on the way are simply skipped.
OpenFilesOfOtherProcesses::OpenFilesOfOtherProcesses() {
    const uid_t me = ::getuid();
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return;
    while (dirent* p = ::readdir(proc)) {
        if (!isNumber(p->d_name) || self == p->d_name)
            continue;
        const std::string base = std::string("/proc/") + p->d_name;
        struct stat owner {};
        if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != me)
            continue;
        const std::string fdFolder = base + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (fds == nullptr)
            continue;
        while (dirent* f = ::readdir(fds)) {
            if (!isNumber(f->d_name))
                continue;
            struct stat st {};
            if (::stat((fdFolder + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                m_open.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
}

bool OpenFilesOfOtherProcesses::holds(const std::string& path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return m_open.count({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) != 0;
}

} // namespace ferry::win
