// Nothing lost through the engine's item operations, called one item at a time as a GUI workflow calls
// them: a failure injected at every file operation, a kill at any moment, a full disk. Every result is
// also read back by the Mac reader, an independent path.
#include "engine_fixture.h"

#include "support/mixed_folder.h"

#include "engine/leftovers.h"
#include "engine/walk.h"

#include "platform/io_seam.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::test {
namespace {

// Indexed by n % 3, it names the fault that planFor(n) injects: 0 is ENOSPC, 1 is EIO and 2 is a
// short write, so each context string names the kind actually used.
const char* kFaultKinds[] = {"ENOSPC", "EIO", "SHORT"};

// Fails the n-th counted file operation and cycles the kind with n. For example, n = 4 gives EIO,
// n = 5 a short write with ENOSPC as its error, and n = 6 plain ENOSPC.
ferry::io::FaultPlan planFor(std::uint64_t n) {
    ferry::io::FaultPlan plan;
    plan.failAt = n;
    plan.error = n % 3 == 1 ? EIO : ENOSPC;
    plan.shortWrite = n % 3 == 2;
    return plan;
}

class EngineReliability : public EngineTest {
protected:
    // Four files from one byte to just over 5 MiB with random content. The returned Tree maps each
    // relative path to its content and is the reference that every later check compares against.
    Tree makeFolder(const std::string& root) {
        return makeTree(
            root, {{"a.txt", 1}, {"b.bin", 700}, {"sub/c.bin", 70000}, {"sub/d.bin", 5 * 1024 * 1024 + 3}},
            [this](const std::string& p, const std::string& c) { writeFile(p, c); },
            [this](std::size_t n) { return randomBytes(n); });
    }

    // Both readers agree on the plaintext; nothing when either fails.
    std::optional<std::string> bothReaders(const std::string& rel) const {
        auto windows = plain(rel);
        // Comparing the optional results also rejects a case where the Windows read succeeds and
        // the Mac read fails, since an empty optional never equals a filled one.
        auto mac = plain(rel, engine::Layout::Mac);
        if (!windows || mac != windows)
            return std::nullopt;
        return windows;
    }

    // Each original unchanged, or gone and replaced by NAME.xml that decrypts to it; an encrypted file
    // under a final name always whole. Returns how many were encrypted.
    int expectSourcesSafe(const std::string& root, const Tree& originals, const std::string& ctx) {
        int encrypted = 0;
        for (const auto& [rel, content] : originals) {
            const std::string p = root + "/" + rel;
            // The two checks are independent. A run stopped between writing NAME.xml and removing
            // the original passes only if both are whole.
            if (exists(p + ".xml")) {
                EXPECT_EQ(bothReaders(p + ".xml"), content) << ctx << ": " << rel << ".xml is not whole";
                ++encrypted;
            }
            if (exists(p))
                EXPECT_EQ(readFile(p), content) << ctx << ": " << rel << " was changed";
            else
                EXPECT_TRUE(exists(p + ".xml")) << ctx << ": " << rel << " is lost";
        }
        // Only the kill test uses this count; it expects every original to end up encrypted.
        return encrypted;
    }

    // In-place encryption of every file below `root`, one item at a time, as a workflow does.
    std::vector<engine::Outcome> encryptAllInPlace(const std::string& root) {
        // The walk happens once up front, and every file is registered with the Run before any
        // item is encrypted.
        engine::WalkResult walk = engine::walk({path(root)});
        engine::Run run;
        run.addSources(walk.files);
        std::vector<engine::Outcome> outcomes;
        for (const auto& f : walk.files) {
            // Clears temporary files that an interrupted earlier run left in this item's folder,
            // which the kill test's second pass needs in order to end with no leftovers.
            engine::removeLeftovers(*f.source.folder);
            outcomes.push_back(engine::encryptInPlace(run, f.source, settingsFor({kPassword})));
        }
        return outcomes;
    }
};

TEST_F(EngineReliability, EveryFailingFileOperationLeavesTheDataSafe) {
    if (!ferry::io::faultInjectionAvailable())
        GTEST_SKIP() << "this build cannot inject faults (FERRY_FAULT_INJECTION is off)";
    // A fault-free probe on a copy of the template measures how many file operations a full
    // in-place pass makes; the loop then fails each of them in turn.
    const Tree originals = makeFolder("template");
    fs::copy(path("template"), path("probe"), fs::copy_options::recursive);
    ferry::io::setFaultPlan({});
    encryptAllInPlace("probe");
    const std::uint64_t ops = ferry::io::operationCount();
    // Fewer than about twenty operations would mean the probe did not exercise the engine, so the
    // loop would prove little.
    ASSERT_GT(ops, 20u);
    // The baseline is taken after the probe, so descriptors that the engine holds across runs are
    // part of it.
    const int descriptors = openDescriptors();

    int survived = 0;
    for (std::uint64_t n = 1; n <= ops; ++n) {
        const std::string ctx = "in place, operation " + std::to_string(n) + " " + kFaultKinds[n % 3];
        // Each iteration starts from a fresh copy, so every fault hits the same starting tree.
        fs::remove_all(path("src"));
        fs::copy(path("template"), path("src"), fs::copy_options::recursive);
        ferry::io::setFaultPlan(planFor(n));
        const auto outcomes = encryptAllInPlace("src");
        // The plan is cleared before checking, so no fault stays armed while results are read and
        // the next copy is made.
        ferry::io::setFaultPlan({});
        expectSourcesSafe("src", originals, ctx);
        // A success is one: the original is gone and its encrypted copy whole (checked above).
        for (const auto& o : outcomes) {
            if (o.ok()) {
                EXPECT_FALSE(fs::exists(o.path))
                    << ctx << ": " << o.path << " reported encrypted, still there";
            }
        }
        EXPECT_TRUE(temporaryLeftovers("src").empty()) << ctx;
        EXPECT_EQ(openDescriptors(), descriptors) << ctx << ": a descriptor leaked";
        ++survived;
        // Stops at the first failing operation, so one defect does not flood the output with
        // repeats.
        if (HasFailure())
            break;
    }

    // Decrypting the encrypted folder elsewhere, and writing a working copy back over an encrypted file.
    fs::remove_all(path("enc"));
    fs::copy(path("template"), path("enc"), fs::copy_options::recursive);
    encryptAllInPlace("enc");
    writeFile("work/d.bin", randomBytes(5 * 1024 * 1024 + 3));
    const std::string previous = readFile("enc/sub/d.bin.xml");
    auto decryptAll = [&]() {
        engine::FixedKeys keys(passwords({kPassword}).keys);
        // Only the key seam is supplied; the other three are null.
        engine::Run run(engine::Seams{&keys, nullptr, nullptr, nullptr});
        engine::WalkResult walk = engine::walk({path("enc")});
        int done = 0;
        int error = 0;
        auto root = engine::Folder::open(path("out"), error);
        engine::FolderTree tree(root, true);
        for (const auto& f : walk.files) {
            engine::Outcome failure;
            // An item counts as done only when its output folder was obtained and decryptItem
            // reported ok.
            if (auto folder = tree.at(f.relative, failure))
                done += engine::decryptItem(run, f.source, folder).ok();
        }
        engine::Run writeBack;
        // The write-back uses its own Run, separate from the one used for decryption.
        const bool wroteBack = engine::reencryptOnto(writeBack, source("work/d.bin"),
                                                     source("enc/sub/d.bin.xml"), settingsFor({kPassword}))
                                   .ok();
        return std::pair(done, wroteBack);
    };
    fs::create_directories(path("out"));
    ferry::io::setFaultPlan({});
    // A fault-free probe that counts the operations for the decrypt and write-back loop.
    decryptAll();
    const std::uint64_t decOps = ferry::io::operationCount();
    for (std::uint64_t n = 1; n <= decOps; ++n) {
        const std::string ctx =
            "decrypt and write back, operation " + std::to_string(n) + " " + kFaultKinds[n % 3];
        fs::remove_all(path("out"));
        fs::create_directories(path("out"));
        writeFile("enc/sub/d.bin.xml", previous);
        ferry::io::setFaultPlan(planFor(n));
        const auto [done, wroteBack] = decryptAll();
        ferry::io::setFaultPlan({});
        int complete = 0;
        // Every file that appears under out/enc must be whole. Equating that count with done means
        // that no failed item leaves a file and no reported success lacks one.
        for (const auto& f : filesBelow("out/enc")) {
            EXPECT_EQ(readFile("out/enc/" + f), originals.at(f)) << ctx << ": " << f << " is partial";
            ++complete;
        }
        EXPECT_EQ(complete, done) << ctx;
        // The write-back replaced the encrypted file whole, or kept the previous version.
        if (wroteBack)
            EXPECT_EQ(bothReaders("enc/sub/d.bin.xml"), readFile("work/d.bin")) << ctx;
        else
            EXPECT_EQ(readFile("enc/sub/d.bin.xml"), previous) << ctx;
        // Both the output tree and the encrypted source tree must be free of temporary files.
        EXPECT_TRUE(temporaryLeftovers("out").empty() && temporaryLeftovers("enc").empty()) << ctx;
        EXPECT_EQ(openDescriptors(), descriptors) << ctx << ": a descriptor leaked";
        ++survived;
        if (HasFailure())
            break;
    }
    std::printf("survived %d injected faults (%llu in-place and %llu decrypt/write-back operations)\n",
                survived, static_cast<unsigned long long>(ops), static_cast<unsigned long long>(decOps));
}

TEST_F(EngineReliability, KilledAtAnyMomentThenFinishedByTheNextRun) {
    Tree originals;
    for (int i = 0; i < 40; ++i) {
        const std::string rel = "d" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin";
        // Forty files in three folders. Every eighth file (i = 0, 8, …) has 400000 bytes; the
        // others have 1000 + 37·i bytes, so i = 5 gives 1185.
        originals[rel] = randomBytes(i % 8 == 0 ? 400000 : 1000 + 37 * i);
        writeFile("template/" + rel, originals[rel]);
    }
    fs::copy(path("template"), path("probe"), fs::copy_options::recursive);
    const auto start = std::chrono::steady_clock::now();
    encryptAllInPlace("probe");
    // The duration of an uninterrupted run bounds the kill delay, which is drawn from 0 to full
    // microseconds.
    const auto full =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    // A fixed seed makes the kill moments repeatable between runs.
    std::mt19937 rng(20261214);
    int leftovers = 0;
    for (int run = 0; run < 25; ++run) {
        const std::string ctx = "kill " + std::to_string(run);
        fs::remove_all(path("src"));
        fs::copy(path("template"), path("src"), fs::copy_options::recursive);
        const pid_t pid = ::fork();
        // The child encrypts until it is killed. _exit skips atexit handlers and static
        // destructors, so the test framework's teardown never runs in the child.
        if (pid == 0) {
            encryptAllInPlace("src");
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full.count() + 1)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Sources are checked right after the kill, before the next run touches them.
        expectSourcesSafe("src", originals, ctx);
        leftovers += !temporaryLeftovers("src").empty();

        // The rerun must finish the job: each item either succeeds or was already encrypted by the
        // killed run.
        for (const auto& o : encryptAllInPlace("src"))
            EXPECT_TRUE(o.ok() || o.reason == engine::Reason::AlreadyEncrypted)
                << ctx << ": " << o.path << " " << engine::reasonName(o.reason);
        EXPECT_TRUE(temporaryLeftovers("src").empty()) << ctx;
        // After the rerun, every original must be encrypted and whole.
        EXPECT_EQ(expectSourcesSafe("src", originals, ctx), static_cast<int>(originals.size())) << ctx;
        if (HasFailure())
            break;
    }
    std::printf("25 kills; %d left temporary files that the next run removed\n", leftovers);
}

TEST_F(EngineReliability, AFullDiskIsAnOutcomeAndLosesNothing) {
    fs::create_directories(path("small"));
    // Mounting needs privileges, so the test is skipped where it cannot create a 1 MiB tmpfs.
    if (::mount("tmpfs", path("small").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    // The destructor detaches the mount on every exit path, including a failed ASSERT.
    struct Unmount {
        std::string p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{path("small")};
    Tree originals;
    for (int i = 0; i < 4; ++i) {
        // Four 400 KiB plaintexts total 1600 KiB, more than the 1 MiB volume, so decrypting all of
        // them there must run out of space. The encrypted files themselves live outside it.
        originals["f" + std::to_string(i) + ".bin"] = randomBytes(400 * 1024);
        writeFile("enc/f" + std::to_string(i) + ".bin", originals["f" + std::to_string(i) + ".bin"]);
    }
    encryptAllInPlace("enc");
    engine::FixedKeys keys(passwords({kPassword}).keys);
    engine::Run run(engine::Seams{&keys, nullptr, nullptr, nullptr});
    auto out = folder("small/out");
    int full = 0;
    for (const auto& [name, content] : originals) {
        auto o = engine::decryptItem(run, source("enc/" + name + ".xml"), out);
        full += o.reason == engine::Reason::NoSpace;
        EXPECT_TRUE(o.ok() || o.reason == engine::Reason::NoSpace) << engine::reasonName(o.reason);
    }
    EXPECT_GT(full, 0);
    // Whatever did land on the small volume must be whole.
    for (const auto& f : filesBelow("small/out"))
        EXPECT_EQ(readFile("small/out/" + f), originals.at(f));
    EXPECT_TRUE(temporaryLeftovers("small").empty());
    // Removing the output frees the volume for the in-place part of the test.
    fs::remove_all(path("small/out"));

    writeFile("small/a.bin", originals["f0.bin"]);
    writeFile("small/b.bin", originals["f1.bin"]);
    // Two 400 KiB plaintexts sit on the volume; the test expects at least one in-place encryption
    // to run out of room and still lose neither original.
    const auto outcomes = encryptAllInPlace("small");
    EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
                            [](const engine::Outcome& o) { return o.reason == engine::Reason::NoSpace; }));
    EXPECT_TRUE(temporaryLeftovers("small").empty());
    expectSourcesSafe("small", {{"a.bin", originals["f0.bin"]}, {"b.bin", originals["f1.bin"]}}, "in place");
}

} // namespace
} // namespace ferry::test
