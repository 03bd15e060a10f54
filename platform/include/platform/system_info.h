// Facts about the user and the running process: login and host names, a user's identifier string, the
// program's own path, the calling thread's id and the product version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ferry::platform {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    // The login name of the user the process runs as (effective uid); empty when it cannot be told.
    virtual std::u16string userName() = 0;
    // The host name; empty when it cannot be told.
    virtual std::u16string hostName() = 0;
    // The identifier string of a local account, "S-1-22-1-<uid>". Results: 0 found, 1 no such account,
    // -1 the lookup itself failed (for example out of memory or an unreadable account database).
    virtual int userIdentifier(const std::u16string& accountName, std::u16string& out) = 0;
    // Full path of the running executable (UTF-8, as the file system spells it); empty when unknown.
    virtual std::string executablePath() = 0;
    // The kernel's id of the calling thread.
    virtual std::uint32_t threadId() = 0;
    // The product version in four fields, "1.0.0.0".
    virtual std::u16string productVersion() = 0;
};

// The facts of this process as Linux reports them (getpwuid, gethostname, /proc/self/exe, gettid).
std::shared_ptr<SystemInfo> linuxSystemInfo();

// The SystemInfo in use (the Linux one unless a test replaced it). Earlier instances stay alive until
// the process ends.
SystemInfo& systemInfo();
void setSystemInfo(std::shared_ptr<SystemInfo> info);

// Adds a folder of shared data (file types in "mime", icon themes in "icons") after the system's ones
// ($XDG_DATA_DIRS, or its default), for programs that carry their own data when they run from a drive.
// Nothing when the folder does not exist or is listed already. Call it early, before the program starts
// threads of its own.
void addDataFolder(const std::string& folder);

// On a Wayland desktop (WAYLAND_DISPLAY set) the windows are drawn through Wayland, with X as the
// fallback where the Wayland platform cannot start: sets QT_QPA_PLATFORM to "wayland;xcb" unless a
// platform was chosen already. True when it set it; the caller unsets it once the toolkit has started,
// so that programs started from there choose for themselves.
bool preferWaylandWindows();

// Where a program that travels on a drive finds its toolkit's plugins and its shared data: the folders
// that the qt.conf beside its executable names (Prefix, then Plugins and Data below it, relative to the
// executable's folder); empty where there is no such file or entry. Read here because a program started
// through the dynamic loader is not where the toolkit looks for that file.
struct CarriedFolders {
    std::string plugins;
    std::string data;
};
CarriedFolders carriedFolders();

// This process's id (taken again in a child after fork).
long currentProcessId();
// Whether a process with this id runs (also one of another user that may not be signalled).
bool processRunning(long pid);

// The file name part of a path (after the last "/").
std::string baseName(const std::string& path);

} // namespace ferry::platform
