// The engine's own pieces for files: failures that end an item, the identity of what was read, opening
// sources without following links or waiting on FIFOs, and outputs under temporary names.
#pragma once

#include "engine/folder.h"
#include "engine/outcome.h"

#include "platform/file_io.h"
#include "platform/files.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ferry::engine::detail {

// The crypto module, started (and self-tested) once per process on first use. False when it refuses.
bool cryptoReady();

// Ends an item: thrown inside the engine, caught at the operation's boundary and returned.
struct Failure {
    Outcome outcome;
};

[[noreturn]] void fail(Reason reason, const std::string& path, int error = 0);
[[noreturn]] void failDamaged(Damage damage, const std::string& path);
// A failed file operation: ENOSPC and EDQUOT are NoSpace, ELOOP SymbolicLink, the rest IoError.
[[noreturn]] void failErrno(int error, const std::string& path);
Outcome errnoOutcome(int error, const std::string& path);

// What a file was when it was read: the same file, unchanged, has the same identity.
struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;

    static Identity of(const ferry::platform::FileStatus& st);
    bool sameFile(const Identity& o) const { return device == o.device && inode == o.inode; }
    // The same file with the same size and modification time (a rename changes the change time).
    bool sameContentStamp(const Identity& o) const {
        return sameFile(o) && size == o.size && modifiedSec == o.modifiedSec &&
               modifiedNsec == o.modifiedNsec;
    }
    bool operator==(const Identity&) const = default;
};

// A source opened for reading: never through a symbolic link, never waiting on a FIFO, and only a
// regular file (checked on the opened descriptor, so nothing can be swapped in between).
struct OpenedFile {
    ferry::platform::UniqueFd fd;
    ferry::platform::FileStatus st;
    Identity identity;
    std::string path;
};
OpenedFile openForReading(const Folder& folder, const std::string& name);

// Whether `name` exists in the folder (not following a link); its identity when it does.
bool lookUp(const Folder& folder, const std::string& name, Identity* identity = nullptr,
            ferry::platform::FileStatus* st = nullptr);

// An output being written under a temporary name in its destination folder, created with the final
// permission bits `mode`. The destructor removes it unless it was committed. With `recordIdentity` its
// device and inode are taken (for runs that may replace existing files).
class TempOutput {
public:
    TempOutput(std::shared_ptr<Folder> folder, unsigned mode, bool recordIdentity);
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    ferry::platform::FileHandle fd() const { return m_fd; }
    const std::string& name() const { return m_name; }
    const std::shared_ptr<Folder>& folder() const { return m_folder; }
    std::string path() const { return m_folder->pathOf(m_name); }
    const Identity& identity() const { return m_identity; }
    bool synced() const { return m_synced; }

    void writeAt(std::uint64_t offset, const void* data, std::size_t n); // all or fail; thread-safe
    // Gives the file its permission bits exactly (the umask may have taken some at creation).
    void applyMode();
    void sync();  // the data to the device
    void close(); // done writing
    // Renames onto `finalName` in the folder: replacing an existing file only with `replace`, else
    // OutputExists. Closes first when still open.
    void commitAs(const std::string& finalName, bool replace);
    void discard() noexcept;

private:
    std::shared_ptr<Folder> m_folder;
    std::string m_name;
    ferry::platform::FileHandle m_fd = ferry::platform::kNoFile;
    Identity m_identity;
    unsigned m_mode = 0600;
    bool m_modeApplied = false;
    bool m_committed = false;
    bool m_synced = false;
};

// Removes a name in a folder, trying twice, so that one failing call does not leave a file behind.
int removeName(const Folder& folder, const std::string& name);

} // namespace ferry::engine::detail
