// Encryption as the user meets it through the scripted UI port: the options dialog and its checks, the
// answers kept for a run, the device default password, the policy's keys added to every file, files in
// use, a full disk, the program refusing itself, and the copy-in run with its questions and closing
// messages. The file work is a stand-in on real files (see fake_file_work.h).
#include "session_fixture.h"

#include "platform/registry.h"
#include "win/encrypt_workflow.h"
#include "win/messages.h"

using namespace ferry;
using namespace win_test;

namespace {

// Certificate rows as the store lookup would give them.
class ListedCertificates : public win::CertificateSource {
public:
    explicit ListedCertificates(int n) {
        for (int i = 0; i < n; ++i) {
            win::CertificateChoice c;
            c.commonName = u"Recipient " + text::fromUtf8(std::to_string(i));
            c.issuerName = u"Test CA";
            c.expiration = u"12/31/2030";
            c.identity.serialNumber = text::fromUtf8(std::to_string(10 + i));
            c.identity.storeName = u"MY";
            rows.push_back(c);
        }
    }
    std::vector<win::CertificateChoice> encryptionCertificates() override {
        ++lookups;
        return rows;
    }
    std::vector<win::CertificateChoice> rows;
    int lookups = 0;
};

win::EncryptOptionsAnswer options(const std::u16string& password, bool sameForAll = false,
                                  win::AesStrength strength = win::AesStrength::Aes256,
                                  std::vector<std::size_t> certificates = {}) {
    win::EncryptOptionsAnswer a;
    a.action = win::EncryptOptionsAction::Ok;
    a.password = password;
    a.confirmation = password;
    a.sameForAll = sameForAll;
    a.strength = strength;
    a.selectedCertificates = std::move(certificates);
    return a;
}

win::EncryptOptionsAnswer answered(win::EncryptOptionsAction action) {
    win::EncryptOptionsAnswer a;
    a.action = action;
    return a;
}

std::vector<std::size_t> firstN(std::size_t n) {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

struct Encryption : SessionFixture {
    void SetUp() override { platform::setRegistry(std::make_shared<platform::MemoryRegistry>()); }
    void TearDown() override { platform::setRegistry(nullptr); }

    win::EncryptionWorkflow flow() { return win::EncryptionWorkflow(app, work, ui, certificates, clock); }
    std::vector<std::string> files(const std::string& prefix, int n) {
        std::vector<std::string> made;
        for (int i = 0; i < n; ++i) {
            const fs::path p = drive / (prefix + std::to_string(i) + ".txt");
            writeText(p, "content " + prefix + std::to_string(i));
            made.push_back(p.string());
        }
        return made;
    }
    std::vector<std::string> passwordsOf(const std::string& output) {
        std::vector<std::string> passwords;
        for (const auto& p : work.settings.at(output).keys.passwords)
            passwords.push_back(utf8(p));
        return passwords;
    }

    ListedCertificates certificates{11};
};

TEST_F(Encryption, SameForAllOnTheFirstOfFiveFilesShowsOneDialog) {
    start();
    const auto items = files("f", 5);
    ui.optionsAnswers.push_back(options(u"Sunny-day1", true, win::AesStrength::Aes128));
    const auto result = flow().encryptSelection(items);

    EXPECT_EQ(ui.count("options"), 1u);
    ASSERT_EQ(result.encrypted.size(), 5u);
    for (const auto& item : items) {
        EXPECT_FALSE(fs::exists(item)) << "the original is gone";
        const auto e = readFakeEncrypted(item + ".xml");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->passwords, std::vector<std::string>{"Sunny-day1"});
        EXPECT_EQ(work.settings.at(item + ".xml").aesBits, 128);
    }
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_FALSE(app.encryptionRunning());
    EXPECT_EQ(ui.optionsRequests[0].fileName, u"f0.txt");
}

TEST_F(Encryption, WithoutSameForAllEveryFileAsksAndCancelSkipsOneWhileCancelAllEndsTheRun) {
    start();
    const auto items = files("g", 4);
    ui.optionsAnswers = {options(u"Password-1"), answered(win::EncryptOptionsAction::Cancel),
                         answered(win::EncryptOptionsAction::CancelAll)};
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.count("options"), 3u);
    EXPECT_TRUE(fs::exists(items[0] + ".xml"));
    EXPECT_TRUE(fs::exists(items[1])) << "Cancel leaves this file as it is";
    EXPECT_TRUE(fs::exists(items[2]));
    EXPECT_TRUE(fs::exists(items[3])) << "Cancel All ends the run";
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.encrypted.size(), 1u);
    EXPECT_TRUE(ui.messages().empty()) << "the user knows why nothing else happened";
}

TEST_F(Encryption, TheDeviceDefaultPasswordMeansNoDialogAndAes256) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("d", 3);
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.count("options"), 0u);
    ASSERT_EQ(result.encrypted.size(), 3u);
    for (const auto& item : items) {
        EXPECT_EQ(passwordsOf(item + ".xml"), std::vector<std::string>{"Device-default1"});
        EXPECT_EQ(work.settings.at(item + ".xml").aesBits, 256);
        EXPECT_TRUE(work.settings.at(item + ".xml").keys.certificates.empty());
    }
}

TEST_F(Encryption, TheProgramItselfIsRefusedWhileTheRestIsEncrypted) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("p", 2);
    const auto result = flow().encryptSelection({items[0], program.string(), items[1]});
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kExecutableRefused)});
    EXPECT_TRUE(fs::exists(program));
    EXPECT_FALSE(fs::exists(program.string() + ".xml"));
    EXPECT_EQ(result.encrypted.size(), 2u);

    // Also when it is met inside a folder being encrypted.
    ui.asked.clear();
    flow().encryptSelection({drive.string()});
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kExecutableRefused)});
    EXPECT_TRUE(fs::exists(program));
}

TEST_F(Encryption, ElevenCertificatesAreRefusedAndTenAccepted) {
    start(policyWith([](auto& b) { b.encryptionMethod = 3; }));
    const auto items = files("c", 1);
    ui.optionsAnswers = {options(u"", false, win::AesStrength::Aes256, firstN(11)),
                         options(u"", false, win::AesStrength::Aes256, firstN(10))};
    flow().encryptSelection(items);
    ASSERT_EQ(ui.rejections.size(), 1u);
    EXPECT_EQ(ui.rejections[0].message.text, win::text::kTooManyCertificates);
    EXPECT_EQ(ui.rejections[0].message.caption, win::text::kCertificateErrorCaption);
    EXPECT_EQ(ui.rejections[0].message.icon, win::MessageIcon::Error);
    EXPECT_EQ(ui.count("options"), 1u) << "the dialog stayed open";
    const auto& s = work.settings.at(items[0] + ".xml");
    EXPECT_TRUE(s.keys.passwords.empty()) << "an empty password with certificates: certificates only";
    ASSERT_EQ(s.keys.certificates.size(), 10u);
    EXPECT_EQ(s.keys.certificates[9].serialNumber, u"19");
    EXPECT_EQ(ui.optionsRequests[0].certificates.size(), 11u);
}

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
    EXPECT_EQ(work.count("encrypt"), 0u);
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
    start(policyWith([](auto& b) { b.minPasswordLength = 0; }));
    const auto items = files("b", 1);
    auto blank = options(u"ignored");
    blank.useBlankPassword = true;
    ui.optionsAnswers.push_back(blank);
    flow().encryptSelection(items);
    EXPECT_TRUE(ui.optionsRequests[0].offerBlankPassword);
    EXPECT_EQ(passwordsOf(items[0] + ".xml"), std::vector<std::string>{""});
}

TEST_F(Encryption, ThePolicyAddsItsAdministratorKeyAndCertificateAndChoosesTheHash) {
    std::string wrapped;
    ASSERT_EQ(policy::wrapAdminKey(u"AdminKey", wrapped), S_OK);
    start(policyWith([&](auto& b) {
        b.adminKeyEnabled = 1;
        b.adminKeyText = wrapped;
        b.defaultCertEnabled = 1;
        b.defaultCertIssuer = u"CN=Recovery CA";
        b.defaultCertSerialNumber = u"01A0";
        b.defaultCertStoreName = u"Vaultmere Removable Storage";
        b.defaultCertRegistryPath =
            u"SOFTWARE\\Microsoft\\SystemCertificates\\Vaultmere Removable Storage\\certificates\\"
            u"0000000000000000000000000000000000000000";
        b.alternateHash = 1;
        b.encryptionMethod = 3;
    }));
    const auto items = files("a", 1);
    ui.optionsAnswers.push_back(options(u"Password-1", false, win::AesStrength::Aes256, {2}));
    flow().encryptSelection(items);
    const auto& s = work.settings.at(items[0] + ".xml");
    ASSERT_EQ(s.keys.workstationKeys.size(), 1u);
    const std::u16string key = u"AdminKey";
    ASSERT_EQ(s.keys.workstationKeys[0].size(), 16u) << "the key text as UTF-16LE bytes";
    for (std::size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(s.keys.workstationKeys[0][2 * i], key[i]);
    ASSERT_EQ(s.keys.certificates.size(), 2u);
    EXPECT_EQ(s.keys.certificates[0].serialNumber, u"01A0") << "the default certificate comes first";
    EXPECT_EQ(s.keys.certificates[0].storeName, u"Vaultmere Removable Storage");
    EXPECT_EQ(s.keys.certificates[1].serialNumber, u"12");
    EXPECT_EQ(s.hashChoice, 1);
}

TEST_F(Encryption, AFileInUseIsWaitedForTenSecondsThenReported) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("u", 2);
    work.heldOpen.insert(items[0]);
    work.inUseChecks[items[1]] = 3;
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(clock.sleeps, 10 + 3);
    EXPECT_EQ(work.inUseQuestions, 10 + 4);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kFileInUse)});
    EXPECT_TRUE(fs::exists(items[0]));
    EXPECT_EQ(result.encrypted, std::vector<std::string>{items[1] + ".xml"});
}

TEST_F(Encryption, AFileLargerThanTheFreeSpaceStopsTheRunBeforeAnythingIsWritten) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    const auto items = files("s", 3);
    writeText(items[1], std::string(5000, 'x'));
    work.free = 1000;
    const auto result = flow().encryptSelection(items);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kNoSpaceForEncryption)});
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.encrypted, std::vector<std::string>{items[0] + ".xml"});
    EXPECT_FALSE(fs::exists(items[1] + ".xml"));
    EXPECT_TRUE(fs::exists(items[2]));
}

TEST_F(Encryption, EncryptedEmptyAndUnreadableFilesAreLeftAloneWithoutAWord) {
    start();
    writeFakeEncrypted(drive / "done.txt.xml", {"x"}, false, "x");
    writeText(drive / "empty.txt", "");
    const auto result =
        flow().encryptSelection({(drive / "done.txt.xml").string(), (drive / "empty.txt").string()});
    EXPECT_EQ(ui.count("options"), 0u);
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_TRUE(result.encrypted.empty());
}

TEST_F(Encryption, ASecondRunIsRefusedWhileOneIsUnderWay) {
    start();
    ASSERT_TRUE(app.beginEncryptionRun());
    const auto items = files("r", 1);
    EXPECT_FALSE(flow().encryptSelection(items).started);
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    EXPECT_FALSE(flow().copyIn(items, drive.string()).started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>(2, std::u16string(win::text::kUnderProcess)));
    EXPECT_EQ(work.runs, 0);
}

// ---- the copy-in run ----------------------------------------------------------------------------------

struct CopyIn : Encryption {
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
    auto result = flow().copyIn({a, b}, drive.string());
    EXPECT_EQ(ui.count("options"), 1u);
    EXPECT_EQ(readFakeEncrypted(drive / "a.txt.xml")->content, "alpha");
    EXPECT_EQ(readFakeEncrypted(drive / "b.txt.xml")->content, "beta");
    EXPECT_TRUE(fs::exists(a)) << "the source stays where it was";
    EXPECT_FALSE(fs::exists(drive / "a.txt")) << "no plaintext was written to the drive";
    EXPECT_EQ(ui.messages(),
              std::vector<std::u16string>{u"Removable Storage Encryption has encrypted 2 files. "});
    EXPECT_EQ(ui.texts("wait"), std::vector<std::u16string>{u"1"}) << "the encryption wait window";
    EXPECT_GE(ui.count("hide"), 1u);

    // One file: its name in the message. The dialog's choice is offered again.
    ui.asked.clear();
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    ui.optionsAnswers.push_back(options(u"Password-1"));
    result = flow().copyIn({source("c.txt", "gamma")}, drive.string());
    EXPECT_EQ(ui.messages(),
              std::vector<std::u16string>{u"Removable Storage Encryption has encrypted c.txt.xml."});
    EXPECT_EQ(ui.copyInOffered.back(), win::CopyInChoice::Encrypt);

    // None.
    ui.asked.clear();
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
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

    ui.yesNoAnswers = {true, true};
    flow().copyIn({a, (outside / "F").string()}, drive.string());
    EXPECT_EQ(readFakeEncrypted(drive / "a.txt.xml")->content, "new");
    EXPECT_FALSE(fs::exists(drive / "a.txt")) << "the plain file the user agreed to replace is gone";
    EXPECT_EQ(readFakeEncrypted(drive / "F" / "x.txt.xml")->content, "new x");
    EXPECT_FALSE(fs::exists(drive / "F" / "x.txt"));
}

TEST_F(CopyIn, EncryptedAndEmptyFilesArriveAsTheyAre) {
    start();
    app.setDeviceDefaultPassword(u"Device-default1");
    fs::create_directories(outside);
    writeFakeEncrypted(outside / "e.doc.xml", {"other"}, false, "secret");
    const auto empty = source("empty.txt", "");
    flow().copyIn({(outside / "e.doc.xml").string(), empty}, drive.string());
    EXPECT_EQ(readFakeEncrypted(drive / "e.doc.xml")->passwords, std::vector<std::string>{"other"});
    EXPECT_TRUE(fs::exists(drive / "empty.txt"));
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kEncryptedNone)});
}

TEST_F(CopyIn, DontEncryptCopiesPlainRemembersTheItemsAndIsOfferedNextTime) {
    start();
    const auto a = source("a.txt", "alpha");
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

TEST_F(CopyIn, WithoutAWorkerThreadTheRunIsRefused) {
    start();
    const auto a = source("a.txt", "alpha");
    ui.workerFails = true;
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    const auto result = flow().copyIn({a}, drive.string());
    EXPECT_FALSE(result.started);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kThreadCreationFailure)});
    EXPECT_FALSE(app.encryptionRunning());
    EXPECT_FALSE(fs::exists(drive / "a.txt.xml"));
}

TEST_F(CopyIn, OpticalMediaRefuseTheCopyBeforeAnyQuestion) {
    start(std::nullopt, DriveKind::Optical);
    const auto a = source("a.txt", "alpha");
    flow().copyIn({a}, drive.string());
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kCopyToOptical)});
    EXPECT_EQ(ui.count("copyin"), 0u);
}

TEST_F(CopyIn, TheWorkerAsksItsQuestionsThroughThePortFromItsOwnThread) {
    start();
    const auto a = source("a.txt", "alpha");
    writeText(drive / "a.txt", "there already");
    ui.copyInAnswers.push_back(win::CopyInChoice::Encrypt);
    ui.optionsAnswers.push_back(options(u"Password-1"));
    flow().copyIn({a}, drive.string());
    EXPECT_EQ(ui.workers, 1);
    // The overwrite question, the options dialog and the wait window came from the worker.
    EXPECT_EQ(ui.askedOffThread(std::this_thread::get_id()), 3u);
}

} // namespace
