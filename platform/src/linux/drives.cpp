#include "platform/drives.h"

#include "linux/mount_table.h"
#include "platform/private_folder.h"
#include "platform/volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace ferry::platform {

namespace {

using linux_mounts::MountTableEntry;

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
    for (const auto item : list)
        if (s == item)
            return true;
    return false;
}

// File systems of the kernel's own making that hold no one's files.
bool isPseudoFileSystem(std::string_view type) {
    return isOneOf(type,
                   {"proc",      "sysfs",   "cgroup",      "cgroup2",  "devpts", "devtmpfs",   "mqueue",
                    "debugfs",   "tracefs", "securityfs",  "pstore",   "bpf",    "configfs",   "fusectl",
                    "hugetlbfs", "autofs",  "binfmt_misc", "efivarfs", "nsfs",   "rpc_pipefs", "nfsd",
                    "selinuxfs", "smackfs", "cpuset",      "resctrl",  "xenfs",  "binder",     "fuse.lxcfs"});
}

// The subtype of a FUSE mount, which the kernel appends to the type ("fuse.sshfs", "fuseblk.ntfs-3g").
std::string fuseSubtype(std::string_view type) {
    for (const std::string_view prefix : {"fuse.", "fuseblk."})
        if (type.substr(0, prefix.size()) == prefix)
            return std::string(type.substr(prefix.size()));
    return {};
}

// Shares reached over a network, including the host folders of virtual machines, which behave like one.
bool isNetworkFileSystem(std::string_view type, std::string_view fuseProgram) {
    return isOneOf(type,
                   {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "ncp", "afs", "ceph", "glusterfs", "9p",
                    "lustre", "coda", "davfs", "orangefs", "beegfs", "gpfs", "vboxsf", "virtiofs"}) ||
           isOneOf(fuseProgram,
                   {"sshfs", "rclone", "davfs", "davfs2", "s3fs", "curlftpfs", "gcsfuse", "ceph", "ceph-fuse",
                    "glusterfs", "smbnetfs", "afpfs", "vmhgfs-fuse", "blobfuse", "blobfuse2", "goofys"});
}

// "sr0" for prefix "sr": the prefix followed by a unit number.
bool isNamed(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
           name[prefix.size()] >= '0' && name[prefix.size()] <= '9';
}

// The first line of a sysfs attribute, without its line end; empty when missing.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    return value;
}

struct BlockFacts {
    DriveKind kind = DriveKind::Unknown;
    BusType bus = BusType::Unknown;
};

// Block devices as sysfs shows them: /sys/dev/block/M:m and /sys/class/block/<name> lead into
// /sys/devices/..., where a disk's folder holds its partitions' folders and the path names the buses
// that reach it.
class SysBlock {
public:
    explicit SysBlock(const std::string& sysRoot) {
        std::error_code ec;
        m_root = fs::canonical(sysRoot, ec);
    }

    // Facts of the device major:minor, or of the device the mount source names (file systems such as
    // btrfs report an anonymous device number of their own).
    BlockFacts facts(unsigned maj, unsigned min, const std::string& source) {
        const auto key = std::make_pair(maj, min);
        if (const auto hit = m_cache.find(key); hit != m_cache.end())
            return hit->second;
        BlockFacts result;
        fs::path device = resolve(fs::path("dev/block") / (std::to_string(maj) + ":" + std::to_string(min)));
        if (device.empty() && source.rfind("/dev/", 0) == 0) {
            std::error_code ec;
            fs::path named = fs::canonical(source, ec);
            device = resolve(fs::path("class/block") / (ec ? fs::path(source) : named).filename());
        }
        if (!device.empty())
            result = classify(device, 0);
        m_cache.emplace(key, result);
        return result;
    }

private:
    // The device folder below /sys/devices that a link of sysfs leads to; empty when there is none.
    fs::path resolve(const fs::path& link) const {
        if (m_root.empty())
            return {};
        std::error_code ec;
        fs::path target = fs::canonical(m_root / link, ec);
        if (ec)
            return {};
        const fs::path relative = target.lexically_relative(m_root);
        if (relative.empty() || *relative.begin() != "devices")
            return {};
        return target;
    }

    BlockFacts classify(const fs::path& device, int depth) {
        std::error_code ec;
        const fs::path disk = fs::exists(device / "partition", ec) ? device.parent_path() : device;
        const std::string name = disk.filename().string();
        // A mapped device over one other (an encrypted volume on a stick) is that device's kind of drive.
        if (depth < 8 && name.rfind("dm-", 0) == 0) {
            fs::path only;
            int count = 0;
            for (const auto& slave : fs::directory_iterator(disk / "slaves", ec)) {
                only = slave.path();
                ++count;
            }
            if (count == 1)
                if (const fs::path under = resolve(only.lexically_relative(m_root)); !under.empty())
                    return classify(under, depth + 1);
        }
        BlockFacts facts;
        facts.bus = busOf(disk);
        if (isNamed(name, "sr"))
            facts.kind = DriveKind::Optical;
        else if (isNamed(name, "fd"))
            facts.kind = DriveKind::Floppy;
        else if (isNamed(name, "zram") || isNamed(name, "ram"))
            facts.kind = DriveKind::RamDisk;
        else if (attribute(disk / "removable") == "1")
            facts.kind = DriveKind::Removable;
        else if (isNamed(name, "mmcblk") && attribute(disk / "device/type") == "SD")
            facts.kind = DriveKind::Removable; // a memory card, even in a built-in reader
        else if (facts.bus != BusType::Unknown)
            facts.kind = DriveKind::Fixed;
        return facts; // loop devices and other virtual disks stay Unknown
    }

    // The bus nearest to the disk among those its device path passes through; Unknown for virtual devices.
    BusType busOf(const fs::path& disk) const {
        const fs::path relative = disk.lexically_relative(m_root);
        auto part = relative.begin();
        if (part == relative.end() || *part != "devices" || ++part == relative.end() || *part == "virtual")
            return BusType::Unknown;
        BusType bus = BusType::Other;
        for (; part != relative.end(); ++part) {
            const std::string component = part->string();
            if (isNamed(component, "usb"))
                bus = BusType::Usb;
            else if (isNamed(component, "fw") || component == "ieee1394" ||
                     component.rfind("firewire", 0) == 0)
                bus = BusType::Ieee1394;
        }
        return bus;
    }

    fs::path m_root;
    std::map<std::pair<unsigned, unsigned>, BlockFacts> m_cache;
};

MountedVolume describe(const MountTableEntry& entry, SysBlock& sys) {
    MountedVolume v;
    v.mountPoint = entry.mountPoint;
    v.source = entry.source;
    v.fileSystemType = entry.type;
    v.fileSystemSubtype = fuseSubtype(entry.type);
    v.deviceId = static_cast<std::uint64_t>(makedev(entry.major, entry.minor));
    // Writes fail when either the mount or the file system itself is read-only.
    v.readOnly =
        linux_mounts::hasOption(entry.options, "ro") || linux_mounts::hasOption(entry.superOptions, "ro");
    if (isNetworkFileSystem(entry.type, v.fileSystemSubtype)) {
        v.kind = DriveKind::Network;
    } else if (entry.type == "tmpfs" || entry.type == "ramfs") {
        v.kind = DriveKind::RamDisk;
    } else {
        const BlockFacts facts = sys.facts(entry.major, entry.minor, entry.source);
        v.kind = facts.kind;
        v.bus = facts.bus;
        if (isOpticalFileSystem(entry.type))
            v.kind = DriveKind::Optical;
    }
    return v;
}

// True when `path` is `mountPoint` or lies below it (whole components only).
bool contains(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/")
        return true;
    return path.rfind(mountPoint, 0) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

class LinuxDriveFacts final : public DriveFacts {
public:
    LinuxDriveFacts(std::string mountInfoPath, std::string sysRoot)
        : m_mountInfoPath(std::move(mountInfoPath)), m_sysRoot(std::move(sysRoot)) {}

    std::vector<MountedVolume> mountedVolumes() const override {
        SysBlock sys(m_sysRoot);
        std::vector<MountedVolume> volumes;
        for (const auto& entry : linux_mounts::readMountTable(m_mountInfoPath))
            if (!isPseudoFileSystem(entry.type))
                volumes.push_back(describe(entry, sys));
        return volumes;
    }

    std::optional<MountedVolume> volumeOf(const std::string& path) const override {
        if (path.empty())
            return std::nullopt;
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(absolute, ec);
        if (ec || resolved.empty())
            return std::nullopt;
        // A path that does not exist yet lies on the volume of its nearest existing folder.
        struct stat st {};
        fs::path existing = resolved;
        while (::stat(existing.c_str(), &st) != 0) {
            if ((errno != ENOENT && errno != ENOTDIR) || existing == existing.parent_path())
                return std::nullopt;
            existing = existing.parent_path();
        }
        const std::string text = resolved.string();
        // The longest mount point that holds the path; among those, one whose device is the path's device
        // wins (a mount hidden under a later one, or gone since the table was read, does not).
        const MountedVolume* best = nullptr;
        const MountedVolume* bestOnDevice = nullptr;
        const auto volumes = mountedVolumes();
        for (const auto& v : volumes) {
            if (!contains(v.mountPoint, text))
                continue;
            if (best == nullptr || v.mountPoint.size() >= best->mountPoint.size())
                best = &v;
            if (v.deviceId == static_cast<std::uint64_t>(st.st_dev) &&
                (bestOnDevice == nullptr || v.mountPoint.size() >= bestOnDevice->mountPoint.size()))
                bestOnDevice = &v;
        }
        if (bestOnDevice != nullptr)
            return *bestOnDevice;
        if (best != nullptr)
            return *best;
        return std::nullopt;
    }

private:
    std::string m_mountInfoPath;
    std::string m_sysRoot;
};

class LinuxMountWatcher final : public MountWatcher {
public:
    explicit LinuxMountWatcher(std::string path) : m_path(std::move(path)) {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        read(m_content);
    }
    ~LinuxMountWatcher() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LinuxMountWatcher(const LinuxMountWatcher&) = delete;
    LinuxMountWatcher& operator=(const LinuxMountWatcher&) = delete;

    int descriptor() const override { return m_fd; }

    bool changed() override {
        std::string now;
        if (!read(now) || now == m_content)
            return false;
        m_content = std::move(now);
        return true;
    }

private:
    // The table as it is now: the kernel builds it afresh when the open file is read from its start.
    bool read(std::string& content) const {
        if (m_fd >= 0)
            return ::lseek(m_fd, 0, SEEK_SET) == 0 && linux_mounts::readToEnd(m_fd, content);
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = linux_mounts::readToEnd(fd, content);
        ::close(fd);
        return ok;
    }

    std::string m_path;
    int m_fd = -1;
    std::string m_content;
};

// A lock name as a file name: no folder separators, not hidden, not "." or "..", not overlong.
std::string lockFileName(const std::string& name) {
    std::string file;
    for (const char c : name)
        file.push_back(c == '/' || c == '\0' ? '_' : c);
    file.erase(0, file.find_first_not_of('.'));
    if (file.size() > 200)
        file.resize(200);
    return (file.empty() ? std::string("instance") : file) + ".lock";
}

class LinuxInstanceLock final : public InstanceLock {
public:
    ~LinuxInstanceLock() override {
        for (const auto& held : m_held)
            ::close(held.second);
    }

    bool acquire(const std::string& name) override {
        const std::string file = lockFileName(name);
        if (m_held.count(file) != 0)
            return true;
        const std::string folder = userRuntimeFolder();
        if (folder.empty())
            throw std::system_error(EACCES, std::generic_category(),
                                    "no private runtime folder to hold the instance lock " + file);
        const std::string path = folder + "/" + file;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot open the instance lock " + path);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw std::system_error(EINVAL, std::generic_category(),
                                    "the instance lock is not a file: " + path);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK)
                return false;
            throw std::system_error(e, std::generic_category(), "cannot lock " + path);
        }
        m_held.emplace(file, fd);
        return true;
    }

private:
    std::map<std::string, int> m_held; // lock file name -> the locked descriptor
};

} // namespace

bool isRemovableStorage(const MountedVolume& volume) {
    return volume.kind == DriveKind::Removable ||
           (volume.kind == DriveKind::Fixed &&
            (volume.bus == BusType::Usb || volume.bus == BusType::Ieee1394));
}

std::unique_ptr<DriveFacts> linuxDriveFacts(std::string mountInfoPath, std::string sysRoot) {
    return std::make_unique<LinuxDriveFacts>(std::move(mountInfoPath), std::move(sysRoot));
}

std::unique_ptr<MountWatcher> linuxMountWatcher(std::string mountInfoPath) {
    return std::make_unique<LinuxMountWatcher>(std::move(mountInfoPath));
}

VolumeChanges diffVolumes(const std::vector<MountedVolume>& before, const std::vector<MountedVolume>& after) {
    using Key = std::pair<std::string, std::uint64_t>;
    // Counted, so that a mount stacked twice on one point with one device is matched one for one.
    std::map<Key, int> remaining;
    for (const auto& v : before)
        ++remaining[{v.mountPoint, v.deviceId}];
    VolumeChanges changes;
    for (const auto& v : after) {
        auto& count = remaining[{v.mountPoint, v.deviceId}];
        if (count > 0)
            --count;
        else
            changes.mounted.push_back(v);
    }
    // What is left of `before` went away.
    for (const auto& v : before) {
        auto& count = remaining[{v.mountPoint, v.deviceId}];
        if (count > 0) {
            --count;
            changes.unmounted.push_back(v);
        }
    }
    return changes;
}

std::unique_ptr<InstanceLock> linuxInstanceLock() {
    return std::make_unique<LinuxInstanceLock>();
}

std::string userRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        try {
            checkPrivateFolder(runtime);
            return runtime;
        } catch (const std::exception&) {
            // not usable: fall back to our own folder
        }
    }
    const fs::path own = userTemporaryRoot() / ("ferry-" + std::to_string(::geteuid()));
    try {
        PrivateFolder folder(own);
        folder.release();
        return own.string();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace ferry::platform
