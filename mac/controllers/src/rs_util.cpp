#include "mac/rs_util.h"

#include "platform/private_folder.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::mac {

namespace {

constexpr std::string_view kPrefix = "Ferrymac-";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Wipes the folder when it is a private folder of this user; leaves anything else alone.
void wipeIfOurs(const std::string& path) {
    if (!exists(path))
        return;
    try {
        platform::PrivateFolder folder(path);
        folder.wipe();
    } catch (const std::exception&) {
        // a link, a file or someone else's folder: not ours to remove
    }
}

} // namespace

std::string RSUtil::tempFolderPath(const std::string& root) {
    return root + "/" + std::string(kPrefix) + std::to_string(::getpid());
}

bool RSUtil::CreateTempFolder(const std::string& path) {
    wipeIfOurs(path);
    try {
        platform::PrivateFolder folder(path);
        folder.release();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void RSUtil::DeleteTempFolder(const std::string& path) {
    wipeIfOurs(path);
}

void RSUtil::removeStaleTempFolders(const std::string& root) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPrefix))
            continue;
        const std::string_view digits = std::string_view(name).substr(kPrefix.size());
        pid_t pid = 0;
        const auto [end_, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (err != std::errc() || end_ != digits.data() + digits.size() || pid <= 0)
            continue;
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue; // this process, or one that still runs
        wipeIfOurs(it->path().string());
    }
}

} // namespace ferry::mac
