// One row of the file table: the entry's name, size, modification date, kind and whether it is
// encrypted, plus the raw size and date the sorting uses and the full path. The table's columns are
// bound by identifier: column K shows the row's value for key K.
#pragma once

#include "mac/workspace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::mac {

// Column identifiers, which are also the row keys they show.
inline constexpr std::string_view kColumnName = "Name";
inline constexpr std::string_view kColumnSize = "Size";
inline constexpr std::string_view kColumnDateModified = "Date Modified";
inline constexpr std::string_view kColumnType = "Type";
inline constexpr std::string_view kColumnEncrypted = "Encrypted";
inline constexpr std::string_view kTableColumns[] = {kColumnName, kColumnSize, kColumnDateModified,
                                                     kColumnType, kColumnEncrypted};

struct FileRow {
    std::u16string name;                     // "Name": the entry name (shown after its icon)
    std::u16string size;                     // "Size": "" for folders
    std::uint64_t actualFileSize = 0;        // "ActualFileSize": 0 for folders
    std::u16string dateModified;             // "Date Modified": MM/dd/yyyy
    TimePoint actualDateModified;            // "ActualDateModified"
    std::u16string type;                     // "Type": the kind text, "" when there is none
    std::optional<std::u16string> encrypted; // "Encrypted": "YES"/"NO"; absent for a folder without files
    std::string fullPath;                    // "FullPath"
    bool isFolder = false;                   // what the entry is (for its icon)
    std::string kindId;                      // the desktop's name of its kind (for its icon)

    // The row as a dictionary: the text of a key, none when the row has no value for it. Numbers and
    // dates come as their decimal text (bytes, and seconds since 1970).
    std::optional<std::u16string> value(std::string_view key) const;
};

// "1023 Bytes", "1 KB" (1024 to 1048575 bytes, in whole KB), "5120 MB" (from 1048576 bytes, whole MB).
std::u16string sizeText(std::uint64_t bytes);

// The date in local time as MM/dd/yyyy with the calendar year.
std::u16string dateText(TimePoint when);

// Whether a file is encrypted, by the program's recognition test.
bool isEncryptedFile(const std::string& path);

// The "Encrypted" value of a folder: its files walked in enumeration order (into sub-folders, which
// are not counted themselves); "YES" while every file is encrypted, "NO" at the first one that is not,
// none for a folder without files.
std::optional<std::u16string> folderEncryptedValue(const std::string& folder);

// The row of the entry at `path` (a file or a folder). None when nothing can be read at the path.
std::optional<FileRow> makeFileRow(const std::string& path, const Desktop& desktop);

// The rows of a folder's entries, in directory order (hidden entries included). The entries are
// examined (status, recognition, the folder walk) on several threads at once; their kinds are asked of
// the desktop on the calling thread.
std::vector<FileRow> makeFolderRows(const std::string& folder, const Desktop& desktop);

} // namespace ferry::mac
