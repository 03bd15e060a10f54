/*
 * Implements the EngineTest helpers, all working on paths relative to the test's private folder
 * m_dir. Files are written with an exact mode, read back whole and listed sorted so that
 * comparisons do not depend on directory order. The engine lookups (source, folder) record a
 * failure through EXPECT but still return a value, so one bad path does not stop a table of cases.
 * randomBytes and openDescriptors give reproducible content and a before-and-after count of this
 * process's descriptors.
 */
#include "engine_fixture.h"

#include "engine/leftovers.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace ferry::test {

// An empty path means the private folder could not be made, and no test may write elsewhere.
void EngineTest::SetUp() {
    ASSERT_FALSE(m_dir.path().empty());
}

void EngineTest::TearDown() {}

// Parent folders are created first; chmod comes after the write so the file gets exactly the given
// mode, whatever the umask took off at creation.
void EngineTest::writeFile(const std::string& rel, const std::string& content, mode_t mode) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
    ::chmod(path(rel).c_str(), mode);
}

std::string EngineTest::readFile(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling symlink or a FIFO also counts as existing.
bool EngineTest::exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(path(rel).c_str(), &st) == 0;
}

// Each call seeds a new generator with m_seed and then advances it: the first call uses 4242 and
// the next 4243, so contents differ between calls yet repeat on every run; each output keeps only
// its low byte.
std::string EngineTest::randomBytes(std::size_t n) {
    std::mt19937 rng(m_seed++);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// With the error_code overload a missing folder yields an empty list instead of throwing.
std::vector<std::string> EngineTest::filesBelow(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(path(rel), ec))
        if (e.is_regular_file())
            out.push_back(e.path().lexically_relative(path(rel)).string());
    std::sort(out.begin(), out.end());
    return out;
}

// rfind at position 0 is a starts-with test on the file name alone, not on the relative path.
std::vector<std::string> EngineTest::temporaryLeftovers(const std::string& rel) const {
    std::vector<std::string> found;
    for (const auto& f : filesBelow(rel))
        if (fs::path(f).filename().string().rfind(".ferry-tmp-", 0) == 0)
            found.push_back(f);
    return found;
}

// value_or keeps the test running after the EXPECT failure, with a default Source.
engine::Source EngineTest::source(const std::string& rel) const {
    engine::Outcome failure;
    auto s = engine::sourceAt(path(rel), failure);
    EXPECT_TRUE(s.has_value()) << rel;
    return s.value_or(engine::Source{});
}

// The folder is created first, so tests can name output folders that do not exist yet.
std::shared_ptr<engine::Folder> EngineTest::folder(const std::string& rel) const {
    fs::create_directories(path(rel));
    int error = 0;
    auto f = engine::Folder::open(path(rel), error);
    EXPECT_TRUE(f) << rel << ": " << error;
    return f;
}

engine::EncryptSettings EngineTest::settingsFor(std::initializer_list<const char*> list,
                                                engine::Layout layout, int aesBits) {
    engine::EncryptSettings s;
    for (const char* p : list)
        s.keys.passwords.push_back(wide(p));
    s.layout = layout;
    s.aesBits = aesBits;
    return s;
}

std::optional<std::string> EngineTest::plain(const std::string& rel, engine::Layout reader,
                                             const char* password) const {
    return decryptWithEngine(path(rel), {password}, reader);
}

// Counts the entries of /proc/self/fd, including "." and ".." and the descriptor opendir holds, so
// the number only means something compared with another call; if the folder cannot be opened it is
// 0.
int EngineTest::openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

} // namespace ferry::test
