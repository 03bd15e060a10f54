// The engine's item operations through its public API, as the programs call them: one item at a time
// from a workflow (each output durable and named when the call returns) and batched for the tool.
#include "engine_fixture.h"

#include "engine/leftovers.h"
#include "engine/walk.h"

#include "platform/cert_store.h"
#include "platform/private_folder.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::test {
namespace {

// Keeps only the permission bits, e.g. a st_mode of 0100640 gives 0640; a failed stat is reported
// and yields 0.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

class Operations : public EngineTest {};

// Three sizes, one byte, 1000 bytes and 5 MiB plus 3, go through every layout and key strength
// (four rounds), each round starting from empty enc and out folders. Every output is named after
// its input plus ".xml" and keeps the source's 0640 mode through encryption and decryption.
TEST_F(Operations, RoundTripsInBothLayoutsAndStrengthsWithSettingsPerItem) {
    const std::map<std::string, std::string> files = {
        {"tiny", "x"}, {"odd.bin", randomBytes(1000)}, {"big.bin", randomBytes(5 * 1024 * 1024 + 3)}};
    for (const auto& [name, content] : files)
        writeFile("src/" + name, content, 0640);
    for (engine::Layout layout : {engine::Layout::Windows, engine::Layout::Mac}) {
        for (int bits : {128, 256}) {
            SCOPED_TRACE(std::string(layout == engine::Layout::Mac ? "mac" : "windows") +
                         std::to_string(bits));
            fs::remove_all(path("enc"));
            fs::remove_all(path("out"));
            engine::Run encryptRun;
            auto enc = folder("enc");
            // Each item its own password, as a workflow that asks per file hands them.
            std::map<std::string, std::string> passwordOf;
            int n = 0;
            for (const auto& [name, content] : files) {
                passwordOf[name] = "Item-Passw0rd-" + std::to_string(n++);
                auto o = engine::encryptItem(encryptRun, source("src/" + name), enc,
                                             settingsFor({passwordOf[name].c_str()}, layout, bits));
                ASSERT_TRUE(o.ok()) << name << ": " << engine::reasonName(o.reason);
                EXPECT_EQ(o.output, path("enc/" + name + ".xml"));
                EXPECT_EQ(modeOf(o.output), 0640u);
            }
            // The decrypting run is given all three passwords at once, so each file must be opened
            // by whichever one is its own.
            ferry::tlv::KeyRequest all;
            for (const auto& [name, pw] : passwordOf)
                all.passwords.push_back(wide(pw));
            engine::FixedKeys keys(all);
            // Seam order: key provider, overwrite decision, progress sink, cancel token.
            engine::Run decryptRun(engine::Seams{&keys, nullptr, nullptr, nullptr});
            auto out = folder("out");
            for (const auto& [name, content] : files) {
                auto o = engine::decryptItem(decryptRun, source("enc/" + name + ".xml"), out);
                ASSERT_TRUE(o.ok()) << name << ": " << engine::reasonName(o.reason);
                EXPECT_FALSE(o.copiedPlain);
                EXPECT_EQ(readFile("out/" + name), content);
                EXPECT_EQ(modeOf(path("out/" + name)), 0640u);
                // Both readers read what either writer wrote (on 512-byte sectors).
                EXPECT_EQ(
                    decryptWithEngine(path("enc/" + name + ".xml"), {passwordOf[name]}, engine::Layout::Mac),
                    content);
            }
            EXPECT_TRUE(temporaryLeftovers("").empty());
        }
    }
    // A plain file is copied unchanged by decryption.
    engine::Run run;
    // A file that is not encrypted is copied as it is and flagged copiedPlain.
    auto o = engine::decryptItem(run, source("src/odd.bin"), folder("plain-out"));
    ASSERT_TRUE(o.ok());
    EXPECT_TRUE(o.copiedPlain);
    EXPECT_EQ(readFile("plain-out/odd.bin"), files.at("odd.bin"));
}

// Three scripted offers: two wrong, then the right one. Each offer is one attempt, even the one
// holding two passwords, so told has three entries numbered 1 to 3, opened only on the third, and
// nextKey is asked three times for the plain name "report.doc".
TEST_F(Operations, TheKeyProviderIsAskedTryByTryAndToldEachOutcome) {
    writeFile("f/report.doc", "quarterly");
    engine::Run run;
    ASSERT_TRUE(engine::encryptInPlace(run, source("f/report.doc"), settingsFor({kPassword})).ok());

    ScriptedKeys keys;
    keys.script = {passwords({"first-guess"}), passwords({"second", "third"}), passwords({kPassword})};
    engine::Run reading(engine::Seams{&keys, nullptr, nullptr, nullptr});
    auto o = engine::decryptItem(reading, source("f/report.doc.xml"), folder("out"));
    ASSERT_TRUE(o.ok()) << engine::reasonName(o.reason);
    EXPECT_EQ(readFile("out/report.doc"), "quarterly");
    ASSERT_EQ(keys.told.size(), 3u);
    EXPECT_EQ(keys.askedFor, (std::vector<std::string>{"report.doc", "report.doc", "report.doc"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(keys.told[i].attempt, i + 1);
        EXPECT_EQ(keys.told[i].opened, i == 2);
        EXPECT_EQ(keys.told[i].methods.passwords, 1);
    }
    // The password that worked, so a program can remember it for the session.
    EXPECT_EQ(keys.told[2].openedWith, kPassword);
}

// hashChoice picks the key derivation per item. Every item is offered both Bravo and Alpha;
// openedWith must name the password each file was actually encrypted with.
TEST_F(Operations, OneRunOpensEachFileWithItsOwnPasswordAndDerivation) {
    // A run derives each password's key once per derivation: files under the same password with either
    // derivation, under the other password, and under neither, all in one run, in mixed order.
    struct Item {
        const char* name;
        const char* password;
        int hashChoice;
    };
    const Item items[] = {{"a0", "Alpha-Passw0rd", 0}, {"b1", "Bravo-Passw0rd", 1}, {"a1", "Alpha-Passw0rd", 1},
                          {"b0", "Bravo-Passw0rd", 0}, {"c0", "Charlie-Passw0rd", 0}};
    engine::Run encrypting;
    for (const Item& item : items) {
        writeFile(std::string("src/") + item.name, std::string("content of ") + item.name);
        engine::EncryptSettings settings = settingsFor({item.password});
        settings.hashChoice = item.hashChoice;
        ASSERT_TRUE(engine::encryptItem(encrypting, source(std::string("src/") + item.name), folder("enc"),
                                        settings)
                        .ok());
    }
    ScriptedKeys keys;
    // One offer per item; c0 comes last, takes the fifth offer, finds neither password right, then
    // meets an empty script and gives up, so its outcome is WrongKey rather than NoKeyGiven, and
    // it writes no output.
    for (int i = 0; i < 5; ++i)
        keys.script.push_back(passwords({"Bravo-Passw0rd", "Alpha-Passw0rd"}));
    engine::Run reading(engine::Seams{&keys, nullptr, nullptr, nullptr});
    for (const Item& item : items) {
        const auto o = engine::decryptItem(reading, source(std::string("enc/") + item.name + ".xml"), folder("out"));
        if (std::string(item.password) == "Charlie-Passw0rd") {
            EXPECT_EQ(o.reason, engine::Reason::WrongKey) << item.name;
            EXPECT_FALSE(exists(std::string("out/") + item.name));
            continue;
        }
        ASSERT_TRUE(o.ok()) << item.name << ": " << engine::reasonName(o.reason);
        EXPECT_EQ(readFile(std::string("out/") + item.name), std::string("content of ") + item.name);
        ASSERT_FALSE(keys.told.empty());
        EXPECT_EQ(keys.told.back().openedWith, item.password) << item.name;
    }
}

// The files are encrypted four ways: one with a password, one for a certificate, one for a
// workstation key, and one that is then damaged. Each case then decrypts with a fresh scripted
// provider and must fail for its own reason, with the expected number of tries and nothing in out.
TEST_F(Operations, UnlockFailuresTellAMissingKeyFromAWrongOneFromDamage) {
    ferry::testing::TempDir certs;
    const auto cert = ferry::testing::makeCert(certs.path(), "recipient", "0x1234", true);
    ASSERT_FALSE(cert.cert.empty());
    std::vector<ferry::platform::Certificate> loaded;
    ASSERT_EQ(ferry::platform::loadPemFile(cert.cert.string(), loaded), S_OK);
    ASSERT_EQ(loaded.size(), 1u);
    // Recipients are found in a store of our own; no private key is anywhere.
    struct Stores final : ferry::platform::ICertStoreProvider {
        std::vector<ferry::platform::Certificate> recipients;
        HRESULT openStore(std::u16string_view name, ferry::platform::CertStoreLocation,
                          ferry::platform::CertStore& out) override {
            out.certificates =
                name == u"recipients" ? recipients : std::vector<ferry::platform::Certificate>{};
            return S_OK;
        }
    };
    auto stores = std::make_shared<Stores>();
    stores->recipients = loaded;
    ferry::platform::setCertStoreProvider(stores);

    writeFile("f/pw.txt", "password only");
    writeFile("f/cert.txt", "certificate only");
    writeFile("f/upc.txt", "workstation key only");
    writeFile("f/cut.txt", randomBytes(3000));
    engine::Run run;
    auto out = folder("f");
    ASSERT_TRUE(engine::encryptItem(run, source("f/pw.txt"), out, settingsFor({kPassword})).ok());
    engine::EncryptSettings certOnly;
    certOnly.keys.certificates.push_back(
        {ferry::platform::serialNumberText(loaded[0].serialNumber()), u"", u"recipients", true});
    ASSERT_TRUE(engine::encryptItem(run, source("f/cert.txt"), out, certOnly).ok());
    engine::EncryptSettings upcOnly;
    // A 32-byte workstation key, every byte 7.
    upcOnly.keys.workstationKeys.push_back(ferry::SecureBuffer(32, 7));
    ASSERT_TRUE(engine::encryptItem(run, source("f/upc.txt"), out, upcOnly).ok());
    ASSERT_TRUE(engine::encryptItem(run, source("f/cut.txt"), out, settingsFor({kPassword})).ok());
    // Cutting 5 bytes leaves a body that is no longer a whole number of cipher blocks.
    fs::resize_file(path("f/cut.txt.xml"), fs::file_size(path("f/cut.txt.xml")) - 5);
    // The provider is removed before decryption, so no certificate can be found while reading.
    ferry::platform::setCertStoreProvider(nullptr);

    struct Case {
        const char* file;
        std::deque<engine::KeyOffer> script;
        bool cancel;
        engine::Layout reader;
        engine::Reason reason;
        engine::Damage damage;
        // The table's last column counts the tries the provider was told of. An empty script gives
        // NoKeyGiven with no tries; one wrong password gives WrongKey, or Cancelled when the
        // script ends in a cancel. The certificate file takes one try with the Windows reader and
        // none with the Mac one. The cut file is found Damaged before any key is asked.
        std::size_t tries;
    } cases[] = {
        {"f/pw.txt.xml",
         {},
         false,
         engine::Layout::Windows,
         engine::Reason::NoKeyGiven,
         engine::Damage::None,
         0},
        {"f/pw.txt.xml",
         {passwords({"nope"})},
         false,
         engine::Layout::Windows,
         engine::Reason::WrongKey,
         engine::Damage::None,
         1},
        {"f/pw.txt.xml",
         {passwords({"nope"})},
         true,
         engine::Layout::Windows,
         engine::Reason::Cancelled,
         engine::Damage::None,
         1},
        {"f/cert.txt.xml",
         {passwords({kPassword})},
         false,
         engine::Layout::Windows,
         engine::Reason::NeedsCertificate,
         engine::Damage::None,
         1},
        {"f/cert.txt.xml",
         {passwords({kPassword})},
         false,
         engine::Layout::Mac,
         engine::Reason::NeedsCertificate,
         engine::Damage::None,
         0},
        {"f/upc.txt.xml",
         {passwords({kPassword})},
         false,
         engine::Layout::Windows,
         engine::Reason::NeedsWorkstationKey,
         engine::Damage::None,
         1},
        {"f/cut.txt.xml",
         {passwords({kPassword})},
         false,
         engine::Layout::Windows,
         engine::Reason::Damaged,
         engine::Damage::NotWholeBlocks,
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " expecting " + engine::reasonName(c.reason));
        ScriptedKeys keys;
        keys.script = c.script;
        keys.cancelAtEnd = c.cancel;
        engine::Run reading(engine::Seams{&keys, nullptr, nullptr, nullptr});
        auto o = engine::decryptItem(reading, source(c.file), folder("out"), engine::ReadSettings{c.reader});
        EXPECT_EQ(o.reason, c.reason) << engine::reasonName(o.reason);
        EXPECT_EQ(o.damage, c.damage) << engine::damageName(o.damage);
        EXPECT_EQ(keys.told.size(), c.tries);
        EXPECT_TRUE(filesBelow("out").empty());
    }
}

// Cases run in order on the same destination, and only the last one replaces it, so every earlier
// case still finds "old text". Without a decision seam the existing output is kept (OutputExists);
// CancelRun also sets the run's cancel token.
TEST_F(Operations, AnExistingOutputIsReplacedOnlyWhenTheDecisionSaysSo) {
    writeFile("src/a.txt", "new text");
    writeFile("dst/a.txt", "old text");
    struct Case {
        std::optional<engine::OverwriteAnswer> answer;
        engine::Reason reason;
        const char* left;
    } cases[] = {{std::nullopt, engine::Reason::OutputExists, "old text"},
                 {engine::OverwriteAnswer::Keep, engine::Reason::OutputExists, "old text"},
                 {engine::OverwriteAnswer::CancelRun, engine::Reason::Cancelled, "old text"},
                 {engine::OverwriteAnswer::Replace, engine::Reason::None, "new text"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(engine::reasonName(c.reason));
        engine::CancelToken cancel;
        // The decision is built only when the case has an answer; otherwise the seam is null.
        std::optional<engine::FixedOverwrite> decision;
        if (c.answer)
            decision.emplace(*c.answer);
        engine::Run run(engine::Seams{nullptr, decision ? &*decision : nullptr, nullptr, &cancel});
        auto o = engine::copyPlainItem(run, source("src/a.txt"), folder("dst"));
        EXPECT_EQ(o.reason, c.reason);
        EXPECT_EQ(readFile("dst/a.txt"), c.left);
        EXPECT_EQ(cancel.cancelled(), c.answer == engine::OverwriteAnswer::CancelRun);
    }
    EXPECT_TRUE(temporaryLeftovers("dst").empty());
}

// Encryption must announce one item of the plaintext's size and then report exactly that many
// bytes.
TEST_F(Operations, ProgressCountsTheBytesAndCancellingLeavesNothing) {
    const std::string content = randomBytes(9 * 1024 * 1024 + 5);
    writeFile("src/big.bin", content);
    {
        CountingProgress progress;
        engine::Run run(engine::Seams{nullptr, nullptr, &progress, nullptr});
        ASSERT_TRUE(
            engine::encryptItem(run, source("src/big.bin"), folder("enc"), settingsFor({kPassword})).ok());
        EXPECT_EQ(progress.items.load(), 1);
        EXPECT_EQ(progress.bytes.load(), content.size());
        EXPECT_EQ(progress.announced.load(), content.size());
    }
    engine::CancelToken cancel;
    CountingProgress progress;
    // The first bytesDone callback cancels the run's token, so decryption stops partway: fewer
    // bytes than the file and no output, final or temporary.
    progress.cancelAfterFirstBytes = &cancel;
    engine::FixedKeys keys(passwords({kPassword}).keys);
    engine::Run run(engine::Seams{&keys, nullptr, &progress, &cancel});
    auto o = engine::decryptItem(run, source("enc/big.bin.xml"), folder("out"));
    EXPECT_EQ(o.reason, engine::Reason::Cancelled);
    EXPECT_LT(progress.bytes.load(), content.size());
    EXPECT_TRUE(filesBelow("out").empty()) << "nothing under a final name, no temporary left";
    // A run cancelled before an item starts does not start it.
    o = engine::encryptInPlace(run, source("src/big.bin"), settingsFor({kPassword}));
    EXPECT_EQ(o.reason, engine::Reason::Cancelled);
    EXPECT_EQ(readFile("src/big.bin"), content);
}

// With batchedCommits each encryptInPlace returns pending and the commits and wipes happen at
// finish(), where onCommitted reports each item under its full path; the mutex guards the map
// against callbacks running at the same time. b.txt is rewritten between the check and finish(),
// so it must come back SourceChanged with no encrypted copy. c.txt has a second hard link, so only
// its name goes and the other name still reads the plain text.
TEST_F(Operations, InPlaceEncryptionWipesOnlyTheFileItReadAndNeverThroughAnotherName) {
    writeFile("d/a.txt", "plain a", 0600);
    writeFile("d/b.txt", "plain b");
    writeFile("d/c.txt", "plain c");
    fs::create_directories(path("keep"));
    fs::create_hard_link(path("d/c.txt"), path("keep/c-link.txt"));
    // Batched, as the tool runs: the wipes wait for the batch, so a file edited after it was checked but
    // before its wipe is the case to catch.
    std::map<std::string, engine::Outcome> finals;
    std::mutex mutex;
    engine::RunOptions options;
    options.batchedCommits = true;
    options.onCommitted = [&](const std::string& item, const engine::Outcome& o) {
        std::lock_guard<std::mutex> lock(mutex);
        finals[item] = o;
    };
    engine::Run run({}, options);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        EXPECT_TRUE(
            engine::encryptInPlace(run, source(std::string("d/") + name), settingsFor({kPassword})).pending);
    writeFile("d/b.txt", "plain b, edited after the check");
    run.finish();

    EXPECT_TRUE(finals[path("d/a.txt")].ok());
    EXPECT_FALSE(exists("d/a.txt"));
    EXPECT_EQ(plain("d/a.txt.xml"), "plain a");
    EXPECT_EQ(modeOf(path("d/a.txt.xml")), 0600u);

    EXPECT_EQ(finals[path("d/b.txt")].reason, engine::Reason::SourceChanged);
    EXPECT_EQ(readFile("d/b.txt"), "plain b, edited after the check");
    EXPECT_FALSE(exists("d/b.txt.xml")) << "the stale encrypted copy is not left as if it were the file";

    EXPECT_TRUE(finals[path("d/c.txt")].ok());
    EXPECT_TRUE(finals[path("d/c.txt")].keptOtherNames);
    EXPECT_FALSE(exists("d/c.txt"));
    EXPECT_EQ(readFile("keep/c-link.txt"), "plain c");
    EXPECT_TRUE(temporaryLeftovers("d").empty());
}

// The working copy is created with mode 0600 and exclusively: a second decryption into the same
// folder gets OutputExists. source() takes a path relative to m_dir, so the working copy is passed
// as a relative path. reencryptOnto replaces the encrypted file, yet leaves the working copy in
// place. A target that is not an encrypted file gives Conflict and stays untouched.
TEST_F(Operations, WorkingCopiesAreMadePrivatelyAndWrittenBackAtomically) {
    writeFile("drive/memo.txt", "first version");
    engine::Run run;
    ASSERT_TRUE(engine::encryptInPlace(run, source("drive/memo.txt"), settingsFor({kPassword})).ok());
    const std::string before = readFile("drive/memo.txt.xml");

    ferry::platform::PrivateFolder temp(path("KVTemp"));
    const fs::path work = temp.createWorkingFolder();
    engine::FixedKeys keys(passwords({kPassword}).keys);
    engine::Run open(engine::Seams{&keys, nullptr, nullptr, nullptr});
    auto o = engine::decryptToWorkingFolder(open, source("drive/memo.txt.xml"), work.string());
    ASSERT_TRUE(o.ok()) << engine::reasonName(o.reason);
    EXPECT_EQ(o.output, (work / "memo.txt").string());
    EXPECT_EQ(modeOf(o.output), 0600u);
    // Created exclusively: a second copy never replaces the first.
    EXPECT_EQ(engine::decryptToWorkingFolder(open, source("drive/memo.txt.xml"), work.string()).reason,
              engine::Reason::OutputExists);

    // The user edits the copy; it goes back onto the drive in place of the encrypted file.
    std::ofstream((work / "memo.txt").string(), std::ios::trunc) << "second version, longer than the first";
    engine::Run writeBack;
    o = engine::reencryptOnto(writeBack,
                              source((work / "memo.txt").lexically_relative(m_dir.path()).string()),
                              source("drive/memo.txt.xml"), settingsFor({kPassword}));
    ASSERT_TRUE(o.ok()) << engine::reasonName(o.reason);
    EXPECT_NE(readFile("drive/memo.txt.xml"), before);
    EXPECT_EQ(plain("drive/memo.txt.xml"), "second version, longer than the first");
    EXPECT_TRUE(fs::exists(work / "memo.txt")) << "the working copy is the program's to wipe";

    // Something other than an encrypted file under that name is not replaced.
    writeFile("drive/plain.txt", "a plain file the user put there");
    o = engine::reencryptOnto(writeBack,
                              source((work / "memo.txt").lexically_relative(m_dir.path()).string()),
                              source("drive/plain.txt"), settingsFor({kPassword}));
    EXPECT_EQ(o.reason, engine::Reason::Conflict);
    EXPECT_EQ(readFile("drive/plain.txt"), "a plain file the user put there");
    EXPECT_TRUE(temporaryLeftovers("drive").empty());
}

// A write-back with the kept keys: the same wrapped keys (a fresh IV), the same chunk size, so every key
// still opens it and nobody is asked; the working copy is wiped only while it is the file that was read.
TEST_F(Operations, AWriteBackWithKeptKeysKeepsTheFilesKeysAndWipesOnlyWhatItRead) {
    // Encrypted under two passwords but opened with the first only; kept then holds the file's
    // wrapped keys and its 512-byte alignment. The write-back has no key provider, yet the second
    // password still opens the result, which shows the keys were kept.
    writeFile("drive/memo.txt", "first version");
    engine::Run run;
    ASSERT_TRUE(
        engine::encryptInPlace(run, source("drive/memo.txt"), settingsFor({kPassword, "An0ther-one"})).ok());
    auto headerText = [&](const std::string& rel) {
        engine::FileFacts facts;
        engine::Run look;
        EXPECT_TRUE(engine::inspect(look, source(rel), facts).ok());
        return facts.header;
    };
    const std::u16string headerBefore = headerText("drive/memo.txt.xml");
    ferry::platform::PrivateFolder temp(path("KVTemp"));
    const fs::path work = temp.createWorkingFolder();
    engine::FixedKeys keys(passwords({kPassword}).keys);
    engine::Run open(engine::Seams{&keys, nullptr, nullptr, nullptr});
    engine::KeptKeys kept;
    ASSERT_TRUE(engine::decryptToWorkingFolder(open, source("drive/memo.txt.xml"), work.string(), {}, &kept).ok());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.alignment, 512u);
    const std::string copy = (work / "memo.txt").lexically_relative(m_dir.path()).string();

    std::ofstream(path(copy), std::ios::trunc) << "second version";
    engine::Run writeBack; // no key provider: nothing can be asked
    auto o = engine::reencryptOnto(writeBack, source(copy), source("drive/memo.txt.xml"), kept, true);
    ASSERT_TRUE(o.ok()) << engine::reasonName(o.reason);
    EXPECT_FALSE(o.workingCopyChanged);
    EXPECT_FALSE(fs::exists(path(copy))) << "wiped once its save was on the drive";
    EXPECT_EQ(plain("drive/memo.txt.xml", engine::Layout::Windows, "An0ther-one"), "second version");
    const std::u16string headerAfter = headerText("drive/memo.txt.xml");
    // Cuts the header from "<WrappedKeys" and drops the iv attribute: from `<WrappedKeys hash="h"
    // iv="AB" x` it keeps `<WrappedKeys hash="h"` plus ` x`; iv+5 skips ` iv="`, so the next quote
    // found is the closing one.
    auto withoutIv = [](std::u16string h) {
        const std::size_t begin = h.find(u"<WrappedKeys");
        const std::size_t iv = h.find(u" iv=\"", begin);
        return h.substr(begin, iv - begin) + h.substr(h.find(u'"', iv + 5) + 1);
    };
    EXPECT_EQ(withoutIv(headerAfter), withoutIv(headerBefore)) << "the same wrapped keys";
    EXPECT_NE(headerAfter.substr(headerAfter.find(u" iv=")), headerBefore.substr(headerBefore.find(u" iv=")))
        << "a fresh IV";

    // A newer save renamed over the copy while its predecessor went back: written, not wiped.
    std::ofstream(path(copy)) << "third version";
    // Once the output is committed, this writes a newer save beside the copy and renames it over
    // the copy, so the name now points to a file other than the one that was read.
    struct RenameOver final : engine::StepObserver {
        fs::path copy;
        void reached(engine::Step step, const std::string&) override {
            if (step != engine::Step::OutputCommitted)
                return;
            std::ofstream(copy.string() + ".new") << "fourth version";
            fs::rename(copy.string() + ".new", copy);
        }
    } renameOver;
    renameOver.copy = path(copy);
    engine::Run racing(engine::Seams{nullptr, nullptr, nullptr, nullptr, &renameOver});
    // The drive must get the third version that was read, while the fourth, which arrived by
    // rename, stays unwiped and workingCopyChanged is set.
    o = engine::reencryptOnto(racing, source(copy), source("drive/memo.txt.xml"), kept, true);
    ASSERT_TRUE(o.ok()) << engine::reasonName(o.reason);
    EXPECT_TRUE(o.workingCopyChanged);
    EXPECT_EQ(plain("drive/memo.txt.xml"), "third version");
    EXPECT_EQ(readFile(copy), "fourth version") << "the newer save is kept";
    EXPECT_TRUE(temporaryLeftovers("drive").empty());
}

TEST_F(Operations, SecureDeleteOverwritesAFileButOnlyUnlinksOneWithOtherNames) {
    writeFile("d/alone.txt", "secret alone");
    writeFile("d/shared.txt", "secret shared");
    fs::create_directories(path("keep"));
    fs::create_hard_link(path("d/shared.txt"), path("keep/shared.txt"));
    const int held = ::open(path("d/alone.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    engine::Run run;
    auto o = engine::secureDelete(run, source("d/alone.txt"));
    EXPECT_TRUE(o.ok());
    EXPECT_FALSE(o.keptOtherNames);
    char bytes[32] = {};
    EXPECT_EQ(::pread(held, bytes, sizeof bytes, 0), 12);
    EXPECT_EQ(std::string(bytes, 12), std::string(12, '0'));
    ::close(held);
    o = engine::secureDelete(run, source("d/shared.txt"));
    EXPECT_TRUE(o.ok());
    EXPECT_TRUE(o.keptOtherNames);
    EXPECT_EQ(readFile("keep/shared.txt"), "secret shared");
    EXPECT_TRUE(filesBelow("d").empty());
}

// A read-only file of the user is wiped as well: it is made writable for the overwrite (as a user who is
// not root meets it; root is not stopped by permission bits, so the test drops to another user).
TEST_F(Operations, AReadOnlyFileIsStillOverwrittenBeforeItGoes) {
    writeFile("ro/secret.txt", "read-only secret", 0400);
    writeFile("ro/inplace.txt", "read-only plain", 0400);
    // Returns 0 only when the delete succeeded, the held descriptor reads 16 '0' characters, and
    // the in-place encryption replaced its read-only source.
    auto check = [&]() -> int {
        const int held = ::open(path("ro/secret.txt").c_str(), O_RDONLY | O_CLOEXEC);
        engine::Run run;
        const bool deleted = engine::secureDelete(run, source("ro/secret.txt")).ok();
        char bytes[16] = {};
        const bool overwritten = held >= 0 && ::pread(held, bytes, sizeof bytes, 0) == 16 &&
                                 std::string(bytes, 16) == std::string(16, '0');
        const bool encrypted =
            engine::encryptInPlace(run, source("ro/inplace.txt"), settingsFor({kPassword})).ok();
        return deleted && overwritten && encrypted && !exists("ro/inplace.txt") ? 0 : 1;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    // As root, the folder and both files are handed to an unprivileged id and the check runs in a
    // forked child that takes on that id.
    ASSERT_EQ(::chown(m_dir.path().c_str(), 65534, 65534), 0);
    for (const char* p : {"ro", "ro/secret.txt", "ro/inplace.txt"})
        ASSERT_EQ(::chown(path(p).c_str(), 65534, 65534), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped before the user, since once the user id is dropped the process can
        // no longer change its group; a failed drop exits with 2, so the parent's check fails.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists("ro/secret.txt"));
    EXPECT_EQ(plain("ro/inplace.txt.xml"), "read-only plain");
}

// A FIFO (or anything else that is not a file) put where a file was is refused at once: no operation
// waits on it, and no descriptor is left open on any path.
TEST_F(Operations, AFifoInPlaceOfAFileIsRefusedAtOnceAndNoDescriptorLeaks) {
    writeFile("d/real.txt", "real");
    engine::Run run;
    ASSERT_TRUE(engine::encryptItem(run, source("d/real.txt"), folder("d"), settingsFor({kPassword})).ok());
    // Opening a FIFO for reading blocks until a writer appears, so each operation must look at the
    // file type first.
    ASSERT_EQ(::mkfifo(path("d/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("d/pipe.xml").c_str(), 0600), 0);
    engine::FixedKeys keys(passwords({kPassword}).keys);
    engine::Run r(engine::Seams{&keys, nullptr, nullptr, nullptr});
    auto out = folder("out");
    const int before = openDescriptors();
    ::alarm(60); // a hang ends the test program instead of the test run
    // Every kind of item operation is tried, reading both the ".xml" and the plain name; each must
    // give NotRegularFile.
    const engine::Outcome outcomes[] = {
        engine::decryptItem(r, source("d/pipe.xml"), out),
        engine::copyPlainItem(r, source("d/pipe"), out),
        engine::encryptItem(r, source("d/pipe"), out, settingsFor({kPassword})),
        engine::encryptInPlace(r, source("d/pipe"), settingsFor({kPassword})),
        engine::verifyItem(r, source("d/pipe.xml")),
        engine::secureDelete(r, source("d/pipe")),
    };
    ::alarm(0);
    for (const auto& o : outcomes)
        EXPECT_EQ(o.reason, engine::Reason::NotRegularFile) << o.path << ": " << engine::reasonName(o.reason);
    // An equal descriptor count means none was left open, and the FIFO itself must survive even
    // secureDelete.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(fs::exists(path("d/pipe")));
}

} // namespace
} // namespace ferry::test
