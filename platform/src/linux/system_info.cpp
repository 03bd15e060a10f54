/*
 * Answers the platform's system questions on Linux: user, host and account identifiers, the
 * program's path, thread and process ids, plus edits to XDG_DATA_DIRS and QT_QPA_PLATFORM.
 * LinuxSystemInfo caches the user name per effective uid under a mutex, and the executable path
 * once. linuxSystemInfo shares one instance, which is also returned as the system default.
 * carriedFolders reads the qt.conf that sits beside that executable path.
 */
#include "platform/system_info.h"

#include "platform/text.h"

#include "system_parts.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <csignal>
#include <sys/auxv.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#ifndef FERRY_PRODUCT_VERSION
#error "FERRY_PRODUCT_VERSION is defined by the build"
#endif

namespace ferry::platform {
namespace {

class LinuxSystemInfo final : public SystemInfo {
public:
    // Caches the name per effective uid. A failed lookup returns empty and caches nothing, so the
    // next call retries.
    std::u16string userName() override {
        const uid_t uid = ::geteuid();
        std::lock_guard lock(m_mutex);
        if (!m_userKnown || m_userUid != uid) {
            std::vector<char> buf(4096);
            struct passwd pw {};
            struct passwd* found = nullptr;
            int rc;
            // ERANGE means the buffer is too small, so it doubles from 4096 up to 1 MiB; a further
            // ERANGE at that size ends in an empty result.
            while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
                   buf.size() < (1u << 20))
                buf.resize(buf.size() * 2);
            if (rc != 0 || found == nullptr || found->pw_name == nullptr)
                return {};
            m_user = text::fromUtf8(found->pw_name);
            m_userUid = uid;
            m_userKnown = true;
        }
        return m_user;
    }

    std::u16string hostName() override {
        // The byte not handed to gethostname stays zero, so a truncated name is still terminated.
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0)
            return {};
        return text::fromUtf8(buf);
    }

    // Returns 0 with out set to "S-1-22-1-" plus the decimal uid (uid 1000 gives S-1-22-1-1000).
    // Returns 1 for an empty name, an embedded NUL or no such user, and -1 for other lookup errors
    // or an entry needing over 1 MiB.
    int userIdentifier(const std::u16string& accountName, std::u16string& out) override {
        const std::string name = text::toUtf8(accountName);
        if (name.empty() || name.find('\0') != std::string::npos)
            return 1;
        std::vector<char> buf(4096);
        struct passwd pw {};
        struct passwd* found = nullptr;
        int rc;
        while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
            if (buf.size() >= (1u << 20))
                return -1;
            buf.resize(buf.size() * 2);
        }
        // These codes count as "no such user" and reach the found check, which gives 1.
        if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM)
            return -1;
        if (found == nullptr)
            return 1;
        out = u"S-1-22-1-" + text::fromUtf8(std::to_string(found->pw_uid));
        return 0;
    }

    // Computed once; if both AT_EXECFN and /proc/self/exe fail, every call returns empty.
    std::string executablePath() override {
        std::call_once(m_exeOnce, [this] {
            // Started through the dynamic loader ("ld-linux.so PROGRAM", how a drive whose files cannot
            // be executed runs its programs), /proc/self/exe names the loader; the loader then hands the
            // program's own path on as AT_EXECFN. A kernel-loaded program always has an interpreter
            // base, the loader run as the program has none.
            if (::getauxval(AT_BASE) == 0) {
                if (const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
                    if (char* real = ::realpath(given, nullptr)) {
                        m_exe = real;
                        std::free(real);
                        return;
                    }
                }
            }
            // readlink neither terminates nor reports truncation, so a result that fills the
            // buffer is retried with double the size.
            std::vector<char> buf(PATH_MAX);
            for (;;) {
                const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
                if (n < 0)
                    return;
                if (static_cast<std::size_t>(n) < buf.size()) {
                    m_exe.assign(buf.data(), static_cast<std::size_t>(n));
                    return;
                }
                buf.resize(buf.size() * 2);
            }
        });
        return m_exe;
    }

    std::uint32_t threadId() override {
        // gettid runs once per thread; later calls return the stored value.
        thread_local const auto tid = static_cast<std::uint32_t>(::gettid());
        return tid;
    }

    std::u16string productVersion() override { return text::fromUtf8(FERRY_PRODUCT_VERSION); }

private:
    std::mutex m_mutex;
    bool m_userKnown = false;
    uid_t m_userUid = 0;
    std::u16string m_user;
    std::once_flag m_exeOnce;
    std::string m_exe;
};

} // namespace

std::shared_ptr<SystemInfo> linuxSystemInfo() {
    static const std::shared_ptr<SystemInfo> info = std::make_shared<LinuxSystemInfo>();
    return info;
}

std::shared_ptr<SystemInfo> detail::systemSystemInfo() {
    return linuxSystemInfo();
}

void addDataFolder(const std::string& folder) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec))
        return;
    const char* current = std::getenv("XDG_DATA_DIRS");
    const std::string dirs = current != nullptr && *current != '\0' ? current : "/usr/local/share:/usr/share";
    // Colons around both sides match whole entries only, so folder "/usr" is not found inside
    // "/usr/share".
    if ((":" + dirs + ":").find(":" + folder + ":") != std::string::npos)
        return;
    ::setenv("XDG_DATA_DIRS", (dirs + ":" + folder).c_str(), 1);
}

// Chooses wayland, with xcb as fallback, only when no platform is set and WAYLAND_DISPLAY is
// non-empty. Returns true only when it set the variable.
bool preferWaylandWindows() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((chosen != nullptr && *chosen != '\0') || wayland == nullptr || *wayland == '\0')
        return false;
    return ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 1) == 0;
}

// Fields stay empty when the path has no slash, there is no qt.conf, or [Paths] has no Prefix.
CarriedFolders carriedFolders() {
    CarriedFolders out;
    const std::string exe = systemInfo().executablePath();
    const auto slash = exe.find_last_of('/');
    if (slash == std::string::npos)
        return out;
    const std::filesystem::path folder = exe.substr(0, slash);
    std::ifstream conf(folder / "qt.conf");
    std::string line, prefix, plugins, data;
    bool inPaths = false;
    while (std::getline(conf, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inPaths = line == "[Paths]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inPaths || eq == std::string::npos)
            continue;
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(" \t"));
            // For an all-blank value the first erase empties t; npos + 1 then wraps to 0 and
            // erases nothing more.
            t.erase(t.find_last_not_of(" \t") + 1);
            return t;
        };
        const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "Prefix")
            prefix = value;
        else if (key == "Plugins")
            plugins = value;
        else if (key == "Data")
            data = value;
    }
    if (prefix.empty())
        return out;
    // Example: /opt/app/bin/app with Prefix ".." and Plugins "plugins" gives /opt/app/plugins. An
    // absolute Prefix replaces the folder.
    const std::filesystem::path base = (folder / prefix).lexically_normal();
    if (!plugins.empty())
        out.plugins = (base / plugins).lexically_normal().string();
    if (!data.empty())
        out.data = (base / data).lexically_normal().string();
    return out;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace ferry::platform

namespace ferry::platform {

namespace {

std::atomic<long> g_pid{0};

} // namespace

// The atfork child handler refreshes the pid, so a forked child never reads its parent's cached
// value.
long currentProcessId() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pid = static_cast<long>(::getpid());
        ::pthread_atfork(nullptr, nullptr, [] { g_pid = static_cast<long>(::getpid()); });
    });
    return g_pid.load(std::memory_order_relaxed);
}

bool processRunning(long pid) {
    if (pid <= 0)
        return false;
    if (pid == static_cast<long>(::getpid()))
        return true;
    // Signal 0 only probes for the process; EPERM means it exists but may not be signalled.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace ferry::platform
