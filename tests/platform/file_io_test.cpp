// Walking folders below an open folder without following links, and replacing a file inside one.
#include "platform/file_io.h"
#include "platform/hresult.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using ferry::platform::UniqueFd;

namespace {

// Fixture that builds a fresh tree under the temp folder for each test: top/a/b to walk, and
// elsewhere/b as the place every planted link points to. A walk that followed a link would land in
// elsewhere. The process id in the name keeps separate test processes apart.
class FolderWalk : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("ferry-walk-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "top/a/b");
        fs::create_directories(m_dir / "elsewhere/b");
        // Opened by path once here; after this, the tests reach folders only relative to this
        // descriptor.
        m_top = ferry::platform::openFolderByPath((m_dir / "top").string());
        ASSERT_TRUE(m_top.valid());
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
    UniqueFd m_top;
};

TEST_F(FolderWalk, NeverPassesALinkAtAnyLevel) {
    struct Case {
        const char* name;
        const char* link; // made below top, pointing to "elsewhere"
        const char* walk;
        bool create;
        int error; // 0: the walk succeeds
    };
    // In each case, error is the errno a failed walk must leave. ENOENT: a folder is missing and
    // create is false. ELOOP: a link sits at the first or the last component. ENOTDIR: a regular
    // file sits on the way. EINVAL: a ".." component.
    const Case cases[] = {
        {"plain folders", nullptr, "a/b", false, 0},
        {"missing folders made", nullptr, "a/c/d", true, 0},
        {"missing folders not made", nullptr, "a/e/f", false, ENOENT},
        {"a link at the first level", "l", "l/b", true, ELOOP},
        {"a link at the last level", "a/l", "a/l", true, ELOOP},
        {"a file on the way", nullptr, "a/file/x", true, ENOTDIR},
        {"a parent name", nullptr, "a/../a", false, EINVAL},
    };
    // Made before the loop so that "a file on the way" meets a/file as a regular file; a/file/x
    // must then fail even with create set.
    std::ofstream(m_dir / "top/a/file") << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.link != nullptr)
            fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "top" / c.link);
        // Cleared so that an errno left by an earlier call cannot satisfy the check in a failing
        // case.
        errno = 0;
        const UniqueFd folder = ferry::platform::openFolderBeneath(m_top.get(), c.walk, c.create);
        EXPECT_EQ(folder.valid(), c.error == 0);
        if (c.error != 0)
            EXPECT_EQ(errno, c.error);
        else
            EXPECT_TRUE(fs::is_directory(m_dir / "top" / c.walk));
        // The link is removed inside the same case, so a later walk never meets a link planted for
        // an earlier one.
        if (c.link != nullptr)
            fs::remove(m_dir / "top" / c.link);
        // elsewhere holds only b throughout, so anything a walk made through a link would raise
        // this count above 1.
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "elsewhere"), fs::directory_iterator()), 1);
    }
}

// a/b is opened first. Then a is renamed to moved and a link named a is planted, pointing to
// elsewhere, so the old path now ends in elsewhere/b. The new file must still appear in moved/b.
TEST_F(FolderWalk, ReplacesAFileInTheOpenFolderEvenWhenItsPathChanges) {
    UniqueFd folder = ferry::platform::openFolderBeneath(m_top.get(), "a/b", false);
    ASSERT_TRUE(folder.valid());
    // The path that led there now leads elsewhere: the write stays in the folder that was opened.
    fs::rename(m_dir / "top/a", m_dir / "top/moved");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "top/a");
    const std::string text = "new contents";
    // The callback fills the file through the descriptor it is handed and returns writeAll's
    // result; the whole replace must report S_OK.
    ASSERT_EQ(ferry::platform::replaceFileAtomicallyAt(folder.get(), "f.txt", 0644,
                                                       [&](int fd) {
                                                           return ferry::platform::writeAll(fd, text.data(),
                                                                                            text.size());
                                                       }),
              S_OK);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(ferry::platform::readFileAt(folder.get(), "f.txt", back, true));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    EXPECT_TRUE(fs::exists(m_dir / "top/moved/b/f.txt"));
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere/b/f.txt"));
    // A link at the name is neither read through nor written through.
    fs::create_symlink(m_dir / "elsewhere/b", m_dir / "top/moved/b/link");
    EXPECT_FALSE(ferry::platform::readFileAt(folder.get(), "link", back));
    EXPECT_EQ(errno, ELOOP);
    // Two entries: f.txt and the link. The refused read left nothing else beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "top/moved/b"), fs::directory_iterator()), 2);
}

} // namespace
