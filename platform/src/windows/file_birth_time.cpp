/*
 * Finds when a file or folder was created on Windows. It opens the path for attributes only, with
 * backup semantics so that folders can be opened too. It then converts the creation time from 100
 * ns units since 1601 into a system_clock time point.
 */
#include "platform/file_birth_time.h"

#include "win_util.h"

namespace ferry::platform {

std::optional<std::chrono::system_clock::time_point> fileBirthTime(const std::string& path) {
    HANDLE h = ::CreateFileW(win::longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FILE_BASIC_INFO basic{};
    const bool ok = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    ::CloseHandle(h);
    // A zero creation time is treated as unknown, the same as a failure to open or query.
    if (!ok || basic.CreationTime.QuadPart == 0)
        return std::nullopt;
    const std::int64_t since1970 = basic.CreationTime.QuadPart - 116444736000000000LL; // 100 ns units
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since1970 * 100)));
}

} // namespace ferry::platform
