// Drives as the programs see them: the mounted volumes, what kind of drive holds each one (removable,
// fixed on a USB or IEEE 1394 bus, optical, floppy, network, RAM disk), and the changes of the mount
// table. Both GUI programs decide from these facts whether they may bind to a drive, and react when a
// drive comes or goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferry::platform {

// The kind of drive, in the terms the programs decide by.
enum class DriveKind {
    Removable, // the disk carries the removable flag (USB sticks, card readers)
    Fixed,     // a disk without the removable flag (internal disks, USB hard disks)
    Optical,   // CD/DVD/BD drives (sr devices) and the iso9660/udf file systems on them
    Floppy,    // fd devices
    Network,   // nfs, cifs, smb3, sshfs, 9p and other file systems reached over a network
    RamDisk,   // tmpfs, ramfs
    Unknown,   // anything else (overlay, proc, a loop device of unknown origin, ...)
};

// The bus that connects the disk.
enum class BusType { Unknown, Usb, Ieee1394, Other };

struct MountedVolume {
    std::string mountPoint;        // where it is mounted ("/media/ann/STICK"), as the mount table spells it
    std::string source;            // the mount source ("/dev/sdb1", "server:/share", "tmpfs")
    std::string fileSystemType;    // as the kernel names it ("vfat", "ntfs3", "fuseblk", "iso9660", ...)
    std::string fileSystemSubtype; // for fuse mounts, the subtype when known ("ntfs-3g"); else empty
    std::uint64_t deviceId = 0;    // st_dev of the mount point (major:minor as the kernel encodes it)
    DriveKind kind = DriveKind::Unknown;
    BusType bus = BusType::Unknown;
    bool readOnly = false; // mounted read-only

    bool operator==(const MountedVolume&) const = default;
};

// The removable-drive rule shared by both programs: a removable disk, or a fixed disk on a USB or
// IEEE 1394 bus. (Optical drives are accepted for binding by one program, as read-only media; the
// caller decides that, not this rule.)
bool isRemovableStorage(const MountedVolume& volume);

class DriveFacts {
public:
    virtual ~DriveFacts() = default;

    // Every mounted volume, in mount-table order. Pseudo file systems (proc, sysfs, cgroup, ...) are left
    // out.
    virtual std::vector<MountedVolume> mountedVolumes() const = 0;

    // The mounted volume that holds `path` (the longest mount point that contains it, after resolving
    // the path). Nothing when the path cannot be examined.
    virtual std::optional<MountedVolume> volumeOf(const std::string& path) const = 0;
};

// Linux: /proc/self/mountinfo and /sys (removable flag, device path for the bus, sr/fd devices). The
// roots are parameters so tests can use a prepared tree.
std::unique_ptr<DriveFacts> linuxDriveFacts(std::string mountInfoPath = "/proc/self/mountinfo",
                                            std::string sysRoot = "/sys");

// Tells when the mount table changes. The kernel signals a change of /proc/self/mountinfo as an
// exceptional condition (POLLPRI) on an open descriptor of it; a GUI hangs that descriptor on its event
// loop (Qt: a QSocketNotifier of type Exception) and calls changed() when it fires.
class MountWatcher {
public:
    virtual ~MountWatcher() = default;
    // The descriptor to poll for POLLPRI; -1 when there is none (a fake drives changes by hand).
    virtual int descriptor() const = 0;
    // Re-arms the descriptor after a notification; true when the table changed since the last call.
    virtual bool changed() = 0;
};

std::unique_ptr<MountWatcher> linuxMountWatcher(std::string mountInfoPath = "/proc/self/mountinfo");

// What changed between two lists of mounted volumes (compared by mount point and device).
struct VolumeChanges {
    std::vector<MountedVolume> mounted;
    std::vector<MountedVolume> unmounted;
};
VolumeChanges diffVolumes(const std::vector<MountedVolume>& before, const std::vector<MountedVolume>& after);

// One instance per user: a named lock held for the life of the process (flock on a file in the user's
// runtime folder). `acquire` answers false when another process of the same user holds it.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
    // True when this process now holds the lock named `name`; false when another process holds it.
    // std::system_error when it cannot be told (no private runtime folder, the lock file cannot be made).
    virtual bool acquire(const std::string& name) = 0;
};

std::unique_ptr<InstanceLock> linuxInstanceLock();

// The user's private runtime folder ($XDG_RUNTIME_DIR when it is an absolute path to a folder of this
// user that no one else may enter; otherwise a private folder below the temporary root created for
// this user). Empty when none can be had.
std::string userRuntimeFolder();

} // namespace ferry::platform
