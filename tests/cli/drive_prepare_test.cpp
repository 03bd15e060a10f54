// ferry drive prepare, run as an administrator runs it, on a small bundle made here and a folder that
// stands for the drive (--any-folder).
#include "cli_fixture.h"

#include "crypto/file_cipher.h"
#include "crypto/key_derivation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;
using ferry::test::CliTest;

namespace {

const std::vector<std::string> kCommonFiles = {"README.txt", "ferry", "ferrywin",
                                               "FerryFiles/lib/libdemo.so.1",
                                               "FerryFiles/share/mime/packages/demo.xml"};
const std::vector<std::string> kMacFiles = {"Ferrymac/Ferrymac.dmg/ferrymac",
                                            "Ferrymac/Ferrymac.dmg/en.lproj/Localizable.strings"};

std::string sha256Hex(const std::string& bytes) {
    std::array<std::uint8_t, 32> digest{};
    EXPECT_EQ(
        ferry::crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, digest),
        S_OK);
    std::string hex;
    for (std::uint8_t b : digest) {
        static const char* digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

class DrivePrepare : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        ASSERT_EQ(setupTAMR(), S_OK);
        makeBundle();
        fs::create_directories(path("drive"));
    }

    void makeBundle() {
        fs::remove_all(path("bundle"));
        for (const auto& rel : kCommonFiles)
            writeFile("bundle/" + rel, randomBytes(3000));
        for (const auto& rel : kMacFiles)
            writeFile("bundle/" + rel, randomBytes(500));
        for (const char* exe : {"ferrywin", "ferry", "Ferrymac/Ferrymac.dmg/ferrymac"})
            fs::permissions(path("bundle") / exe, fs::perms::owner_all, fs::perm_options::add);
        writeManifest();
    }

    void writeManifest() {
        std::string manifest;
        for (const auto& rel : filesBelow("bundle"))
            if (rel != "FerryFiles/manifest.sha256")
                manifest += sha256Hex(readFile("bundle/" + rel)) + "  " + rel + "\n";
        writeFile("bundle/FerryFiles/manifest.sha256", manifest);
    }

    ferry::test::RunResult prepare(std::vector<std::string> extra) {
        std::vector<std::string> args = {"drive", "prepare", "--any-folder", "--bundle",
                                         path("bundle").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path("drive").string());
        return ferry(args);
    }

    void setAge(const std::string& rel, std::chrono::seconds fromNow) {
        fs::last_write_time(path(rel), fs::file_time_type::clock::now() + fromNow);
    }

    nlohmann::json policyOf(const std::string& rel) {
        auto r = ferry({"policy", "show", "--json", path(rel).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }
};

TEST_F(DrivePrepare, PlacesEveryFileAndVerifiesIt) {
    for (bool withMac : {false, true}) {
        SCOPED_TRACE(withMac ? "with the Mac program" : "without the Mac program");
        fs::remove_all(path("drive"));
        fs::create_directories(path("drive"));
        auto r = prepare(withMac ? std::vector<std::string>{"--with-mac"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("every file verified"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("placed    " + path("drive/ferrywin").string()), std::string::npos) << r.out;

        std::vector<std::string> expected = kCommonFiles;
        if (withMac)
            expected.insert(expected.end(), kMacFiles.begin(), kMacFiles.end());
        expected.push_back("FerryFiles/manifest.sha256");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesBelow("drive"), expected);
        std::string manifest;
        for (const auto& rel : expected) {
            if (rel == "FerryFiles/manifest.sha256")
                continue;
            EXPECT_EQ(readFile("drive/" + rel), readFile("bundle/" + rel)) << rel;
            manifest += sha256Hex(readFile("bundle/" + rel)) + "  " + rel + "\n";
        }
        EXPECT_EQ(readFile("drive/FerryFiles/manifest.sha256"), manifest);
        EXPECT_TRUE((fs::status(path("drive/ferrywin")).permissions() & fs::perms::owner_exec) !=
                    fs::perms::none);
        EXPECT_TRUE((fs::status(path("drive/README.txt")).permissions() & fs::perms::owner_exec) ==
                    fs::perms::none);
    }
    // Again: nothing to copy.
    auto again = prepare({"--with-mac"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("0 placed, 7 unchanged"), std::string::npos) << again.out;
}

TEST_F(DrivePrepare, KeepsNewerFilesOfTheUserAndReplacesOlderOnes) {
    ASSERT_EQ(prepare({}).status, 0);
    writeFile("drive/README.txt", "my own notes");
    setAge("drive/README.txt", std::chrono::hours(1));
    writeFile("drive/FerryFiles/lib/libdemo.so.1", "an old version");
    setAge("drive/FerryFiles/lib/libdemo.so.1", -std::chrono::hours(1));

    auto r = prepare({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("drive/README.txt"), "my own notes");
    EXPECT_NE(r.err.find("README.txt: newer than the bundle's copy: kept"), std::string::npos) << r.err;
    EXPECT_EQ(readFile("drive/FerryFiles/lib/libdemo.so.1"), readFile("bundle/FerryFiles/lib/libdemo.so.1"));
    EXPECT_NE(r.out.find("1 placed, 3 unchanged, 1 kept (newer on the drive); every file verified"),
              std::string::npos)
        << r.out;
    // The drive's manifest speaks only for what is Ferry's.
    EXPECT_EQ(readFile("drive/FerryFiles/manifest.sha256").find("README.txt"), std::string::npos);
}

TEST_F(DrivePrepare, WritesThePolicyAndReadsItBack) {
    writeFile("policy.txt", "minPasswordLength = 12\nmaxIncorrectPasswordAttempts = 5\n");
    auto r = prepare({"--policy", path("policy.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("policy    written into " + path("drive/ferrywin").string() + " and read back"),
              std::string::npos)
        << r.out;
    const std::string program = readFile("bundle/ferrywin");
    const std::string onDrive = readFile("drive/ferrywin");
    ASSERT_GT(onDrive.size(), program.size());
    EXPECT_EQ(onDrive.substr(0, program.size()), program);
    auto policy = policyOf("drive/ferrywin");
    EXPECT_EQ(policy["policy_block"], true);
    EXPECT_EQ(policy["minPasswordLength"], 12);
    EXPECT_EQ(policy["maxIncorrectPasswordAttempts"], 5);
    EXPECT_NE(readFile("drive/FerryFiles/manifest.sha256").find(sha256Hex(onDrive) + "  ferrywin"),
              std::string::npos);

    // Prepared again without a policy: the drive keeps the one it carries.
    ASSERT_EQ(prepare({}).status, 0);
    EXPECT_EQ(readFile("drive/ferrywin"), onDrive);

    // With another policy: the block is replaced, not added to.
    writeFile("policy2.txt", "minPasswordLength = 10\n");
    ASSERT_EQ(prepare({"--policy", path("policy2.txt").string()}).status, 0);
    EXPECT_EQ(readFile("drive/ferrywin").size(), onDrive.size());
    policy = policyOf("drive/ferrywin");
    EXPECT_EQ(policy["minPasswordLength"], 10);
    EXPECT_EQ(policy["maxIncorrectPasswordAttempts"], 3); // the default again

    // A newer Ferrywin in the bundle replaces the drive's, which hands its policy over.
    writeFile("bundle/ferrywin", randomBytes(4000));
    setAge("bundle/ferrywin", std::chrono::hours(1));
    writeManifest();
    r = prepare({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("policy    of the replaced Ferrywin carried over"), std::string::npos) << r.out;
    EXPECT_EQ(readFile("drive/ferrywin").substr(0, 4000), readFile("bundle/ferrywin"));
    EXPECT_EQ(policyOf("drive/ferrywin")["minPasswordLength"], 10);
}

// A folder of the drive that is a link to a folder off it (an administrator preparing a stick as root
// would have the computer's own libraries replaced): nothing is written there, nor anywhere else.
TEST_F(DrivePrepare, NeverWritesThroughALinkedFolder) {
    std::vector<std::string> bundleFiles = kCommonFiles;
    bundleFiles.insert(bundleFiles.end(), kMacFiles.begin(), kMacFiles.end());
    for (const std::string linked : {"FerryFiles", "FerryFiles/lib", "FerryFiles/share", "Ferrymac"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(path("drive"));
        fs::remove_all(path("outside"));
        fs::create_directories(path("drive"));
        // The folder off the drive holds files of the names the bundle puts there.
        writeFile("outside/keep.txt", "not the drive's");
        for (const auto& rel : bundleFiles)
            if (rel.rfind(linked + "/", 0) == 0)
                writeFile("outside/" + rel.substr(linked.size() + 1), "the computer's own " + rel);
        const auto before = filesBelow("outside");
        std::map<std::string, std::string> contents;
        for (const auto& rel : before)
            contents[rel] = readFile("outside/" + rel);
        fs::create_directories(path("drive/" + linked).parent_path());
        fs::create_directory_symlink(path("outside"), path("drive/" + linked));

        auto r = prepare({"--with-mac"});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find(path("drive/" + linked).string() + " is a symbolic link"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("every file verified"), std::string::npos) << r.out;
        EXPECT_EQ(filesBelow("outside"), before);
        for (const auto& [rel, text] : contents)
            EXPECT_EQ(readFile("outside/" + rel), text) << rel;
        EXPECT_TRUE(filesBelow("drive").empty());
        EXPECT_TRUE(fs::is_symlink(path("drive/" + linked)));
    }
}

TEST_F(DrivePrepare, RefusesAndPlacesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> args; // without --any-folder unless given
        int status;
        const char* error;
    };
    const std::string bundle = path("bundle").string();
    const std::string drive = path("drive").string();
    const std::vector<Case> cases = {
        {"a folder that is not on a removable drive",
         [] {},
         {"--bundle", bundle, drive},
         2,
         "not on a removable drive"},
        {"a damaged bundle",
         [this] { writeFile("bundle/FerryFiles/lib/libdemo.so.1", "tampered"); },
         {"--any-folder", "--bundle", bundle, drive},
         1,
         "the bundle is damaged"},
        {"a manifest pointing outside the drive",
         [this] { writeFile("bundle/FerryFiles/manifest.sha256", std::string(64, 'a') + "  ../outside\n"); },
         {"--any-folder", "--bundle", bundle, drive},
         2,
         "not a line of the bundle's manifest"},
        {"a policy with an unknown field",
         [this] { writeFile("bad-policy.txt", "minPasswordLenght = 12\n"); },
         {"--any-folder", "--policy", path("bad-policy.txt").string(), "--bundle", bundle, drive},
         2,
         "unknown field"},
        {"a folder that is no bundle",
         [] {},
         {"--any-folder", "--bundle", path("drive").string(), bundle},
         2,
         "not a Ferry bundle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::vector<std::string> args = {"drive", "prepare"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = ferry(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_TRUE(filesBelow("drive").empty());
        makeBundle(); // a sound bundle for the next case
    }
}

} // namespace
