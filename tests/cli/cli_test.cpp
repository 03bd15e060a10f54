// The ferry tool as a user runs it: exit status, what it prints, and the files it leaves behind.
#include "cli_fixture.h"

#include "container/file_format.h"
#include "container/rs_file_parser.h"
#include "crypto/file_cipher.h"
#include "macformat/mac_file_reader.h"
#include "macformat/rs_file_parser.h"
#include "platform/text.h"
#include "tlv/key_request.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using ferry::container::CRSFileParser;
using ferry::macformat::MacFileReader;

namespace fs = std::filesystem;
using ferry::test::CliTest;
using json = nlohmann::json;

namespace {

// Twelve characters including a digit, so it also passes the stricter policy of
// PolicyWrittenIntoAnExecutableGovernsIt.
const char* kPassword = "Ferry-Test-1";

class FerryCommand : public CliTest {
protected:
    // Every test gets "pw" with the right password and "wrong" with another, each ending in a
    // newline.
    void SetUp() override {
        CliTest::SetUp();
        writeFile("pw", std::string(kPassword) + "\n");
        writeFile("wrong", "not-the-password\n");
    }
    // A small drive: a file spanning several stream blocks, one of several chunks with a partial last
    // block, a tiny one, nested folders.
    void makeDrive(const std::string& root) {
        // 9 MiB plus 7 bytes, so the content ends in a partial block; the info checks below depend
        // on this size.
        writeFile(root + "/big.bin", randomBytes(9 * 1024 * 1024 + 7));
        writeFile(root + "/docs/report.doc", randomBytes(1000));
        writeFile(root + "/docs/deeper/note.txt", "hello\n");
        writeFile(root + "/Notes.XML.txt", randomBytes(32));
    }
    // Returns the names whose bytes differ; the name lists are compared with EXPECT_EQ, so an
    // empty result together with a passing list check means the two trees are identical.
    std::vector<std::string> sameBytes(const std::string& a, const std::string& b) {
        std::vector<std::string> diff;
        auto fa = filesBelow(a), fb = filesBelow(b);
        EXPECT_EQ(fa, fb);
        for (const auto& f : fa)
            if (readFile(a + "/" + f) != readFile(b + "/" + f))
                diff.push_back(f);
        return diff;
    }
};

// The same drive is encrypted and decrypted once for each flavour and key strength; enc and out
// are removed at the start of each case so nothing carries over from the last one.
TEST_F(FerryCommand, EncryptsAndDecryptsFoldersInEveryLayoutAndStrength) {
    struct Case {
        const char* flavour;
        const char* aes;
        const char* layout;
    } cases[] = {
        {"win", "256", "windows"}, {"win", "128", "windows"}, {"mac", "256", "mac"}, {"mac", "128", "mac"}};
    makeDrive("drive");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flavour) + "/" + c.aes);
        fs::remove_all(path("enc"));
        fs::remove_all(path("out"));
        auto r = ferry({"encrypt", "-o", "enc", "--flavour", c.flavour, "--aes", c.aes, "--password-file",
                        "pw", "drive"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Four files, the ones makeDrive wrote.
        EXPECT_EQ(r.out, "encrypted 4 files\n");
        // Under -o the input folder's name is kept and .xml is appended to each file name.
        EXPECT_EQ(filesBelow("enc"),
                  (std::vector<std::string>{"drive/Notes.XML.txt.xml", "drive/big.bin.xml",
                                            "drive/docs/deeper/note.txt.xml", "drive/docs/report.doc.xml"}));

        // Both readers recognise every file.
        for (const auto& f : filesBelow("enc")) {
            // The mac-format reader accepts the files of both layouts.
            EXPECT_TRUE(
                MacFileReader::validateKVRSFileEncryption(ferry::text::fromUtf8(path("enc/" + f).string())))
                << f;
        }
        r = ferry({"info", "--json", "enc/drive/big.bin.xml"});
        ASSERT_EQ(r.status, 0) << r.err;
        // info --json prints an array with one object per file.
        json info = json::parse(r.out)[0];
        EXPECT_EQ(info["layout"], c.layout);
        EXPECT_EQ(info["alignment"], 512);
        EXPECT_EQ(info["password_elements"], 1);
        // 9437191 bytes rounded up to the next multiple of 16 is 9437200, that is 9 MiB plus 16.
        EXPECT_EQ(info["content_length"], 9 * 1024 * 1024 + 16);
        // 9437200 minus 9437191 gives the 9 bytes of padding.
        EXPECT_EQ(info["pad_count"], 9);
        EXPECT_EQ(info["filename"], "big.bin");

        // The wrong password file comes first; status 0 shows the second file is still tried.
        r = ferry({"decrypt", "-o", "out", "--password-file", "wrong", "--password-file", "pw", "enc/drive"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sameBytes("drive", "out/drive").empty());
        // verify on the whole enc folder also succeeds with the right password.
        EXPECT_EQ(ferry({"verify", "--password-file", "pw", "enc"}).status, 0);
    }
}

TEST_F(FerryCommand, ListsWithEncryptedMarkAndPlainName) {
    writeFile("d/plain.txt", "abc");
    writeFile("d/secret.pdf", randomBytes(3000));
    // Only secret.pdf is encrypted in place; plain.txt stays as it was.
    ASSERT_EQ(ferry({"encrypt", "--in-place", "--password-file", "pw", "d/secret.pdf"}).status, 0);
    auto r = ferry({"ls", "--json", "-r", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    json list = json::parse(r.out);
    // Both entries come back, plain.txt ahead of secret.pdf.xml.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["path"], "d/plain.txt");
    EXPECT_EQ(list[0]["encrypted"], false);
    // The size of the plain file in bytes.
    EXPECT_EQ(list[0]["size"], 3);
    EXPECT_EQ(list[1]["path"], "d/secret.pdf.xml");
    EXPECT_EQ(list[1]["encrypted"], true);
    EXPECT_EQ(list[1]["plain_name"], "secret.pdf");
}

TEST_F(FerryCommand, WrongPasswordFailsThatItemAndLeavesNoOutput) {
    writeFile("d/a.txt", "alpha");
    writeFile("d/b.txt", "beta");
    ASSERT_EQ(ferry({"encrypt", "--in-place", "--password-file", "pw", "d"}).status, 0);
    // A wrong password fails each item with status 1, unlike usage errors, which give 2.
    auto r = ferry({"decrypt", "-o", "out", "--password-file", "wrong", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ferry decrypt: d/a.txt.xml: wrong password\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ferry decrypt: d/b.txt.xml: wrong password\n"), std::string::npos) << r.err;
    // The wrong password itself never appears in the messages.
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);
    // The failed items leave no file at all under out.
    EXPECT_TRUE(filesBelow("out").empty()); // not even a temporary file
}

TEST_F(FerryCommand, InPlaceEncryptionReplacesOriginalsAndLeavesEncryptedFilesAlone) {
    std::string content = randomBytes(70000);
    writeFile("d/x.bin", content);
    auto r = ferry({"encrypt", "--in-place", "--password-file", "pw", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The original x.bin is replaced by its encrypted file.
    EXPECT_EQ(filesBelow("d"), std::vector<std::string>{"x.bin.xml"});

    // A second run over the same folder leaves x.bin.xml as it is, reports it under -v and still
    // exits with 0.
    r = ferry({"encrypt", "--in-place", "-v", "--password-file", "pw", "d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("left alone (already encrypted) d/x.bin.xml"), std::string::npos) << r.out;
    EXPECT_EQ(filesBelow("d"), std::vector<std::string>{"x.bin.xml"});

    ASSERT_EQ(ferry({"decrypt", "-o", "out", "--password-file", "pw", "d/x.bin.xml"}).status, 0);
    EXPECT_EQ(readFile("out/x.bin"), content);
}

// Started through the dynamic loader (sh ferry.sh, on a drive whose files cannot be executed), the tool
// still knows its own file: its policy, and that it never encrypts itself.
TEST_F(FerryCommand, StartedThroughTheLoaderItNeverEncryptsItself) {
    // The path of the x86-64 loader; on other systems the test is skipped.
    const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
    if (!fs::exists(loader))
        GTEST_SKIP() << "no x86-64 dynamic loader here";
    fs::create_directories(path("d"));
    fs::copy_file(m_exe, path("d/ferry"));
    // Without an execute bit the copy can only be started through the loader.
    fs::permissions(path("d/ferry"), fs::perms::owner_read | fs::perms::owner_write);
    const std::string program = readFile("d/ferry");
    writeFile("d/a.txt", "alpha");
    // From here on ferry() starts the loader, with the program's path as the loader's first
    // argument.
    m_exe = loader;
    auto r = ferry({path("d/ferry").string(), "encrypt", "--in-place", "--password-file", "pw", "d"});
    EXPECT_EQ(r.status, 0) << r.err; // in a folder it is passed by without a word
    EXPECT_TRUE(readFile("d/ferry") == program); // the program itself, untouched
    EXPECT_EQ(filesBelow("d"), (std::vector<std::string>{"a.txt.xml", "ferry"}));
    // Naming the program file directly is an error for that item, with status 1.
    r = ferry({path("d/ferry").string(), "encrypt", "--in-place", "--password-file", "pw", "d/ferry"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("this is one of the programs' own files; it is not encrypted"), std::string::npos)
        << r.err;
    EXPECT_TRUE(readFile("d/ferry") == program);
}

// On a drive that carries the programs, encrypting its whole top encrypts the person's files and leaves
// every file the drive's manifest lists (and the support folders) as they were.
TEST_F(FerryCommand, TheDrivesProgramFilesAreNeverEncrypted) {
    const std::vector<std::string> bundle = {"ferrywin", "ferry.sh", "FerryFiles/lib/libQt6Core.so.6",
                                             "FerryFiles/doc/ferry.1", "Ferrymac/Ferrymac.dmg/ferrymac"};
    std::string manifest;
    for (const auto& rel : bundle) {
        writeFile("stick/" + rel, "program file " + rel);
        // Each manifest line is 64 zero digits, two spaces and a relative path; the test expects
        // the listed files left alone even though these digests are zeros.
        manifest += std::string(64, '0') + "  " + rel + "\n";
    }
    writeFile("stick/FerryFiles/manifest.sha256", manifest);
    writeFile("stick/FerryFiles/mine.txt", "a file of the person's in the support folder");
    writeFile("stick/Documents/letter.txt", "dear all");
    writeFile("stick/notes.txt", "notes");
    auto r = ferry({"encrypt", "--in-place", "--password-file", "pw", "stick"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& rel : bundle)
        EXPECT_EQ(readFile("stick/" + rel), "program file " + rel) << rel;
    EXPECT_EQ(readFile("stick/FerryFiles/manifest.sha256"), manifest);
    EXPECT_EQ(readFile("stick/FerryFiles/mine.txt"), "a file of the person's in the support folder")
        << "all a support folder holds is the programs'";
    EXPECT_EQ(filesBelow("stick/Documents"), std::vector<std::string>{"letter.txt.xml"});
    EXPECT_TRUE(fs::exists(path("stick/notes.txt.xml")));
    // Naming a listed file directly is refused with status 1.
    r = ferry({"encrypt", "--in-place", "--password-file", "pw", "stick/FerryFiles/doc/ferry.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("this is one of the programs' own files"), std::string::npos) << r.err;
}

TEST_F(FerryCommand, NeverReplacesAnExistingOutputWithoutOverwrite) {
    writeFile("a.txt", "new content");
    ASSERT_EQ(ferry({"encrypt", "-o", "enc", "--password-file", "pw", "a.txt"}).status, 0);
    writeFile("out/a.txt", "keep me");
    // The existing out/a.txt blocks the decrypt: status 1 and the file kept.
    auto r = ferry({"decrypt", "-o", "out", "--password-file", "pw", "enc/a.txt.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the output exists"), std::string::npos) << r.err;
    EXPECT_EQ(readFile("out/a.txt"), "keep me");
    // With --overwrite the same command replaces it.
    r = ferry({"decrypt", "-o", "out", "--overwrite", "--password-file", "pw", "enc/a.txt.xml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("out/a.txt"), "new content");
}

TEST_F(FerryCommand, PlainFilesAreCopiedUnchangedByDecrypt) {
    writeFile("mixed/plain.bin", randomBytes(5000));
    writeFile("mixed/enc.txt", "secret");
    // Only enc.txt is encrypted; plain.bin in the same folder goes into the decrypt as it is.
    ASSERT_EQ(ferry({"encrypt", "--in-place", "--password-file", "pw", "mixed/enc.txt"}).status, 0);
    ASSERT_EQ(ferry({"decrypt", "-o", "out", "--password-file", "pw", "mixed"}).status, 0);
    EXPECT_EQ(readFile("out/mixed/plain.bin"), readFile("mixed/plain.bin"));
    EXPECT_EQ(readFile("out/mixed/enc.txt"), "secret");
}

TEST_F(FerryCommand, BadUsageExitsWithTwo) {
    writeFile("a.txt", "x");
    // Each of these is a usage error: status 2, a message on stderr, and no output folder e
    // afterwards; the cases are no command, an unknown command, decrypt without input, encrypt
    // without a target, both -o and --in-place, a key strength other than 128 or 256, an unknown
    // flavour, no credential, a key that is too short, and a missing password file.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"decrypt"},
        {"encrypt", "--password-file", "pw", "a.txt"}, // neither -o nor --in-place
        {"encrypt", "-o", "e", "--in-place", "--password-file", "pw", "a.txt"},
        {"encrypt", "-o", "e", "--aes", "192", "--password-file", "pw", "a.txt"},
        {"encrypt", "-o", "e", "--flavour", "amiga", "--password-file", "pw", "a.txt"},
        {"encrypt", "-o", "e", "a.txt"},                      // no credential, no terminal
        {"encrypt", "-o", "e", "--upc-key", "abcd", "a.txt"}, // not a key length
        {"decrypt", "--password-file", "missing-file", "a.txt"},
    };
    // ferry() runs with pipes and setsid, so there is no terminal and the no-credential case
    // cannot prompt.
    for (const auto& args : cases) {
        auto r = ferry(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(fs::exists(path("e")));
}

TEST_F(FerryCommand, NewPasswordsMustPassThePasswordRules) {
    writeFile("a.txt", "x");
    writeFile("short", "abc\n");
    // "abc" has 3 characters, below the 8 the default rules require.
    auto r = ferry({"encrypt", "-o", "e", "--password-file", "short", "a.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(
        r.err.find("The password does not meet the minimum requirements. It must contain the following:\n"
                   "Between 8 and 127 characters in length"),
        std::string::npos)
        << r.err;
    // The rejected password is not repeated in the message.
    EXPECT_EQ(r.err.find("abc\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("e/a.txt.xml")));
}

TEST_F(FerryCommand, PasswordFromTheEnvironment) {
    writeFile("a.txt", "from env");
    // FERRY_PASSWORD, given through the extra environment, serves as the password when there is no
    // password file.
    ASSERT_EQ(ferry({"encrypt", "-o", "e", "a.txt"}, {{"FERRY_PASSWORD", kPassword}}).status, 0);
    // The wrong password from the environment fails verify with status 1.
    EXPECT_EQ(ferry({"verify", "e"}, {{"FERRY_PASSWORD", "nope"}}).status, 1);
    EXPECT_EQ(ferry({"verify", "e"}, {{"FERRY_PASSWORD", kPassword}}).status, 0);
}

TEST_F(FerryCommand, CertificateRecipientsOpenWithTheirIdentity) {
    // A recipient certificate with a key-usage extension, made here with the openssl command.
    std::string cmd =
        "cd '" + m_dir.string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
        "-subj /CN=ferry-test -addext keyUsage=keyEncipherment >/dev/null 2>&1 && cat cert.pem key.pem "
        "> identity.pem";
    // Needs openssl on PATH; system returns 0 only when every command in the chain succeeds, and
    // identity.pem holds the certificate followed by its key.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    writeFile("a.txt", "for the certificate holder");
    // Encrypted for the certificate alone, with no password.
    auto r = ferry({"encrypt", "-o", "e", "--cert", "cert.pem", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ferry({"info", "--json", "e/a.txt.xml"});
    EXPECT_EQ(json::parse(r.out)[0]["certificate_elements"], 1);

    // With no identity given, decrypt cannot open the file and exits with 1.
    r = ferry({"decrypt", "-o", "none", "e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no certificate with its private key here opens it"), std::string::npos) << r.err;
    r = ferry({"decrypt", "-o", "out", "--identity", "identity.pem", "e"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("out/e/a.txt"), "for the certificate holder");
}

TEST_F(FerryCommand, WorkstationKeyWrapsTheFileKey) {
    ASSERT_EQ(setupTAMR(), S_OK);
    writeFile("a.txt", "for the workstation");
    // 64 hex digits make a 32-byte key.
    const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    auto r = ferry({"encrypt", "-o", "e", "--upc-key", hex, "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Unlock it in-process with the same key, as a workstation would.
    std::string file = readFile("e/a.txt.xml");
    ByteBuffer bytes(file.begin(), file.end());
    // The closing tag of the header in UTF-16LE, with a zero byte after each character: 8
    // characters, 16 bytes.
    std::size_t end = file.find(std::string("<\0/\0K\0V\0T\0E\0n\0c\0", 16), 0);
    ASSERT_NE(end, std::string::npos);
    // The next ">\r\n" in UTF-16LE is 6 bytes; headerBytes is the offset just past it, so the span
    // below covers the whole header.
    std::size_t headerBytes = file.find(std::string(">\0\r\0\n\0", 6), end) + 6;
    ferry::tlv::KeyRequest keys;
    keys.workstationKeys.emplace_back();
    // Each pair of hex digits becomes one byte, e.g. "1f" gives 31.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        keys.workstationKeys[0].push_back(
            static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ferry::SecureBuffer request;
    ASSERT_EQ(ferry::tlv::encodeKeyRequest(keys, request), S_OK);
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    // The parser gets only the header bytes and the encoded request, and fills in the IV and the
    // file key.
    ASSERT_EQ(CRSFileParser().getFileEncryptionKeyFromXML(std::span(bytes.data(), headerBytes), request, iv,
                                                          fek, success),
              S_OK);
    // A 32-byte file key, the AES-256 key size.
    EXPECT_EQ(fek.size(), 32u);

    // An administrator recovers it with the key from a file (or the command line), as decrypt and verify
    // accept workstation keys beside the default keys.
    writeFile("keys", "# recovery keys\n\n" + hex + "\n");
    // With no key given, the message says the file opens only with a workstation key.
    r = ferry({"decrypt", "-o", "none", "e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("opens only with a workstation key"), std::string::npos) << r.err;
    r = ferry({"decrypt", "-o", "out", "--upc-key-file", "keys", "e"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("out/e/a.txt"), "for the workstation");
    EXPECT_EQ(ferry({"verify", "--upc-key", hex, "e"}).status, 0);
    // 64 'f' digits form a key of the right length that is still wrong: status 1.
    writeFile("wrong-keys", std::string(64, 'f') + "\n");
    r = ferry({"verify", "--upc-key-file", "wrong-keys", "e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("wrong workstation key"), std::string::npos) << r.err;
}

TEST_F(FerryCommand, RemovesLeftoversOfInterruptedRunsAndNothingElse) {
    // 32 MiB keeps the decrypt busy long enough for its temporary file to be seen.
    writeFile("a.txt", randomBytes(32 * 1024 * 1024));
    ASSERT_EQ(ferry({"encrypt", "-q", "-o", "e", "--password-file", "pw", "a.txt"}).status, 0);
    // A run killed while it writes leaves its temporary file behind.
    fs::create_directories(path("out/e"));
    pid_t pid = spawn({"decrypt", "-q", "-o", "out", "--password-file", "pw", "e"});
    std::string leftover;
    // Checks up to 1000 times, 5 ms apart, for a name starting with .ferry-tmp-; rfind with
    // position 0 tests only the prefix.
    for (int i = 0; i < 1000 && leftover.empty(); ++i) {
        for (const auto& f : filesBelow("out/e"))
            if (f.rfind(".ferry-tmp-", 0) == 0)
                leftover = f;
        if (leftover.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(leftover.empty()) << "the run ended before its temporary file was seen";
    // If the temporary file is already gone, the run completed and there is nothing left over to
    // test.
    if (!fs::exists(path("out/e/" + leftover)))
        GTEST_SKIP() << "the run finished before it was killed";
    // Names that only look like one are a user's files.
    writeFile("out/e/.ferry-tmp-4194303-0123456789abcdef", "a user's file");
    writeFile("out/e/.ferry-tmp-4194303-0123456789abcdef-0123456789abcdef", "another user's file");
    writeFile("out/e/.ferry-tmp-notours", "user file");
    // b.txt is added to e so the next decrypt has a new item as well as a.txt, which the killed
    // run never finished.
    writeFile("b.txt", "b");
    ASSERT_EQ(ferry({"encrypt", "-q", "-o", "e", "--password-file", "pw", "b.txt"}).status, 0);
    // The next run into that folder removes what the killed one left, and nothing else.
    ASSERT_EQ(ferry({"decrypt", "-q", "-o", "out", "--password-file", "pw", "e"}).status, 0);
    // Only the killed run's leftover is gone; the look-alikes remain beside both decrypted files.
    EXPECT_EQ(filesBelow("out/e"),
              (std::vector<std::string>{".ferry-tmp-4194303-0123456789abcdef",
                                        ".ferry-tmp-4194303-0123456789abcdef-0123456789abcdef",
                                        ".ferry-tmp-notours", "a.txt", "b.txt"}));
}

TEST_F(FerryCommand, PolicyWrittenIntoAnExecutableGovernsIt) {
    // A copy of the tool carrying a policy of its own: longer passwords, a digit required.
    fs::copy_file(m_exe, path("ferry-copy"));
    // The policy file holds key = value lines and # comments.
    writeFile("policy.txt",
              "# stricter\nminPasswordLength = 12\nminDigits = 1\nmaxIncorrectPasswordAttempts = 5\n");
    // policy write stores the policy block inside the copied executable.
    auto r = ferry({"policy", "write", "ferry-copy", "policy.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ferry({"policy", "show", "--json", "ferry-copy"});
    ASSERT_EQ(r.status, 0) << r.err;
    json p = json::parse(r.out);
    EXPECT_EQ(p["policy_block"], true);
    EXPECT_EQ(p["minPasswordLength"], 12);
    EXPECT_EQ(p["minDigits"], 1);
    EXPECT_EQ(p["maxIncorrectPasswordAttempts"], 5);

    // Written twice, the block is replaced, not appended again.
    auto size = fs::file_size(path("ferry-copy"));
    ASSERT_EQ(ferry({"policy", "write", "ferry-copy", "policy.txt"}).status, 0);
    // The size is unchanged after the second write.
    EXPECT_EQ(fs::file_size(path("ferry-copy")), size);

    writeFile("a.txt", "x");
    // The later runs use the copy, so its policy applies.
    m_exe = path("ferry-copy");
    r = ferry({"encrypt", "-o", "e", "--password-file", "pw", "a.txt"}); // 12 characters, has a digit
    EXPECT_EQ(r.status, 0) << r.err;
    // "Ferry-Test1" has 11 characters, one short of the 12 the policy requires.
    writeFile("pw11", "Ferry-Test1\n");
    r = ferry({"encrypt", "-o", "e2", "--password-file", "pw11", "a.txt"});
    // Breaking the stricter rules is a usage error with status 2, as with the default rules.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Between 12 and 127 characters in length"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 numeric digit(s)"), std::string::npos) << r.err;

    // A value that is not a number is refused with status 2.
    writeFile("bad-policy.txt", "minPasswordLength = twelve\n");
    EXPECT_EQ(ferry({"policy", "write", "ferry-copy", "bad-policy.txt"}).status, 2);
}

} // namespace

namespace {

TEST_F(FerryCommand, InPlaceRunFinishesWhatAnInterruptedOneLeft) {
    // An interrupted run can leave the finished NAME.xml beside NAME: the next run checks it and wipes NAME.
    writeFile("d/done.txt", "already copied");
    writeFile("d/other.txt", "not the same");
    // Encrypting with -o d puts done.txt.xml beside done.txt, the state an interrupted in-place
    // run leaves.
    ASSERT_EQ(ferry({"encrypt", "-o", "d", "--password-file", "pw", "d/done.txt"}).status, 0);
    writeFile("elsewhere/other.txt", "different content");
    // other.txt.xml is made from a different other.txt, so it does not match the one in d.
    ASSERT_EQ(ferry({"encrypt", "-o", "d", "--password-file", "pw", "elsewhere/other.txt"}).status, 0);

    // done.txt matches its .xml and is removed; other.txt does not match its .xml, so that item
    // fails and the run ends with status 1.
    auto r = ferry({"encrypt", "--in-place", "--password-file", "pw", "d"});
    EXPECT_EQ(r.status, 1);
    // The existing other.txt.xml is an item of the run itself: never replaced, not even with --overwrite.
    EXPECT_NE(r.err.find("d/other.txt: conflict"), std::string::npos) << r.err;
    // done.txt is gone; other.txt and the unrelated other.txt.xml remain side by side.
    EXPECT_EQ(filesBelow("d"), (std::vector<std::string>{"done.txt.xml", "other.txt", "other.txt.xml"}));
    EXPECT_EQ(readFile("d/other.txt"), "not the same");
}

} // namespace

namespace {

// Runs ferry on a pseudo-terminal, typing each answer after its prompt appears; returns status and screen.
std::pair<int, std::string> onTerminal(const fs::path& exe, const fs::path& dir,
                                       std::vector<std::string> args,
                                       const std::vector<std::string>& answers) {
    int master = -1;
    // forkpty gives the child a terminal, so the tool prompts; master is the parent's end of it.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::setenv("FERRY_REGISTRY_DIR", (dir / "registry").c_str(), 1);
        // execv takes char pointers; args is taken by value, so its strings can be pointed into.
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    std::string screen;
    // Reads until nothing arrives for ms milliseconds, or until the terminal closes.
    auto readFor = [&](int ms) {
        pollfd p{master, POLLIN, 0};
        char buf[512];
        while (::poll(&p, 1, ms) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            screen.append(buf, static_cast<std::size_t>(n));
        }
    };
    for (const auto& a : answers) {
        std::size_t before = screen.size();
        // Waits up to 100 times 50 ms for ": " after the previous output, the end of a prompt such
        // as "New password: ", then types the answer even if no prompt appeared.
        for (int i = 0; i < 100 && screen.find(": ", before) == std::string::npos; ++i)
            readFor(50);
        (void)!::write(master, a.data(), a.size());
    }
    // A last read collects the final output before the child is reaped.
    readFor(1000);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A signal death gives -1 here, unlike RunResult's 128 plus the signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen};
}

TEST_F(FerryCommand, AsksOnTheTerminalWithoutEchoAndConfirmsNewPasswords) {
    writeFile("t/a.txt", "typed");
    auto [status, screen] =
        onTerminal(m_exe, m_dir, {"encrypt", "--in-place", "t"}, {"Typed-Passw0rd\n", "Typed-Passw0rd\n"});
    EXPECT_EQ(status, 0) << screen;
    EXPECT_NE(screen.find("New password: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("Confirm password: "), std::string::npos) << screen;
    // The typed password never appears on the screen, so it was not echoed.
    EXPECT_EQ(screen.find("Typed-Passw0rd"), std::string::npos) << "the password was echoed: " << screen;

    // Decrypting asks only once, with no confirmation.
    std::tie(status, screen) = onTerminal(m_exe, m_dir, {"decrypt", "-o", "out", "t"}, {"Typed-Passw0rd\n"});
    EXPECT_EQ(status, 0) << screen;
    EXPECT_EQ(readFile("out/t/a.txt"), "typed");

    // Mismatched confirmations are asked again, and give up after three tries.
    writeFile("u/b.txt", "x");
    // Three mismatched pairs: after the third the tool gives up with status 2 and b.txt is
    // unchanged.
    std::tie(status, screen) = onTerminal(m_exe, m_dir, {"encrypt", "--in-place", "u"},
                                          {"One-Passw0rd\n", "Two-Passw0rd\n", "One-Passw0rd\n",
                                           "Two-Passw0rd\n", "One-Passw0rd\n", "Two-Passw0rd\n"});
    EXPECT_EQ(status, 2) << screen;
    EXPECT_NE(screen.find("The Password and Confirm Password do not match."), std::string::npos) << screen;
    EXPECT_EQ(readFile("u/b.txt"), "x");
}

} // namespace

namespace {

TEST_F(FerryCommand, RefusesAHeaderWhoseAlignmentCannotBeUsed) {
    writeFile("a.txt", randomBytes(3000));
    ASSERT_EQ(ferry({"encrypt", "-o", "e", "--password-file", "pw", "a.txt"}).status, 0);
    std::string file = readFile("e/a.txt.xml");
    // digits is "512" in UTF-16LE; tag is the opening tag of the alignment element in the same
    // encoding.
    const std::string digits("5\0001\0002\0", 6),
        tag("<\0A\0l\0i\0g\0n\0m\0e\0n\0t\0L\0e\0n\0g\0t\0h\0>\0", 34);
    // Found only where the tag is followed directly by 512, the alignment the info test reports.
    std::size_t at = file.find(tag + digits);
    ASSERT_NE(at, std::string::npos);
    // Each character takes two bytes, so offset 4 past the tag is the third digit, turning 512
    // into 513.
    file[at + tag.size() + 4] = '3'; // 513: not a whole number of AES blocks
    writeFile("e/a.txt.xml", file);
    auto r = ferry({"decrypt", "-o", "out", "--password-file", "pw", "e/a.txt.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("damaged file: its header states an alignment that cannot be used"),
              std::string::npos)
        << r.err;
    // The refused file leaves no output behind.
    EXPECT_FALSE(fs::exists(path("out/a.txt")));
}

} // namespace
