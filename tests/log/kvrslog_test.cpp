/*
 * These tests cover the technical log: how one line is composed from fixed facts, the UTF-16LE
 * file with its single byte-order mark, CRLF ends and 0600 mode, and when the file restarts. They
 * also cover how the "DebugLevel" and "TechLogsDir" registry values decide what is written and
 * where, and the behaviour under concurrent writers and path changes. The Log fixture gives each
 * test a temporary folder, a file-backed registry and FixedFacts, and it must write both registry
 * values before SetLogFile so that the path check in SetUp holds. TearDown puts back an in-memory
 * registry and re-runs SetLogFile, so no later test sees the removed folder.
 */
#include "log/kvrslog.h"
#include "log/kvrslog_line.h"

#include "platform/registry.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
namespace fs = std::filesystem;
using namespace ferry::platform;
using namespace KVRSLOG;

namespace {

constexpr std::u16string_view kClient = u"SOFTWARE\\Vaultmere\\Removable Storage";
constexpr std::u16string_view kConsole = u"SOFTWARE\\Vaultmere Management Console\\Removable Storage";

// Fixed user, thread and executable, so that lines can be compared whole.
class FixedFacts : public SystemInfo {
public:
    // Every fact is constant, so whole lines can be compared. Thread id 0x1A2C is 6700 in decimal.
    std::u16string userName() override { return u"jdoe"; }
    std::u16string hostName() override { return u"pc1"; }
    int userIdentifier(const std::u16string&, std::u16string&) override { return 1; }
    std::string executablePath() override { return "/media/usb/Ferrywin.exe"; }
    std::uint32_t threadId() override { return 0x1A2C; }
    std::u16string productVersion() override { return u"1.0.0.0"; }
};

std::string readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file as UTF-16 text after its byte-order mark (which must be there).
std::u16string readLog(const fs::path& p) {
    const std::string b = readBytes(p);
    // A file lacking the mark gives a text no search will match, so a missing mark fails the
    // checks instead of being read as plain text.
    if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xFE)
        return u"<no byte-order mark>";
    std::u16string s;
    for (std::size_t i = 2; i + 1 < b.size(); i += 2)
        s.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                          (static_cast<unsigned char>(b[i + 1]) << 8)));
    return s;
}

std::size_t count(const std::u16string& text, std::u16string_view what) {
    std::size_t n = 0;
    // The search restarts one unit past each hit, so overlapping matches count too.
    for (auto pos = text.find(what); pos != std::u16string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/ferry-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "logs");
        reg = std::make_shared<FileRegistry>((dir / "machine.reg").string(), (dir / "user.reg").string());
        setRegistry(reg);
        setSystemInfo(std::make_shared<FixedFacts>());
        ASSERT_EQ(RegKey::create(RegHive::LocalMachine, kClient, RegAccessReadWrite, key), S_OK);
        ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(logsDir())), S_OK);
        // Level 4 lets every trace level through, so tests that do not set a level see every line.
        setLevel(4);
        SetLogFile(CONFIG_CLIENT);
        ASSERT_EQ(GetLogFilePath(), logsDir() + u"/Ferrywin.log");
    }
    void TearDown() override {
        setSystemInfo(nullptr);
        setRegistry(std::make_shared<MemoryRegistry>());
        SetLogFile(CONFIG_CLIENT);
        fs::remove_all(dir);
    }

    std::u16string logsDir() const { return std::u16string((dir / "logs").u16string()); }
    fs::path logFile() const { return dir / "logs" / "Ferrywin.log"; }
    void setLevel(std::int32_t level) {
        ASSERT_EQ(key.setValue(u"DebugLevel", RegValue::dword(static_cast<std::uint32_t>(level))), S_OK);
    }

    fs::path dir;
    std::shared_ptr<FileRegistry> reg;
    RegKey key;
};

} // namespace

TEST(LogLine, MatchesTheWorkedExampleByteForByte) {
    detail::LineFacts facts;
    // tm_mon is zero-based, so 11 prints as month 12. The date reads mm/dd/yy, giving 12/06/26,
    // and thread 6700 prints as 0x1A2C.
    facts.time.tm_year = 2026 - 1900;
    facts.time.tm_mon = 11;
    facts.time.tm_mday = 6;
    facts.time.tm_hour = 10;
    facts.time.tm_min = 49;
    facts.time.tm_sec = 4;
    facts.threadId = 6700;
    facts.user = u"jdoe";
    facts.exe = u"Ferrywin.exe";
    EXPECT_EQ(detail::composeLine(facts, L"LRSUFile.cpp", L"CLRSUFile::openFile", 286, TRACE_VERBOSE,
                                  L"Entering in the function "),
              u" [12/06/26 10:49:04] VERBOSE : [LRSUFile.cpp](286): (Thread Id = 0x1A2C)(jdoe)(Ferrywin.exe) "
              u"CLRSUFile::openFile: Entering in the function \n");
    // The short line carries no source file, line number or function, and its format arguments are
    // applied like printf.
    EXPECT_EQ(detail::composeShortLine(facts, TRACE_WARNING, L"%ls=%d", L"n", 5),
              u"[12/06/26 10:49:04] WARNING : (Thread Id = 0x1A2C)(jdoe)(Ferrywin.exe) n=5\n");

    const struct {
        int level;
        std::u16string_view label;
    } labels[] = {{1, u"] ERROR   : ["}, {2, u"] WARNING : ["}, {3, u"] INFO : ["},
                  {4, u"] VERBOSE : ["}, {7, u"]        : ["},  {-1, u"]        : ["}};
    for (const auto& l : labels)
        EXPECT_NE(detail::composeLine(facts, L"f.cpp", L"C::m", 1, l.level, L"x").find(l.label),
                  std::u16string::npos)
            << l.level;

    // Missing facts have their stand-ins; a negative line prints as the unsigned 32-bit value.
    facts.user.clear();
    // The empty facts print as "Unknown name" and "Unknown module", and line -1 prints as 2^32 - 1
    // = 4294967295.
    facts.exe.clear();
    EXPECT_NE(detail::composeLine(facts, L"f.cpp", L"C::m", -1, 1, L"x")
                  .find(u"[f.cpp](4294967295): (Thread Id = 0x1A2C)(Unknown name)(Unknown module) C::m: x\n"),
              std::u16string::npos);
}

TEST(LogLine, IsCutToTheLineLimitWithoutLosingItsEnd) {
    detail::LineFacts facts;
    const std::wstring longText(20000, L'a');
    const std::u16string line = detail::composeLine(facts, L"f.cpp", L"C::m", 1, 1, L"%ls", longText.c_str());
    // 20000 characters are cut to 9999 code units, and the last unit is still the newline.
    EXPECT_EQ(line.size(), 9999u);
    EXPECT_EQ(line.back(), u'\n');
    // A character outside the BMP takes two units and is never split.
    const std::wstring astral(6000, L'\U0001F600');
    const std::u16string cut = detail::composeShortLine(facts, 1, L"%ls", astral.c_str());
    EXPECT_LE(cut.size(), 9999u);
    // The unit before the newline is never a high surrogate, so the cut lands between whole
    // characters.
    EXPECT_FALSE(cut[cut.size() - 2] >= 0xD800 && cut[cut.size() - 2] <= 0xDBFF);
}

TEST(LogLine, FileNameReplacesAThreeLetterExtension) {
    const struct {
        std::u16string_view exe, log;
    } cases[] = {
        {u"Ferrywin.exe", u"Ferrywin.log"}, {u"ferry", u"ferry.log"},     {u"a.out", u"a.log"},
        {u"tool.sh", u"tool.sh.log"},       {u".hidden", u".hidden.log"}, {u"v1.2.tar", u"v1.2.log"}};
    // Only an extension of exactly three characters after the last dot is replaced ("a.out",
    // "v1.2.tar"). "tool.sh" and ".hidden" get ".log" appended.
    for (const auto& c : cases)
        EXPECT_EQ(detail::logFileNameFor(c.exe), c.log);
}

TEST_F(Log, WritesUtf16WithOneByteOrderMarkAndCrLf) {
    KVLOG(TRACE_ERROR, L"C::first", L"a\nb");
    LogError(L"second %d", 2);
    const std::string bytes = readBytes(logFile());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    const std::u16string text = readLog(logFile());
    EXPECT_EQ(count(text, u"\uFEFF"), 0u) << "no second byte-order mark";
    // The LF inside the message becomes CRLF in the file, like the line end.
    EXPECT_NE(text.find(u"C::first: a\r\nb\r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"(Ferrywin.exe) second 2\r\n"), std::u16string::npos);
    EXPECT_EQ(count(text, u"\r\n"), 3u);
    // The CRLF and LF counts are equal, so no bare LF is left in the file.
    EXPECT_EQ(count(text, u"\n"), 3u);

    struct stat st {};
    ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Log, StartsAfreshWhenTheFileLacksTheMarkOrPassesOneGibibyte) {
    {
        std::ofstream(logFile(), std::ios::binary)
            << "plain ANSI text that is longer than the new line will be";
    }
    LogError(L"fresh");
    std::u16string text = readLog(logFile());
    EXPECT_EQ(count(text, u"\r\n"), 1u);
    EXPECT_EQ(text.substr(text.size() - 7), u"fresh\r\n");
    EXPECT_EQ(text.find(u"plain"), std::u16string::npos);

    // Just at 1 GiB the file grows; above it, it restarts.
    { std::ofstream(logFile(), std::ios::binary | std::ios::trunc) << "\xFF\xFE"; }
    // The file is exactly 0x40000000 bytes, so the next line tests the boundary itself, where the
    // file still grows.
    fs::resize_file(logFile(), 0x40000000);
    LogError(L"kept");
    EXPECT_GT(fs::file_size(logFile()), 0x40000000u);
    // The file is now past the limit, so this line starts a new file holding only itself.
    LogError(L"restart");
    EXPECT_LT(fs::file_size(logFile()), 1000u);
    text = readLog(logFile());
    EXPECT_EQ(count(text, u"\r\n"), 1u);
    EXPECT_NE(text.find(u"restart\r\n"), std::u16string::npos);
}

TEST_F(Log, WritesWhatTheConfiguredLevelLetThrough) {
    // Which of LogMsg 1..4, LogError, LogWarning, LogVerbose write, for each "DebugLevel".
    const struct {
        std::int64_t level; // -100: value absent
        const char* written;
    } cases[] = {
        {-100, "1...E.."}, {0, "......."}, {1, "1...E.."}, {2, "12..EW."},
        {3, "123.EW."},    {4, "1234EWV"}, {9, "1...E.."}, {-1, "1...E.."},
    };
    for (const auto& c : cases) {
        // The value -100 deletes "DebugLevel"; an absent value behaves like level 1, and so do 9
        // and -1.
        if (c.level == -100)
            ASSERT_EQ(key.deleteValue(u"DebugLevel"), S_OK);
        else
            setLevel(static_cast<std::int32_t>(c.level));
        // Each level gets a fresh file, so a mark found can only come from this round's calls.
        fs::remove(logFile());
        for (int l = 1; l <= 4; ++l)
            LogMsg(L"f.cpp", L"C::m", 1, static_cast<_TRACE_LEVEL>(l), L"<L%d>", l);
        LogMsg(L"f.cpp", L"C::m", 1, TRACE_NONE, L"<L0>");
        LogError(L"<E>");
        LogWarning(L"<W>");
        LogVerbose(L"<V>");
        const std::u16string text = fs::exists(logFile()) ? readLog(logFile()) : u"";
        std::string seen;
        const std::pair<std::u16string_view, char> marks[] = {{u"<L1>", '1'}, {u"<L2>", '2'}, {u"<L3>", '3'},
                                                              {u"<L4>", '4'}, {u"<E>", 'E'},  {u"<W>", 'W'},
                                                              {u"<V>", 'V'}};
        for (const auto& [m, ch] : marks)
            seen.push_back(text.find(m) != std::u16string::npos ? ch : '.');
        EXPECT_EQ(seen, c.written) << "DebugLevel " << c.level;
        // TRACE_NONE is never written, whatever the level.
        EXPECT_EQ(text.find(u"<L0>"), std::u16string::npos);
    }
    // A value of another type or size: at most four bytes land on an integer holding 1.
    ASSERT_EQ(key.setValue(u"DebugLevel", RegValue::binary(ByteBuffer{3})), S_OK);
    fs::remove(logFile());
    LogMsg(L"f.cpp", L"C::m", 1, TRACE_INFO, L"<three>");
    LogMsg(L"f.cpp", L"C::m", 1, TRACE_VERBOSE, L"<four>");
    EXPECT_EQ(readLog(logFile()).find(u"<four>"), std::u16string::npos);
    EXPECT_NE(readLog(logFile()).find(u"<three>"), std::u16string::npos);
    // The log file is not removed here, so the absent <warn> shows a level below 2 and not a
    // missing file.
    ASSERT_EQ(key.setValue(u"DebugLevel", RegValue::string(u"4")), S_OK); // 6 bytes: unreadable -> 1
    LogMsg(L"f.cpp", L"C::m", 1, TRACE_WARNING, L"<warn>");
    EXPECT_EQ(readLog(logFile()).find(u"<warn>"), std::u16string::npos);
}

TEST_F(Log, ALevelChangeGovernsTheVeryNextCall) {
    for (int round = 0; round < 50; ++round) {
        // The level changes on every round with no other step in between, so each call must read
        // the current value.
        setLevel(1);
        LogMsg(L"f.cpp", L"C::m", 1, TRACE_VERBOSE, L"<hidden %d>", round);
        setLevel(4);
        LogMsg(L"f.cpp", L"C::m", 1, TRACE_VERBOSE, L"<shown %d>", round);
    }
    const std::u16string text = readLog(logFile());
    EXPECT_EQ(count(text, u"<hidden"), 0u);
    EXPECT_EQ(count(text, u"<shown"), 50u);

    // An edit by another process (here: by hand) shows once the registry notices it.
    setLevel(1);
    std::string hive = readBytes(dir / "machine.reg");
    const auto pos = hive.find("dword:00000001");
    ASSERT_NE(pos, std::string::npos);
    // Fourteen is the length of "dword:00000001", so only the value digits change. The registry
    // sees the edit only once it notices the file changed, hence the polling.
    hive.replace(pos, 14, "dword:00000004");
    { std::ofstream(dir / "machine.reg", std::ios::binary | std::ios::trunc) << hive; }
    // The loop logs until the line appears or five seconds pass, sleeping 1 ms between tries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readLog(logFile()).find(u"<outside>") == std::u16string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        LogMsg(L"f.cpp", L"C::m", 1, TRACE_VERBOSE, L"<outside>");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(readLog(logFile()).find(u"<outside>"), std::u16string::npos);
}

TEST_F(Log, TheLogDirectoryComesFromAKeyTheUserMayWrite) {
    // No "TechLogsDir": the path set earlier stays; a value of the wrong type is no value.
    ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::dword(1)), S_OK);
    SetLogFile(CONFIG_CLIENT);
    // A value of the wrong type is treated as absent and the previous path stays.
    EXPECT_EQ(GetLogFilePath(), logsDir() + u"/Ferrywin.log");
    // An empty directory means the root folder; an overlong one is cut to the path limit.
    ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(u"")), S_OK);
    SetLogFile(CONFIG_CLIENT);
    EXPECT_EQ(GetLogFilePath(), u"/Ferrywin.log");
    ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(std::u16string(255, u'd'))), S_OK);
    SetLogFile(CONFIG_CLIENT);
    // 255 characters plus "/Ferrywin.log" make 268, which is cut to 259.
    EXPECT_EQ(GetLogFilePath(), (std::u16string(255, u'd') + u"/Ferrywin.log").substr(0, 259));
    ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(std::u16string(256, u'd'))),
              S_OK); // too long to read
    SetLogFile(CONFIG_CLIENT);
    // The 256-character value cannot be read, so the 259-character path from the previous call
    // stays.
    EXPECT_EQ(GetLogFilePath().size(), 259u);

    // A key the user may not write is not used, as when the administrator's key is closed to users.
    auto mem = std::make_shared<MemoryRegistry>();
    RegKey k;
    ASSERT_EQ(RegKey::create(RegHive::LocalMachine, kClient, RegAccessReadWrite, k, mem), S_OK);
    ASSERT_EQ(k.setValue(u"TechLogsDir", RegValue::string(u"/elsewhere")), S_OK);
    mem->setWritable(RegHive::LocalMachine, false);
    setRegistry(mem);
    SetLogFile(CONFIG_CLIENT);
    // A key the user may not write leaves the earlier path in place; once it is writable again,
    // its directory is used.
    EXPECT_EQ(GetLogFilePath().size(), 259u);
    mem->setWritable(RegHive::LocalMachine, true);
    SetLogFile(CONFIG_CLIENT);
    EXPECT_EQ(GetLogFilePath(), u"/elsewhere/Ferrywin.log");
}

TEST_F(Log, NeverWritesThroughASymbolicLink) {
    const fs::path target = dir / "target";
    { std::ofstream(target, std::ios::binary) << "keep"; }
    fs::create_symlink(target, logFile());
    LogError(L"redirected?");
    // The target keeps its bytes, so the log did not follow the link.
    EXPECT_EQ(readBytes(target), "keep");
}

TEST_F(Log, ThreadsNeverInterleaveAndSetLogFileNeverTearsThePath) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::atomic<bool> stop{false};
    // The setter keeps replacing the path while the writers log, so a torn path or a lost line
    // would show in the counts.
    std::thread setter([&] {
        while (!stop)
            SetLogFile(CONFIG_CLIENT);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                KVLOG(TRACE_INFO, L"C::m", L"<t%d i%d>", t, i);
        });
    for (auto& w : writers)
        w.join();
    stop = true;
    setter.join();
    const std::u16string text = readLog(logFile());
    EXPECT_EQ(count(text, u"\r\n"), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(count(text, u" INFO : ["), static_cast<std::size_t>(kThreads * kLines));
    std::size_t start = 0;
    // Every line must start with " [" and end with the message's ">", so a line broken into by
    // another thread fails here.
    for (std::size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2) {
        const std::u16string_view line(text.data() + start, end - start);
        ASSERT_EQ(line.substr(0, 2), u" [");
        ASSERT_EQ(line.back(), u'>');
    }
}

TEST_F(Log, AThreadThatFindsSetLogFileDoneLogsToTheNewFolder) {
    // Two threads start together right after the log folder moved; both set the log file and log at
    // once. The one that finds the other's work done must not log before the new path is in place. A
    // slow look-up of the program's name widens the moment in which the path is being worked out.
    struct SlowFacts : FixedFacts {
        std::atomic<int> calls{0};
        std::string executablePath() override {
            // Only the first call of each round sleeps, because calls is reset per round. That
            // widens the window while the new path is being worked out.
            if (calls.fetch_add(1) == 0) // the first look-up of a round: the one that works out the path
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            return FixedFacts::executablePath();
        }
    };
    auto facts = std::make_shared<SlowFacts>();
    setSystemInfo(facts);
    std::atomic<int> failures{0};
    for (int round = 0; round < 40; ++round) {
        const fs::path folder = dir / ("round" + std::to_string(round));
        fs::create_directory(folder);
        ASSERT_EQ(key.setValue(u"TechLogsDir", RegValue::string(folder.u16string())), S_OK);
        facts->calls = 0;
        std::atomic<int> ready{0};
        auto work = [&](int t) {
            // The spin waits until both threads have arrived, so both reach SetLogFile at nearly
            // the same moment.
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            SetLogFile(CONFIG_CLIENT);
            KVLOG(TRACE_INFO, L"C::m", L"<r%d t%d>", round, t);
        };
        std::thread a(work, 0), b(work, 1);
        a.join();
        b.join();
        const std::u16string text = readLog(folder / "Ferrywin.log");
        // Failures are counted rather than asserted, so all 40 rounds run and the total is
        // reported once.
        if (count(text, u"\r\n") != 2)
            failures.fetch_add(1);
    }
    EXPECT_EQ(failures.load(), 0) << "rounds in which a line went to the old folder";
}

TEST_F(Log, TheConsoleKeyTakesOverForGood) {
    // The choice of the console key is process-wide and sticky: try it in a child process.
    EXPECT_EXIT(
        {
            RegKey console;
            if (RegKey::create(RegHive::LocalMachine, kConsole, RegAccessReadWrite, console) != S_OK ||
                console.setValue(u"TechLogsDir", RegValue::string(logsDir() + u"/console")) != S_OK ||
                console.setValue(u"DebugLevel", RegValue::dword(2)) != S_OK)
                std::exit(1);
            fs::create_directory(dir / "logs" / "console");
            SetLogFile(CONFIG_MANAGEMENT_CONSOLE);
            if (GetLogFilePath() != logsDir() + u"/console/Ferrywin.log")
                std::exit(2);
            LogMsg(L"f.cpp", L"C::m", 1, TRACE_INFO, L"<info>"); // client key says 4, console key 2
            LogWarning(L"<warn>");
            // Back to the client key for the directory; the level stays with the console key.
            SetLogFile(CONFIG_CLIENT);
            if (GetLogFilePath() != logsDir() + u"/Ferrywin.log")
                std::exit(3);
            LogMsg(L"f.cpp", L"C::m", 1, TRACE_VERBOSE, L"<verbose>");
            const std::u16string consoleLog = readLog(dir / "logs" / "console" / "Ferrywin.log");
            if (consoleLog.find(u"<info>") != std::u16string::npos ||
                consoleLog.find(u"<warn>") == std::u16string::npos)
                std::exit(4);
            if (fs::exists(logFile()))
                std::exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
