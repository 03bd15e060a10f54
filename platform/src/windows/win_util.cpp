/*
 * Helpers the Windows code shares: UTF-8 and UTF-16 conversion, absolute long-form paths, Win32
 * errors and NT statuses as errno values, checks on entry names, and NtCreateFile relative to an
 * open folder. openRelative reports failure through setErrnoFromStatus, which ends in
 * errnoFromWin32, so one table decides every errno produced here.
 */
#include "win_util.h"

#include <cerrno>
#include <cwctype>
#include <vector>

#ifndef FILE_OPEN_REPARSE_POINT
#define FILE_OPEN_REPARSE_POINT 0x00200000
#endif
#ifndef FILE_SYNCHRONOUS_IO_NONALERT
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#endif
#ifndef OBJ_CASE_INSENSITIVE
#define OBJ_CASE_INSENSITIVE 0x00000040L
#endif


namespace ferry::platform::win {

// Two passes: the first call only measures, the second converts into a string of exactly that
// size; if measuring fails (n is 0) the result is empty rather than an error.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Same two-pass scheme as wide, in the other direction.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

std::wstring longPath(const std::string& utf8Path) {
    std::wstring path = wide(utf8Path);
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    for (auto& c : path)
        if (c == L'/')
            c = L'\\';
    if (path.empty())
        path = L".";
    // Asked without a buffer, GetFullPathNameW returns the size with the NUL; when filling, it
    // returns the length without it, and a result above n means the path grew in between, so the
    // plain converted path is returned instead.
    const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return path;
    std::vector<wchar_t> full(n + 1);
    const DWORD got = ::GetFullPathNameW(path.c_str(), n + 1, full.data(), nullptr);
    if (got == 0 || got > n)
        return path;
    std::wstring abs(full.data(), got);
    // A network path keeps its server after the UNC prefix: \\srv\share\x becomes
    // \\?\UNC\srv\share\x, while C:\w\a becomes \\?\C:\w\a.
    if (abs.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + abs.substr(2);
    return L"\\\\?\\" + abs;
}

int errnoFromWin32(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
        return EINVAL;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_REPARSE_TAG_INVALID:
        return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    default:
        return EIO;
    }
}

// The listed statuses are mapped directly; every other one goes through RtlNtStatusToDosError and
// then the Win32 table, ending at EIO when neither knows it.
int errnoFromStatus(NTSTATUS status) {
    switch (static_cast<unsigned long>(status)) {
    case 0xC0000035UL: // name collision
        return EEXIST;
    case 0xC0000103UL: // not a directory
        return ENOTDIR;
    case 0xC00000BAUL: // a directory where a file was wanted
        return EISDIR;
    case 0xC0000121UL: // cannot delete (read-only)
        return EACCES;
    case 0xC000007FUL: // disk full
        return ENOSPC;
    default:
        return errnoFromWin32(static_cast<DWORD>(RtlNtStatusToDosError(status)));
    }
}

int setErrnoFromLastError() {
    errno = errnoFromWin32(::GetLastError());
    return errno;
}

int setErrnoFromStatus(NTSTATUS status) {
    errno = errnoFromStatus(status);
    return errno;
}

bool isBadName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..")
        return true;
    for (wchar_t c : name)
        if (c < 32 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
            c == L'>' || c == L'|')
            return true;
    return false;
}

// A trailing dot or space decides first; otherwise the part before the first dot, trailing spaces
// trimmed and upper-cased, is compared: "nul .txt" gives NUL and is reserved, com1.log gives COM1
// and is reserved, COM10 has five units and is not.
bool isReservedWindowsName(std::wstring_view name) {
    if (name.empty())
        return false;
    if (name.back() == L'.' || name.back() == L' ')
        return true;
    std::wstring base(name.substr(0, name.find(L'.')));
    while (!base.empty() && base.back() == L' ')
        base.pop_back();
    for (auto& c : base)
        c = static_cast<wchar_t>(std::towupper(c));
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* d : kDevices)
        if (base == d)
            return true;
    if (base.size() == 4 && (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) && base[3] >= L'0' &&
        base[3] <= L'9')
        return true;
    return false;
}

HANDLE openRelative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, ULONG attributes, NTSTATUS* status) {
    // The UNICODE_STRING points into name without copying, so name must outlive the call; its
    // lengths count bytes, not units, and no NUL is needed.
    UNICODE_STRING us;
    us.Buffer = const_cast<PWSTR>(name.data());
    us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    // dir as root makes name relative to that open folder; matching ignores case.
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // SYNCHRONIZE is added because synchronous I/O on the handle needs it; FILE_OPEN_REPARSE_POINT
    // opens a link or junction itself rather than its target.
    const NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status != nullptr)
        *status = st;
    // Negative NTSTATUS values are errors; warnings and informational statuses count as success
    // and the handle is returned. The status goes to *status either way.
    if (st < 0) {
        setErrnoFromStatus(st);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace ferry::platform::win
