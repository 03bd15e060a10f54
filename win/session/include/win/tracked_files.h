// The table of working copies opened from the drive and tracked for changes (see open_and_track.h), and
// the facts the tracker compares. Owned by the session; shared by the window's thread, which adds entries,
// and the tracking thread, which walks and changes them.
#pragma once

#include "engine/operations.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferry::win {

// A last-write time to the millisecond, field by field (UTC).
struct LastWriteTime {
    std::uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
    bool operator==(const LastWriteTime&) const = default;
};

// The state of a tracked entry.
enum : std::int32_t {
    kTrackOpened = 1,  // opened, not yet seen by the tracker
    kTrackWatched = 2, // being watched
};

// One tracked working copy.
struct TrackedFile {
    std::string path;                  // the working copy in the temporary folder
    std::int32_t state = kTrackOpened; // kTrackOpened, kTrackWatched
    // 1: the application held the file open; it is written back once it lets go, changed or not.
    std::uint8_t heldOpen = 0;
    LastWriteTime lastWrite; // when the working copy was last opened or written back

    std::string encryptedOriginal; // the encrypted file on the drive it was opened from
    // Its keys: every write-back encrypts with them, so every key the file had still opens it.
    std::shared_ptr<const engine::KeptKeys> keys;
    // The working copy whose bytes the drive holds (as decrypted, or as last written back), while it still
    // stands at the path; nothing once it was wiped. Anything else standing at the path is a save that is
    // not on the drive yet.
    std::optional<engine::FileStamp> onDrive;

    // A write-back that failed: the person was told once; it is tried again after `retryIn` more passes,
    // or at once when the working copy changes from `failedStamp`.
    bool failing = false;
    int failures = 0;
    int retryIn = 0;
    engine::FileStamp failedStamp;

    std::uint64_t generation = 0; // tells an entry from a later one for the same path
};

// The last-write time of a stamp.
LastWriteTime lastWriteOf(const engine::FileStamp& stamp);

// The working copy's stamp and last-write time, read without following a link; false when no regular file
// stands at the path.
bool readLastWrite(const std::string& path, LastWriteTime& time, engine::FileStamp& stamp);

// The tracked-file table, owned by the session.
class TrackedFiles {
public:
    // Adds an entry unless the path is tracked already (one lock). False when it was.
    bool insert(TrackedFile entry);
    // Runs `f` on the table under the lock.
    template <class F> auto withTable(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_entries);
    }
    std::size_t size() const;
    std::vector<TrackedFile> entries() const; // a copy (tests, views)
    // Whether the working copy at `path` holds saved work that is not on the drive: a tracked copy other
    // than the one whose bytes the drive holds. Such a copy is never wiped.
    bool holdsUnsavedWork(const std::string& path) const;
    // Drops the entry for `path` when it is still the one of `generation`.
    void remove(const std::string& path, std::uint64_t generation);
    void clear();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, TrackedFile> m_entries;
    std::uint64_t m_nextGeneration = 1;
};

} // namespace ferry::win
