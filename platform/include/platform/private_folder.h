// Folders that hold plaintext working copies (opened files, files on their way to or from the drive).
// Such a folder is private to the user (0700), is created and entered without following a symbolic link
// that someone else may have planted, and is wiped (files overwritten, then removed) when its owner is done.
#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace ferry::platform {

class PrivateFolder {
public:
    // Creates `path` (mode 0700), or adopts it when it already exists as a folder of this user that no one
    // else may enter. A symbolic link, a non-folder, a folder of another user or one open to others is
    // refused: std::system_error whose text says which and names the path. The parent must exist.
    explicit PrivateFolder(std::filesystem::path path);
    // Wipes and removes the folder, unless release() was called.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // A fresh, uniquely named private folder inside this one (random 128-bit name in lower-case GUID form).
    std::filesystem::path createWorkingFolder();

    // Wipes every regular file below the folder (platform/wipe.h: overwritten with '0', flushed, removed;
    // a file that has other names elsewhere only loses its name here), removes everything else in it and
    // the folder itself. Symbolic links inside are removed, never followed. Safe to call twice.
    void wipe() noexcept;

    // Wipes what the folder holds as wipe() does, except the regular files for which `inUse` says yes;
    // keeps the folder itself. True when nothing is left in it.
    bool wipeContentsExcept(const std::function<bool(const std::filesystem::path&)>& inUse) noexcept;

    // Wipes one entry of the folder, a file or a folder with everything in it (as wipe() does), reached
    // without following a link. True when it is gone (or was not there).
    bool wipeChild(const std::string& name) noexcept;

    // Keeps the folder when this object goes away.
    void release() { m_released = true; }

    // Takes an exclusive lock on the folder (flock on the folder itself) without waiting. The lock is held
    // as long as this object holds the folder, and ends with the process at the latest: it tells other
    // processes that the folder is in use, whatever process id namespace they run in. True when taken and
    // the folder is still at its path; false when another holder has it, or it was removed or replaced
    // meanwhile (then nothing is held).
    bool tryLock() noexcept;

private:
    std::filesystem::path m_path;
    FileHandle m_fd = kNoFile; // the folder, opened without following links
    bool m_released = false;
};

// Checks without creating anything that `path` is a folder of this user that no one else may enter, reached
// without following a symbolic link at its last component; std::system_error as PrivateFolder refuses.
void checkPrivateFolder(const std::filesystem::path& path);

// The user's temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path userTemporaryRoot();

// The folder where this program keeps state of the user's own: $XDG_STATE_HOME/ferry when that is an
// absolute path, else ~/.local/state/ferry (Windows: the user's local application data, Ferry\State).
// Empty when it cannot be told.
std::string userStateFolder();

// A secret of `n` bytes kept in the file `name` of userStateFolder(): on entry `secret` holds fresh
// bytes. When the file is missing it is made (private to the user) from them; when it exists and is the
// user's own regular file, private and exactly `n` bytes long, `secret` receives what it holds. False
// when neither works (`secret` then keeps the fresh bytes).
bool loadOrKeepUserSecret(const std::string& name, std::uint8_t* secret, std::size_t n);

} // namespace ferry::platform
