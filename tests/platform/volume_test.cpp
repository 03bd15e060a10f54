/*
 * Tests LinuxVolumeInfo, which reports a file's sector size and file-system type, against a
 * prepared /sys-like tree and mountinfo text in a temporary folder for each test. The fixture
 * writes one real file and records that file's device as "major:minor", the name the tree uses
 * under dev/block. Each test then builds only the entries it needs. A sector size comes from a
 * queue/logical_block_size file at the device or above it, and is 512 when that file is missing or
 * unusable. A constructor flag turns on caching, and a change in the mount table clears the cache.
 * The last test asks the shared systemVolumeInfo about a real file.
 */
#include "platform/volume.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A temporary folder with a real file in it, and a prepared /sys-like tree beside it.
class VolumeInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep folders apart between concurrent runs and between
        // tests. remove_all clears anything left over from an earlier run.
        m_root =
            fs::temp_directory_path() / ("ferry-volume-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "sys");
        m_file = (m_root / "file.bin").string();
        std::ofstream(m_file) << "x";
        struct stat st {};
        ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
        // For a device with major 8 and minor 1 this gives "8:1", the same form as the entries
        // under /sys/dev/block.
        m_devno = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    }
    void TearDown() override { fs::remove_all(m_root); }

    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string sys() const { return (m_root / "sys").string(); }

    fs::path m_root;
    std::string m_file;
    std::string m_devno;
};

} // namespace

TEST_F(VolumeInfoTest, SectorSizeComesFromTheDeviceQueueOrItsParentsForAPartition) {
    // /sys/dev/block/M:m is a link to the partition; the disk above it has the queue.
    const fs::path disk = m_root / "sys/devices/disk";
    fs::create_directories(disk / "part1");
    fs::create_directories(m_root / "sys/dev/block");
    // The link leads to the partition directory, which has no queue yet. The reader has to walk up
    // to the disk to find one.
    fs::create_directory_symlink(disk / "part1", m_root / "sys/dev/block" / m_devno);
    write(disk / "queue/logical_block_size", "4096\n");

    ferry::platform::LinuxVolumeInfo info("/proc/self/mountinfo", sys());
    std::uint32_t size = 0;
    ASSERT_TRUE(info.sectorSize(m_file, size));
    EXPECT_EQ(size, 4096u);

    write(disk / "part1/queue/logical_block_size", "2048\n"); // a whole-disk device has its own queue
    ASSERT_TRUE(info.sectorSize(m_file, size));
    // Once the partition has a queue of its own, that nearest queue is used instead of the disk's.
    EXPECT_EQ(size, 2048u);
}

TEST_F(VolumeInfoTest, VolumesWithoutABlockDeviceOrWithNonsenseSizesGive512) {
    struct Case {
        const char* name;
        const char* content; // nullptr: no queue at all
    };
    const Case cases[] = {
        {"no block device", nullptr}, {"zero", "0\n"}, {"text", "abc\n"}, {"huge", "99999999\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree is rebuilt for each case, so no file from an earlier case affects the next.
        fs::remove_all(m_root / "sys");
        if (c.content)
            write(m_root / "sys/dev/block" / m_devno / "queue/logical_block_size", c.content);
        ferry::platform::LinuxVolumeInfo info("/proc/self/mountinfo", sys());
        std::uint32_t size = 0;
        ASSERT_TRUE(info.sectorSize(m_file, size));
        EXPECT_EQ(size, 512u);
    }
    ferry::platform::LinuxVolumeInfo info("/proc/self/mountinfo", sys());
    std::uint32_t size = 0;
    // In this test, only a file that does not exist makes sectorSize fail; a missing or bad queue
    // still succeeds with 512.
    EXPECT_FALSE(info.sectorSize((m_root / "missing").string(), size));
}

TEST_F(VolumeInfoTest, FileSystemTypeComesFromTheMountOfTheFilesDevice) {
    const auto mountInfo = m_root / "mountinfo";
    // The table holds an ordinary entry, a line that cannot be parsed and must be skipped, and the
    // file's own device. That last entry has an octal escape in its mount point, and its type is
    // the field after the lone dash.
    write(mountInfo, "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                     "garbage line\n"
                     "40 28 " +
                         m_devno + " / /media/CD\\040ROM ro,relatime shared:1 - udf /dev/sr0 ro\n");
    ferry::platform::LinuxVolumeInfo info(mountInfo.string(), sys());
    std::string type;
    ASSERT_TRUE(info.fileSystemType(m_file, type));
    EXPECT_EQ(type, "udf");
    EXPECT_TRUE(ferry::platform::isOpticalFileSystem(type));
    EXPECT_TRUE(ferry::platform::isOpticalFileSystem("iso9660"));
    EXPECT_FALSE(ferry::platform::isOpticalFileSystem("vfat"));

    write(mountInfo, "22 28 0:21 / /proc rw,relatime - proc proc rw\n");
    // Without caching, the table is read again on each call, so the rewritten file takes effect at
    // once and the device is no longer found.
    EXPECT_FALSE(info.fileSystemType(m_file, type));
}

TEST_F(VolumeInfoTest, CachedSectorSizesLastUntilTheMountTableChanges) {
    write(m_root / "sys/dev/block" / m_devno / "queue/logical_block_size", "4096\n");
    // The third argument turns caching on, so the second answer below comes from memory and not
    // from the rewritten queue file.
    ferry::platform::LinuxVolumeInfo info("/proc/self/mountinfo", sys(), true);
    std::uint32_t size = 0;
    ASSERT_TRUE(info.sectorSize(m_file, size));
    EXPECT_EQ(size, 4096u);
    write(m_root / "sys/dev/block" / m_devno / "queue/logical_block_size", "2048\n");
    ASSERT_TRUE(info.sectorSize(m_file, size));
    EXPECT_EQ(size, 4096u); // remembered

    // Any mount or unmount forgets what was remembered.
    const auto mountPoint = m_root / "mnt";
    fs::create_directory(mountPoint);
    // A throwaway tmpfs changes the mount table without touching the device the test file lives
    // on.
    if (::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "mounting needs privileges this run does not have";
    ::umount(mountPoint.c_str());
    ASSERT_TRUE(info.sectorSize(m_file, size));
    EXPECT_EQ(size, 2048u);
}

TEST(SystemVolumeInfo, AnswersForARealFile) {
    const auto file = fs::temp_directory_path() / ("ferry-volume-real-" + std::to_string(::getpid()));
    std::ofstream(file) << "x";
    std::uint32_t size = 0;
    std::string type;
    EXPECT_TRUE(ferry::platform::systemVolumeInfo().sectorSize(file.string(), size));
    EXPECT_GE(size, 512u);
    // size & (size - 1) is zero only for a power of two. For example, 4096 & 4095 = 0, but 1536 &
    // 1535 = 1024.
    EXPECT_EQ(size & (size - 1), 0u);
    EXPECT_TRUE(ferry::platform::systemVolumeInfo().fileSystemType(file.string(), type));
    EXPECT_FALSE(type.empty());
    fs::remove(file);
}
