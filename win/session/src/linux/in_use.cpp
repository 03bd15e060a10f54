#include "win/in_use.h"

#include "platform/file_io.h"

#include <cerrno>
#include <fcntl.h>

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

} // namespace ferry::win
