/*
 * Tests a registry kept as text files in the .reg format, with one file per hive (machine and
 * user). Each fixture test gets a fresh temp folder and a FileRegistry over machine.reg and
 * user.reg inside it. Values are reached either through RegKey handles opened on that registry or
 * through direct calls that name the hive and the key path. The tests cover hand-written and
 * malformed hives, the text the registry writes, case-insensitive names, access modes and file
 * permissions, writers in several processes, and a change stamp. A last test runs the same calls
 * against a MemoryRegistry.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ferry::platform;

namespace {

// Key path used by most tests; in the file text it appears under the HKEY_LOCAL_MACHINE root.
constexpr std::u16string_view kClient = u"SOFTWARE\\Vaultmere\\Removable Storage";

// Returns the whole file as bytes; a file that cannot be opened yields an empty string, not an
// error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates, so a shorter text fully replaces a longer one left by an earlier loop case.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs `body` in a child process as an unprivileged user (when we are root) and returns its exit code.
int runUnprivileged(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped before the user, because once the user id is unprivileged the group
        // change would be refused. Exit 99 marks a failed drop.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 98 marks a child that did not exit normally, e.g. one killed by a signal; both 98 and 99 lie
    // outside the body's own codes 0 to 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

class RegistryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ferry-reg-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The hive files do not exist yet; reading tests write them first, and the registry's own
        // writes create them.
        reg = std::make_shared<FileRegistry>((dir / "machine.reg").string(), (dir / "user.reg").string());
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path machineFile() const { return dir / "machine.reg"; }

    fs::path dir;
    std::shared_ptr<FileRegistry> reg;
};

} // namespace

// One hive holds CRLF line ends, a comment line, escapes, the default value @, binary data
// continued over a line break, hex(2), a value deleted by "=-", and UTF-8 text.
TEST_F(RegistryFiles, ReadsEveryValueFormOfAHandWrittenHive) {
    writeFile(machineFile(), "Windows Registry Editor Version 5.00\r\n"
                             "\r\n"
                             "; settings of the access utility\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vaultmere\\Removable Storage]\r\n"
                             "\"DebugLevel\"=dword:00000004\r\n"
                             "\"TechLogsDir\"=\"/var/log/ferry\"\r\n"
                             "\"Quoted\"=\"say \\\"hi\\\" C:\\\\dir\"\r\n"
                             "@=\"default\"\r\n"
                             "\"Blob\"=hex:01,02,fe,\\\r\n"
                             "  ff\r\n"
                             "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                             "\"Gone\"=dword:1\r\n"
                             "\"Gone\"=-\r\n"
                             "\"Utf8\"=\"Grüße\"\r\n");
    RegKey key;
    ASSERT_EQ(RegKey::open(RegHive::LocalMachine, kClient, RegAccessRead, key, reg), S_OK);
    std::uint32_t level = 0;
    EXPECT_EQ(key.queryDword(u"DebugLevel", level), S_OK);
    EXPECT_EQ(level, 4u);
    std::u16string s;
    EXPECT_EQ(key.queryString(u"TechLogsDir", s), S_OK);
    EXPECT_EQ(s, u"/var/log/ferry");
    EXPECT_EQ(key.queryString(u"Quoted", s), S_OK);
    EXPECT_EQ(s, u"say \"hi\" C:\\dir");
    // An empty value name reaches the default value written as @.
    EXPECT_EQ(key.queryString(u"", s), S_OK);
    EXPECT_EQ(s, u"default");
    EXPECT_EQ(key.queryString(u"Expand", s), S_OK);
    // The hex(2) bytes 25,00,41,00,25,00 are UTF-16LE for "%A%", and the final 00,00 is a
    // terminator. The string comes back unexpanded.
    EXPECT_EQ(s, u"%A%");
    EXPECT_EQ(key.queryString(u"Utf8", s), S_OK);
    EXPECT_EQ(s, u"Grüße");
    RegValue v;
    EXPECT_EQ(key.queryValue(u"Blob", v), S_OK);
    // "fe,\" plus the indented "ff" on the next line join into one list of four bytes.
    EXPECT_EQ(v, (RegValue{RegBinary, {0x01, 0x02, 0xFE, 0xFF}}));
    // Gone is set and then deleted later in the same key; the later line wins.
    EXPECT_EQ(key.queryValue(u"Gone", v), REG_E_NOT_FOUND);
    // Empty errors show that every line was accepted, comment and blank lines included.
    EXPECT_TRUE(reg->hiveErrors(RegHive::LocalMachine).empty());
}

TEST_F(RegistryFiles, WritesAHiveThatReadsBackAndLooksLikeARegFile) {
    RegKey key;
    ASSERT_EQ(RegKey::create(RegHive::LocalMachine, kClient, RegAccessReadWrite, key, reg), S_OK);
    ASSERT_EQ(key.setValue(u"DebugLevel", RegValue::dword(4)), S_OK);
    ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(u"/var/log/\"ferry\"\\x")), S_OK);
    ASSERT_EQ(key.setValue(u"Blob", RegValue::binary(ByteBuffer(40, 0xAB))), S_OK);
    // This value is stored as a string, but its line break cannot go inside quotes. The expected
    // text below writes it as hex(1): UTF-16LE bytes for a, newline and b, then 00,00.
    ASSERT_EQ(key.setValue(u"Multi", RegValue::string(u"a\nb")), S_OK); // a line break cannot be quoted

    const std::string text = readFile(machineFile());
    // rfind from position 0 returns 0 only when the text begins with this prefix. The writer uses
    // LF line ends, not the CRLF of hand-written files.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vaultmere\\Removable Storage]\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"DebugLevel\"=dword:00000004\n"), std::string::npos);
    EXPECT_NE(text.find("\"TechLogsDir\"=\"/var/log/\\\"ferry\\\"\\\\x\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"Blob\"=hex:ab,ab,"), std::string::npos);
    // Forty bytes do not fit on one line, so the list goes on after ",\" and a line break, with
    // two spaces of indent.
    EXPECT_NE(text.find(",\\\n  ab,"), std::string::npos) << "long binary data wraps";
    EXPECT_NE(text.find("\"Multi\"=hex(1):61,00,0a,00,62,00,00,00\n"), std::string::npos);

    // A second registry over the same files (another process, in effect) reads the same values.
    FileRegistry other(machineFile().string(), (dir / "user.reg").string());
    for (const char16_t* name : {u"DebugLevel", u"TechLogsDir", u"Blob", u"Multi"}) {
        RegValue a, b;
        ASSERT_EQ(reg->queryValue(RegHive::LocalMachine, kClient, name, a), S_OK);
        ASSERT_EQ(other.queryValue(RegHive::LocalMachine, kClient, name, b), S_OK);
        EXPECT_EQ(a, b);
    }
    // The machine hive ends up with mode 0644: only the owner writes it, and everyone may read it.
    EXPECT_EQ(fs::status(machineFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // A lock file may stay beside the hive; any other entry would be a temporary file left by the
    // write.
    for (const auto& entry : fs::directory_iterator(dir)) // no temporary file left behind
        EXPECT_TRUE(entry.path().filename() == "machine.reg" || entry.path().filename() == "machine.reg.lock")
            << entry.path();
}

TEST_F(RegistryFiles, NamesAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    ASSERT_EQ(
        reg->createKey(RegHive::CurrentUser, u"Software\\Certs\\My\\Certificates\\AB12", RegAccessReadWrite),
        S_OK);
    ASSERT_EQ(
        reg->createKey(RegHive::CurrentUser, u"SOFTWARE\\CERTS\\MY\\certificates\\cd34", RegAccessReadWrite),
        S_OK);
    ASSERT_EQ(reg->createKey(RegHive::CurrentUser, u"software\\certs\\My Other", RegAccessReadWrite), S_OK);
    // Leading and trailing backslashes are accepted, and every path component and value name
    // matches regardless of ASCII case.
    ASSERT_EQ(reg->setValue(RegHive::CurrentUser, u"\\software\\certs\\my\\CERTIFICATES\\ab12\\", u"Blob",
                            RegValue::binary(ByteBuffer{1})),
              S_OK);
    RegValue v;
    EXPECT_EQ(reg->queryValue(RegHive::CurrentUser, u"SOFTWARE\\certs\\MY\\Certificates\\AB12", u"BLOB", v),
              S_OK);

    std::vector<std::u16string> names;
    ASSERT_EQ(reg->enumSubKeys(RegHive::CurrentUser, u"software\\certs\\my\\certificates", names), S_OK);
    // Each key keeps the spelling it was created with: AB12 from the first call and cd34 from the
    // second, not the later spellings.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"AB12", u"cd34"}));
    ASSERT_EQ(reg->enumSubKeys(RegHive::CurrentUser, u"Software\\Certs", names), S_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"My", u"My Other"}));

    // Removing a key takes its subkeys but not a sibling whose name sorts among them.
    ASSERT_EQ(reg->deleteKey(RegHive::CurrentUser, u"software\\certs\\my"), S_OK);
    // Deleting My took the nested Certificates\AB12 too.
    EXPECT_EQ(reg->openKey(RegHive::CurrentUser, u"Software\\Certs\\My\\Certificates\\AB12", RegAccessRead),
              REG_E_NOT_FOUND);
    EXPECT_EQ(reg->openKey(RegHive::CurrentUser, u"Software\\Certs\\My Other", RegAccessRead), S_OK);
    // The machine hive is a separate file.
    EXPECT_EQ(reg->openKey(RegHive::LocalMachine, u"Software\\Certs", RegAccessRead), REG_E_NOT_FOUND);
}

TEST_F(RegistryFiles, MalformedHivesAreReadWithoutTheirBadLinesAndNeverRewritten) {
    const std::string good = "\"Good\"=dword:00000007\n";
    // Each bad line follows one good value in the same key. The Bin line has its length given,
    // because its literal holds a NUL and bytes that are not valid UTF-8.
    const std::vector<std::string> bad = {
        "\"NoEquals\" dword:1\n",
        "\"Unterminated=\"x\n",
        "\"BadHex\"=hex:1g,00\n",
        "\"BadDword\"=dword:123456789\n",
        "\"Trailing\"=\"x\" junk\n",
        "NotQuoted=\"x\"\n",
        "[HKEY_LOCAL_MACHINE\\Unclosed\n",
        std::string("\"Bin\"=\"\0\xff\xfe\x80\"\n", 13),
        "\"Cont\"=hex:01,\\\n",
    };
    for (const auto& line : bad) {
        // The short root HKLM is accepted, since Good is found under K.
        const std::string text = "Windows Registry Editor Version 5.00\n[HKLM\\K]\n" + good + line;
        writeFile(machineFile(), text);
        RegValue v;
        EXPECT_EQ(reg->queryValue(RegHive::LocalMachine, u"K", u"Good", v), S_OK) << line;
        EXPECT_FALSE(reg->hiveErrors(RegHive::LocalMachine).empty()) << line;
        // Once a hive has any error, writes to it fail with REG_E_MALFORMED_HIVE rather than save
        // a file that would drop the bad line.
        EXPECT_EQ(reg->setValue(RegHive::LocalMachine, u"K", u"New", RegValue::dword(1)),
                  REG_E_MALFORMED_HIVE);
        EXPECT_EQ(readFile(machineFile()), text) << "a hand edit is never overwritten";
    }
    // Missing header, foreign root, every prefix of a valid file, and noise: read without a crash.
    const std::string valid = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A\\B]\n"
                              "\"S\"=\"v\\\\\"\n\"D\"=dword:0000000a\n\"H\"=hex(7):61,00,00,00,\\\n  00,00\n"
                              "[HKEY_CURRENT_USER\\X]\n\"Y\"=\"z\"\n";
    // Every cut from 0 to the full length is tried, including cuts inside the header, an escape or
    // a continuation. Only the absence of a crash is checked; the result is ignored.
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        writeFile(machineFile(), valid.substr(0, n));
        std::vector<std::u16string> names;
        reg->enumValues(RegHive::LocalMachine, u"A\\B", names);
    }
    std::string noise(4096, '\0');
    unsigned seed = 12345;
    // A fixed seed makes the noise the same on every run, so a failure can be reproduced.
    for (auto& c : noise)
        c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    // Three inputs: raw noise, noise behind a UTF-16LE byte order mark, and a mark followed by a
    // cut-off key header. None of them may yield the value.
    for (const std::string& text : {noise, "\xFF\xFE" + noise, std::string("\xFF\xFE[\0")}) {
        writeFile(machineFile(), text);
        RegValue v;
        EXPECT_NE(reg->queryValue(RegHive::LocalMachine, u"A\\B", u"S", v), S_OK);
    }
}

TEST_F(RegistryFiles, ReadsAUtf16HiveWithByteOrderMark) {
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Ü]\r\n"
        u"\"Name\"=\"wert\"\r\n";
    std::string bytes = "\xFF\xFE";
    // Each UTF-16 unit is written low byte first, after the FF FE mark, to match a little-endian
    // file.
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    writeFile(dir / "user.reg", bytes);
    RegKey key;
    ASSERT_EQ(RegKey::open(RegHive::CurrentUser, u"software\\ü", RegAccessRead, key, reg), REG_E_NOT_FOUND)
        << "only ASCII letters fold";
    ASSERT_EQ(RegKey::open(RegHive::CurrentUser, u"software\\Ü", RegAccessRead, key, reg), S_OK);
    std::u16string s;
    // The value name matches in lower case because N is an ASCII letter.
    EXPECT_EQ(key.queryString(u"name", s), S_OK);
    EXPECT_EQ(s, u"wert");
}

TEST_F(RegistryFiles, AccessModesAreEnforced) {
    ASSERT_EQ(reg->createKey(RegHive::LocalMachine, kClient, RegAccessReadWrite), S_OK);
    RegKey readOnly;
    ASSERT_EQ(RegKey::open(RegHive::LocalMachine, kClient, RegAccessRead, readOnly, reg), S_OK);
    // The key's access mode is checked on each call: a read handle cannot write, and a write
    // handle below cannot read.
    EXPECT_EQ(readOnly.setValue(u"DebugLevel", RegValue::dword(1)), REG_E_ACCESS_DENIED);
    RegKey writeOnly;
    ASSERT_EQ(RegKey::open(RegHive::LocalMachine, kClient, RegAccessWrite, writeOnly, reg), S_OK);
    RegValue v;
    EXPECT_EQ(writeOnly.queryValue(u"DebugLevel", v), REG_E_ACCESS_DENIED);
    EXPECT_EQ(RegKey::open(RegHive::LocalMachine, u"SOFTWARE\\Missing", RegAccessRead, readOnly, reg),
              REG_E_NOT_FOUND);

    // A user who may not write the machine hive reads it, but opening it for writing fails.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const std::string machine = machineFile().string();
    const std::string user = (dir / "user.reg").string();
    const int rc = runUnprivileged([&] {
        FileRegistry asUser(machine, user);
        // Each return code names the step that failed, so the single check on rc still points to
        // the cause.
        if (asUser.openKey(RegHive::LocalMachine, kClient, RegAccessRead) != S_OK)
            return 1;
        if (asUser.openKey(RegHive::LocalMachine, kClient, RegAccessReadWrite) != REG_E_ACCESS_DENIED)
            return 2;
        if (asUser.setValue(RegHive::LocalMachine, kClient, u"DebugLevel", RegValue::dword(4)) !=
            REG_E_ACCESS_DENIED)
            return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Four processes each write 25 distinct names under one key. All 100 must exist at the end, so no
// process's save may drop another's value.
TEST_F(RegistryFiles, ConcurrentWritersInOtherProcessesLoseNoUpdate) {
    ASSERT_EQ(reg->createKey(RegHive::CurrentUser, u"Counters", RegAccessReadWrite), S_OK);
    constexpr int kProcesses = 4;
    constexpr int kWrites = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            FileRegistry mine(machineFile().string(), (dir / "user.reg").string());
            for (int i = 0; i < kWrites; ++i) {
                // The name is built from the process and the write index, e.g. process 2 and write
                // 2 give p2_C; with 25 writes the letters run from A to Y.
                const std::u16string name = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + p)) + u"_" +
                                            std::u16string(1, static_cast<char16_t>(u'A' + i));
                if (mine.setValue(RegHive::CurrentUser, u"Counters", name,
                                  RegValue::dword(static_cast<unsigned>(i))) != S_OK)
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::u16string> names;
    ASSERT_EQ(reg->enumValues(RegHive::CurrentUser, u"Counters", names), S_OK);
    // Any missing name means one write replaced the file without another process's value.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses * kWrites));
}

TEST_F(RegistryFiles, TheChangeStampMovesWithOwnWritesAtOnceAndWithOutsideEditsSoon) {
    // Installs this registry as the one registryChangeStamp reports on; it is cleared at the end
    // so later tests do not see it.
    setRegistry(reg);
    ASSERT_EQ(reg->createKey(RegHive::LocalMachine, kClient, RegAccessReadWrite), S_OK);
    std::uint64_t before = registryChangeStamp();
    ASSERT_EQ(reg->setValue(RegHive::LocalMachine, kClient, u"DebugLevel", RegValue::dword(2)), S_OK);
    EXPECT_NE(registryChangeStamp(), before);

    // An edit by hand (as another process would make it) is noticed by polling.
    before = registryChangeStamp();
    const std::string text = readFile(machineFile());
    writeFile(machineFile(), text + "\"Other\"=dword:00000001\n");
    // The outside edit is noticed by polling, so the loop waits up to five seconds, checking every
    // millisecond.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (registryChangeStamp() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(registryChangeStamp(), before);
    RegValue v;
    // The hand-added value is read without building a new registry.
    EXPECT_EQ(reg->queryValue(RegHive::LocalMachine, kClient, u"Other", v), S_OK);
    setRegistry(nullptr);
}

TEST(RegistryLocations, FollowTheEnvironment) {
    // Restores the variables this test changes.
    struct SavedEnv {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        // Records each variable's value, or that it was unset, so the destructor can put back
        // exactly that state with setenv or unsetenv.
        explicit SavedEnv(std::initializer_list<const char*> names) {
            for (const char* n : names) {
                const char* v = std::getenv(n);
                saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            }
        }
        ~SavedEnv() {
            for (const auto& [n, v] : saved)
                v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
        }
    } saved{"FERRY_REGISTRY_DIR", "XDG_CONFIG_HOME", "HOME"};

    ::setenv("FERRY_REGISTRY_DIR", "/srv/reg", 1);
    // FERRY_REGISTRY_DIR, when set, holds both hives.
    EXPECT_EQ(FileRegistry::defaultMachineHivePath(), "/srv/reg/machine.reg");
    EXPECT_EQ(FileRegistry::defaultUserHivePath(), "/srv/reg/user.reg");
    ::unsetenv("FERRY_REGISTRY_DIR");
    // Without FERRY_REGISTRY_DIR, the machine hive falls back to /etc/ferry.
    EXPECT_EQ(FileRegistry::defaultMachineHivePath(), "/etc/ferry/machine.reg");
    ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
    EXPECT_EQ(FileRegistry::defaultUserHivePath(), "/home/u/.cfg/ferry/user.reg");
    ::setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
    ::setenv("HOME", "/home/u", 1);
    // A relative XDG_CONFIG_HOME is ignored, and the user hive falls back to HOME/.config/ferry.
    EXPECT_EQ(FileRegistry::defaultUserHivePath(), "/home/u/.config/ferry/user.reg");
}

TEST(MemoryRegistryTest, BehavesLikeTheFileRegistryForCallers) {
    auto mem = std::make_shared<MemoryRegistry>();
    RegKey key;
    ASSERT_EQ(RegKey::create(RegHive::LocalMachine, kClient, RegAccessReadWrite, key, mem), S_OK);
    ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(u"/tmp")), S_OK);
    std::u16string s;
    // Names match regardless of case here too, as in the file registry.
    EXPECT_EQ(key.queryString(u"techlogsdir", s), S_OK);
    EXPECT_EQ(s, u"/tmp");
    // When the machine hive is made unwritable, opening for writing is refused while opening for
    // reading still succeeds, as for a user without write permission on the machine file.
    mem->setWritable(RegHive::LocalMachine, false);
    EXPECT_EQ(RegKey::open(RegHive::LocalMachine, kClient, RegAccessReadWrite, key, mem),
              REG_E_ACCESS_DENIED);
    EXPECT_EQ(RegKey::open(RegHive::LocalMachine, kClient, RegAccessRead, key, mem), S_OK);
}
