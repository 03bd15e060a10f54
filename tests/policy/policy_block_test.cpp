/*
 * Tests the fixed-size policy block appended to the program file: its byte layout, its parser and
 * writer, reading and writing it in place on disk, and loading it into PolicyValues. A global
 * environment initialises and self-tests the crypto module before any test runs. RawBlock lays a
 * block out by hand at fixed offsets behind its trailer. PolicyFiles gives each test a temporary
 * folder and a file-backed registry installed with setRegistry. referenceWrap computes the wrapped
 * administrator key with OpenSSL alone, so both the loader and wrapAdminKey are checked against
 * it. Loading must fall back to defaults when the trailer or size is wrong, and install the
 * default certificate in the user hive.
 */
#include "policy/policy_block.h"

#include "log/kvrslog.h"

#include "tamr/tamr.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace ferry::policy;
using namespace ferry::platform;

namespace {

// Registered globally, so TamrInit and TamrTest run once before the first test. A failing
// assertion ends the setup; the self-test gets a 65536-byte work buffer.
class PolicyEnvironment : public ::testing::Environment {
public:
    // The crypto module started and self-tested, as at program start.
    void SetUp() override {
        ASSERT_EQ(TamrInit(), TAMR_ERROR_NONE);
        std::vector<std::uint8_t> work(1 << 16);
        ASSERT_EQ(TamrTest(work.data(), static_cast<std::uint32_t>(work.size())), TAMR_ERROR_NONE);
    }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PolicyEnvironment);

// A block laid out by hand at the documented offsets.
struct RawBlock {
    // Zeroed, so any field left unset reads as 0 or as empty text.
    ByteBuffer b = ByteBuffer(kPolicyBlockSize, 0);
    // The trailer fills the last 10 bytes, since 4432 + 10 = 4442. The parser refuses a block
    // whose trailer differs, as the change to byte 4441 below shows.
    RawBlock() { std::memcpy(b.data() + 4432, "KVRS_SFX10", 10); }
    // Writes little-endian: -9 becomes F7 FF FF FF.
    RawBlock& i32(std::size_t off, std::int32_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
        return *this;
    }
    // Writes UTF-16LE units with no terminator; the zeroed buffer supplies the NUL unless the text
    // fills its whole area.
    RawBlock& text16(std::size_t off, std::u16string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            b[off + 2 * i] = static_cast<std::uint8_t>(s[i]);
            b[off + 2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
        }
        return *this;
    }
    // Copies the bytes as they are, with no terminator, like text16.
    RawBlock& text8(std::size_t off, std::string_view s) {
        std::memcpy(b.data() + off, s.data(), s.size());
        return *this;
    }
};

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeBytes(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic filler for the program part: byte i is (i*131+7) mod 256, so byte 0 is 7 and byte
// 1 is 138.
std::string programBytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

// The wrapped administrator key computed with OpenSSL alone: KDF2 (SHA-1, counter from 0, little-endian)
// of the 16 unwrapping-key bytes split in halves, then AES-256-ECB, then Base64.
std::string referenceWrap(std::u16string_view adminKey, const ByteBuffer& unwrapKey) {
    // A 16-byte key splits into 8 and 8, and the counter bytes go between the halves. Two 20-byte
    // SHA-1 digests give 40 bytes, of which AES-256 uses the first 32.
    const std::size_t half = unwrapKey.size() / 2;
    std::uint8_t key[40];
    for (std::uint32_t counter = 0; counter < 2; ++counter) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
        EVP_DigestUpdate(md, unwrapKey.data(), half);
        // The counter goes in as 4 little-endian bytes, first 0 and then 1.
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter), 0, 0, 0};
        EVP_DigestUpdate(md, c, 4);
        EVP_DigestUpdate(md, unwrapKey.data() + half, unwrapKey.size() - half);
        EVP_DigestFinal_ex(md, key + 20 * counter, nullptr);
        EVP_MD_CTX_free(md);
    }
    ByteBuffer plain;
    // The key text becomes UTF-16LE at two bytes per unit, so "Adm1nKey" gives 16 bytes, one AES
    // block.
    for (char16_t ch : adminKey) {
        plain.push_back(static_cast<std::uint8_t>(ch));
        plain.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    ByteBuffer wrapped(plain.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    // With padding off, the input must be a whole number of 16-byte blocks; the callers arrange
    // this.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, wrapped.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, wrapped.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    wrapped.resize(static_cast<std::size_t>(n + m));
    // Four Base64 characters per 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes. 16 bytes reserve 25 characters, then the string is cut to the returned length of 24.
    std::string b64(4 * ((wrapped.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                        wrapped.data(), static_cast<int>(wrapped.size()))));
    return b64;
}

// The same 16 bytes appear as a hex string in the setting test below, where they must give the
// same result as this built-in value.
const ByteBuffer kBuiltInUnwrapKey = {0x5D, 0x0C, 0x9A, 0x37, 0xE2, 0xB1, 0x4F, 0x68,
                                      0xA3, 0xC7, 0x19, 0x0B, 0x2E, 0x4D, 0x8F, 0x61};

// Each test gets a fresh folder from mkdtemp and a FileRegistry whose machine and user files live
// in it, installed process-wide.
class PolicyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ferry-policy-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        reg = std::make_shared<FileRegistry>((dir / "machine.reg").string(), (dir / "user.reg").string());
        setRegistry(reg);
    }
    void TearDown() override {
        // A MemoryRegistry is swapped in before the folder is removed, so later code does not
        // reach the deleted registry files.
        setRegistry(std::make_shared<MemoryRegistry>());
        fs::remove_all(dir);
    }
    // An executable of `size` bytes with `block` appended.
    std::string exeWith(const ByteBuffer& block, std::size_t size = 5000) {
        // Every call writes the same file name, so a later call overwrites the program an earlier
        // call returned.
        const fs::path p = dir / "Ferrywin.exe";
        writeBytes(p, programBytes(size) + std::string(block.begin(), block.end()));
        return p.string();
    }

    fs::path dir;
    std::shared_ptr<FileRegistry> reg;
};

} // namespace

// The areas run as follows: specials from 44 (100 units), administrator key from 244 (256 bytes),
// blob from 500 (2000 bytes), path from 2500 (260 units), issuer from 3020 (500 units), serial
// from 4020 (100 units) and store from 4220 (100 units). Integers sit at 4420, 4424 and 4428, and
// the trailer starts at 4432.
TEST(PolicyBlockLayout, ReadsEveryFieldAtItsOffset) {
    RawBlock raw;
    raw.i32(0, 7).i32(4, 10).i32(8, 1).i32(12, 2).i32(16, 3).i32(20, 4).i32(24, -9).i32(28, 5).i32(32, 1).i32(
        36, 1);
    raw.i32(40, 3)
        .text16(44, u"!#")
        .text8(244, "QUJD")
        .text16(2500, u"SOFTWARE\\X\\AB")
        .text16(3020, u"C=US, O=Org");
    raw.text16(4020, u"0A1B").text16(4220, u"Store").i32(4420, 11).i32(4424, 3).i32(4428, 1);
    // These set the first and last byte of the blob area, 500 to 2499. The whole area is read
    // whatever the length field at 40 says, here 3.
    raw.b[500] = 0x30;
    raw.b[2499] = 0xEE;
    PolicyBlock p;
    ASSERT_EQ(parsePolicyBlock(raw.b, p), S_OK);
    EXPECT_EQ(p.reserved0, 7);
    EXPECT_EQ(p.minPasswordLength, 10);
    EXPECT_EQ(p.minSpecialChars, 1);
    EXPECT_EQ(p.minUpperCaseChars, 2);
    EXPECT_EQ(p.minLowerCaseChars, 3);
    EXPECT_EQ(p.minDigits, 4);
    EXPECT_EQ(p.reserved24, -9);
    EXPECT_EQ(p.maxIncorrectPasswordAttempts, 5);
    EXPECT_EQ(p.adminKeyEnabled, 1);
    EXPECT_EQ(p.defaultCertEnabled, 1);
    EXPECT_EQ(p.defaultCertBlobLength, 3);
    EXPECT_EQ(p.validSpecialChars, u"!#");
    EXPECT_EQ(p.adminKeyText, "QUJD");
    ASSERT_EQ(p.defaultCertBlob.size(), 2000u);
    EXPECT_EQ(p.defaultCertBlob.front(), 0x30);
    EXPECT_EQ(p.defaultCertBlob.back(), 0xEE);
    EXPECT_EQ(p.defaultCertRegistryPath, u"SOFTWARE\\X\\AB");
    EXPECT_EQ(p.defaultCertIssuer, u"C=US, O=Org");
    EXPECT_EQ(p.defaultCertSerialNumber, u"0A1B");
    EXPECT_EQ(p.defaultCertStoreName, u"Store");
    EXPECT_EQ(p.reserved4420, 11);
    EXPECT_EQ(p.encryptionMethod, 3);
    EXPECT_EQ(p.alternateHash, 1);

    // The writer produces the same bytes.
    ByteBuffer again;
    // Reserved fields and the whole blob area are kept, so the block serialises back byte for
    // byte.
    ASSERT_EQ(serializePolicyBlock(p, again), S_OK);
    EXPECT_EQ(again, raw.b);

    // Texts without a NUL stop at their area's end; a wrong trailer or size is refused.
    RawBlock full;
    // 100 units fill bytes 44 to 243, and 256 bytes fill 244 to 499, each with no terminator.
    full.text16(44, std::u16string(100, u'x')).text8(244, std::string(256, 'Q'));
    ASSERT_EQ(parsePolicyBlock(full.b, p), S_OK);
    EXPECT_EQ(p.validSpecialChars, std::u16string(100, u'x'));
    EXPECT_EQ(p.adminKeyText, std::string(256, 'Q'));
    // This is the trailer's last byte.
    full.b[4441] = '1';
    EXPECT_EQ(parsePolicyBlock(full.b, p), E_FAIL);
    // 4441 bytes are one byte short of a block.
    EXPECT_EQ(parsePolicyBlock(std::span(raw.b).first(4441), p), E_FAIL);
}

// A text must fit its area with a terminator, so each case is one over: 100 special units, 256 key
// bytes, 2001 blob bytes, 260 path units, 500 issuer units and 100 serial units. A store name with
// an embedded NUL is refused even though it is short.
TEST(PolicyBlockLayout, TheWriterRefusesTextsThatDoNotFit) {
    const struct {
        const char* what;
        void (*change)(PolicyBlock&);
    } cases[] = {
        {"special", [](PolicyBlock& p) { p.validSpecialChars.assign(100, u'!'); }},
        {"admin key", [](PolicyBlock& p) { p.adminKeyText.assign(256, 'A'); }},
        {"blob", [](PolicyBlock& p) { p.defaultCertBlob.assign(2001, 1); }},
        {"path", [](PolicyBlock& p) { p.defaultCertRegistryPath.assign(260, u'k'); }},
        {"issuer", [](PolicyBlock& p) { p.defaultCertIssuer.assign(500, u'i'); }},
        {"serial", [](PolicyBlock& p) { p.defaultCertSerialNumber.assign(100, u'1'); }},
        {"store", [](PolicyBlock& p) { p.defaultCertStoreName = std::u16string(u"a\0b", 3); }},
    };
    for (const auto& c : cases) {
        PolicyBlock p;
        ByteBuffer out;
        c.change(p);
        EXPECT_EQ(serializePolicyBlock(p, out), E_INVALIDARG) << c.what;
    }
    // One under each limit, the texts pass.
    PolicyBlock fits;
    fits.validSpecialChars.assign(99, u'!');
    fits.adminKeyText.assign(255, 'A');
    fits.defaultCertRegistryPath.assign(259, u'k');
    ByteBuffer out;
    EXPECT_EQ(serializePolicyBlock(fits, out), S_OK);
}

// The program part is 3 << 20 = 3145728 bytes. The first write finds no trailer and appends; the
// second finds it and replaces the block, so the file grows by exactly one block. The second
// block's minPasswordLength reads 8, the default, so the whole block is replaced rather than
// merged. The permissions stay as set, and no file containing ".policy." is left in the folder.
TEST_F(PolicyFiles, WritingAppendsOnceAndThenReplaces) {
    const fs::path exe = dir / "Ferrywin.exe";
    const std::string program = programBytes(3 << 20);
    writeBytes(exe, program);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    PolicyBlock first;
    first.minPasswordLength = 12;
    ASSERT_EQ(writePolicyBlock(exe.string(), first), S_OK);
    PolicyBlock second;
    second.maxIncorrectPasswordAttempts = 9;
    // Through a link, the executable itself is updated.
    fs::create_symlink(exe, dir / "link");
    ASSERT_EQ(writePolicyBlock((dir / "link").string(), second), S_OK);
    // The write goes to the target, and the link stays a link.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    const std::string bytes = readBytes(exe);
    ASSERT_EQ(bytes.size(), program.size() + kPolicyBlockSize);
    EXPECT_EQ(bytes.compare(0, program.size(), program), 0);
    PolicyBlock back;
    ASSERT_EQ(readPolicyBlock(exe.string(), back), S_OK);
    EXPECT_EQ(back.maxIncorrectPasswordAttempts, 9);
    EXPECT_EQ(back.minPasswordLength, 8);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".policy."), std::string::npos) << entry.path();
}

// The three sources fail in different ways. The first block's trailer is broken at 4441, the
// second program has only 100 bytes, and the third file does not exist. In each case
// readPolicyBlock fails and loadPolicy resets every value, overwriting the 1 set below.
TEST_F(PolicyFiles, WithoutATrailerOrEnoughBytesTheDefaultsApply) {
    // The last 4442 bytes of a program without a policy would otherwise make arbitrary values.
    RawBlock garbage;
    garbage.i32(4, 1).i32(28, 0).i32(36, 1).text16(2500, u"SOFTWARE\\Evil");
    garbage.b[4441] = 'X';
    const std::string cases[] = {exeWith(garbage.b), exeWith(ByteBuffer{}, 100),
                                 (dir / "missing.exe").string()};
    for (const auto& path : cases) {
        PolicyBlock block;
        EXPECT_NE(readPolicyBlock(path, block), S_OK);
        PolicyValues v;
        v.minPasswordLength = 1; // loading starts from the defaults
        loadPolicy(path, v);
        const PolicyValues defaults;
        EXPECT_EQ(v.minPasswordLength, 8);
        EXPECT_EQ(v.maxPasswordLength, 127);
        EXPECT_EQ(v.maxIncorrectPasswordAttempts, 3);
        EXPECT_EQ(v.validSpecialChars, defaults.validSpecialChars);
        EXPECT_EQ(v.validSpecialChars.size(), 30u);
        EXPECT_FALSE(v.defaultCertEnabled);
        // With no block, the administrator key is 256 zero bytes.
        EXPECT_EQ(v.adminKey, ferry::SecureBuffer(256, 0));
        EXPECT_EQ(v.encryptionMethods(), EncryptionMethods::PasswordOnly);
    }
    // The broken block enabled a certificate at 36 with a registry path, but loading wrote nothing
    // there.
    EXPECT_EQ(reg->openKey(RegHive::CurrentUser, u"SOFTWARE\\Evil", RegAccessRead), REG_E_NOT_FOUND);
}

// Both flags count -5 as off. Methods 0 and 1 mean password only, 2 means certificate only, and 3
// and -1 mean both. An alternate value of 7 counts as true. The certificate texts are copied only
// when the certificate is enabled, and the specials are taken as they are, even when empty. The
// password rules take minLength 9 from offset 4 and minSpecial 1 from offset 8.
TEST_F(PolicyFiles, LoadsValuesWithTheirClamps) {
    const struct {
        const char* what;
        std::int32_t adminEnabled, certEnabled, method, attempts, alternate;
        std::u16string_view specials;
        bool admin, cert;
        EncryptionMethods methods;
    } cases[] = {
        {"negative flags are off", -5, -5, 0, 0, 0, u"", false, false, EncryptionMethods::PasswordOnly},
        {"method 1 is method 0", 0, 0, 1, 4, 1, u"!", false, false, EncryptionMethods::PasswordOnly},
        {"certificate only", 0, 1, 2, 1, 7, u"$", false, true, EncryptionMethods::CertificateOnly},
        {"any other method", 0, 0, 3, 3, 0, u"#", false, false, EncryptionMethods::PasswordAndCertificates},
        {"odd method", 0, 0, -1, 3, 0, u"#", false, false, EncryptionMethods::PasswordAndCertificates},
    };
    for (const auto& c : cases) {
        RawBlock raw;
        raw.i32(4, 9).i32(8, 1).i32(28, c.attempts).i32(32, c.adminEnabled).i32(36, c.certEnabled);
        raw.text16(44, c.specials)
            .text8(244, "QUJD")
            .text16(2500, u"SOFTWARE\\Certs\\K")
            .text16(4220, u"Store");
        raw.text16(3020, u"C=US").text16(4020, u"01").i32(4424, c.method).i32(4428, c.alternate);
        PolicyValues v;
        loadPolicy(exeWith(raw.b), v);
        EXPECT_EQ(v.minPasswordLength, 9) << c.what;
        EXPECT_EQ(v.maxIncorrectPasswordAttempts, c.attempts) << c.what;
        EXPECT_EQ(v.adminKeyEnabled, c.admin) << c.what;
        EXPECT_EQ(v.defaultCertEnabled, c.cert) << c.what;
        EXPECT_EQ(v.alternateHash, c.alternate != 0) << c.what;
        EXPECT_EQ(v.encryptionMethods(), c.methods) << c.what;
        EXPECT_EQ(v.validSpecialChars, c.specials) << c.what;
        EXPECT_EQ(v.defaultCertStoreName, c.cert ? u"Store" : u"") << c.what;
        EXPECT_EQ(v.defaultCertIssuer, c.cert ? u"C=US" : u"") << c.what;
        const PasswordRules rules = v.passwordRules();
        EXPECT_EQ(rules.minLength, 9);
        EXPECT_EQ(rules.minSpecial, 1);
        EXPECT_EQ(rules.validSpecialChars, c.specials);
        // Removes anything a certificate-enabled case installed, so it cannot carry into the next
        // case.
        reg->deleteKey(RegHive::CurrentUser, u"SOFTWARE");
    }
}

// The certificate is enabled at 36 with a length of 4 at 40 and a path at 2500. The Blob value,
// REG_BINARY in the user hive, holds the whole 2000-byte area, not only the 4 bytes the length
// names.
TEST_F(PolicyFiles, InstallsTheDefaultCertificateForTheUser) {
    RawBlock raw;
    const std::u16string path =
        u"SOFTWARE\\Microsoft\\SystemCertificates\\Vaultmere Removable Storage\\certificates\\"
        u"0123456789ABCDEF0123456789ABCDEF01234567";
    raw.i32(36, 1).i32(40, 4).text16(2500, path);
    for (int i = 0; i < 4; ++i)
        raw.b[500 + i] = static_cast<std::uint8_t>(0xA0 + i);
    PolicyValues v;
    loadPolicy(exeWith(raw.b), v);
    EXPECT_EQ(v.defaultCertRegistryPath, path);
    EXPECT_EQ(v.defaultCertBlobLength, 4);
    RegValue blob;
    ASSERT_EQ(reg->queryValue(RegHive::CurrentUser, path, u"Blob", blob), S_OK);
    EXPECT_EQ(blob.type, static_cast<std::uint32_t>(RegBinary));
    ByteBuffer expected(raw.b.begin() + 500, raw.b.begin() + 2500);
    EXPECT_EQ(blob.data, expected) << "the whole 2000-byte area";

    // A user hive that cannot be written does not stop the loading.
    fs::remove(dir / "user.reg");
    fs::create_directory(dir / "user.reg");
    PolicyValues again;
    loadPolicy(exeWith(raw.b), again);
    EXPECT_TRUE(again.defaultCertEnabled);
}

// TechLogsDir and DebugLevel 1 under this machine key direct the client log into the test folder
// once SetLogFile reads them. Texts of 8, 12 and 16 units give keys of 16, 24 and 32 bytes. Texts
// of 5 and 24 units give no key and must log a warning.
TEST_F(PolicyFiles, AnAdministratorKeyThatCannotBeAKeyIsLoggedNotSilentlyDropped) {
    // Logging at the lowest level that writes anything.
    RegKey logSettings;
    ASSERT_EQ(RegKey::create(RegHive::LocalMachine, u"SOFTWARE\\Vaultmere\\Removable Storage", RegAccessReadWrite,
                             logSettings),
              S_OK);
    ASSERT_EQ(logSettings.setValue(u"TechLogsDir", RegValue::string(dir.u16string())), S_OK);
    ASSERT_EQ(logSettings.setValue(u"DebugLevel", RegValue::dword(1)), S_OK);
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
    const fs::path log = fs::path(KVRSLOG::GetLogFilePath());
    ASSERT_FALSE(log.empty());

    struct Case {
        std::u16string text;
        std::size_t keyBytes; // 0: no key for new files
    } cases[] = {{u"Adm1nKey", 16}, {u"Adm1nKeyAdm1", 24}, {u"Adm1nKeyAdm1nKey", 32}, {u"Short", 0},
                   {u"Adm1nKeyAdm1nKeyAdm1nKey", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        fs::remove(log);
        RawBlock raw;
        // Padding to a multiple of 8 units makes whole 16-byte blocks for the unpadded cipher:
        // "Short" becomes 8 units, 16 bytes, and "Adm1nKeyAdm1" becomes 16 units. The loader stops
        // at the first zero unit, so the text read back is unpadded.
        std::u16string padded = c.text; // the wrapped text ends at its first zero character
        while (padded.size() % 8 != 0)
            padded.push_back(u'\0');
        raw.i32(32, 1).text8(244, referenceWrap(padded, kBuiltInUnwrapKey));
        PolicyValues v;
        loadPolicy(exeWith(raw.b), v);
        ASSERT_EQ(v.adminKeyText(), ferry::SecureWString(c.text));
        const ferry::SecureBuffer key = v.adminWorkstationKey();
        EXPECT_EQ(key.size(), c.keyBytes);
        const std::string logged = fs::exists(log) ? readBytes(log) : std::string();
        // The log is UTF-16LE, so the words are searched with a NUL after each character.
        EXPECT_EQ(logged.find("W\0a\0r\0n\0i\0n\0g\0"s) != std::string::npos, c.keyBytes == 0)
            << "a warning is logged exactly when the key cannot be used";
        // In "A\0d\0m\0001\0", the "\0001" is a NUL followed by '1', since an octal escape takes
        // at most three digits.
        EXPECT_EQ(logged.find("A\0d\0m\0001\0"s), std::string::npos) << "never the key itself";
    }
    // Removing the folder setting and reapplying the log settings keeps later tests from logging
    // into a folder TearDown removes.
    ASSERT_EQ(logSettings.deleteValue(u"TechLogsDir"), S_OK);
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
}

// The 8-unit key unwraps to 16 bytes at the front of the 256-byte buffer, and every byte after
// them is zero.
TEST_F(PolicyFiles, UnwrapsTheAdministratorKey) {
    const std::u16string adminKey = u"Adm1nKey";
    const std::string wrapped = referenceWrap(adminKey, kBuiltInUnwrapKey);
    std::string ours;
    ASSERT_EQ(wrapAdminKey(adminKey, ours), S_OK);
    EXPECT_EQ(ours, wrapped) << "the writer and the reference agree";

    RawBlock raw;
    raw.i32(32, 1).text8(244, wrapped);
    const std::string exe = exeWith(raw.b);
    PolicyValues v;
    loadPolicy(exe, v);
    EXPECT_TRUE(v.adminKeyEnabled);
    EXPECT_EQ(v.adminKeyText(), ferry::SecureWString(adminKey));
    ASSERT_EQ(v.adminKey.size(), 256u);
    EXPECT_TRUE(
        std::all_of(v.adminKey.begin() + 16, v.adminKey.end(), [](std::uint8_t b) { return b == 0; }));

    // The unwrapping key is a setting now; the same value written out gives the same result, another
    // value another key, and an unusable one no key at all.
    RegKey settings;
    ASSERT_EQ(RegKey::create(RegHive::LocalMachine, kPolicySettingsKey, RegAccessReadWrite, settings), S_OK);
    // A setting overrides the built-in unwrapping key. It is accepted as a hex string or as
    // binary; text that is not hex leaves the key enabled but all zero.
    ASSERT_EQ(
        settings.setValue(kAdminKeyUnwrapKeyValue, RegValue::string(u"5d0c9a37e2b14f68a3c7190b2e4d8f61")),
        S_OK);
    loadPolicy(exe, v);
    EXPECT_EQ(v.adminKeyText(), ferry::SecureWString(adminKey));
    const ByteBuffer other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(settings.setValue(kAdminKeyUnwrapKeyValue, RegValue::binary(other)), S_OK);
    raw.text8(244, referenceWrap(u"OtherKey16Chars!", other));
    // This overwrites the file at exe, since exeWith reuses one name, so the load with "not hex"
    // below reads this block.
    loadPolicy(exeWith(raw.b), v);
    EXPECT_EQ(v.adminKeyText(), ferry::SecureWString(u"OtherKey16Chars!"));
    ASSERT_EQ(settings.setValue(kAdminKeyUnwrapKeyValue, RegValue::string(u"not hex")), S_OK);
    loadPolicy(exe, v);
    EXPECT_TRUE(v.adminKeyEnabled);
    EXPECT_EQ(v.adminKey, ferry::SecureBuffer(256, 0));
    // Removing the setting lets the cases below use the built-in key again.
    ASSERT_EQ(settings.deleteValue(kAdminKeyUnwrapKeyValue), S_OK);

    // Wrapped bytes that are not whole blocks leave the key zero; an empty text is no key.
    for (std::string_view text : {"QUJDREVGR0hJSktMTU5PUFFSU1Q=", ""}) {
        // 28 Base64 characters with one '=' give 20 bytes, which is not a whole number of 16-byte
        // blocks; the empty text gives no bytes at all.
        RawBlock bad;
        bad.i32(32, 1).text8(244, text);
        loadPolicy(exeWith(bad.b), v);
        EXPECT_EQ(v.adminKey, ferry::SecureBuffer(256, 0)) << text;
    }
    std::string out;
    // Five units are 10 bytes, short of one 16-byte block.
    EXPECT_EQ(wrapAdminKey(u"short", out), E_INVALIDARG) << "10 bytes are not a whole block";
}
