// Files travel between the programs: what Ferrywin's encryption workflow writes opens with the ferry
// tool (the real program, run as a user runs it) and with the Mac reader; what the ferry tool writes, in
// either program's layout, opens through Ferrywin's decryption workflow. Real files, real certificates.
#include "session_fixture.h"

#include "win/decrypt_workflow.h"
#include "win/encrypt_workflow.h"

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace ferry;
using namespace win_test;

namespace {

// Enough content for many chunks, ending inside one, with every byte value.
std::string content(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// The administrator key of the policy below: the key text as UTF-16LE bytes.
constexpr std::u16string_view kAdminKeyText = u"AdminKey";
std::string adminKeyHex() {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (char16_t c : kAdminKeyText)
        for (unsigned b : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
    return hex;
}

struct Interop : SessionFixture {
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_EQ(recipients().size(), 11u) << "the openssl command could not make the test certificates";
        install(stores, 0, false); // the recipient's certificate; its key is added where a case says so
        const char* bin = std::getenv("FERRY_BIN_DIR");
        ferryProgram = fs::path(bin != nullptr ? bin : FERRY_DEFAULT_BIN_DIR) / "ferry";
        ASSERT_TRUE(fs::exists(ferryProgram)) << ferryProgram;
        fs::create_directories(dir / "home");
    }

    // Runs the ferry program with the test's certificate stores and settings, without a terminal; true
    // when it exits with 0.
    bool ferryTool(std::vector<std::string> args) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                        "FERRY_REGISTRY_DIR=" + (dir / "home").string(),
                                        "FERRY_CERTSTORE_DIR=" + stores.string(),
                                        "XDG_CONFIG_HOME=" + (dir / "home").string()};
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            env.push_back(std::string("ASAN_OPTIONS=") + asan);
        args.insert(args.begin(), ferryProgram.string());
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = (dir / "ferry.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID); // no terminal to ask on
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0)
            return false;
        int status = 0;
        ::waitpid(pid, &status, 0);
        ferryOutput = readAll(log);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path passwordFile(const std::string& password) {
        const fs::path p = dir / "home" / "password";
        writeText(p, password + "\n");
        return p;
    }

    fs::path ferryProgram;
    std::string ferryOutput;
    ListedCertificates certificates{1};
};

// ---- Ferrywin writes, the others read ------------------------------------------------------------------

struct Written {
    const char* name;
    std::string password; // typed in the options dialog ("": none)
    bool certificate;     // recipient 0 ticked
    win::AesStrength strength;
    bool sha256Hash; // the policy's alternative password derivation
    bool adminKey;   // the policy's administrator key
    // How the ferry tool is given the key: a password file, the certificate stores (with the recipient's
    // key), or the administrator key.
    enum class FerryKey { Password, Stores, AdminKey } ferryKey;
    bool macReads; // the Mac reader (passwords only) opens it with the password
};

const Written kWritten[] = {
    {"PasswordAes256", "Sunny-day1", false, win::AesStrength::Aes256, false, false,
     Written::FerryKey::Password, true},
    {"PasswordAes128", "Sunny-day1", false, win::AesStrength::Aes128, false, false,
     Written::FerryKey::Password, true},
    {"PasswordSha256Derivation", "Sunny-day1", false, win::AesStrength::Aes256, true, false,
     Written::FerryKey::Password, false},
    {"CertificateOnly", "", true, win::AesStrength::Aes256, false, false, Written::FerryKey::Stores, false},
    {"PasswordCertificateAndAdministratorKey", "Sunny-day1", true, win::AesStrength::Aes128, false, true,
     Written::FerryKey::AdminKey, true},
};

struct FerrywinWrites : Interop, ::testing::WithParamInterface<Written> {};

TEST_P(FerrywinWrites, TheFerryToolAndTheMacReaderOpenIt) {
    const Written& c = GetParam();
    std::string wrappedAdminKey;
    ASSERT_EQ(policy::wrapAdminKey(std::u16string(kAdminKeyText), wrappedAdminKey), S_OK);
    start(policyWith([&](policy::PolicyBlock& b) {
        b.encryptionMethod = 3;
        b.alternateHash = c.sha256Hash ? 1 : 0;
        if (c.adminKey) {
            b.adminKeyEnabled = 1;
            b.adminKeyText = wrappedAdminKey;
        }
    }));
    const std::string plain = content(70001);
    writeText(drive / "report.bin", plain);
    ui.optionsAnswers.push_back(
        options(text::fromUtf8(c.password), false, c.strength,
                c.certificate ? std::vector<std::size_t>{0} : std::vector<std::size_t>{}));
    const auto result = win::EncryptionWorkflow(app, work, ui, certificates, clock)
                            .encryptSelection({(drive / "report.bin").string()});
    ASSERT_EQ(result.encrypted, std::vector<std::string>{(drive / "report.bin.xml").string()});
    ASSERT_FALSE(fs::exists(drive / "report.bin"));

    std::vector<std::string> args = {"decrypt", "-o", out.string()};
    switch (c.ferryKey) {
    case Written::FerryKey::Password:
        args.insert(args.end(), {"--password-file", passwordFile(c.password).string()});
        break;
    case Written::FerryKey::Stores:
        install(stores, 0, true);
        break;
    case Written::FerryKey::AdminKey:
        args.insert(args.end(), {"--upc-key", adminKeyHex()});
        break;
    }
    args.push_back((drive / "report.bin.xml").string());
    ASSERT_TRUE(ferryTool(args)) << ferryOutput;
    EXPECT_TRUE(readAll(out / "report.bin") == plain);

    const auto byMac = decrypted(drive / "report.bin.xml", {c.password}, engine::Layout::Mac);
    if (c.macReads) {
        EXPECT_TRUE(byMac == plain);
    } else if (c.password.empty()) {
        EXPECT_FALSE(byMac) << "the Mac reader knows passwords only";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FerrywinWrites, ::testing::ValuesIn(kWritten),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the ferry tool writes, Ferrywin reads -------------------------------------------------------------

struct Read {
    const char* name;
    std::vector<std::string> encryptOptions; // beside the credentials
    bool byCertificate;                      // for recipient 0 instead of a password
};

const Read kRead[] = {
    {"WindowsLayoutAes256", {"--flavour", "win", "--aes", "256"}, false},
    {"WindowsLayoutAes128Sha256Derivation", {"--flavour", "win", "--aes", "128", "--hash2"}, false},
    {"MacLayout", {"--flavour", "mac"}, false},
    {"RecipientCertificate", {"--flavour", "win"}, true},
};

struct FerryWrites : Interop, ::testing::WithParamInterface<Read> {};

TEST_P(FerryWrites, FerrywinsDecryptionOpensIt) {
    const Read& c = GetParam();
    start();
    const std::string plain = content(123457);
    fs::create_directories(dir / "plain");
    writeText(dir / "plain" / "notes.bin", plain);
    std::vector<std::string> args = {"encrypt", "-o", drive.string()};
    args.insert(args.end(), c.encryptOptions.begin(), c.encryptOptions.end());
    if (c.byCertificate)
        args.insert(args.end(), {"--cert", recipients()[0].files.cert.string()});
    else
        args.insert(args.end(), {"--password-file", passwordFile("Sunny-day1").string()});
    args.push_back((dir / "plain" / "notes.bin").string());
    ASSERT_TRUE(ferryTool(args)) << ferryOutput;
    ASSERT_TRUE(fs::exists(drive / "notes.bin.xml"));

    if (c.byCertificate)
        install(stores, 0, true);
    else
        ui.passwordAnswers.push_back(typed(u"Sunny-day1"));
    ui.folderAnswers.push_back(out.string());
    const auto result = win::DecryptionWorkflow(app, work, ui, drives, clock)
                            .decryptSelection({row(drive / "notes.bin.xml")});
    EXPECT_TRUE(result.lastSucceeded);
    EXPECT_EQ(ui.count("password"), c.byCertificate ? 0u : 1u);
    EXPECT_TRUE(readAll(out / "notes.bin") == plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, FerryWrites, ::testing::ValuesIn(kRead),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
