/*
 * Reads a regular file's device, inode, size and modification time into a FileStamp and turns that
 * time into UTC calendar parts. TrackedFiles is a mutex-guarded map from path to entry; each
 * insert stamps a fresh generation so that remove, which must be given that generation, cannot
 * drop an entry added again later. holdsUnsavedWork compares an entry's recorded stamp with a
 * fresh read of the file.
 */
#include "win/tracked_files.h"

#include <ctime>
#include <sys/stat.h>

namespace ferry::win {

LastWriteTime lastWriteOf(const engine::FileStamp& stamp) {
    LastWriteTime time;
    // Division truncates toward zero, so times before 1970 need the correction below: -1500000000
    // ns first gives -1 s and -500000000 ns, then -2 s and 500000000 ns.
    std::int64_t seconds64 = stamp.modifiedNanoseconds / 1000000000LL;
    std::int64_t nanoseconds = stamp.modifiedNanoseconds % 1000000000LL;
    if (nanoseconds < 0) {
        nanoseconds += 1000000000LL;
        --seconds64;
    }
    const std::time_t seconds = static_cast<std::time_t>(seconds64);
    std::tm parts{};
    // If conversion fails the default-built time is returned.
    if (::gmtime_r(&seconds, &parts) == nullptr)
        return time;
    time.year = static_cast<std::uint16_t>(parts.tm_year + 1900);
    time.month = static_cast<std::uint16_t>(parts.tm_mon + 1);
    time.day = static_cast<std::uint16_t>(parts.tm_mday);
    time.hour = static_cast<std::uint16_t>(parts.tm_hour);
    time.minute = static_cast<std::uint16_t>(parts.tm_min);
    time.second = static_cast<std::uint16_t>(parts.tm_sec);
    time.milliseconds = static_cast<std::uint16_t>(nanoseconds / 1000000);
    return time;
}

bool readLastWrite(const std::string& path, LastWriteTime& time, engine::FileStamp& stamp) {
    struct stat st {};
    // lstat does not follow links, so a link, folder or missing path gives false and leaves both
    // outputs untouched.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                                static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    time = lastWriteOf(stamp);
    return true;
}

bool TrackedFiles::insert(TrackedFile entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A duplicate path is rejected and the existing entry keeps its generation.
    if (m_entries.count(entry.path) != 0)
        return false;
    entry.generation = m_nextGeneration++;
    const std::string key = entry.path;
    m_entries.emplace(key, std::move(entry));
    return true;
}

std::size_t TrackedFiles::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

// Copies are returned so callers can use them without the lock.
std::vector<TrackedFile> TrackedFiles::entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TrackedFile> out;
    for (const auto& [key, entry] : m_entries)
        out.push_back(entry);
    return out;
}

bool TrackedFiles::holdsUnsavedWork(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(path);
    if (it == m_entries.end())
        return false;
    LastWriteTime time;
    engine::FileStamp now;
    // A file that is gone or not regular counts as holding no unsaved work.
    if (!readLastWrite(path, time, now))
        return false;
    const TrackedFile& e = it->second;
    // Unsaved when no on-drive stamp was recorded or the recorded one differs from the file now.
    return !e.onDrive || !(*e.onDrive == now);
}

void TrackedFiles::remove(const std::string& path, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(path);
    if (it != m_entries.end() && it->second.generation == generation)
        m_entries.erase(it);
}

void TrackedFiles::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

} // namespace ferry::win
