// Encryption as the user meets it through the scripted UI port: the options dialog and its checks, the
// answers kept for a run, the device default password, the policy's keys added to every file, files in
// use, a full disk, the program refusing itself, and the copy-in run with its questions and closing
// messages. Real files through the file engine; the certificate rows name real certificates of the test's
// stores.
#include "session_fixture.h"

#include "platform/registry.h"
#include "win/encrypt_workflow.h"
#include "win/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace ferry;
using namespace win_test;

namespace {

// Builds an answer that carries only the chosen action, so the Cancel and Cancel All cases send no
// password, strength or certificate rows; every other field keeps its default.
win::EncryptOptionsAnswer answered(win::EncryptOptionsAction action) {
    win::EncryptOptionsAnswer a;
    a.action = action;
    return a;
}

// Returns the indices 0 to n-1, used to pick the first n certificate rows of the listing;
// firstN(3) gives {0, 1, 2}, and firstN(0) gives an empty selection.
std::vector<std::size_t> firstN(std::size_t n) {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

// Every encryption test needs the eleven test recipients made in the shared fixture; only the
// first ten are installed here, and without their private keys, so a file made for them cannot be
// opened through the stores until a test installs a key itself.
struct Encryption : SessionFixture {
    void SetUp() override {
        SessionFixture::SetUp();
        // An assertion in SetUp ends the test at once, so no test runs against a partial set of
        // recipients.
        ASSERT_EQ(recipients().size(), 11u) << "the openssl command could not make the test certificates";
        // Index 10 is left out on purpose: the policy test installs it into a separately named
        // store as the policy's default certificate.
        for (std::size_t i = 0; i < 10; ++i)
            install(stores, i, false); // the recipients' certificates; their keys are elsewhere
    }

    // A fresh workflow is built on every call over the fixture's shared app, work, ui,
    // certificates and clock, so anything remembered from one run to the next (the offered copy-in
    // choice, the default password, a run under way) must live in those objects.
    win::EncryptionWorkflow flow() { return win::EncryptionWorkflow(app, work, ui, certificates, clock); }
    // Writes n files at the drive's top, each holding its own name, and returns their paths in
    // order; files("f", 2) makes f0.txt with "content f0" and f1.txt with "content f1", which is
    // why the checks compare decrypted text against "content " plus the stem.
    std::vector<std::string> files(const std::string& prefix, int n) {
        std::vector<std::string> made;
        for (int i = 0; i < n; ++i) {
            const fs::path p = drive / (prefix + std::to_string(i) + ".txt");
            writeText(p, "content " + prefix + std::to_string(i));
            made.push_back(p.string());
        }
        return made;
    }
    // Eleven listed rows; the options answers choose certificates by row index, and tests may
    // empty the rows to model a store with nothing usable.
    ListedCertificates certificates{11};
};

// One answer is queued for five files; its second argument carries the choice the test name calls
// same-for-all, so the first answer must be reused for the other four or the run would find no
// further answers.
TEST_F(Encryption, SameForAllOnTheFirstOfFiveFilesShowsOneDialog) {
    start();
    const auto items = files("f", 5);
    ui.optionsAnswers.push_back(options(u"Sunny-day1", true, win::AesStrength::Aes128));
    const auto result = flow().encryptSelection(items);

    EXPECT_EQ(ui.count("options"), 1u);
    ASSERT_EQ(result.encrypted.size(), 5u);
    for (const auto& item : items) {
        EXPECT_FALSE(fs::exists(item)) << "the original is gone";
        // Each .xml opens with the dialog's password and holds that file's text, e.g. f3.txt gives
        // "content f3".
        EXPECT_EQ(decrypted(item + ".xml", {"Sunny-day1"}), "content " + fs::path(item).stem().string());
        // The key size follows the strength picked in the dialog: Aes128 gives 128 bits.
        EXPECT_EQ(keyBitsOf(item + ".xml", "Sunny-day1"), 128);
    }
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_FALSE(app.encryptionRunning());
    // The dialog names the first file by its file name only, not its full path.
    EXPECT_EQ(ui.optionsRequests[0].fileName, u"f0.txt");
}

TEST_F(Encryption, WithoutSameForAllEveryFileAsksAndCancelSkipsOneWhileCancelAllEndsTheRun) {
    start();
    const auto items = files("g", 4);
    // Three answers for four files: the first file is encrypted, Cancel skips the second, Cancel
    // All ends the run at the third, and the fourth is never asked about, which is why exactly
    // three dialogs are counted.
    ui.optionsAnswers = {options(u"Password-1"), answered(win::EncryptOptionsAction::Cancel),
                         answered(win::EncryptOptionsAction::CancelAll)};
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.count("options"), 3u);
    EXPECT_TRUE(fs::exists(items[0] + ".xml"));
    EXPECT_TRUE(fs::exists(items[1])) << "Cancel leaves this file as it is";
    EXPECT_TRUE(fs::exists(items[2]));
    EXPECT_TRUE(fs::exists(items[3])) << "Cancel All ends the run";
    // Cancel All marks the whole result as cancelled, while the one file already done stays
    // encrypted.
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.encrypted.size(), 1u);
    EXPECT_TRUE(ui.messages().empty()) << "the user knows why nothing else happened";
}

// With a device default password in force no dialog is shown at all, and the strength is 256 bits
// whatever a dialog would have offered.
TEST_F(Encryption, TheDeviceDefaultPasswordMeansNoDialogAndAes256) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("d", 3);
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.count("options"), 0u);
    ASSERT_EQ(result.encrypted.size(), 3u);
    for (const auto& item : items) {
        EXPECT_EQ(decrypted(item + ".xml", {"Device-default1"}), "content " + fs::path(item).stem().string());
        EXPECT_EQ(keyBitsOf(item + ".xml", "Device-default1"), 256);
        // The header holds exactly one password element and no certificate element, so the default
        // password is the only way in.
        EXPECT_EQ(headerOf(item + ".xml").passwordElements, 1);
        EXPECT_EQ(headerOf(item + ".xml").certificateElements, 0);
    }
}

TEST_F(Encryption, TheProgramItselfIsRefusedWhileTheRestIsEncrypted) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("p", 2);
    // The program sits between two ordinary files; it alone is refused with one message, and the
    // files on either side are still encrypted.
    const auto result = flow().encryptSelection({items[0], program.string(), items[1]});
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kExecutableRefused)});
    EXPECT_TRUE(fs::exists(program));
    EXPECT_FALSE(fs::exists(program.string() + ".xml"));
    EXPECT_EQ(result.encrypted.size(), 2u);

    // Inside a folder being encrypted it is passed by without a word.
    ui.asked.clear();
    // Both p files are already encrypted from the run above and encrypted files are passed by, so
    // this walk may find nothing to do; the check therefore accepts either no message or the
    // "encrypted none" message, but never the refusal.
    flow().encryptSelection({drive.string()});
    EXPECT_TRUE(ui.messages().empty() || ui.messages() == std::vector<std::u16string>{
                                                              std::u16string(win::text::kEncryptedNone)});
    EXPECT_EQ(readAll(program), "the program");
    EXPECT_FALSE(fs::exists(program.string() + ".xml"));
}

// A file with another name on the drive: encrypted, but the person learns that the other name still shows
// the plaintext, and where it is.
TEST_F(Encryption, AFileStillReadableUnderAnotherNameIsNamedWithThatName) {
    // A hard link gives the same bytes a second name, so removing salary.txt after encryption
    // leaves Old/copy.txt still holding the plaintext.
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    writeText(drive / "salary.txt", "secret");
    fs::create_directories(drive / "Old");
    fs::create_hard_link(drive / "salary.txt", drive / "Old" / "copy.txt");
    const auto result = flow().encryptSelection({(drive / "salary.txt").string()});
    EXPECT_EQ(decrypted(drive / "salary.txt.xml", {"Device-default1"}), "secret");
    EXPECT_EQ(readAll(drive / "Old" / "copy.txt"), "secret") << "the other name keeps its bytes";
    // The result lists the other names of each such file, and the one message starts with the
    // fixed text and then contains the other name converted to UTF-16.
    ASSERT_EQ(result.stillReadable.size(), 1u);
    EXPECT_EQ(result.stillReadable[0].otherNames,
              std::vector<std::string>{(drive / "Old" / "copy.txt").string()});
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].find(win::text::kOtherNamesEncrypted), 0u);
    EXPECT_NE(ui.messages()[0].find(text::fromUtf8((drive / "Old" / "copy.txt").string())), std::u16string::npos);
}

// On a prepared drive, encrypting its whole top encrypts the person's files and leaves every program file
// as it was (also one renamed since the session began); a program file named directly is refused.
TEST_F(Encryption, TheDrivesProgramFilesAreNeverEncrypted) {
    fs::create_directories(drive);
    writeText(program, "the program");
    // The drive is prepared before the session starts; the returned map holds each program file's
    // path and content and becomes the list of what must stay untouched.
    const auto bundle = prepareDrive();
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    fs::create_directories(drive / "Documents");
    writeText(drive / "Documents" / "letter.txt", "dear all");
    writeText(drive / "notes.txt", "notes");
    // The launcher is renamed after the session began; the expected map moves its content to the
    // new name, so the loop below checks the renamed file under start-here.sh.
    fs::rename(drive / "ferrywin.sh", drive / "start-here.sh"); // the person renamed the launcher
    auto expected = bundle;
    expected[drive / "start-here.sh"] = expected[drive / "ferrywin.sh"];
    expected.erase(drive / "ferrywin.sh");

    // Encrypting the drive's top folder must encrypt the documents in both the top level and a
    // subfolder, without any message about the program files it passes.
    const auto result = flow().encryptSelection({drive.string()});
    EXPECT_TRUE(ui.messages().empty()) << "a walk passes them by without a word";
    EXPECT_EQ(decrypted(drive / "Documents" / "letter.txt.xml", {"Device-default1"}), "dear all");
    EXPECT_EQ(decrypted(drive / "notes.txt.xml", {"Device-default1"}), "notes");
    for (const auto& [path, content] : expected) {
        EXPECT_EQ(readAll(path), content) << path;
        EXPECT_FALSE(fs::exists(path.string() + ".xml")) << path;
    }

    // Named directly, each is refused with the program's message.
    for (const fs::path& direct : {drive / "FerryFiles" / "doc" / "ferry.1", drive / "FerryFiles", program}) {
        ui.asked.clear();
        flow().encryptSelection({direct.string()});
        EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kExecutableRefused)})
            << direct;
    }
    // After all the direct attempts, every program file still holds its recorded content.
    for (const auto& [path, content] : expected)
        EXPECT_EQ(readAll(path), content) << path;
}

TEST_F(Encryption, ElevenCertificatesAreRefusedAndTenAccepted) {
    // The first answer picks eleven rows and is rejected with an error-icon certificate message;
    // the second picks ten and is taken.
    start(policyWith([](auto& b) { b.encryptionMethod = 3; }));
    const auto items = files("c", 1);
    ui.optionsAnswers = {options(u"", false, win::AesStrength::Aes256, firstN(11)),
                         options(u"", false, win::AesStrength::Aes256, firstN(10))};
    flow().encryptSelection(items);
    ASSERT_EQ(ui.rejections.size(), 1u);
    EXPECT_EQ(ui.rejections[0].message.text, win::text::kTooManyCertificates);
    EXPECT_EQ(ui.rejections[0].message.caption, win::text::kCertificateErrorCaption);
    EXPECT_EQ(ui.rejections[0].message.icon, win::MessageIcon::Error);
    // Two answers were used but only one dialog was requested, so a rejection hands the same
    // dialog back instead of opening a new one.
    EXPECT_EQ(ui.count("options"), 1u) << "the dialog stayed open";
    const fs::path made = items[0] + ".xml";
    // An empty password together with certificates writes no password element: only the
    // certificates open the file.
    EXPECT_EQ(headerOf(made).passwordElements, 0) << "an empty password with certificates: certificates only";
    const std::vector<std::u16string> serials = recipientsOf(made);
    // The recipients appear in the header in the order of the chosen rows, 0 to 9.
    ASSERT_EQ(serials.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(serials[i], recipients()[i].serialNumber);
    EXPECT_EQ(ui.optionsRequests[0].certificates.size(), 11u);
    // The key of any one recipient opens it.
    install(stores, 7, true);
    EXPECT_EQ(decryptedWithStores(made), "content c0");
}

// With the certificate rows emptied, the dialog is offered none; an empty password is then
// rejected with the invalid-password caption and cleared fields, and the queued Cancel leaves the
// file as it was.
TEST_F(Encryption, CertificateOnlyPolicyWithNoUsableCertificateCannotGetPastTheRules) {
    start(policyWith([](auto& b) { b.encryptionMethod = 2; }));
    certificates.rows.clear();
    const auto items = files("n", 1);
    ui.optionsAnswers = {options(u""), answered(win::EncryptOptionsAction::Cancel)};
    flow().encryptSelection(items);
    ASSERT_EQ(ui.optionsRequests.size(), 1u);
    EXPECT_TRUE(ui.optionsRequests[0].certificates.empty());
    EXPECT_EQ(ui.optionsRequests[0].encryptionMethod, 2);
    ASSERT_EQ(ui.rejections.size(), 1u);
    EXPECT_EQ(ui.rejections[0].message.caption, policy::kInvalidPasswordCaption);
    EXPECT_TRUE(ui.rejections[0].clearPasswordFields);
    EXPECT_TRUE(fs::exists(items[0]));
    EXPECT_FALSE(fs::exists(items[0] + ".xml"));
}

TEST_F(Encryption, TheOptionsCheckFollowsThePasswordRules) {
    start();
    auto wf = flow();
    // Rules broken: the message lists the rules and the fields are emptied.
    auto r = wf.checkOptions(options(u"short"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message.text, policy::passwordRejectionMessage(app.policy().passwordRules()));
    EXPECT_TRUE(r->clearPasswordFields);
    // A mismatch keeps the fields.
    auto mismatch = options(u"Long-enough1");
    mismatch.confirmation = u"long-enough1";
    r = wf.checkOptions(mismatch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message.text, policy::kPasswordMismatchMessage);
    EXPECT_FALSE(r->clearPasswordFields);
    EXPECT_FALSE(wf.checkOptions(options(u"Long-enough1")));
    // Certificates only need no password; asking for it to become the device default does.
    auto certOnly = options(u"", false, win::AesStrength::Aes256, {0});
    EXPECT_FALSE(wf.checkOptions(certOnly));
    certOnly.makeDeviceDefault = true;
    EXPECT_TRUE(wf.checkOptions(certOnly));
}

TEST_F(Encryption, TheBlankPasswordIsOfferedOnlyWhenThePolicyAllowsAnEmptyPassword) {
    // A minimum length of zero is what makes the dialog offer the blank password.
    start(policyWith([](auto& b) { b.minPasswordLength = 0; }));
    const auto items = files("b", 1);
    // The typed text "ignored" is discarded once the blank password is chosen: the file opens with
    // the empty string and still has one password element.
    auto blank = options(u"ignored");
    blank.useBlankPassword = true;
    ui.optionsAnswers.push_back(blank);
    flow().encryptSelection(items);
    EXPECT_TRUE(ui.optionsRequests[0].offerBlankPassword);
    EXPECT_EQ(headerOf(items[0] + ".xml").passwordElements, 1);
    EXPECT_EQ(decrypted(items[0] + ".xml", {""}), "content b0") << "the blank password opens it";
}

TEST_F(Encryption, ThePolicyAddsItsAdministratorKeyAndCertificateAndChoosesTheHash) {
    std::string wrapped;
    // The administrator key is wrapped first; S_OK is required before the wrapped text goes into
    // the policy.
    ASSERT_EQ(policy::wrapAdminKey(u"AdminKey", wrapped), S_OK);
    const std::string recoveryStore = "Vaultmere Removable Storage";
    // Recipient 10 is installed, without its key, into the store the policy names, so the policy's
    // default certificate can be found there.
    install(stores, 10, false, recoveryStore);
    start(policyWith([&](auto& b) {
        b.adminKeyEnabled = 1;
        b.adminKeyText = wrapped;
        b.defaultCertEnabled = 1;
        b.defaultCertIssuer = u"CN=recipient10";
        b.defaultCertSerialNumber = recipients()[10].serialNumber;
        b.defaultCertStoreName = text::fromUtf8(recoveryStore);
        b.defaultCertRegistryPath =
            u"SOFTWARE\\Microsoft\\SystemCertificates\\Vaultmere Removable Storage\\certificates\\"
            u"0000000000000000000000000000000000000000";
        b.alternateHash = 1;
        b.encryptionMethod = 3;
    }));
    const auto items = files("a", 1);
    ui.optionsAnswers.push_back(options(u"Password-1", false, win::AesStrength::Aes256, {2}));
    flow().encryptSelection(items);
    const fs::path made = items[0] + ".xml";
    // One password element, one upc element and hash choice 1 follow from the policy: the
    // administrator key and the alternative hash setting.
    const format::HeaderSummary header = headerOf(made);
    EXPECT_EQ(header.passwordElements, 1);
    EXPECT_EQ(header.upcElements, 1);
    EXPECT_EQ(header.hashChoice, 1) << "the policy's alternative derivation";
    std::vector<std::u16string> serials = recipientsOf(made);
    // Both lists are sorted before comparing, because the file's recipient order is not the
    // request's order.
    std::sort(serials.begin(), serials.end());
    std::vector<std::u16string> expected{recipients()[10].serialNumber, recipients()[2].serialNumber};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(serials, expected) << "the policy's default certificate beside the chosen one";
    // The key request names the default certificate first (the message sorts its recipients itself).
    const engine::EncryptSettings settings =
        flow().settingsFor(SecureWString(u"Password-1"), win::AesStrength::Aes256, {});
    ASSERT_EQ(settings.keys.certificates.size(), 1u);
    EXPECT_EQ(settings.keys.certificates[0].serialNumber, recipients()[10].serialNumber);
    EXPECT_EQ(settings.keys.certificates[0].storeName, text::fromUtf8(recoveryStore));
    EXPECT_EQ(decrypted(made, {"Password-1"}), "content a0");
    // The administrator key is the key text as UTF-16LE bytes, and opens the file on its own.
    SecureBuffer adminKey;
    // Each UTF-16 unit is written low byte first, then high byte; "A" (0x41) becomes 0x41 0x00, so
    // the eight characters give sixteen bytes.
    for (char16_t c : std::u16string(u"AdminKey")) {
        adminKey.push_back(static_cast<std::uint8_t>(c & 0xFF));
        adminKey.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // No password is given: the administrator key alone opens the file.
    EXPECT_EQ(decrypted(made, {}, engine::Layout::Windows, {adminKey}), "content a0");
}

TEST_F(Encryption, AFileInUseIsWaitedForTenSecondsThenReported) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("u", 2);
    // Programs writing them: the first all along, the second for three more looks.
    const int first = ::open(items[0].c_str(), O_WRONLY);
    int second = ::open(items[1].c_str(), O_WRONLY);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The callback gets the running count of sleeps; the first file uses ten before it is
    // reported, the second is found busy for three more, and at sleep 13 its handle is closed so
    // the next look succeeds.
    clock.onSleep = [&](int sleeps) {
        if (sleeps == 10 + 3) {
            ::close(second);
            second = -1;
        }
    };
    const auto result = flow().encryptSelection(items);
    // Exactly 13 sleeps: ten for the first file and three for the second, none after the second is
    // free.
    EXPECT_EQ(clock.sleeps, 10 + 3);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kFileInUse)});
    EXPECT_TRUE(fs::exists(items[0]));
    EXPECT_FALSE(fs::exists(items[0] + ".xml"));
    // Only the second file is encrypted; the first stays plain and is named by the one in-use
    // message.
    EXPECT_EQ(result.encrypted, std::vector<std::string>{items[1] + ".xml"});
    EXPECT_EQ(decrypted(items[1] + ".xml", {"Device-default1"}), "content u1");
    ::close(first);
}

// The drive is a small file system of its own (a tmpfs), so that it really fills up.
struct SmallDrive : Encryption {
    void SetUp() override {
        Encryption::SetUp();
        fs::create_directories(drive);
        // A 1 MiB tmpfs mounted over the drive makes free space small and real; mounting needs
        // privileges, so the test is skipped when the mount fails.
        mounted = ::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    }
    void TearDown() override {
        // MNT_DETACH detaches the mount even if a handle is still open; the flag keeps a skipped
        // test from unmounting what it never mounted.
        if (mounted)
            ::umount2(drive.c_str(), MNT_DETACH);
        Encryption::TearDown();
    }
    // A failed free-space query reads as zero bytes.
    std::uint64_t freeBytes() { return work.freeSpace(drive.string()).value_or(0); }
    bool mounted = false;
};

TEST_F(SmallDrive, AFileLargerThanTheFreeSpaceStopsTheRunBeforeAnythingIsWritten) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("s", 3);
    // A 600 KiB file on a 1 MiB file system leaves at most about 424 KiB free, which the assertion
    // confirms is less than the file's size.
    const std::string big(600 * 1024, 'x');
    writeText(items[1], big);
    ASSERT_LT(freeBytes(), big.size());
    // The first file is encrypted, the second is refused before anything is written, and the third
    // is never reached because the run is cancelled.
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kNoSpaceForEncryption)});
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.encrypted, std::vector<std::string>{items[0] + ".xml"});
    EXPECT_FALSE(fs::exists(items[1] + ".xml"));
    EXPECT_EQ(readAll(items[1]), big);
    EXPECT_TRUE(fs::exists(items[2])) << "the run stopped";
}

TEST_F(SmallDrive, AFileThatPassesTheCheckButWhoseCopyDoesNotFitIsKept) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("t", 2);
    const std::string content(100 * 1024, 'y');
    writeText(items[0], content);
    // Exactly the file's size left: the check lets it pass, its encrypted copy (a header more) cannot fit.
    writeText(drive / "filler", std::string(freeBytes() - content.size(), 'f'));
    ASSERT_EQ(freeBytes(), content.size());
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kNoSpaceForEncryption)});
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.encrypted.empty());
    EXPECT_EQ(readAll(items[0]), content) << "the original is untouched";
    EXPECT_FALSE(fs::exists(items[0] + ".xml"));
    EXPECT_TRUE(fs::exists(items[1])) << "the run stopped";
    // rfind with position 0 finds the prefix only at the start of a name, so npos for every entry
    // means no temporary file was left behind.
    for (const auto& e : fs::directory_iterator(drive))
        EXPECT_EQ(e.path().filename().string().rfind(".ferry-tmp", 0), std::string::npos)
            << "no temporary file is left: " << e.path();
}

TEST_F(Encryption, EncryptedEmptyAndUnreadableFilesAreLeftAloneWithoutAWord) {
    start();
    // An already encrypted file and an empty file are both passed by: no dialog, no message and
    // nothing in the result.
    writeEncrypted(drive / "done.txt.xml", {"x"}, "x");
    writeText(drive / "empty.txt", "");
    const auto result =
        flow().encryptSelection({(drive / "done.txt.xml").string(), (drive / "empty.txt").string()});
    EXPECT_EQ(ui.count("options"), 0u);
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_TRUE(result.encrypted.empty());
}

TEST_F(Encryption, AnotherEncryptedFileOfTheSameNameIsReplacedOnlyWhenTheUserSaysSo) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    writeEncrypted(drive / "plan.txt.xml", {"older"}, "the older plan");
    writeText(drive / "plan.txt", "the new plan");
    const std::string plan = (drive / "plan.txt").string();

    // Answering No keeps both the new plain file and the older encrypted file, and shows no
    // message.
    ui.yesNoAnswers = {false};
    auto result = flow().encryptSelection({plan});
    ASSERT_EQ(ui.texts("yesno").size(), 1u);
    EXPECT_NE(ui.texts("yesno")[0].find(u"plan.txt.xml?"), std::u16string::npos);
    EXPECT_EQ(readAll(drive / "plan.txt"), "the new plan");
    EXPECT_EQ(decrypted(drive / "plan.txt.xml", {"older"}), "the older plan");
    EXPECT_TRUE(result.encrypted.empty());
    EXPECT_TRUE(ui.messages().empty()) << "keeping it is the user's choice, not a failure";

    // Answering Yes replaces the older .xml with the new plan under the device default password
    // and removes the plain file.
    ui.yesNoAnswers = {true};
    result = flow().encryptSelection({plan});
    EXPECT_FALSE(fs::exists(drive / "plan.txt"));
    EXPECT_EQ(decrypted(drive / "plan.txt.xml", {"Device-default1"}), "the new plan");
    EXPECT_EQ(result.encrypted.size(), 1u);
}

TEST_F(Encryption, ASecondRunIsRefusedWhileOneIsUnderWay) {
    start();
    // A run is held open first, so both entry points must refuse: two identical under-process
    // messages and nothing started.
    ASSERT_TRUE(app.beginEncryptionRun());
    const auto items = files("r", 1);
    EXPECT_FALSE(flow().encryptSelection(items).started);
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    EXPECT_FALSE(flow().copyIn(items, drive.string()).started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>(2, std::u16string(win::text::kUnderProcess)));
    EXPECT_TRUE(fs::exists(items[0]));
    EXPECT_FALSE(fs::exists(items[0] + ".xml"));
}

// ---- the copy-in run ----------------------------------------------------------------------------------

struct CopyIn : Encryption {
    // A folder beside the drive, not on it; source() writes a file there and returns its path.
    fs::path outside = dir / "outside";
    std::string source(const std::string& name, const std::string& content) {
        fs::create_directories(outside);
        writeText(outside / name, content);
        return (outside / name).string();
    }
};

TEST_F(CopyIn, FilesComeOntoTheDriveEncryptedAndTheClosingMessageCountsThem) {
    start();
    const auto a = source("a.txt", "alpha"), b = source("b.txt", "beta");
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    ui.optionsAnswers.push_back(options(u"Password-1", true));
    // Two files with one dialog: each arrives only as an .xml, the sources stay, and the closing
    // message counts them.
    auto result = flow().copyIn({a, b}, drive.string());
    EXPECT_EQ(ui.count("options"), 1u);
    EXPECT_EQ(decrypted(drive / "a.txt.xml", {"Password-1"}), "alpha");
    EXPECT_EQ(decrypted(drive / "b.txt.xml", {"Password-1"}), "beta");
    EXPECT_TRUE(fs::exists(a)) << "the source stays where it was";
    EXPECT_FALSE(fs::exists(drive / "a.txt")) << "no plaintext was written to the drive";
    EXPECT_EQ(ui.messages(),
              std::vector<std::u16string>{u"Removable Storage Encryption has encrypted 2 files. "});
    // The wait window is shown once with the text "1", and hidden at least once.
    EXPECT_EQ(ui.texts("wait"), std::vector<std::u16string>{u"1"}) << "the encryption wait window";
    EXPECT_GE(ui.count("hide"), 1u);

    // One file: its name in the message. The dialog's choice is offered again.
    ui.asked.clear();
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    ui.optionsAnswers.push_back(options(u"Password-1"));
    result = flow().copyIn({source("c.txt", "gamma")}, drive.string());
    // With a single file the closing message names its .xml instead of counting.
    EXPECT_EQ(ui.messages(),
              std::vector<std::u16string>{u"Removable Storage Encryption has encrypted c.txt.xml."});
    // The choice made last time is offered as the dialog's starting choice.
    EXPECT_EQ(ui.copyInOffered.back(), win::CopyInChoice::Encrypt);

    // None.
    ui.asked.clear();
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    // Cancelling the options dialog leaves nothing encrypted, so the closing message says none.
    ui.optionsAnswers.push_back(answered(win::EncryptOptionsAction::Cancel));
    flow().copyIn({source("d.txt", "delta")}, drive.string());
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kEncryptedNone)});
}

TEST_F(CopyIn, ReplacingAnItemAsksWithItsNameAndNoKeepsIt) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    writeText(drive / "a.txt", "old plain");
    fs::create_directories(drive / "F");
    writeText(drive / "F" / "x.txt", "old x");
    const auto a = source("a.txt", "new");
    fs::create_directories(outside / "F");
    writeText(outside / "F" / "x.txt", "new x");

    // One yes/no question per existing item, a file then a folder, each named in the question;
    // answering No to both changes nothing, and no copy-in dialog appears since the default
    // password implies encryption.
    ui.yesNoAnswers = {false, false};
    flow().copyIn({a, (outside / "F").string()}, drive.string());
    const std::u16string question = u"Do you want to overwrite the existing file/folder a.txt?\nWARNING: "
                                    u"Existing file/folder data will be lost, "
                                    u"once you select \"Yes\". ";
    ASSERT_EQ(ui.texts("yesno").size(), 2u);
    EXPECT_EQ(ui.texts("yesno")[0], question);
    EXPECT_EQ(readAll(drive / "a.txt"), "old plain");
    EXPECT_FALSE(fs::exists(drive / "a.txt.xml"));
    EXPECT_EQ(ui.count("copyin"), 0u) << "the device default password implies encryption";

    // Answering Yes to both writes encrypted copies and removes the plain items they replace.
    ui.yesNoAnswers = {true, true};
    flow().copyIn({a, (outside / "F").string()}, drive.string());
    EXPECT_EQ(decrypted(drive / "a.txt.xml", {"Device-default1"}), "new");
    EXPECT_FALSE(fs::exists(drive / "a.txt")) << "the plain file the user agreed to replace is gone";
    EXPECT_EQ(decrypted(drive / "F" / "x.txt.xml", {"Device-default1"}), "new x");
    EXPECT_FALSE(fs::exists(drive / "F" / "x.txt"));
}

TEST_F(CopyIn, EncryptedAndEmptyFilesArriveAsTheyAre) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    fs::create_directories(outside);
    writeEncrypted(outside / "e.doc.xml", {"other"}, "secret");
    const auto empty = source("empty.txt", "");
    // An encrypted file is copied byte for byte and an empty file arrives plain; since neither was
    // encrypted, the closing message says none.
    flow().copyIn({(outside / "e.doc.xml").string(), empty}, drive.string());
    EXPECT_EQ(decrypted(drive / "e.doc.xml", {"other"}), "secret") << "copied as it is";
    EXPECT_TRUE(fs::exists(drive / "empty.txt"));
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kEncryptedNone)});
}

TEST_F(CopyIn, DontEncryptCopiesPlainRemembersTheItemsAndIsOfferedNextTime) {
    start();
    const auto a = source("a.txt", "alpha");
    // Don't Encrypt copies plainly and records the copy; on the next run that choice is offered,
    // and a Cancel shows no options dialog.
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    flow().copyIn({a}, drive.string());
    EXPECT_EQ(readAll(drive / "a.txt"), "alpha");
    EXPECT_EQ(app.unencryptedCopies(), std::vector<std::string>{(drive / "a.txt").string()});
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kFilesCopied)});
    ui.copyInAnswers.push_back(win::CopyInChoice::Cancel);
    flow().copyIn({a}, drive.string());
    EXPECT_EQ(ui.copyInOffered.back(), win::CopyInChoice::DontEncrypt);
    EXPECT_EQ(ui.count("options"), 0u);
}

// A copy without encryption waits for no encryption run, and says what it could not copy instead of
// reporting success.
TEST_F(CopyIn, ACopyWithoutEncryptionGoesAheadBesideAnEncryptionAndNamesWhatFailed) {
    start();
    // The run held open does not block a copy without encryption: the copy starts and goes ahead.
    ASSERT_TRUE(app.beginEncryptionRun()); // an encryption is under way
    const auto a = source("a.txt", "alpha");
    const std::string gone = (outside / "gone.txt").string();
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    const auto result = flow().copyIn({a, gone}, drive.string());
    EXPECT_TRUE(result.started);
    EXPECT_EQ(readAll(drive / "a.txt"), "alpha");
    EXPECT_EQ(result.failed, std::vector<std::string>{gone});
    EXPECT_EQ(app.unencryptedCopies(), std::vector<std::string>{(drive / "a.txt").string()});
    // The missing source is reported as failed, its path appended on its own line after the fixed
    // text.
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kFilesNotCopied) + u"\n" +
                                                         text::fromUtf8(gone)});

    // A destination that cannot be opened: nothing is copied, and each item is named.
    ui.asked.clear();
    ui.copyInAnswers.push_back(win::CopyInChoice::DontEncrypt);
    // A destination folder that does not exist makes every item fail, and the message still starts
    // with the fixed text.
    EXPECT_EQ(flow().copyIn({a}, (drive / "no-such-folder").string()).failed, std::vector<std::string>{a});
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0].find(win::text::kFilesNotCopied), 0u);
}

TEST_F(CopyIn, WithoutAWorkerThreadTheRunIsRefused) {
    start();
    const auto a = source("a.txt", "alpha");
    // The scripted UI refuses to create a worker, so the run must end with the thread-creation
    // message, release the running flag and write nothing.
    ui.workerFails = true;
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    const auto result = flow().copyIn({a}, drive.string());
    EXPECT_FALSE(result.started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kThreadCreationFailure)});
    EXPECT_FALSE(app.encryptionRunning());
    EXPECT_FALSE(fs::exists(drive / "a.txt.xml"));
}

TEST_F(CopyIn, OpticalMediaRefuseTheCopyBeforeAnyQuestion) {
    // On optical media the copy is refused before the copy-in dialog is ever shown.
    start(std::nullopt, DriveKind::Optical);
    const auto a = source("a.txt", "alpha");
    flow().copyIn({a}, drive.string());
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kCopyToOptical)});
    EXPECT_EQ(ui.count("copyin"), 0u);
}

TEST_F(CopyIn, TheWorkerAsksItsQuestionsThroughThePortFromItsOwnThread) {
    start();
    const auto a = source("a.txt", "alpha");
    // A file of the same name already on the drive forces the overwrite question.
    writeText(drive / "a.txt", "there already");
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    ui.optionsAnswers.push_back(options(u"Password-1"));
    flow().copyIn({a}, drive.string());
    EXPECT_EQ(ui.workers, 1);
    // The overwrite question, the options dialog and the wait window came from the worker.
    EXPECT_EQ(ui.askedOffThread(std::this_thread::get_id()), 3u);
}

} // namespace
