/*
 * Lists one folder's entries through the Windows find API. It drops the dot entries and marks
 * reparse points as links that are never folders. It returns folders first, then the other
 * entries, each group ordered by nameLess. A failure to start the search goes into
 * FolderListing::error as an errno value, and hasSubfolder is built on the folders-only listing.
 */
#include "platform/folder_listing.h"

#include "win_util.h"

#include <algorithm>
#include <cerrno>

namespace ferry::platform {

namespace {

constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// Converts a FILETIME, counted in 100-nanosecond ticks since 1601, to whole seconds since 1970. A
// value equal to kEpochDifference gives 0, and one 10000000 larger gives 1. The division truncates
// toward zero.
std::int64_t unixSeconds(FILETIME t) {
    const std::int64_t v = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (v - kEpochDifference) / 10000000;
}

} // namespace

FolderListing listFolder(const std::string& folder, ListWhat what) {
    FolderListing out;
    std::wstring pattern = win::longPath(folder);
    // An empty path gets no separator, so the pattern becomes a bare "*".
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW d{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d,
                                  what == ListWhat::FoldersOnly ? FindExSearchLimitToDirectories
                                                                : FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // A folder with no match at all is an empty listing, not an error.
        out.error = e == ERROR_FILE_NOT_FOUND ? 0 : win::errnoFromWin32(e);
        return out;
    }
    do {
        const std::wstring_view name(d.cFileName);
        if (name == L"." || name == L"..")
            continue;
        FolderEntry e;
        e.name = win::narrow(name);
        e.isLink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        e.isFolder = !e.isLink && (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The kind is filtered here as well, so links and files never appear in a folders-only
        // listing, whatever the search limit returns.
        if (what == ListWhat::FoldersOnly && !e.isFolder)
            continue;
        // Folders and links keep the entry's default size.
        if (!e.isFolder && !e.isLink)
            e.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
        e.modified = unixSeconds(d.ftLastWriteTime);
        out.entries.push_back(std::move(e));
    } while (::FindNextFileW(h, &d));
    ::FindClose(h);
    std::sort(out.entries.begin(), out.entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.isFolder != b.isFolder)
            return a.isFolder;
        return nameLess(a.name, b.name);
    });
    return out;
}

// True when the folder holds at least one folder that is not a link; a folder that cannot be
// listed gives false.
bool hasSubfolder(const std::string& folder) {
    const FolderListing l = listFolder(folder, ListWhat::FoldersOnly);
    return !l.entries.empty();
}

} // namespace ferry::platform
