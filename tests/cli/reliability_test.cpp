// Nothing lost, nothing leaked: the ferry tool under failing file operations, sudden kills, a full disk,
// and with the diagnostic log at its most verbose.
#include "cli_fixture.h"

#include "support/engine_support.h"
#include "support/mixed_folder.h"

#include "platform/io_seam.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ferry::test::CliTest;

namespace {

const char* kPassword = "Reliable-Pw-42";

// Builds on the command-line fixture with a password file, a mixed test tree, an in-process
// decryption check, a scan for temporary files and a check that every source survived, so each
// test below can run the tool, disturb it and then judge what it left on disk.
class Reliability : public CliTest {
protected:
    using Tree = ferry::test::Tree;

    void SetUp() override {
        CliTest::SetUp();
        // Every command in this file reads its password from this one file, and the in-process
        // decryption uses the same constant, so the tool's output and the engine checks agree on
        // the password.
        writeFile("pw", std::string(kPassword) + "\n");
    }

    // A folder of mixed files: tiny, chunk-sized, several chunks, several stream blocks, an empty one
    // (which is never encrypted).
    Tree makeMixedFolder(const std::string& root) {
        // The sizes spread across the cases named above, from 1 byte to 5 MiB plus 3. The extra 3
        // bytes keep the largest file off an even boundary. Because g.empty is never encrypted, a
        // fully successful in-place run leaves one plain file behind.
        return ferry::test::makeTree(
            root,
            {{"a.txt", 1},
             {"b.bin", 700},
             {"sub/c.bin", 5000},
             {"sub/d.bin", 70000},
             {"sub/deeper/e.bin", 600000},
             {"f.bin", 5 * 1024 * 1024 + 3},
             {"g.empty", 0}},
            [this](const std::string& p, const std::string& c) { writeFile(p, c); },
            [this](std::size_t n) { return randomBytes(n); });
    }

    // Decrypts one file in this process through the engine, by the Windows reader and, as an independent
    // check of what the tool wrote, by the Mac reader (which reads by the size field with the volume's
    // block size: comparable where the tool aligned to 512 bytes, as it does on these disks). Nothing
    // when the two disagree.
    std::optional<std::string> decryptInProcess(const fs::path& file) {
        auto windows = ferry::test::decryptWithEngine(file.string(), {kPassword});
        auto mac = ferry::test::decryptWithEngine(file.string(), {kPassword}, ferry::engine::Layout::Mac);
        // The result stands only when both layouts agree. For example, if the Windows reader
        // returns the text but the Mac reader returns nothing, the values differ and the result is
        // empty. If the Windows reader itself fails, its empty result is returned as is.
        if (windows && mac != windows)
            return std::nullopt;
        return windows;
    }

    std::vector<std::string> temporaryLeftovers(const std::string& root) {
        std::vector<std::string> found;
        for (const auto& f : filesBelow(root))
            if (fs::path(f).filename().string().rfind(".ferry-tmp-", 0) == 0)
                found.push_back(f);
        return found;
    }

    // Every original is either unchanged, or gone and replaced by NAME.xml that decrypts to it. An encrypted
    // file under a final name is always complete. Returns the number of originals that were encrypted.
    int expectSourcesSafe(const std::string& root, const Tree& originals, const std::string& context) {
        // Both the plain file and NAME.xml may exist at once, for example when a run stops after
        // the encrypted copy is finished but before the source is removed. Each case is checked on
        // its own, and the copy is counted even when the plain file is still there.
        int encrypted = 0;
        for (const auto& [rel, content] : originals) {
            fs::path plain = path(root + "/" + rel), enc = path(root + "/" + rel + ".xml");
            if (fs::exists(enc)) {
                auto decrypted = decryptInProcess(enc);
                EXPECT_TRUE(decrypted && *decrypted == content)
                    << context << ": " << rel << ".xml is not whole";
                ++encrypted;
            }
            if (fs::exists(plain))
                EXPECT_EQ(readFile(root + "/" + rel), content) << context << ": " << rel << " was changed";
            else
                EXPECT_TRUE(fs::exists(enc)) << context << ": " << rel << " is lost";
        }
        return encrypted;
    }

    std::uint64_t countOperations(const std::vector<std::string>& args) {
        // The tool writes the number of file operations it performed to the file named by
        // FERRY_FAULT_REPORT. That count becomes the upper bound of the loops that follow. stoull
        // throws if the report holds no number.
        auto r = ferry(args, {{"FERRY_FAULT_REPORT", path("ops").string()}});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::stoull(readFile("ops"));
    }
};

// Operation n gets kind n % 3: n = 1 gives EIO, n = 2 gives SHORT and n = 3 gives ENOSPC, so all
// three kinds recur across the run.
const char* kFaultKinds[] = {"ENOSPC", "EIO", "SHORT"};

TEST_F(Reliability, EveryFailingFileOperationLeavesTheDataSafe) {
    if (!ferry::io::faultInjectionAvailable())
        GTEST_SKIP() << "this build cannot inject faults (FERRY_FAULT_INJECTION is off)";
    Tree originals = makeMixedFolder("template");
    // h.txt is written after makeMixedFolder returned, so it is not among the originals. Once
    // encrypted in place, it gives the template an input that is already finished.
    writeFile("template/h.txt", "already encrypted before the run");
    ASSERT_EQ(ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "template/h.txt"}).status, 0);
    // The count comes from an identical copy, so the template stays untouched and each faulted run
    // starts from the same state.
    fs::copy(path("template"), path("probe"), fs::copy_options::recursive);
    const std::uint64_t ops =
        countOperations({"encrypt", "--in-place", "-q", "--password-file", "pw", "probe"});
    // A small count would make the sweep too short to mean much, so the test stops there.
    ASSERT_GT(ops, 20u);

    // In-place encryption, failing operation N for every N.
    int survived = 0;
    for (std::uint64_t n = 1; n <= ops; ++n) {
        std::string ctx = "encrypt, operation " + std::to_string(n) + " " + kFaultKinds[n % 3];
        fs::remove_all(path("src"));
        // In-place encryption changes src, so each iteration starts again from a fresh copy of the
        // template.
        fs::copy(path("template"), path("src"), fs::copy_options::recursive);
        auto r = ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "src"},
                       {{"FERRY_FAULT_PLAN", std::to_string(n) + ":" + kFaultKinds[n % 3]}});
        // Any other exit status, such as a crash or a signal, ends the whole test, because the
        // checks below assume the tool finished.
        ASSERT_TRUE(r.status == 0 || r.status == 1) << ctx << ": " << r.err;
        int encrypted = expectSourcesSafe("src", originals, ctx);
        EXPECT_TRUE(temporaryLeftovers("src").empty()) << ctx;
        EXPECT_EQ(readFile("src/g.empty"), "") << ctx;
        if (r.status == 0) {
            // Success must mean that every tree file except the empty one now has its NAME.xml.
            EXPECT_EQ(encrypted, static_cast<int>(originals.size()) - 1)
                << ctx << ": success reported, work missing";
        } else {
            EXPECT_NE(r.err.find("ferry encrypt: "), std::string::npos) << ctx;
        }
        ++survived;
        // The loop stops at the first iteration that fails, so one problem does not produce
        // hundreds of repeated reports.
        if (HasFailure())
            break;
    }

    // Decryption of the encrypted folder to another one, failing operation N for every N.
    fs::remove_all(path("enc"));
    fs::copy(path("template"), path("enc"), fs::copy_options::recursive);
    // enc holds the template encrypted in place, with the earlier h.txt.xml among its inputs. Its
    // decrypted output is compared with originals, plus h.txt, below.
    ASSERT_EQ(ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "enc"}).status, 0);
    const std::uint64_t decOps =
        countOperations({"decrypt", "-q", "-o", "probe-out", "--password-file", "pw", "enc"});
    for (std::uint64_t n = 1; n <= decOps; ++n) {
        std::string ctx = "decrypt, operation " + std::to_string(n) + " " + kFaultKinds[n % 3];
        fs::remove_all(path("out"));
        auto r = ferry({"decrypt", "-q", "-o", "out", "--password-file", "pw", "enc"},
                       {{"FERRY_FAULT_PLAN", std::to_string(n) + ":" + kFaultKinds[n % 3]}});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << ctx << ": " << r.err;
        int complete = 0;
        // A failure early in the run may leave no out folder at all. That is acceptable, and then
        // only the success check below applies.
        if (fs::exists(path("out"))) {
            EXPECT_TRUE(temporaryLeftovers("out").empty()) << ctx;
        }
        if (fs::exists(path("out/enc"))) {
            for (const auto& f : filesBelow("out/enc")) {
                // filesBelow gives paths relative to its root, in the same form as the tree's
                // keys. Any file outside the tree other than h.txt is reported as unexpected.
                auto it = originals.find(f);
                if (f == "h.txt") {
                    EXPECT_EQ(readFile("out/enc/h.txt"), "already encrypted before the run") << ctx;
                } else if (it == originals.end()) {
                    ADD_FAILURE() << ctx << ": unexpected output " << f;
                } else {
                    EXPECT_EQ(readFile("out/enc/" + f), it->second) << ctx << ": " << f << " is partial";
                }
                ++complete;
            }
        }
        if (r.status == 0) {
            // A successful run must produce one output for each tree file plus h.txt.
            EXPECT_EQ(complete, static_cast<int>(originals.size()) + 1)
                << ctx << ": success reported, work missing";
        }
        ++survived;
        if (HasFailure())
            break;
    }
    // The count is stored as a property in the test report and is also printed for a person
    // reading the log.
    RecordProperty("faults_survived", survived);
    std::printf("survived %d injected faults (%llu encryption and %llu decryption operations)\n", survived,
                static_cast<unsigned long long>(ops), static_cast<unsigned long long>(decOps));
}

TEST_F(Reliability, AFailedSelfTestStopsEveryCryptoOperation) {
    if (!ferry::io::faultInjectionAvailable())
        GTEST_SKIP() << "this build cannot inject faults (FERRY_FAULT_INJECTION is off)";
    writeFile("plain/a.txt", "alpha");
    writeFile("enc/b.txt", "beta");
    ASSERT_EQ(ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "enc"}).status, 0);
    const std::string encrypted = readFile("enc/b.txt.xml");
    const char* kStopped = "the crypto module failed; nothing can be encrypted or decrypted";
    // The first test, a hash test and the last one: whichever known answer is wrong, nothing is done.
    for (const char* slot : {"0", "3", "6"}) {
        const std::map<std::string, std::string> fault{{"FERRY_FAULT_SELFTEST", slot}};
        const std::string ctx = std::string("slot ") + slot;
        struct Command {
            std::vector<std::string> args;
            const char* name;
        } commands[] = {
            {{"decrypt", "-q", "-o", "out", "--password-file", "pw", "enc"}, "ferry decrypt: "},
            {{"verify", "--password-file", "pw", "enc"}, "ferry verify: "},
            {{"encrypt", "-q", "-o", "out", "--password-file", "pw", "plain"}, "ferry encrypt: "},
            {{"encrypt", "--in-place", "-q", "--password-file", "pw", "plain"}, "ferry encrypt: "},
        };
        // Decrypt, verify and both forms of encrypt must each fail with their own command prefix
        // and the shared stop message.
        for (const Command& c : commands) {
            auto r = ferry(c.args, fault);
            EXPECT_EQ(r.status, 1) << ctx << ", " << c.args[0] << ": " << r.err;
            EXPECT_NE(r.err.find(c.name), std::string::npos) << ctx << ": " << r.err;
            EXPECT_NE(r.err.find(kStopped), std::string::npos) << ctx << ": " << r.err;
        }
        // out may exist as an empty folder, but it must contain no file.
        EXPECT_FALSE(fs::exists(path("out")) && !filesBelow("out").empty()) << ctx << ": output written";
        EXPECT_EQ(filesBelow("plain"), std::vector<std::string>{"a.txt"}) << ctx;
        EXPECT_EQ(readFile("plain/a.txt"), "alpha") << ctx;
        EXPECT_EQ(filesBelow("enc"), std::vector<std::string>{"b.txt.xml"}) << ctx;
        // The encrypted file must stay byte for byte as it was before the faulted runs.
        EXPECT_TRUE(readFile("enc/b.txt.xml") == encrypted) << ctx;
        // Browsing needs no crypto and still works.
        auto ls = ferry({"ls", "-r", "enc"}, fault);
        // ls runs with the same fault and must still succeed.
        EXPECT_EQ(ls.status, 0) << ctx << ": " << ls.err;
    }
    // Without the fault the same commands work.
    auto r = ferry({"decrypt", "-q", "-o", "out", "--password-file", "pw", "enc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile("out/enc/b.txt"), "beta");
}

TEST_F(Reliability, KilledAtAnyMomentThenCleanedByTheNextRun) {
    Tree originals;
    for (int i = 0; i < 100; ++i) {
        std::string rel = "d" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".bin";
        // The files are spread over d0 to d3. Every tenth file is 300000 bytes and the rest grow
        // by 37 bytes each, so i = 5 gives 1185 bytes.
        originals[rel] = randomBytes(i % 10 == 0 ? 300000 : 1000 + 37 * i);
        writeFile("template/" + rel, originals[rel]);
    }
    // How long an undisturbed run takes, so the kills land anywhere in it.
    fs::copy(path("template"), path("probe"), fs::copy_options::recursive);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "probe"}).status, 0);
    auto full =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    // A fixed seed makes the kill delays repeat for a given measured run time.
    std::mt19937 rng(20261213);
    int runs = 0, cleaned = 0;
    for (int run = 0; run < 50; ++run) {
        std::string ctx = "kill run " + std::to_string(run);
        fs::remove_all(path("src"));
        fs::copy(path("template"), path("src"), fs::copy_options::recursive);
        pid_t pid = spawn({"encrypt", "--in-place", "-q", "--password-file", "pw", "src"});
        // The delay falls between 0 and the measured time. The +1 keeps the modulo valid when the
        // measured run took under a microsecond.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full.count() + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ++runs;
        expectSourcesSafe("src", originals, ctx);
        // This counts the kills that left temporary files, for the summary line printed at the
        // end.
        if (!temporaryLeftovers("src").empty())
            ++cleaned;

        // The next run finishes the job and removes what the killed one left.
        auto r = ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "src"});
        ASSERT_EQ(r.status, 0) << ctx << ": " << r.err;
        EXPECT_TRUE(temporaryLeftovers("src").empty()) << ctx;
        // After the follow-up run every original must be encrypted, including the ones the killed
        // run never reached.
        EXPECT_EQ(expectSourcesSafe("src", originals, ctx), static_cast<int>(originals.size())) << ctx;
        for (const auto& [rel, content] : originals)
            EXPECT_FALSE(fs::exists(path("src/" + rel))) << ctx << ": " << rel << " still in plain";
        if (HasFailure())
            break;
    }
    std::printf("%d kills; %d left temporary files that the next run removed\n", runs, cleaned);
}

TEST_F(Reliability, AFullDiskIsReportedAndLosesNothing) {
    fs::create_directories(path("small"));
    // Mounting needs privilege. Without it the test is skipped rather than failed. The 1 MiB size
    // is what makes the disk fill up.
    if (::mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); the full-disk test needs permission to mount";
    struct Unmount {
        fs::path p;
        // MNT_DETACH unmounts even while the mount is busy. The destructor runs on every way out
        // of the test, including a failed ASSERT.
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{path("small")};

    // Decrypting more than fits.
    Tree originals;
    for (int i = 0; i < 4; ++i) {
        std::string rel = "f" + std::to_string(i) + ".bin";
        // Four files of 400 KiB each come to about 1600 KiB of decrypted output, which cannot fit
        // on the 1 MiB mount.
        originals[rel] = randomBytes(400 * 1024);
        writeFile("enc/" + rel, originals[rel]);
    }
    ASSERT_EQ(ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "enc"}).status, 0);
    auto r = ferry({"decrypt", "-q", "-o", "small/out", "--password-file", "pw", "enc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no space left on the destination"), std::string::npos) << r.err;
    EXPECT_TRUE(temporaryLeftovers("small").empty());
    // Files that did reach the destination must be complete and match their originals.
    for (const auto& f : filesBelow("small/out/enc"))
        EXPECT_EQ(readFile("small/out/enc/" + f), originals.at(f)) << f;
    // This frees the mount for the in-place part that follows.
    fs::remove_all(path("small/out"));

    // Encrypting in place on a drive with no room for the encrypted copies.
    writeFile("small/a.bin", originals["f0.bin"]);
    // The two files take about 800 KiB, which leaves far less than another 400 KiB for an
    // encrypted copy beside them.
    writeFile("small/b.bin", originals["f1.bin"]);
    r = ferry({"encrypt", "--in-place", "-q", "--password-file", "pw", "small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no space left on the destination"), std::string::npos) << r.err;
    EXPECT_TRUE(temporaryLeftovers("small").empty());
    expectSourcesSafe("small", {{"a.bin", originals["f0.bin"]}, {"b.bin", originals["f1.bin"]}}, "in place");
}

TEST_F(Reliability, SecretsNeverReachLogsOutputsOrLeftovers) {
    const std::string canaryPassword = "Canary-Pw-7391";
    const std::string canaryText = "CANARY-PLAINTEXT-5521 the quick brown fox";
    writeFile("canary-pw", canaryPassword + "\n");
    // The wrong password is tried before the right one during verify, and alone during the second
    // decrypt. That run must fail and must not leak the canary either.
    writeFile("wrong-pw", "Canary-Wrong-0000\n");
    fs::create_directories(path("logs"));
    // TechLogsDir names the logs folder, and the final sawLog check requires a file to appear
    // there. Without that file the scan below would prove nothing.
    writeFile(
        "registry/machine.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vaultmere\\Removable "
        "Storage]\r\n\"DebugLevel\"=dword:00000004\r\n\"TechLogsDir\"=\"" +
            path("logs").string() + "\"\r\n");
    std::string plain;
    for (int i = 0; i < 200; ++i)
        plain += canaryText + "\n";
    writeFile("drive/secret.txt", plain);

    std::string output;
    auto run = [&](const std::vector<std::string>& args) {
        auto r = ferry(args);
        output += r.out + r.err;
        return r.status;
    };
    EXPECT_EQ(run({"encrypt", "--in-place", "-v", "--password-file", "canary-pw", "drive"}), 0);
    EXPECT_EQ(run({"ls", "-r", "--json", "drive"}), 0);
    EXPECT_EQ(run({"info", "drive/secret.txt.xml"}), 0);
    EXPECT_EQ(run({"verify", "-v", "--password-file", "wrong-pw", "--password-file", "canary-pw", "drive"}),
              0);
    EXPECT_EQ(run({"decrypt", "-v", "-o", "out", "--password-file", "canary-pw", "drive"}), 0);
    EXPECT_EQ(run({"decrypt", "-v", "-o", "out2", "--password-file", "wrong-pw", "drive"}), 1);
    // This confirms the canary text really went through the whole cycle, so its absence elsewhere
    // means something.
    ASSERT_EQ(readFile("out/drive/secret.txt"), plain);

    // Builds the UTF-16LE form of an ASCII string by following each byte with a zero byte, so
    // copies held as wide strings are found as well.
    auto utf16 = [](const std::string& s) {
        std::string w;
        for (char c : s) {
            w.push_back(c);
            w.push_back('\0');
        }
        return w;
    };
    const std::vector<std::string> canaries = {canaryPassword, utf16(canaryPassword), "CANARY-PLAINTEXT",
                                               utf16("CANARY-PLAINTEXT")};
    std::vector<std::string> scanned = {"(stdout and stderr)"};
    auto scan = [&](const std::string& name, const std::string& content) {
        for (const auto& c : canaries)
            EXPECT_EQ(content.find(c), std::string::npos) << "a secret appears in " << name;
    };
    scan("the program's output", output);
    bool sawLog = false;
    // Starting from the test root covers every file, including logs, leftovers, out2 and the
    // registry file. Only the password file and the requested decrypted copy are skipped.
    for (const auto& f : filesBelow("")) {
        if (f == "canary-pw" || f.rfind("out/", 0) == 0)
            continue; // the password's own file and the decrypted copy the user asked for
        scan(f, readFile(f));
        sawLog = sawLog || f.rfind("logs/", 0) == 0;
    }
    EXPECT_TRUE(sawLog) << "the verbose log was not written, so the test proves nothing";
}

TEST_F(Reliability, NoCoreDumpsWhileSecretsAreInMemory) {
    // The tool waits on a FIFO for its policy file, so its process can be inspected while it runs.
    fs::copy_file(m_exe, path("exe-copy"));
    ASSERT_EQ(::mkfifo(path("policy.fifo").c_str(), 0600), 0);
    // The tool blocks while opening the FIFO, which keeps the process alive long enough for its
    // limits to be read.
    pid_t pid = spawn({"policy", "write", "exe-copy", "policy.fifo"});
    std::string limits;
    for (int i = 0; i < 200 && limits.find("Max core file size") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
        limits.assign(std::istreambuf_iterator<char>(in), {});
        // Wait until the program itself runs (after exec and its start-up).
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/status");
        std::string status((std::istreambuf_iterator<char>(cmd)), {});
        // Until the new program is running, the process still shows the test runner's limits.
        // Clearing the result keeps the loop waiting.
        if (status.find("Name:\tferry") == std::string::npos)
            limits.clear();
    }
    // The short pause lets start-up steps that change limits finish before the final reading is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
        limits.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Writing to the FIFO releases the tool, so it can finish and be reaped by waitpid.
    std::ofstream(path("policy.fifo")) << "minPasswordLength = 9\n";
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::string line = limits.substr(at, limits.find('\n', at) - at);
    // In /proc limits the soft value is the first number after the name, so " 0 " shows that core
    // dumps are turned off.
    EXPECT_NE(line.find(" 0 "), std::string::npos) << line;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

namespace {

TEST_F(Reliability, CtrlCStopsCleanly) {
    Tree originals;
    for (int i = 0; i < 60; ++i) {
        std::string rel = "file" + std::to_string(i) + ".bin";
        // Every sixth file is 2 MiB, so an interrupt after 100 to 499 ms is likely to land in the
        // middle of a large file.
        originals[rel] = randomBytes(i % 6 == 0 ? 2 * 1024 * 1024 : 4000 + i);
        writeFile("template/" + rel, originals[rel]);
    }
    std::mt19937 rng(7);
    for (int run = 0; run < 5; ++run) {
        std::string ctx = "interrupt " + std::to_string(run);
        fs::remove_all(path("src"));
        fs::copy(path("template"), path("src"), fs::copy_options::recursive);
        pid_t pid = spawn({"encrypt", "--in-place", "-q", "--password-file", "pw", "src"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A normal exit, rather than death by the signal, shows that the tool caught SIGINT and
        // stopped on its own.
        ASSERT_TRUE(WIFEXITED(status)) << ctx << ": the tool did not stop by itself";
        EXPECT_LE(WEXITSTATUS(status), 1) << ctx;
        expectSourcesSafe("src", originals, ctx);
        // Unlike the SIGKILL test, an interrupted run must clean up its own temporary files before
        // it exits.
        EXPECT_TRUE(temporaryLeftovers("src").empty()) << ctx << ": a clean stop leaves no temporary file";
    }
}

} // namespace
