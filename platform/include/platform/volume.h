// Facts about the volume (mounted file system) that holds a path: the sector size that the encrypted
// file format aligns its content to, and the file system type (optical media are read with 2048-byte
// sectors by the Mac reader).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ferry::platform {

class VolumeInfo {
public:
    virtual ~VolumeInfo() = default;

    // Bytes per logical sector of the block device behind the file system that holds `path` (UTF-8);
    // 512 for file systems without one (tmpfs, overlay, network). False when the path cannot be examined.
    virtual bool sectorSize(const std::string& path, std::uint32_t& bytesPerSector) const = 0;

    // The file system type as the kernel names it ("vfat", "ext4", "udf", "iso9660", ...). False when
    // the path cannot be examined or its mount is not listed.
    virtual bool fileSystemType(const std::string& path, std::string& type) const = 0;
};

// True for the file systems of optical media: UDF and ISO 9660.
bool isOpticalFileSystem(const std::string& type);

// The sector size used where a volume has no block device.
inline constexpr std::uint32_t kDefaultSectorSize = 512;

// Linux: /proc/self/mountinfo and /sys/dev/block. The roots are parameters so tests can use a prepared
// tree.
//
// With `cacheUntilMountsChange` the sector size of each device is remembered until the mount table
// changes, which the kernel reports on the open mount table file (a drive cannot be swapped without an
// unmount). Every file that is opened asks for its sector size, and sysfs lookups cost microseconds.
class LinuxVolumeInfo final : public VolumeInfo {
public:
    explicit LinuxVolumeInfo(std::string mountInfoPath = "/proc/self/mountinfo", std::string sysRoot = "/sys",
                             bool cacheUntilMountsChange = false);
    ~LinuxVolumeInfo() override;
    LinuxVolumeInfo(const LinuxVolumeInfo&) = delete;
    LinuxVolumeInfo& operator=(const LinuxVolumeInfo&) = delete;

    bool sectorSize(const std::string& path, std::uint32_t& bytesPerSector) const override;
    bool fileSystemType(const std::string& path, std::string& type) const override;

private:
    std::uint32_t lookUpSectorSize(std::uint64_t device) const;

    struct Cache;
    std::string m_mountInfoPath;
    std::string m_sysRoot;
    std::unique_ptr<Cache> m_cache;
};

// The process-wide real implementation (with the cache).
const VolumeInfo& systemVolumeInfo();

// Volume facts for many files in few folders: what another VolumeInfo says about a file is remembered for
// its folder (the text before the last "/"), so the files after the first in a folder cost no look-up.
// For one run over a drive; a folder does not change volumes while it is being worked on. Thread-safe.
class FolderVolumeCache final : public VolumeInfo {
public:
    explicit FolderVolumeCache(const VolumeInfo& facts = systemVolumeInfo()) : m_facts(facts) {}

    bool sectorSize(const std::string& path, std::uint32_t& bytesPerSector) const override;
    bool fileSystemType(const std::string& path, std::string& type) const override;

private:
    const VolumeInfo& m_facts;
    mutable std::mutex m_mutex;
    mutable std::map<std::string, std::uint32_t, std::less<>> m_sectors;
    mutable std::map<std::string, std::string, std::less<>> m_types;
};

} // namespace ferry::platform
