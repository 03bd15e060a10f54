#include "win/tracked_files.h"

#include <ctime>
#include <sys/stat.h>

namespace ferry::win {

bool readLastWrite(const std::string& path, LastWriteTime& time, FileIdentity& identity) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::tm parts{};
    const std::time_t seconds = st.st_mtim.tv_sec;
    if (::gmtime_r(&seconds, &parts) == nullptr)
        return false;
    time.year = static_cast<std::uint16_t>(parts.tm_year + 1900);
    time.month = static_cast<std::uint16_t>(parts.tm_mon + 1);
    time.day = static_cast<std::uint16_t>(parts.tm_mday);
    time.hour = static_cast<std::uint16_t>(parts.tm_hour);
    time.minute = static_cast<std::uint16_t>(parts.tm_min);
    time.second = static_cast<std::uint16_t>(parts.tm_sec);
    time.milliseconds = static_cast<std::uint16_t>(st.st_mtim.tv_nsec / 1000000);
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                                   static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return true;
}

bool TrackedFiles::insert(_FMT_RS_FILE_ENTRY entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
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

std::vector<_FMT_RS_FILE_ENTRY> TrackedFiles::entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<_FMT_RS_FILE_ENTRY> out;
    for (const auto& [key, entry] : m_entries)
        out.push_back(entry);
    return out;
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
