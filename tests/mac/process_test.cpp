// Ferrymac as a started program: the passwords in its memory stay there. It writes no core file, and
// another process of the same user can not read its memory.
#include "support/test_certs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Gives up the capability to read any process's memory, for this process and what it starts, so that
// whether the memory of a process of the same user can be read depends on that process alone. (Without
// it, root reads every process.) Nothing to give up for an ordinary user.
void withoutPtraceCapability() {
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0); // refused to an ordinary user: nothing to drop
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    const unsigned bit = 1u << CAP_SYS_PTRACE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    ::syscall(SYS_capset, &header, data);
}

// Starts the program without that capability; returns once it runs the program (its end of a pipe
// closes on exec).
pid_t start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(started[1]);
        char byte = 0;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
        return pid;
    }
    ::close(started[0]);
    withoutPtraceCapability();
    for (const auto& [name, value] : env)
        ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Whether a process of the same user, without that capability, can open the memory of `pid` for reading.
bool memoryReadableFromOutside(pid_t pid) {
    const pid_t reader = ::fork();
    if (reader == 0) {
        withoutPtraceCapability();
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The soft and hard core file limits of `pid` as the kernel reports them ("unlimited" or a number).
std::pair<std::string, std::string> coreLimits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max core file size"))
            continue;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(FerrymacProcess, WritesNoCoreFileAndKeepsItsMemoryToItself) {
    ferry::testing::TempDir dir;
    const fs::path runtime = dir.path() / "run", drive = dir.path() / "drive";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(drive);

    // The check itself, on a program that protects nothing: its memory can be read.
    const pid_t plain = start({"/bin/sleep", "60"}, {});
    ASSERT_GT(plain, 0);
    const bool checkWorks = memoryReadableFromOutside(plain);
    stop(plain);
    ASSERT_TRUE(checkWorks) << "this system lets no process read another's memory: nothing to tell apart";

    const std::string program = (fs::path(FERRY_DEFAULT_BIN_DIR) / "ferrymac").string();
    const pid_t ferrymac = start({program, "--bind-folder", drive.string()},
                                 {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_GT(ferrymac, 0);
    // It has started when its temporary folder is there.
    bool started = false;
    for (int i = 0; i < 1200 && !started; ++i) {
        for (const auto& entry : fs::directory_iterator(runtime))
            started = started || entry.path().filename().string().starts_with("Ferrymac-");
        if (!started) {
            ASSERT_NE(::waitpid(ferrymac, nullptr, WNOHANG), ferrymac) << "ferrymac ended at start-up";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(coreLimits(ferrymac), (std::pair<std::string, std::string>{"0", "0"}));
    EXPECT_FALSE(memoryReadableFromOutside(ferrymac));
    stop(ferrymac);
}

} // namespace
