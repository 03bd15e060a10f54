// The table of working copies opened from the drive and tracked for changes (see open_and_track.h), and
// the facts the tracker compares. Owned by the session; shared by the window's thread, which adds entries,
// and the tracking thread, which walks, changes and removes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ferry::win {

// A last-write time to the millisecond, field by field (UTC).
struct LastWriteTime {
    std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    bool operator==(const LastWriteTime&) const = default;
};

// Which file stands at a path, and when it was last written, in full: a save that renames a new file over
// the working copy, or deletes and recreates it, gives another file even within the same millisecond.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The state of a tracked entry.
enum : std::int32_t {
    kTrackOpened = 1,  // opened, not yet seen by the tracker
    kTrackWatched = 2, // being watched
};

// One tracked working copy.
struct _FMT_RS_FILE_ENTRY {
    std::string path;                  // the working copy in the temporary folder
    std::int32_t state = kTrackOpened; // kTrackOpened, kTrackWatched
    std::uint8_t heldOpen = 0; // 1: the application holds the file open (encrypted back once, dropped)
    LastWriteTime lastWrite;   // when the working copy was last opened or encrypted back
    // Ours: where it goes back to, and what was last seen at the path.
    std::string encryptedOriginal; // the encrypted file on the drive it was opened from
    FileIdentity identity;
    std::uint64_t generation = 0; // tells an entry from a later one for the same path
};

// The working copy's last-write time and identity; false when the file cannot be looked at.
bool readLastWrite(const std::string& path, LastWriteTime& time, FileIdentity& identity);

// The tracked-file table, owned by the session.
class TrackedFiles {
public:
    // Adds an entry unless the path is tracked already (one lock). False when it was.
    bool insert(_FMT_RS_FILE_ENTRY entry);
    // Runs `f` on the table under the lock.
    template <class F> auto withTable(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_entries);
    }
    std::size_t size() const;
    std::vector<_FMT_RS_FILE_ENTRY> entries() const; // a copy (tests, views)
    // Drops the entry for `path` when it is still the one of `generation`.
    void remove(const std::string& path, std::uint64_t generation);
    void clear();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, _FMT_RS_FILE_ENTRY> m_entries;
    std::uint64_t m_nextGeneration = 1;
};

} // namespace ferry::win
