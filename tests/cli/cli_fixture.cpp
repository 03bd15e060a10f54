/*
 * Runs the built ferry executable as a child process inside a fresh temporary folder and collects
 * what it prints and its exit status. SetUp finds the executable and creates the folder with its
 * registry and certstores subfolders; TearDown deletes the whole folder. Both ferry and spawn
 * fork, move into the folder and exec with the environment that environment builds, so each run
 * sees only the folder's private settings. The file helpers take paths relative to m_dir, and
 * randomBytes draws from a seed that moves on with each call, so the bytes are the same on every
 * test run.
 */
#include "cli_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::test {

void CliTest::SetUp() {
    // FERRY_BIN_DIR, when it is set, overrides the build directory compiled in as the default.
    const char* bin = std::getenv("FERRY_BIN_DIR");
    if (bin == nullptr)
        bin = FERRY_DEFAULT_BIN_DIR;
    m_exe = fs::path(bin) / "ferry";
    ASSERT_TRUE(fs::exists(m_exe)) << m_exe;
    // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl holds the real folder name afterwards; a
    // failed ASSERT leaves SetUp before m_dir is set.
    char tmpl[] = "/tmp/ferry-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    fs::create_directories(m_dir / "registry");
    fs::create_directories(m_dir / "certstores");
}

void CliTest::TearDown() {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when the folder is already gone.
    fs::remove_all(m_dir, ec);
}

RunResult CliTest::ferry(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::string& stdinText) {
    int outPipe[2], errPipe[2], inPipe[2];
    // O_CLOEXEC closes the original pipe ends at exec; the copies that dup2 places on 0, 1 and 2
    // do not carry the flag, so only those reach the program.
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::setsid(); // no controlling terminal: the tool must not try to prompt
        // A failed chdir exits with 127, the same status as a failed exec, so the test sees 127
        // either way.
        if (::chdir(m_dir.c_str()) != 0)
            ::_exit(127);
        std::vector<std::string> envStrings = environment(env);
        std::vector<char*> envp, argv;
        for (auto& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = m_exe.string();
        argv.push_back(exe.data());
        // execve wants non-const char pointers, so the arguments are copied into strings the child
        // may point into.
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    // All of stdin is written first and the pipe is then closed, so the program sees end of input
    // after the text.
    if (!stdinText.empty())
        (void)!::write(inPipe[1], stdinText.data(), stdinText.size());
    ::close(inPipe[1]);
    RunResult r;
    // Both pipes are polled together, so output waiting on one pipe is drained while the other is
    // read.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts as well: once the writer closes, read returns 0, and that pipe is
            // closed and set to -1, which poll then ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus its number; SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<std::string> CliTest::environment(const std::map<std::string, std::string>& env) const {
    std::vector<std::string> out = {"PATH=/usr/bin:/bin",
                                    "HOME=" + m_dir.string(),
                                    "FERRY_REGISTRY_DIR=" + (m_dir / "registry").string(),
                                    "FERRY_CERTSTORE_DIR=" + (m_dir / "certstores").string(),
                                    "XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                                    "XDG_DATA_HOME=" + (m_dir / "data").string()};
    // ASAN_OPTIONS is passed on, so sanitizer settings survive the otherwise clean environment.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        out.push_back(std::string("ASAN_OPTIONS=") + asan);
    // Extra entries are appended after the defaults and do not remove them.
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

pid_t CliTest::spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // All strings are built before fork; the child only takes pointers into them.
    std::vector<std::string> envStrings = environment(env);
    std::vector<std::string> argStrings = args;
    std::string exe = m_exe.string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The output goes to /dev/null because nothing reads it; the caller must kill and reap the
        // returned process.
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::setsid();
        if (::chdir(m_dir.c_str()) != 0)
            ::_exit(127);
        std::vector<char*> envp, argv;
        for (auto& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        argv.push_back(exe.data());
        for (auto& a : argStrings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

void CliTest::writeFile(const std::string& rel, const std::string& content) {
    // Parent folders are created first, so a nested relative path such as d/docs/x works.
    fs::create_directories((m_dir / rel).parent_path());
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(m_dir / rel, std::ios::binary) << content;
}

std::string CliTest::readFile(const std::string& rel) const {
    std::ifstream in(m_dir / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string CliTest::randomBytes(std::size_t n) {
    // Each call takes the next seed, so two calls in one test differ, yet each run of the test
    // repeats them; every byte is the low 8 bits of a 32-bit draw.
    std::mt19937 rng(m_seed++);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::vector<std::string> CliTest::filesBelow(const std::string& rel) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(m_dir / rel))
        if (e.is_regular_file())
            out.push_back(e.path().lexically_relative(m_dir / rel).string());
    // Sorting makes the comparison with the expected lists independent of directory order.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace ferry::test
