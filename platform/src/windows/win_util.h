// What the Windows implementations share: UTF-8 and UTF-16, paths in their long form, Windows and NT
// errors as the POSIX numbers our interfaces report, and opening names inside an open folder.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include "platform/files.h"

#include <string>
#include <string_view>

namespace ferry::platform::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The long form of a path for the file functions: "\\?\C:\a\b" or "\\?\UNC\server\share\a"; a path in
// that form already is kept; a relative one is made absolute first.
std::wstring longPath(const std::string& utf8Path);

// A Windows error (GetLastError) or an NT status as an errno value, also stored in errno.
int errnoFromWin32(DWORD error);
int errnoFromStatus(NTSTATUS status);
int setErrnoFromLastError();
int setErrnoFromStatus(NTSTATUS status);

// True for a name that is not a plain name inside a folder here: empty, "." or "..", with a separator,
// a colon (an alternate data stream) or a character Windows refuses in names.
bool isBadName(std::wstring_view name);
// True for a name that Windows programs cannot use: the device names (CON, NUL, COM1...) with or
// without an extension, and names ending in a dot or a space.
bool isReservedWindowsName(std::wstring_view name);

// NtCreateFile of `name` inside the open folder `dir`, never through a reparse point at that name. On
// failure INVALID_HANDLE_VALUE with errno set (and the status in `*status` when given).
HANDLE openRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL, NTSTATUS* status = nullptr);

inline HANDLE handleOf(FileHandle h) {
    return reinterpret_cast<HANDLE>(h);
}
inline FileHandle fromHandle(HANDLE h) {
    return h == INVALID_HANDLE_VALUE || h == nullptr ? kNoFile : reinterpret_cast<FileHandle>(h);
}

} // namespace ferry::platform::win
