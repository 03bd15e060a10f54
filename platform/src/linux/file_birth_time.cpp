/*
 * Reports a file's creation time through statx. It returns nothing when the call fails or the
 * filesystem does not supply STATX_BTIME; otherwise it converts the stored seconds and nanoseconds
 * since the epoch to a system_clock time point.
 */
#include "platform/file_birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace ferry::platform {

std::optional<std::chrono::system_clock::time_point> fileBirthTime(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &st) != 0)
        return std::nullopt;
    if ((st.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    const auto since =
        std::chrono::seconds(st.stx_btime.tv_sec) + std::chrono::nanoseconds(st.stx_btime.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

} // namespace ferry::platform
