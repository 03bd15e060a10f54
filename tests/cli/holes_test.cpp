// Ways the tool once lost or leaked data when used as a hostile or unlucky user would, each tried again
// as a user runs it.
#include "cli_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ferry::test::CliTest;
using json = nlohmann::json;

namespace {

const char* kPassword = "Ferry-Test-1";
const char* kOther = "Other-Passw0rd";

class Holes : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        writeFile("pw", std::string(kPassword) + "\n");
        writeFile("pw2", std::string(kOther) + "\n");
    }
    // The plaintext of an encrypted file, by the tool itself (empty on failure).
    std::string decrypted(const std::string& rel, const std::string& pwFile = "pw") {
        fs::remove_all(path("check"));
        auto r = ferry({"decrypt", "-q", "-o", "check", "--password-file", pwFile, rel});
        if (r.status != 0)
            return {};
        auto files = filesBelow("check");
        return files.size() == 1 ? readFile("check/" + files[0]) : std::string();
    }
};

// An item's output is never another item's source in the same run: "a" would be encrypted over "a.xml".
TEST_F(Holes, InPlaceOutputNeverReplacesAnotherSourceOfTheRun) {
    writeFile("d/a", "the text of a");
    writeFile("d/a.xml", "the text of a.xml");
    auto r = ferry({"encrypt", "--in-place", "--overwrite", "--password-file", "pw", "d"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("d/a: "), std::string::npos) << r.err;
    EXPECT_EQ(decrypted("d/a.xml.xml"), "the text of a.xml");
    // The text of "a" is still there: as "a" itself, or encrypted in "a.xml".
    if (fs::exists(path("d/a")))
        EXPECT_EQ(readFile("d/a"), "the text of a");
    else
        EXPECT_EQ(decrypted("d/a.xml"), "the text of a");
}

// The same through a second name of one file, as a case-insensitive file system shows "A.XML" as "a.xml":
// the output's name leads to a source of the run.
TEST_F(Holes, AnOutputNameThatLeadsToASourceIsAConflict) {
    writeFile("d/a", "the text of a");
    writeFile("e/A.XML", "the text of A.XML");
    fs::create_hard_link(path("e/A.XML"), path("d/a.xml"));
    auto r = ferry({"encrypt", "--in-place", "--overwrite", "d/a", "e/A.XML", "--password-file", "pw"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(decrypted("e/A.XML.xml"), "the text of A.XML");
    EXPECT_EQ(readFile("d/a"), "the text of a");
}

// A file with a second hard link: wiping it must not overwrite what the other name shows.
TEST_F(Holes, AHardLinkedSourceKeepsItsOtherName) {
    writeFile("d/a.txt", "shared text");
    fs::create_directories(path("keep"));
    fs::create_hard_link(path("d/a.txt"), path("keep/link.txt"));
    auto r = ferry({"encrypt", "--in-place", "--password-file", "pw", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("keep/link.txt"), "shared text");
    EXPECT_FALSE(fs::exists(path("d/a.txt")));
    EXPECT_EQ(decrypted("d/a.txt.xml"), "shared text");
    EXPECT_NE(r.err.find("d/a.txt: "), std::string::npos) << "the user is told: " << r.err;
}

// Finishing an interrupted run: an existing NAME.xml counts as done only when it carries every method the
// run asks for.
TEST_F(Holes, AnEarlierCopyMissingAMethodIsNotTakenAsFinished) {
    writeFile("d/a.txt", "two passwords wanted");
    ASSERT_EQ(ferry({"encrypt", "-o", "d", "--password-file", "pw", "d/a.txt"}).status, 0);
    auto r = ferry({"encrypt", "--in-place", "--password-file", "pw", "--password-file", "pw2", "d"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readFile("d/a.txt"), "two passwords wanted");

    // Nor one of another strength.
    writeFile("s/b.txt", "aes 128 wanted");
    ASSERT_EQ(ferry({"encrypt", "-o", "s", "--password-file", "pw", "s/b.txt"}).status, 0);
    r = ferry({"encrypt", "--in-place", "--aes", "128", "--password-file", "pw", "s"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readFile("s/b.txt"), "aes 128 wanted");

    // The same copy is taken when the run asks for what it has.
    r = ferry({"encrypt", "--in-place", "--password-file", "pw", "s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(path("s/b.txt")));
    EXPECT_EQ(decrypted("s/b.txt.xml"), "aes 128 wanted");
}

// Two items of one run never share an output: "plan" and "plan.xml" both decrypt to "plan".
TEST_F(Holes, TwoItemsWithOneOutputAreAConflict) {
    writeFile("src/plan.xml", "the secret plan");
    ASSERT_EQ(ferry({"encrypt", "-o", "d", "--password-file", "pw", "src/plan.xml"}).status, 0);
    fs::rename(path("d/plan.xml.xml"), path("d/plan.xml"));
    writeFile("d/plan", "the plain plan");
    auto r = ferry({"decrypt", "--overwrite", "-o", "out", "--password-file", "pw", "d"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("conflict"), std::string::npos) << r.err;
    const std::string got = readFile("out/d/plan");
    EXPECT_TRUE(got == "the secret plan" || got == "the plain plan") << got;
}

// Nothing the tool did not create is removed as a leftover, and no output gets a temporary-looking name.
TEST_F(Holes, LeftoverCleanupRemovesOnlyWhatTheToolCreated) {
    const std::string lookalike = ".ferry-tmp-4194303-0123456789abcdef";
    writeFile("src/" + lookalike, "a user's file with an unlucky name");
    ASSERT_EQ(ferry({"encrypt", "-o", "enc", "--password-file", "pw", "src"}).status, 0);
    auto r = ferry({"decrypt", "-o", "out", "--password-file", "pw", "enc/src"});
    // Either the file is refused (and the user told), or it arrives and stays through later runs there.
    if (fs::exists(path("out/src/" + lookalike))) {
        writeFile("other/src/y.txt", "y");
        ASSERT_EQ(ferry({"encrypt", "-o", "enc2", "--password-file", "pw", "other/src"}).status, 0);
        ASSERT_EQ(ferry({"decrypt", "-o", "out", "--password-file", "pw", "enc2/src"}).status, 0);
        EXPECT_TRUE(fs::exists(path("out/src/" + lookalike))) << "a decrypted file vanished";
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(lookalike), std::string::npos) << r.err;
    }
    // A look-alike the user keeps in a destination folder is never removed.
    writeFile("plain/y.txt", "y");
    writeFile("out2/plain/" + lookalike, "kept");
    ASSERT_EQ(ferry({"encrypt", "-o", "out2", "--password-file", "pw", "plain"}).status, 0);
    EXPECT_EQ(readFile("out2/plain/" + lookalike), "kept");
}

// A symbolic link inside the destination tree is never followed.
TEST_F(Holes, LinksInsideTheDestinationAreNotFollowed) {
    writeFile("src/docs/a.txt", "into docs");
    ASSERT_EQ(ferry({"encrypt", "-o", "enc", "--password-file", "pw", "src"}).status, 0);
    fs::create_directories(path("out/src"));
    fs::create_directories(path("elsewhere"));
    fs::create_directory_symlink("../../elsewhere", path("out/src/docs"));
    auto r = ferry({"decrypt", "-o", "out", "--password-file", "pw", "enc/src"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(filesBelow("elsewhere").empty());
    // The same for a link where an output file would go.
    writeFile("target.txt", "not to be replaced");
    fs::remove(path("out/src/docs"));
    fs::create_directories(path("out/src/docs"));
    fs::create_symlink("../../../target.txt", path("out/src/docs/a.txt"));
    r = ferry({"decrypt", "--overwrite", "-o", "out", "--password-file", "pw", "enc/src"});
    EXPECT_EQ(readFile("target.txt"), "not to be replaced");
}

// Every workstation key given on the command line is wiped from the process's arguments.
TEST_F(Holes, EveryWorkstationKeyIsScrubbedFromTheCommandLine) {
    const std::string k1 = "000102030405060708090a0b0c0d0e0f";
    const std::string k2 = "f0e0d0c0b0a090807060504030201000";
    writeFile("a.txt", "x");
    ASSERT_EQ(::mkfifo(path("slow-pw").c_str(), 0600), 0);
    // The tool waits on the FIFO for its password file, after parsing: its arguments can be read then.
    pid_t pid = spawn({"encrypt", "-o", "e", "--upc-key", k1, k2, "--password-file", "slow-pw", "a.txt"});
    std::string cmdline;
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
        if (cmdline.find("slow-pw") != std::string::npos &&
            cmdline.find(std::string(32, 'x')) != std::string::npos)
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(path("slow-pw")) << kPassword << "\n";
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(cmdline.find(k1), std::string::npos);
    EXPECT_EQ(cmdline.find(k2), std::string::npos);
}

// File names that are not UTF-8 stay the bytes they are.
TEST_F(Holes, NamesThatAreNotUtf8StayBytes) {
    const std::string name = std::string("caf\xe9-") + "\xff.txt"; // Latin-1 bytes
    writeFile("d/" + name, "latin-1 named");
    auto r = ferry({"ls", "--json", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    json list = json::parse(r.out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0]["path"].get<std::string>().empty());

    r = ferry({"encrypt", "-o", "e", "--password-file", "pw", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("e/d/" + name + ".xml")));
    r = ferry({"decrypt", "-o", "out", "--password-file", "pw", "e/d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("out/d/" + name), "latin-1 named");
}

// Control characters in names never reach the terminal raw.
TEST_F(Holes, ControlCharactersInNamesAreEscaped) {
    const std::string name = "evil\x1b]0;owned\x07\nline.txt";
    writeFile("d/" + name, "x");
    auto r = ferry({"ls", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    r = ferry({"verify", "--password-file", "pw", "d/" + name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
