// CKVExplorerDoc: the bound drive as the explorer views show it. It has no file of its own; it lists a
// folder's entries into rows (in the order the platform layer gives them: the program never sorts), tells
// which files are encrypted, and makes the texts of the list's cells.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ferry::win {

enum class Recognition : std::uint8_t { Pending, Plain, Encrypted };

// One row of the file list.
struct FileRow {
    std::string name; // display name, as the file system spells it
    std::string path; // full path
    bool isFolder = false;
    bool isLink = false; // a symbolic link: shown, never followed
    std::uint64_t size = 0;
    std::int64_t modified = 0; // last write, seconds since the epoch
    Recognition recognition = Recognition::Pending;
};

// The listing of one folder.
struct FolderRows {
    std::vector<FileRow> rows;
    int error = 0; // errno when the folder could not be read
};

class CKVExplorerDoc {
public:
    explicit CKVExplorerDoc(std::string boundRoot);

    const std::string& root() const { return m_root; }
    // The tree's root label: the bound folder's own name ("/" for the file system's root).
    std::string rootLabel() const;
    // True when `path` is the bound root or lies below it (by its spelling; no links are followed).
    bool contains(const std::string& path) const;

    // Every entry of `folder` as a row, recognition pending for files (folders and links are plain).
    static FolderRows listRows(const std::string& folder);
    // The folders in `folder`, as full paths, in the listing's order.
    static std::vector<std::string> subfolders(const std::string& folder);

private:
    std::string m_root;
};

// Decides whether the file at `path` is an encrypted file, as the reader would: the header at its start
// and the trailer inside the file. `sectorSize` is that of the file's volume (the chunk size when the
// header states none).
bool isEncryptedFile(const std::string& path, std::uint32_t sectorSize);

// The sector size of the volume holding `folder` (the default when it cannot be told), for isEncryptedFile.
std::uint32_t folderSectorSize(const std::string& folder, const platform::VolumeInfo& volumes);

// Fills in the recognition of the pending rows.
void recogniseRows(std::span<FileRow> rows, std::uint32_t sectorSize);

// ---- cell texts ---------------------------------------------------------------------------------------

// The size in kilobytes as the list shows it: rounded up.
std::uint64_t sizeInKilobytes(std::uint64_t bytes);

// "Dec-05-2026": the local date of `modified` with English month abbreviations.
std::u16string dateText(std::int64_t modified);

// "Yes", "No", or empty while the recognition is pending.
std::u16string encryptedText(const FileRow& row);

// The extension whose type and icon a row shows, without the dot: "pdf" for "report.pdf" and for an
// encrypted "report.pdf.xml"; empty for folders and names without one.
std::string typeExtension(const FileRow& row);

// The type name when the type database knows none: the extension in capitals and " File" ("XYZ File"),
// or "File" without an extension.
std::u16string fallbackTypeName(const std::string& extension);

} // namespace ferry::win
