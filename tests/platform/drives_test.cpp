/*
 * Checks how mounted volumes are read and classified on Linux from a mount table in mountinfo
 * format and a sysfs tree, how the volume holding a path is found, how two volume lists are
 * compared, how a mount table is watched for changes, and how a per-name instance lock and its
 * private runtime folder behave. Most tests build a fake sysfs tree and mount table under a
 * private temporary folder and pass their paths in, so the results do not depend on the machine. A
 * few tests use the real machine; the one that mounts a tmpfs skips itself when mounting is not
 * permitted. Environment variables that tests change are saved in SetUp and restored in TearDown,
 * and forked children stand in for other processes.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;
using namespace ferry::platform;

namespace {

// A private temporary folder, and the environment variables a test changes, put back afterwards.
class DrivesTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place; canonical removes any symlink in the path, so mount
    // points written from m_root match the resolved paths the code under test compares them with.
    void SetUp() override {
        char tmpl[] = "/tmp/ferry-drives-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = fs::canonical(tmpl);
        // Each variable is stored with nullopt for unset, so TearDown can tell an unset variable
        // from an empty one.
        for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Variables are restored before the folder is removed; the folder tree is removed whole,
    // including any links the tests made in it.
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(m_root);
    }

    // Parent folders are made first, so a deep sysfs file can be written in one call.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    static std::uint64_t deviceOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return static_cast<std::uint64_t>(st.st_dev);
    }
    // Gives the "major:minor" form used in a mountinfo line's third field; makedev(8, 2) gives
    // "8:2".
    static std::string devno(std::uint64_t dev) {
        return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    }

    // Runs `body` in a child process and answers its exit code (-1 when it did not exit normally).
    static int inChild(const std::function<int()>& body) {
        // The child leaves through _exit, so it runs no atexit handlers and flushes no stdio
        // buffers copied from the parent. A body that throws yields 2, which keeps it apart from
        // the 0 and 1 the lock tests return.
        const pid_t pid = ::fork();
        if (pid == 0) {
            int code = 3;
            try {
                code = body();
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        int status = 0;
        // -1 covers a failed fork, a failed wait and a child ended by a signal.
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // Canonical path of the private temporary folder; every file a test writes lives below it.
    fs::path m_root;
    // Names with their values at SetUp, nullopt meaning unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A sysfs tree laid out as the kernel lays it out, and a mount table over it.
class DriveTreeTest : public DrivesTest {
protected:
    // Each disk sits below the controller folders of its bus (usb2, ata, fw1, mmc_host, nvme,
    // virtual); the bus and kind the classification test expects for a volume follow from where
    // its disk was placed here.
    void SetUp() override {
        DrivesTest::SetUp();
        m_sys = m_root / "sys";
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2";
        const std::string sata = "devices/pci0000:00/0000:00:17.0";
        // USB stick with two partitions, a USB hard disk that calls itself fixed, an internal SATA disk.
        disk(usb + "/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "1");
        // The numbers match the device fields of the mountinfo lines for the two partitions, so
        // each mount reaches its folder through dev/block.
        partition(usb + "/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb1", "8:17");
        partition(usb + "/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "sdb2", "8:18");
        // Removable flag 0 while on USB: the classification test expects kind Fixed yet still
        // counts it as removable storage.
        disk(usb + "/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "0");
        partition(usb + "/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "sdc1", "8:33");
        disk(sata + "/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0");
        partition(sata + "/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda2", "8:2");
        // Reachable only by name through class/block: the /home line in the mount table has a
        // device number that matches no folder, so the volume must be found through its source
        // /dev/sda3.
        partition(sata + "/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda3", "8:3", false);
        // NVMe: the disk's folder sits below the controller, not below a "block" folder.
        disk("devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "0");
        // The mount table line for /boot/efi carries 259:1.
        partition("devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme0n1p1", "259:1");
        // Optical drives (internal SATA, external USB) mounted as whole disks, a floppy.
        disk(sata + "/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "1", "11:0");
        disk(usb + "/2-3/2-3:1.0/host9/target9:0:0/9:0:0:0/block/sr1", "1", "11:1");
        disk("devices/platform/floppy.0/block/fd0", "1", "2:0");
        // A disk on IEEE 1394, a memory card in a built-in reader.
        disk("devices/pci0000:00/0000:00:1c.0/0000:05:00.0/fw1/fw1.0/host8/target8:0:0/8:0:0:0/block/sde",
             "0");
        partition(
            "devices/pci0000:00/0000:00:1c.0/0000:05:00.0/fw1/fw1.0/host8/target8:0:0/8:0:0:0/block/sde",
            "sde1", "8:65");
        // The card folder holds a type file, and a device link from the block folder leads back up
        // to it; the classification test expects kind Removable with bus Other for this card.
        const std::string card = "devices/pci0000:00/0000:00:1e.0/mmc_host/mmc0/mmc0:aaaa";
        write(m_sys / card / "type", "SD\n");
        disk(card + "/block/mmcblk0", "0");
        fs::create_directory_symlink("../..", m_sys / card / "block/mmcblk0/device");
        partition(card + "/block/mmcblk0", "mmcblk0p1", "179:1");
        // Virtual disks: a loop device, a compressed RAM disk, an encrypted mapping over a USB partition.
        disk("devices/virtual/block/loop0", "0", "7:0");
        disk("devices/virtual/block/zram0", "0", "253:0");
        disk(usb + "/2-4/2-4:1.0/host10/target10:0:0/10:0:0:0/block/sdf", "1");
        partition(usb + "/2-4/2-4:1.0/host10/target10:0:0/10:0:0:0/block/sdf", "sdf1", "8:81");
        // The mapping's slaves folder points at the USB partition sdf1, so the mounted mapper
        // device is expected to come out as Removable on USB through its underlying partition.
        disk("devices/virtual/block/dm-1", "0", "254:1");
        fs::create_directories(m_sys / "devices/virtual/block/dm-1/slaves");
        // The link sits in devices/virtual/block/dm-1/slaves; four levels up from there is
        // devices/, so the target is the sdf1 folder built above.
        fs::create_symlink("../../../../pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host10/target10:0:0/"
                           "10:0:0:0/block/sdf/sdf1",
                           m_sys / "devices/virtual/block/dm-1/slaves/sdf1");
    }

    // A disk's folder with its removable flag; linked from dev/block when it is mounted whole.
    void disk(const std::string& path, const std::string& removable, const std::string& number = "") {
        // The value is written with a trailing newline, as sysfs files read.
        write(m_sys / path / "removable", removable + "\n");
        if (!number.empty())
            link(number, path);
    }
    // A partition's folder inside its disk's, linked from dev/block (or only from class/block).
    void partition(const std::string& diskPath, const std::string& name, const std::string& number,
                   bool byNumber = true) {
        // The partition folder is nested inside its disk's folder, so the disk is its parent, as
        // in sysfs.
        write(m_sys / diskPath / name / "partition", "1\n");
        if (byNumber)
            link(number, diskPath + "/" + name);
        fs::create_directories(m_sys / "class/block");
        // From class/block, ../../ reaches the sysfs root, so the link resolves to the partition
        // folder.
        fs::create_directory_symlink("../../" + diskPath + "/" + name, m_sys / "class/block" / name);
    }
    void link(const std::string& number, const std::string& path) {
        fs::create_directories(m_sys / "dev/block");
        // dev/block entries are named by major:minor; ../../ from dev/block reaches the sysfs
        // root.
        fs::create_directory_symlink("../../" + path, m_sys / "dev/block" / number);
    }

    fs::path m_sys;
};

// Mixes lines to be left out (proc, sysfs, cgroup, devpts and other pseudo file systems, autofs
// and one line that is not in the format) with lines to be kept. Mount points use the \040 octal
// escape for spaces, one line has an extra optional field before the dash, one mounts the
// subfolder /home, and the last two lines differ in read-only flags between the per-mount options
// and the file system options.
constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "23 28 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw\n"
    "25 23 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n"
    "26 23 0:24 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "27 24 0:25 / /dev/pts rw,nosuid,noexec,relatime shared:3 - devpts devpts rw,gid=5,mode=620\n"
    "28 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
    "29 24 0:26 / /dev/mqueue rw,relatime shared:14 - mqueue mqueue rw\n"
    "30 23 0:27 / /sys/kernel/debug rw,relatime shared:15 - debugfs debugfs rw\n"
    "31 23 0:28 / /sys/kernel/tracing rw,relatime shared:16 - tracefs tracefs rw\n"
    "32 23 0:29 / /sys/kernel/security rw,relatime shared:5 - securityfs securityfs rw\n"
    "33 23 0:30 / /sys/fs/pstore rw,relatime shared:6 - pstore pstore rw\n"
    "34 23 0:31 / /sys/fs/bpf rw,relatime shared:7 - bpf bpf rw,mode=700\n"
    "35 23 0:32 / /sys/kernel/config rw,relatime shared:18 - configfs configfs rw\n"
    "36 23 0:33 / /sys/fs/fuse/connections rw,relatime shared:19 - fusectl fusectl rw\n"
    "37 24 0:34 / /dev/hugepages rw,relatime shared:13 - hugetlbfs hugetlbfs rw,pagesize=2M\n"
    "38 22 0:35 / /proc/sys/fs/binfmt_misc rw,relatime shared:20 - autofs systemd-1 rw,fd=29\n"
    "39 38 0:36 / /proc/sys/fs/binfmt_misc rw,relatime shared:21 - binfmt_misc binfmt_misc rw\n"
    "40 23 0:37 / /sys/firmware/efi/efivars rw,relatime shared:8 - efivarfs efivarfs rw\n"
    "not a mount table line\n"
    "50 28 8:17 / /media/ann/STICK rw,nosuid,nodev,relatime shared:30 - vfat /dev/sdb1 rw,uid=1000\n"
    "51 28 8:18 / /media/ann/NTFS\\040PART rw,nosuid,nodev,relatime shared:31 - ntfs3 /dev/sdb2 rw\n"
    "52 28 8:33 / /media/ann/Backup\\040Disk rw,relatime shared:32 master:7 - ext4 /dev/sdc1 rw\n"
    "53 28 259:1 / /boot/efi rw,relatime shared:33 - vfat /dev/nvme0n1p1 rw\n"
    "54 28 11:0 / /media/ann/CDROM ro,nosuid,nodev,relatime shared:34 - iso9660 /dev/sr0 ro,nojoliet\n"
    "55 28 11:1 / /media/ann/DVD ro,relatime shared:35 - udf /dev/sr1 ro\n"
    "56 28 2:0 / /media/floppy rw,relatime - vfat /dev/fd0 rw\n"
    "57 28 8:65 / /media/ann/FW rw,relatime - fuseblk /dev/sde1 rw,user_id=0,group_id=0\n"
    "58 28 179:1 / /media/ann/CARD rw,relatime - exfat /dev/mmcblk0p1 rw\n"
    "59 28 0:50 / /mnt/nfs rw,relatime shared:40 - nfs4 server:/export rw,vers=4.2\n"
    "60 28 0:51 / /mnt/smb rw,relatime shared:41 - cifs //server/share rw,vers=3.1.1\n"
    "61 28 0:52 / /home/ann/remote rw,nosuid,nodev,relatime - fuse.sshfs ann@host: rw,user_id=1000\n"
    "62 28 0:53 / /run/user/1000 rw,nosuid,nodev,relatime shared:42 - tmpfs tmpfs rw,mode=700\n"
    "63 28 0:54 / /mnt/ram rw,relatime - ramfs ramfs rw\n"
    "64 28 7:0 / /snap/core/1 ro,nodev,relatime shared:43 - squashfs /dev/loop0 ro\n"
    "65 28 253:0 / /var/cache/z rw,relatime - ext4 /dev/zram0 rw\n"
    "66 28 254:1 / /media/ann/SAFE rw,relatime - ext4 /dev/mapper/luks-1 rw\n"
    "67 28 0:55 /home /home rw,relatime shared:44 - btrfs /dev/sda3 rw,subvol=/home\n"
    "68 28 0:56 / /srv/ro-bind ro,relatime - ext4 /dev/sda2 rw\n"
    "69 28 8:17 / /media/ann/ntfs-3g rw,relatime - fuseblk.ntfs-3g /dev/sdb1 ro\n"
    "70 28 0:57 / /var/lib/docker/overlay rw,relatime - overlay overlay rw,lowerdir=/a\n";

TEST_F(DriveTreeTest, ClassifiesEveryVolumeAndLeavesOutPseudoFileSystems) {
    write(m_root / "mountinfo", kMountInfo);
    // Both sources are given by path, so only the fake mount table and sysfs tree are read.
    const auto volumes = linuxDriveFacts((m_root / "mountinfo").string(), m_sys.string())->mountedVolumes();

    using K = DriveKind;
    using B = BusType;
    struct Expected {
        const char* mountPoint;
        const char* type;
        const char* subtype;
        DriveKind kind;
        BusType bus;
        bool removableStorage;
        bool readOnly;
    };
    // Rows follow the order of the kept lines in the table. They hold a volume read-only when
    // either its per-mount options or its file system options say ro, and take the subtype from
    // the text after the first dot of the type.
    const Expected expected[] = {
        {"/", "ext4", "", K::Fixed, B::Other, false, false},
        {"/media/ann/STICK", "vfat", "", K::Removable, B::Usb, true, false},
        {"/media/ann/NTFS PART", "ntfs3", "", K::Removable, B::Usb, true, false},
        {"/media/ann/Backup Disk", "ext4", "", K::Fixed, B::Usb, true, false},
        {"/boot/efi", "vfat", "", K::Fixed, B::Other, false, false},
        {"/media/ann/CDROM", "iso9660", "", K::Optical, B::Other, false, true},
        {"/media/ann/DVD", "udf", "", K::Optical, B::Usb, false, true},
        {"/media/floppy", "vfat", "", K::Floppy, B::Other, false, false},
        {"/media/ann/FW", "fuseblk", "", K::Fixed, B::Ieee1394, true, false},
        {"/media/ann/CARD", "exfat", "", K::Removable, B::Other, true, false},
        {"/mnt/nfs", "nfs4", "", K::Network, B::Unknown, false, false},
        {"/mnt/smb", "cifs", "", K::Network, B::Unknown, false, false},
        {"/home/ann/remote", "fuse.sshfs", "sshfs", K::Network, B::Unknown, false, false},
        {"/run/user/1000", "tmpfs", "", K::RamDisk, B::Unknown, false, false},
        {"/mnt/ram", "ramfs", "", K::RamDisk, B::Unknown, false, false},
        {"/snap/core/1", "squashfs", "", K::Unknown, B::Unknown, false, true},
        {"/var/cache/z", "ext4", "", K::RamDisk, B::Unknown, false, false},
        {"/media/ann/SAFE", "ext4", "", K::Removable, B::Usb, true, false},
        {"/home", "btrfs", "", K::Fixed, B::Other, false, false},      // found through its source
        {"/srv/ro-bind", "ext4", "", K::Fixed, B::Other, false, true}, // a read-only mount of sda2
        {"/media/ann/ntfs-3g", "fuseblk.ntfs-3g", "ntfs-3g", K::Removable, B::Usb, true, true},
        {"/var/lib/docker/overlay", "overlay", "", K::Unknown, B::Unknown, false, false},
    };
    // Stops on a count mismatch, so indexing both arrays below stays in range.
    ASSERT_EQ(volumes.size(), std::size(expected));
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = volumes[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.mountPoint);
        // Escaped spaces must have been turned back into spaces, as in "NTFS PART".
        EXPECT_EQ(v.mountPoint, e.mountPoint);
        EXPECT_EQ(v.fileSystemType, e.type);
        EXPECT_EQ(v.fileSystemSubtype, e.subtype);
        EXPECT_EQ(v.kind, e.kind);
        EXPECT_EQ(v.bus, e.bus);
        // Removable storage is not the same as kind Removable: per the rows, a Fixed disk on USB
        // or IEEE 1394 counts, while an optical drive on USB does not.
        EXPECT_EQ(isRemovableStorage(v), e.removableStorage);
        EXPECT_EQ(v.readOnly, e.readOnly);
    }
    // The source keeps the device path as written, and deviceId is built from the table's
    // major:minor field.
    EXPECT_EQ(volumes[0].source, "/dev/sda2");
    EXPECT_EQ(volumes[0].deviceId, static_cast<std::uint64_t>(makedev(8, 2)));
    // Index 11 is the SMB share, whose source has no /dev path.
    EXPECT_EQ(volumes[11].source, "//server/share");
}

TEST_F(DriveTreeTest, MissingOrUnreadableSourcesGiveNoVolumesOrUnknownDrives) {
    // A mount table that cannot be opened gives an empty list.
    EXPECT_TRUE(linuxDriveFacts((m_root / "none").string(), m_sys.string())->mountedVolumes().empty());
    // The second line has no dash separator and is dropped.
    write(m_root / "mountinfo", "50 28 8:17 / /media/ann/STICK rw - vfat /dev/sdb1 rw\n"
                                "51 28 8:17 / /truncated rw\n");
    // With no sysfs tree the mount is still listed, but nothing can be learned about its drive.
    const auto volumes =
        linuxDriveFacts((m_root / "mountinfo").string(), (m_root / "nosys").string())->mountedVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].kind, DriveKind::Unknown);
    EXPECT_FALSE(isRemovableStorage(volumes[0]));
}

TEST_F(DrivesTest, VolumeOfTakesTheLongestWholeMountPointOnThePathsDevice) {
    // Every table entry but the last uses the real device of the temporary folder, so those mount
    // points match what stat reports for the paths.
    const std::string here = devno(deviceOf(m_root));
    // "ab" checks that /a only matches whole path components, not a name that merely starts with
    // the same letters.
    for (const char* folder : {"a/b/c", "ab", "with space", "a/hidden"})
        fs::create_directories(m_root / folder);
    // A path through this link must resolve to a/b before mount points are compared.
    fs::create_directory_symlink(m_root / "a/b", m_root / "link");
    const std::string r = m_root.string();
    write(m_root / "mountinfo", "1 0 " + here + " / / rw - ext4 /dev/root rw\n" + "2 1 " + here + " / " + r +
                                    "/a rw - ext4 /dev/a rw\n" + "3 2 " + here + " / " + r +
                                    "/a/b rw - ext4 /dev/b rw\n" + "4 1 " + here + " / " + r +
                                    "/ab rw - ext4 /dev/ab rw\n" + "5 1 " + here + " / " + r +
                                    "/with\\040space rw - ext4 /dev/s rw\n" +
                                    // Not the device of what is found there now (unmounted since, or
                                    // hidden under another mount).
                                    "6 2 0:999 / " + r + "/a/hidden rw - ext4 /dev/h rw\n");
    const auto facts = linuxDriveFacts((m_root / "mountinfo").string(), (m_root / "sys").string());
    const struct {
        fs::path path;
        const char* mountPoint;
    } cases[] = {
        {m_root / "a/b/c", "/a/b"},
        {m_root / "a/b", "/a/b"},
        {m_root / "a/b/c/not/yet/made.txt", "/a/b"},
        {m_root / "link/c", "/a/b"},
        {m_root / "ab", "/ab"},
        {m_root / "a", "/a"},
        {m_root / "abc", ""}, // not below /a or /ab: the root volume
        {m_root / "with space/f", "/with space"},
        {m_root / "a/hidden/f", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto v = facts->volumeOf(c.path.string());
        ASSERT_TRUE(v.has_value());
        // An empty mount point in the table above stands for the root entry "/"; the rest are
        // relative to the temporary folder.
        EXPECT_EQ(v->mountPoint, std::string(c.mountPoint).empty() ? "/" : r + c.mountPoint);
    }
    // An empty path, or a mount table that cannot be read, gives no volume.
    EXPECT_FALSE(facts->volumeOf("").has_value());
    EXPECT_FALSE(linuxDriveFacts((m_root / "none").string())->volumeOf(r).has_value());
}

TEST(DriveFactsOfThisMachine, TheRootIsMountedAndNotRemovable) {
    // Reads this machine's real mount table and sysfs.
    const auto facts = linuxDriveFacts();
    const auto root = facts->volumeOf("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->mountPoint, "/");
    EXPECT_NE(root->kind, DriveKind::Removable);
    for (const auto& v : facts->mountedVolumes())
        EXPECT_NE(v.fileSystemType, "proc") << v.mountPoint;
}

TEST(DiffVolumes, ComparesByMountPointAndDevice) {
    // Only the mount point and device number are set; diffVolumes matches volumes on these two
    // fields.
    const auto volume = [](const char* mountPoint, std::uint64_t device) {
        MountedVolume v;
        v.mountPoint = mountPoint;
        v.deviceId = device;
        return v;
    };
    const auto stick = volume("/media/STICK", 1), disk = volume("/media/DISK", 2);
    const auto otherStick = volume("/media/STICK", 3), card = volume("/media/CARD", 4);
    auto sameStickRelabelled = stick;
    sameStickRelabelled.readOnly = true; // not part of the identity

    // The order of the new list does not matter, and the read-only change is not seen as a change.
    auto changes = diffVolumes({stick, disk}, {disk, sameStickRelabelled});
    EXPECT_TRUE(changes.mounted.empty());
    EXPECT_TRUE(changes.unmounted.empty());

    // Another drive at the same mount point is one unmount and one mount.
    changes = diffVolumes({stick, disk}, {disk, otherStick, card});
    // Lists keep the order of the list they come from.
    EXPECT_EQ(changes.mounted, (std::vector<MountedVolume>{otherStick, card}));
    EXPECT_EQ(changes.unmounted, (std::vector<MountedVolume>{stick}));

    // A mount stacked twice is matched one for one.
    changes = diffVolumes({stick, stick}, {stick});
    EXPECT_TRUE(changes.mounted.empty());
    EXPECT_EQ(changes.unmounted, (std::vector<MountedVolume>{stick}));
}

TEST_F(DrivesTest, MountWatcherTellsWhenTheTableContentChanges) {
    const auto table = m_root / "mountinfo";
    write(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
    // A plain file stands in for the mount table; changed() answers whether its content differs
    // from what was last seen.
    const auto watcher = linuxMountWatcher(table.string());
    EXPECT_GE(watcher->descriptor(), 0);
    EXPECT_FALSE(watcher->changed());
    write(table, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n");
    EXPECT_TRUE(watcher->changed());
    // The content seen is remembered, so asking again without a new write answers false.
    EXPECT_FALSE(watcher->changed());

    // A table that cannot be opened gives descriptor -1 and never reports a change.
    const auto missing = linuxMountWatcher((m_root / "none").string());
    EXPECT_EQ(missing->descriptor(), -1);
    EXPECT_FALSE(missing->changed());
}

TEST_F(DrivesTest, MountWatcherWakesAPollOnARealMountAndUnmount) {
    const auto mountPoint = m_root / "mnt";
    fs::create_directory(mountPoint);
    const auto facts = linuxDriveFacts();
    // The watcher must exist before the mount, or the change would not be signalled to it.
    const auto watcher = linuxMountWatcher();
    ASSERT_GE(watcher->descriptor(), 0);
    const auto before = facts->mountedVolumes();
    // The snapshot and the watcher are taken first, so the mount shows up in both the diff and the
    // poll.
    if (::mount("ferrytest", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here (" << std::strerror(errno)
                     << "); needs CAP_SYS_ADMIN";
    // Detaches the tmpfs if a failed ASSERT leaves the test early; done is set after a successful
    // umount so it is not unmounted twice.
    struct Unmount {
        fs::path path;
        bool done = false;
        ~Unmount() {
            if (!done)
                ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{mountPoint};

    const auto waitForChange = [&] {
        // The kernel reports mount table changes as POLLPRI; poll waits up to 5000 ms and answers
        // 1 when the one descriptor is ready.
        pollfd p{watcher->descriptor(), POLLPRI, 0};
        return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLPRI) != 0;
    };
    ASSERT_TRUE(waitForChange());
    EXPECT_TRUE(watcher->changed());
    EXPECT_FALSE(watcher->changed()); // re-armed: nothing new since

    const auto during = facts->mountedVolumes();
    // (Other processes may mount and unmount meanwhile: look for ours among the changes.)
    const auto ours = [&](const std::vector<MountedVolume>& list) {
        return std::find_if(list.begin(), list.end(),
                            [&](const MountedVolume& v) { return v.mountPoint == mountPoint.string(); });
    };
    auto changes = diffVolumes(before, during);
    const auto mounted = ours(changes.mounted);
    ASSERT_NE(mounted, changes.mounted.end());
    // A tmpfs is classed as RamDisk, and its source is the first argument passed to mount().
    EXPECT_EQ(mounted->kind, DriveKind::RamDisk);
    EXPECT_EQ(mounted->source, "ferrytest");
    std::ofstream(mountPoint / "f") << "x";
    const auto v = facts->volumeOf((mountPoint / "f").string());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->mountPoint, mountPoint.string());
    // The volume's device number must equal what stat gives for a file on the tmpfs.
    EXPECT_EQ(v->deviceId, deviceOf(mountPoint / "f"));

    ASSERT_EQ(::umount(mountPoint.c_str()), 0);
    unmount.done = true;
    ASSERT_TRUE(waitForChange());
    EXPECT_TRUE(watcher->changed());
    changes = diffVolumes(during, facts->mountedVolumes());
    EXPECT_NE(ours(changes.unmounted), changes.unmounted.end());
    EXPECT_EQ(ours(changes.mounted), changes.mounted.end());
}

TEST_F(DrivesTest, InstanceLockIsHeldAgainstOtherProcessesUntilItGoesAway) {
    fs::create_directory(m_root / "run");
    // Owner-only permissions, because RuntimeFolderIsPrivateOrNone shows a runtime folder open to
    // others is not used.
    fs::permissions(m_root / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
    const auto otherProcessGets = [&](const std::string& name) {
        // The child answers 1 when it gets the lock and 0 when not; inChild maps a throw to 2 and
        // an abnormal end to -1.
        return inChild([&] { return linuxInstanceLock()->acquire(name) ? 1 : 0; });
    };

    auto lock = linuxInstanceLock();
    ASSERT_TRUE(lock->acquire("StellwickAccessUtility"));
    // Asking again for a name this object holds succeeds.
    EXPECT_TRUE(lock->acquire("StellwickAccessUtility")); // held already, by us
    EXPECT_EQ(otherProcessGets("StellwickAccessUtility"), 0);
    // Locks are per name, so a different name is free.
    EXPECT_EQ(otherProcessGets("AnotherName"), 1);
    struct stat st {};
    // lstat, so a symlink in place of the lock file would not count as the file; only the owner
    // may read and write it.
    ASSERT_EQ(::lstat((m_root / "run/StellwickAccessUtility.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A name cannot lead out of the runtime folder or hide there.
    ASSERT_TRUE(lock->acquire("../../escape/.x"));
    // The expected file name has no slash and does not start with a dot.
    EXPECT_TRUE(fs::exists(m_root / "run/_.._escape_.x.lock"));

    // Destroying the lock object releases every name it held.
    lock.reset();
    EXPECT_EQ(otherProcessGets("StellwickAccessUtility"), 1);
}

// XDG_RUNTIME_DIR is used only when it is an absolute, existing, real folder open to its owner
// alone; otherwise a folder ferry-<euid> below TMPDIR is made and used.
TEST_F(DrivesTest, RuntimeFolderIsPrivateOrNone) {
    const auto uid = std::to_string(::geteuid());
    const auto tmp = m_root / "tmp";
    fs::create_directory(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const auto own = tmp / ("ferry-" + uid);

    fs::create_directory(m_root / "private");
    fs::permissions(m_root / "private", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (m_root / "private").c_str(), 1);
    EXPECT_EQ(userRuntimeFolder(), (m_root / "private").string());

    // Not usable as the runtime folder: our own private folder below TMPDIR instead.
    fs::create_directory(m_root / "open");
    fs::permissions(m_root / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    fs::create_directory_symlink(m_root / "private", m_root / "private-link");
    for (const std::string& bad : {(m_root / "open").string(), (m_root / "private-link").string(),
                                   std::string("relative/run"), (m_root / "missing").string()}) {
        SCOPED_TRACE(bad);
        ::setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
        // The fallback folder is made on the first call and reused afterwards.
        EXPECT_EQ(userRuntimeFolder(), own.string());
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The fallback folder is made open to its owner only.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(userRuntimeFolder(), own.string());

    // Someone else's link or a folder open to others in its place: no runtime folder, and no lock.
    fs::remove(own);
    fs::create_directory(m_root / "elsewhere");
    fs::permissions(m_root / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(m_root / "elsewhere", own);
    EXPECT_EQ(userRuntimeFolder(), "");
    // With no runtime folder, acquire throws rather than answering false.
    EXPECT_THROW(linuxInstanceLock()->acquire("StellwickAccessUtility"), std::system_error);
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(m_root / "elsewhere"));
    fs::remove(own);
    fs::create_directory(own);
    // A real folder with mode 0777 is refused too.
    fs::permissions(own, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(userRuntimeFolder(), "");
}

} // namespace
