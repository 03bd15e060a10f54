// Folders the engine reads from and writes into, held open: every file inside is reached by its name in
// an open folder (platform/files.h, platform/io_seam.h), so a link planted in a destination tree, or a
// folder swapped on the way, never redirects a write. Only the path a user names is resolved as a path.
#pragma once

#include "engine/outcome.h"

#include "platform/file_io.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::engine {

class Folder {
public:
    // Opens a folder by the path a user named (links on that path are followed: the user chose it).
    // Nothing, with `error` set, when it cannot be opened or is not a folder.
    static std::shared_ptr<Folder> open(const std::string& path, int& error);

    // The folder `name` inside this one, created (mode 0777 less the umask) when missing and `create` is
    // set. Never through a symbolic link: ELOOP (or ENOTDIR) in `error` when one stands there.
    std::shared_ptr<Folder> child(const std::string& name, bool create, int& error) const;

    Folder(ferry::platform::UniqueFd fd, std::string path);
    // The open folder (a descriptor on Linux, a handle on Windows).
    ferry::platform::FileHandle handle() const { return m_fd.get(); }
    ferry::platform::FileHandle fd() const { return m_fd.get(); }
    // The folder's path for reports, as given or built ("" for the current folder named implicitly).
    const std::string& path() const { return m_path; }
    // The path of an entry for reports ("d/a.txt", "d\\a.txt" on Windows, or "a.txt" in the implicit
    // current folder).
    std::string pathOf(std::string_view name) const;
    std::uint64_t device() const { return m_device; }
    std::uint64_t inode() const { return m_inode; }

private:
    ferry::platform::UniqueFd m_fd;
    std::string m_path;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

// A file, by its name in an open folder.
struct Source {
    std::shared_ptr<Folder> folder;
    std::string name;
    std::string path() const { return folder ? folder->pathOf(name) : name; }
};

// The file a user named by path (its folder opened as a path, the name kept as bytes). Nothing, with
// `failure` set, when the folder cannot be opened.
std::optional<Source> sourceAt(const std::string& path, Outcome& failure);

// The folders below an output root, made on demand (parents first) without following links, each
// opened once. When `removeLeftovers` is set, a folder that already existed is cleared of what
// interrupted runs of this program left in it (see leftovers.h) the first time it is entered.
// Thread-safe.
class FolderTree {
public:
    FolderTree(std::shared_ptr<Folder> root, bool removeLeftovers);
    // The folder at `relative` (names below the root); nothing, with `failure` set, when it cannot be
    // made or a link stands on the way.
    std::shared_ptr<Folder> at(const std::vector<std::string>& relative, Outcome& failure);

private:
    std::shared_ptr<Folder> m_root;
    bool m_removeLeftovers;
    std::mutex m_mutex;
    std::map<std::vector<std::string>, std::shared_ptr<Folder>> m_open;
    std::map<std::vector<std::string>, Outcome> m_failed;
};

} // namespace ferry::engine
