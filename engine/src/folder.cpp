/*
 * Wraps open folder handles so that files and subfolders are reached by name relative to a
 * descriptor, and caches the folders of an output tree. Folder keeps the handle, a display path,
 * and the device and inode read when it was made. open starts from a path, and child descends one
 * name at a time. sourceAt splits a path into its folder and last name. FolderTree::at walks a
 * list of names under one mutex. It opens or creates each folder once, remembers failures, and
 * removes leftovers from folders that already existed.
 */
#include "engine/folder.h"

#include "engine/leftovers.h"

#include "files.h"

#include "platform/files.h"
#include "platform/io_seam.h"

#include <algorithm>
#include <cerrno>

namespace ferry::engine {

Folder::Folder(ferry::platform::UniqueFd fd, std::string path)
    : m_fd(std::move(fd)), m_path(std::move(path)) {
    ferry::platform::FileStatus st;
    // If the status call fails, device and inode keep their defaults.
    if (m_fd.valid() && ferry::platform::statusOf(m_fd.get(), st)) {
        m_device = st.device;
        m_inode = st.fileId;
    }
}

std::shared_ptr<Folder> Folder::open(const std::string& path, int& error) {
    // An empty path means the current folder.
    ferry::platform::UniqueFd fd(ferry::platform::openFolder(path.empty() ? "." : path.c_str()));
    if (!fd.valid()) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_shared<Folder>(std::move(fd), path);
}

std::shared_ptr<Folder> Folder::child(const std::string& name, bool create, int& error) const {
    // Only a single plain name is accepted, so a child never climbs out or skips levels: "", "..",
    // and "a/b" all fail with EINVAL.
    if (name.empty() || name == "." || name == ".." ||
        std::any_of(name.begin(), name.end(), ferry::platform::isPathSeparator)) {
        error = EINVAL;
        return nullptr;
    }
    // An existing entry (EEXIST) is not an error here; the open below then decides whether it is a
    // usable folder.
    if (create && ferry::io::makeDirAt(m_fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        return nullptr;
    }
    // A link standing there fails with ELOOP (or ENOTDIR), never followed.
    ferry::platform::UniqueFd fd(ferry::platform::openFolderAt(m_fd.get(), name.c_str()));
    if (!fd.valid()) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_shared<Folder>(std::move(fd), pathOf(name));
}

// Example: "" with "a" gives "a"; "/" with "a" gives "/a"; "out" with "a" gives "out", the
// platform separator, then "a".
std::string Folder::pathOf(std::string_view name) const {
    if (m_path.empty())
        return std::string(name);
    if (ferry::platform::isPathSeparator(m_path.back()))
        return m_path + std::string(name);
    return m_path + ferry::platform::kPathSeparator + std::string(name);
}

namespace {

std::size_t lastSeparator(const std::string& path) {
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

// "C:\" or "C:/": the root folder of a drive, which keeps its separator.
bool isDriveRoot([[maybe_unused]] const std::string& folder) {
#ifdef _WIN32
    return folder.size() == 3 && folder[1] == ':' && ferry::platform::isPathSeparator(folder[2]);
#else
    return false;
#endif
}

} // namespace

std::optional<Source> sourceAt(const std::string& path, Outcome& failure) {
    const auto slash = lastSeparator(path);
    // Example: "d/f" gives folder "d" and name "f". "/f" has its separator at 0, so the folder is
    // "/" rather than "". On Windows "C:\f" keeps "C:\". A path without a separator uses the
    // current folder.
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (slash == 0 || (slash != std::string::npos && isDriveRoot(path.substr(0, slash + 1))))
        folder = path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a separator, or naming . or .., has no file name and is refused as a
    // folder, without touching the disk.
    if (name.empty() || name == "." || name == "..") {
        failure = Outcome{};
        failure.reason = Reason::NotRegularFile;
        failure.error = EISDIR;
        failure.path = path;
        return std::nullopt;
    }
    int error = 0;
    auto opened = Folder::open(folder, error);
    if (!opened) {
        failure = detail::errnoOutcome(error, folder.empty() ? "." : folder);
        // The errno reason comes from the folder, but the reported path is the whole source path.
        failure.path = path;
        return std::nullopt;
    }
    return Source{std::move(opened), name};
}

FolderTree::FolderTree(std::shared_ptr<Folder> root, bool removeLeftovers)
    : m_root(std::move(root)), m_removeLeftovers(removeLeftovers) {}

std::shared_ptr<Folder> FolderTree::at(const std::vector<std::string>& relative, Outcome& failure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<Folder> folder = m_root;
    // key grows by one name per level, so each prefix of the relative path has its own entry in
    // m_open and m_failed.
    std::vector<std::string> key;
    // emplace succeeds only once for the empty key, so the root's leftovers are removed on the
    // first call alone.
    if (m_removeLeftovers && m_open.emplace(key, m_root).second)
        removeLeftovers(*m_root);
    for (const std::string& name : relative) {
        key.push_back(name);
        // A prefix that failed once fails again with the stored outcome, without another attempt.
        if (auto failed = m_failed.find(key); failed != m_failed.end()) {
            failure = failed->second;
            return nullptr;
        }
        if (auto it = m_open.find(key); it != m_open.end()) {
            folder = it->second;
            continue;
        }
        int error = 0;
        // Only a folder that was there before can hold leftovers of an earlier run.
        std::shared_ptr<Folder> next = folder->child(name, false, error);
        const bool existed = next != nullptr;
        // Only a missing name leads to creation; any other error from the first open is reported
        // as it is.
        if (!next && error == ENOENT)
            next = folder->child(name, true, error);
        if (!next) {
            failure = detail::errnoOutcome(error, folder->pathOf(name));
            m_failed.emplace(key, failure);
            return nullptr;
        }
        if (existed && m_removeLeftovers)
            removeLeftovers(*next);
        m_open.emplace(key, next);
        folder = next;
    }
    // For an empty list this is the root itself.
    return folder;
}

} // namespace ferry::engine
