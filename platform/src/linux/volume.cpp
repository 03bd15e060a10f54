/*
 * Finds the logical sector size and the file-system type of the volume holding a path, starting
 * from stat's device number. Sizes come from the device's sysfs queue attribute. When that fails,
 * they come from the block device named as the mount source. Types come from the matching mount
 * table entry. With caching on, sizes are kept per device until the open mount table reports a
 * change through poll.
 */
#include "platform/volume.h"

#include "linux/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace ferry::platform {

namespace {

// Upper bound for a parsed size (1 MiB); larger, zero or non-numeric values are rejected.
constexpr std::uint32_t kMaxSectorSize = 1u << 20;

using linux_mounts::MountTableEntry;

bool findMount(const std::string& mountInfoPath, dev_t dev, MountTableEntry& found) {
    for (auto& e : linux_mounts::readMountTable(mountInfoPath)) {
        if (e.major == major(dev) && e.minor == minor(dev)) {
            found = std::move(e);
            return true;
        }
    }
    return false;
}

// A small decimal number from a sysfs attribute file (plain system calls: this runs for every file opened).
bool readSize(const std::string& file, std::uint32_t& value) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    std::uint64_t v = 0;
    ssize_t i = 0;
    // Parsing stops at the first non-digit, such as the trailing newline, or once v passes 1 MiB,
    // so v cannot overflow. "512\n" gives 512; "0" and "2000000" fail.
    for (; i < n && text[i] >= '0' && text[i] <= '9' && v <= kMaxSectorSize; ++i)
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (i == 0 || v == 0 || v > kMaxSectorSize)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The logical block size of a block device: its own queue, or for a partition its parent's.
bool blockSizeOf(const std::string& sysRoot, unsigned maj, unsigned min, std::uint32_t& size) {
    // For 8:1 this reads /sys/dev/block/8:1/queue/logical_block_size. A partition has no queue of
    // its own, so the second read goes through ".." to its parent disk.
    const std::string dev = sysRoot + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
    return readSize(dev + "/queue/logical_block_size", size) ||
           readSize(dev + "/../queue/logical_block_size", size);
}

} // namespace


struct LinuxVolumeInfo::Cache {
    std::mutex mutex;
    int mountWatch = -1; // the mount table, open to learn of mounts and unmounts
    std::unordered_map<std::uint64_t, std::uint32_t> sizes;
};

LinuxVolumeInfo::LinuxVolumeInfo(std::string mountInfoPath, std::string sysRoot, bool cacheUntilMountsChange)
    : m_mountInfoPath(std::move(mountInfoPath)), m_sysRoot(std::move(sysRoot)),
      m_cache(cacheUntilMountsChange ? std::make_unique<Cache>() : nullptr) {}

LinuxVolumeInfo::~LinuxVolumeInfo() {
    if (m_cache && m_cache->mountWatch >= 0)
        ::close(m_cache->mountWatch);
}

std::uint32_t LinuxVolumeInfo::lookUpSectorSize(std::uint64_t device) const {
    const auto dev = static_cast<dev_t>(device);
    std::uint32_t size = 0;
    if (blockSizeOf(m_sysRoot, major(dev), minor(dev), size))
        return size;
    // File systems such as btrfs report an anonymous device number; their mount names the device.
    MountTableEntry mount;
    // Only sources under /dev/ are stat'ed, and a block device there supplies its real number
    // through st_rdev.
    if (findMount(m_mountInfoPath, dev, mount) && mount.source.rfind("/dev/", 0) == 0) {
        struct stat src {};
        if (::stat(mount.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode) &&
            blockSizeOf(m_sysRoot, major(src.st_rdev), minor(src.st_rdev), size))
            return size;
    }
    return kDefaultSectorSize;
}

bool LinuxVolumeInfo::sectorSize(const std::string& path, std::uint32_t& bytesPerSector) const {
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return false;
        const auto device = static_cast<std::uint64_t>(st.st_dev);
        // Without a cache, every call repeats the sysfs and mount table lookup.
        if (!m_cache) {
            bytesPerSector = lookUpSectorSize(device);
            return true;
        }
        std::lock_guard lock(m_cache->mutex);
        if (m_cache->mountWatch < 0) {
            // The first cached call opens the watch instead of polling it. If that open fails,
            // sizes are returned but not stored, and each call retries the open.
            m_cache->mountWatch = ::open(m_mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            // A change of the mount table shows once as a priority event.
            struct pollfd watch {
                m_cache->mountWatch, POLLPRI, 0
            };
            // POLLERR also counts as a change and clears every cached size.
            if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0)
                m_cache->sizes.clear();
        }
        if (const auto hit = m_cache->sizes.find(device); hit != m_cache->sizes.end()) {
            bytesPerSector = hit->second;
            return true;
        }
        bytesPerSector = lookUpSectorSize(device);
        if (m_cache->mountWatch >= 0) {
            // At 64 devices the whole cache is cleared rather than one entry evicted.
            if (m_cache->sizes.size() >= 64)
                m_cache->sizes.clear();
            m_cache->sizes.emplace(device, bytesPerSector);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// False when stat fails or no mount entry has the path's device number.
bool LinuxVolumeInfo::fileSystemType(const std::string& path, std::string& type) const {
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return false;
        MountTableEntry mount;
        if (!findMount(m_mountInfoPath, st.st_dev, mount))
            return false;
        type = mount.type;
        return true;
    } catch (...) {
        return false;
    }
}

const VolumeInfo& systemVolumeInfo() {
    // Created on first call, with caching on, and shared by all callers.
    static const LinuxVolumeInfo info("/proc/self/mountinfo", "/sys", true);
    return info;
}

} // namespace ferry::platform
