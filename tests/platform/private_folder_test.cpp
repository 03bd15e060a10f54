#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ferry::platform::PrivateFolder;

namespace {

class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ferry-private-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_root = tmpl;
    }
    void TearDown() override { fs::remove_all(m_root); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // The text of the refusal when opening `p`, or "" when it was accepted.
    static std::string refusal(const fs::path& p) {
        try {
            PrivateFolder f(p);
            f.release();
            return "";
        } catch (const std::system_error& e) {
            return e.what();
        }
    }
    fs::path m_root;
};

TEST_F(PrivateFolderTest, IsPrivateAndWipedWhenDone) {
    fs::path outside = m_root / "outside-link-target";
    int heldOpen = -1;
    {
        PrivateFolder folder(m_root / "KVTemp");
        EXPECT_EQ(modeOf(folder.path()), 0700u);
        fs::path work = folder.createWorkingFolder();
        EXPECT_EQ(modeOf(work), 0700u);
        EXPECT_EQ(work.filename().string().size(), 36u); // GUID form
        std::ofstream(work / "plain.txt") << "secret plaintext";
        // A descriptor kept open shows whether the bytes were overwritten before the file went away.
        heldOpen = ::open((work / "plain.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(heldOpen, 0);
        // A file with a second name outside the folder: overwriting it would change what that name shows.
        std::ofstream(work / "shared.txt") << "the user's other copy";
        ASSERT_EQ(::link((work / "shared.txt").c_str(), outside.c_str()), 0);
        // A link inside pointing out must be removed, not followed.
        std::ofstream(m_root / "keep.txt") << "keep";
        fs::create_symlink(m_root / "keep.txt", work / "link");
    }
    EXPECT_FALSE(fs::exists(m_root / "KVTemp"));
    char bytes[32] = {};
    EXPECT_EQ(::pread(heldOpen, bytes, sizeof bytes, 0), 16);
    EXPECT_EQ(std::string(bytes, 16), std::string(16, '0'));
    ::close(heldOpen);
    EXPECT_EQ(read(outside), "the user's other copy");
    EXPECT_EQ(read(m_root / "keep.txt"), "keep");
}

TEST_F(PrivateFolderTest, RefusesWhatSomeoneElseMayControl) {
    fs::create_directory(m_root / "victim");
    fs::create_directory_symlink(m_root / "victim", m_root / "planted");
    EXPECT_NE(refusal(m_root / "planted").find("is a symbolic link"), std::string::npos);
    EXPECT_TRUE(fs::exists(m_root / "victim"));

    fs::create_directory(m_root / "open");
    fs::permissions(m_root / "open", fs::perms(0755));
    EXPECT_NE(refusal(m_root / "open").find("other users can reach it"), std::string::npos);

    std::ofstream(m_root / "file") << "x";
    EXPECT_NE(refusal(m_root / "file").find("not a folder"), std::string::npos);

    if (::geteuid() == 0) {
        fs::create_directory(m_root / "theirs");
        fs::permissions(m_root / "theirs", fs::perms(0700));
        ASSERT_EQ(::chown((m_root / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_NE(refusal(m_root / "theirs").find("belongs to another user"), std::string::npos);
    }

    // An existing private folder of ours is adopted.
    fs::create_directory(m_root / "ours");
    fs::permissions(m_root / "ours", fs::perms(0700));
    EXPECT_EQ(refusal(m_root / "ours"), "");
}

// The lock tells a folder in use from a left-over one. Another holder of the same folder (here a second
// opening, as another process's would be) cannot take it while the first holds it; once the holder is
// gone it can. A folder removed after it was opened is not held, even though its lock could be taken.
TEST_F(PrivateFolderTest, TheLockTellsAFolderInUse) {
    const fs::path path = m_root / "run";
    {
        PrivateFolder first(path);
        ASSERT_TRUE(first.tryLock());
        PrivateFolder second(path);
        EXPECT_FALSE(second.tryLock());
        second.release();
        first.release();
    }
    PrivateFolder again(path);
    EXPECT_TRUE(again.tryLock());
    again.release();

    PrivateFolder gone(m_root / "gone");
    fs::remove(m_root / "gone");
    EXPECT_FALSE(gone.tryLock());
}

} // namespace
