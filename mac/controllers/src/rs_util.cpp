#include "mac/rs_util.h"

#include "platform/private_folder.h"

#include <filesystem>
#include <random>
#include <sys/stat.h>

namespace ferry::mac {

namespace {

constexpr std::string_view kPrefix = "Ferrymac-";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Wipes the folder when it is a private folder of this user; leaves anything else alone. With `unheldOnly`,
// only when no process holds it (its lock can be taken).
void wipeIfOurs(const std::string& path, bool unheldOnly) {
    if (!exists(path))
        return;
    try {
        platform::PrivateFolder folder(path);
        if (unheldOnly && !folder.tryLock()) {
            folder.release(); // a running instance's folder
            return;
        }
        folder.wipe();
    } catch (const std::exception&) {
        // a link, a file or someone else's folder: not ours to remove
    }
}

} // namespace

RSUtil::RSUtil() = default;
RSUtil::~RSUtil() {
    if (m_held)
        m_held->release(); // the folder stays until a quit path deletes it; only the lock ends
}

std::string RSUtil::tempFolderPath(const std::string& root) {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::string name(kPrefix);
    for (int i = 0; i < 16; ++i)
        name += kDigits[random() % 16];
    return root + "/" + name;
}

bool RSUtil::CreateTempFolder(const std::string& path) {
    wipeIfOurs(path, true);
    try {
        auto folder = std::make_unique<platform::PrivateFolder>(path);
        if (!folder->tryLock()) {
            folder->release();
            return false;
        }
        if (m_held)
            m_held->release();
        m_held = std::move(folder);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void RSUtil::DeleteTempFolder(const std::string& path) {
    if (m_held && m_held->path() == path) {
        m_held->wipe();
        m_held.reset();
        return;
    }
    wipeIfOurs(path, false);
}

void RSUtil::removeStaleTempFolders(const std::string& root) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(kPrefix))
            wipeIfOurs(it->path().string(), true);
    }
}

} // namespace ferry::mac
