// What volume facts share on every system: the file systems of optical media, and remembering the facts
// of a folder for the files in it.
#include "platform/volume.h"

namespace ferry::platform {

bool isOpticalFileSystem(const std::string& type) {
    return type == "udf" || type == "iso9660";
}

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

} // namespace

namespace {

std::string_view folderOf(const std::string& path) {
    const auto slash = path.find_last_of(kSeparators);
    return std::string_view(path.data(), slash == std::string::npos ? 0 : slash);
}

// Looks the folder up in `cache`, else asks `lookUp` and remembers a successful answer.
template <class Value, class LookUp>
bool cached(std::mutex& mutex, std::map<std::string, Value, std::less<>>& cache, const std::string& path,
            Value& out, LookUp&& lookUp) {
    const std::string_view folder = folderOf(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = cache.find(folder); it != cache.end()) {
            out = it->second;
            return true;
        }
    }
    if (!lookUp(out))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    cache.emplace(std::string(folder), out);
    return true;
}

} // namespace

bool FolderVolumeCache::sectorSize(const std::string& path, std::uint32_t& bytesPerSector) const {
    return cached(m_mutex, m_sectors, path, bytesPerSector,
                  [&](std::uint32_t& v) { return m_facts.sectorSize(path, v); });
}

bool FolderVolumeCache::fileSystemType(const std::string& path, std::string& type) const {
    return cached(m_mutex, m_types, path, type,
                  [&](std::string& v) { return m_facts.fileSystemType(path, v); });
}

} // namespace ferry::platform
