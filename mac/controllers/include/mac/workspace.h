// What the program learns from the system about drives, files and the desktop: the mounted removable
// media, a volume's file-system type, creation dates, file kinds and icons, opening a file with its
// application, and the comparison of names. Drive facts come from the platform layer; the rest are small
// seams of this program so that tests can stand in for them.
#pragma once

#include "platform/drives.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::mac {

using TimePoint = std::chrono::system_clock::time_point;

class FileDates {
public:
    virtual ~FileDates() = default;
    // When the file or folder was created; none when the file system keeps no creation time or the
    // path cannot be examined.
    virtual std::optional<TimePoint> creationDate(const std::string& path) const = 0;
};

// Creation times as the file system keeps them (statx birth time).
const FileDates& systemFileDates();

struct FileKind {
    std::u16string kindText; // "" when the system has none
    std::string kindId;      // what the desktop knows the kind by (its icon comes from it); "" for none
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // The system's kind text for a path and the icon that goes with it.
    virtual FileKind kindOf(const std::string& path, bool isFolder) const = 0;
    // Opens the file with the desktop's default application; false when none could be started.
    virtual bool openWithDefaultApplication(const std::string& path) = 0;
    // Localised, case-insensitive comparison of two names: negative, zero or positive.
    virtual int compareLocalizedCaseInsensitive(std::u16string_view a, std::u16string_view b) const = 0;
};

// A case-insensitive comparison without a locale (simple case folding of each UTF-16 unit), for
// desktops that have nothing better.
int compareCaseInsensitive(std::u16string_view a, std::u16string_view b);

// The file-system type names the program decides by: "ntfs" for the Linux NTFS drivers (ntfs, ntfs3,
// and fuseblk mounts of ntfs-3g), "udf" for udf, "cd9660" for iso9660, "msdos" for the FAT drivers,
// and any other type as the kernel names it.
std::string macFileSystemTypeName(const platform::MountedVolume& volume);

// A removable medium as the program counts them: a removable disk, a fixed disk on a USB or IEEE 1394
// bus, or optical media (which the program reads only).
bool isRemovableMedium(const platform::MountedVolume& volume);

// Whether a newly mounted volume is one the user would see as a new drive (not a RAM disk and not a
// file system of unknown origin such as an overlay or a packaged image).
bool isUserVisibleVolume(const platform::MountedVolume& volume);

class Workspace {
public:
    Workspace(const platform::DriveFacts& drives, const FileDates& dates)
        : m_drives(drives), m_dates(dates) {}

    // Mount paths of the mounted removable media, in mount-table order.
    std::vector<std::string> mountedRemovableMedia() const;
    // The file-system type name (macFileSystemTypeName) of the volume holding the path; "" when unknown.
    std::string fileSystemTypeOf(const std::string& path) const;
    std::optional<TimePoint> creationDate(const std::string& path) const {
        return m_dates.creationDate(path);
    }

    const platform::DriveFacts& drives() const { return m_drives; }

private:
    const platform::DriveFacts& m_drives;
    const FileDates& m_dates;
};

} // namespace ferry::mac
