/*
 * Provides helpers for the Mac layer: a process-wide file-dates object backed by platform birth
 * times, and a case-insensitive UTF-16 comparison. It also maps the platform's file-system type
 * names to Mac ones, and classifies volumes, which Workspace applies to its drives to list
 * removable media and name a path's file system.
 */
#include "mac/workspace.h"

#include "platform/file_birth_time.h"

#include <algorithm>
#include <cwctype>

namespace ferry::mac {

namespace {

class SystemFileDates final : public FileDates {
public:
    std::optional<TimePoint> creationDate(const std::string& path) const override {
        return platform::fileBirthTime(path);
    }
};

// Folds ASCII letters directly and leaves surrogate halves unchanged; other units go through
// towlower, whose result follows the C locale in effect.
char16_t fold(char16_t c) {
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) // half of a surrogate pair: compared as it is
        return c;
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

} // namespace

const FileDates& systemFileDates() {
    // Built once on first use and shared by every caller.
    static const SystemFileDates dates;
    return dates;
}

// Compares folded units position by position, and when one text is a prefix of the other the
// shorter sorts first. For example, "ab" against "ABC" matches two units and returns -1.
int compareCaseInsensitive(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = fold(a[i]);
        const char16_t y = fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Unrecognised types pass through unchanged. A fuseblk mount counts as ntfs only when its subtype
// names an NTFS driver.
std::string macFileSystemTypeName(const platform::MountedVolume& volume) {
    const std::string& type = volume.fileSystemType;
    if (type == "ntfs" || type == "ntfs3")
        return "ntfs";
    if (type == "fuseblk" || type.starts_with("fuseblk.")) { // ntfs-3g mounts as "fuseblk[.ntfs-3g]"
        const std::string& sub = volume.fileSystemSubtype;
        if (sub == "ntfs-3g" || sub == "lowntfs-3g" || sub == "ntfs" || sub == "ntfs3")
            return "ntfs";
    }
    if (type == "udf")
        return "udf";
    if (type == "iso9660")
        return "cd9660";
    if (type == "vfat" || type == "msdos" || type == "fat")
        return "msdos";
    return type;
}

bool isRemovableMedium(const platform::MountedVolume& volume) {
    return platform::isRemovableStorage(volume) || volume.kind == platform::DriveKind::Optical;
}

// Hides RAM disks and drives of unknown kind.
bool isUserVisibleVolume(const platform::MountedVolume& volume) {
    return volume.kind != platform::DriveKind::RamDisk && volume.kind != platform::DriveKind::Unknown;
}

std::vector<std::string> Workspace::mountedRemovableMedia() const {
    std::vector<std::string> out;
    for (const platform::MountedVolume& v : m_drives.mountedVolumes())
        if (isRemovableMedium(v))
            out.push_back(v.mountPoint);
    return out;
}

std::string Workspace::fileSystemTypeOf(const std::string& path) const {
    const auto volume = m_drives.volumeOf(path);
    // Gives an empty name when no volume is found for the path.
    return volume ? macFileSystemTypeName(*volume) : std::string();
}

} // namespace ferry::mac
