// Writing files so that nothing is lost: every output is written under a temporary name in its
// destination folder, flushed, and only then renamed to its final name. A failure or an interruption
// leaves no partial file under a final name; a later run removes the temporary leftovers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace ferry::cli {

// Temporary names look like ".ferry-tmp-<pid>-<16 hex digits>"; nothing else is ever removed as a
// leftover, and only names whose process no longer runs.
bool isTemporaryName(const std::string& fileName, long* pid = nullptr);

class TempFile {
public:
    // Creates a new temporary file (0600, never through a link) in `folder`. Throws std::system_error.
    explicit TempFile(const std::filesystem::path& folder);
    ~TempFile(); // removes the file unless committed
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }

    void write(const void* data, std::size_t n);                         // all or throw
    void writeAt(std::uint64_t offset, const void* data, std::size_t n); // all or throw; thread-safe
    void sync();                                                         // fsync, throw on failure
    void close(); // done writing; throw when close reports an error
    // Closes (when still open) and renames onto `finalPath`; the caller has made the contents durable.
    // Without `overwrite` an existing file there is kept and std::errc::file_exists is thrown. Throws
    // std::system_error on failure; the temporary is then removed by the destructor.
    void commit(const std::filesystem::path& finalPath, bool overwrite);
    void discard();

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_committed = false;
};

// Overwrites the file with the byte '0' in 64 KiB blocks, flushes, and deletes it. Throws on failure
// (the file is then left in place, possibly partly overwritten only if the overwrite itself failed).
void wipeAndDelete(const std::filesystem::path& file);

// Overwrites a file's bytes with '0' in 64 KiB blocks (not flushed). Throws on failure.
void overwriteWithZeros(const std::filesystem::path& file);

// Moves a file to a fresh temporary name in its folder and returns that name (so that wiping it never
// leaves a half-wiped file under the user's name). Throws on failure.
std::filesystem::path moveAside(const std::filesystem::path& file);

// fsync of the file system that holds `anyPath` (syncfs). Throws on failure.
void syncFileSystemOf(const std::filesystem::path& anyPath);

// Removes temporary leftovers of interrupted runs in `folder` that belong to this user, overwriting
// them first (they may hold plaintext). Returns the count.
int removeLeftovers(const std::filesystem::path& folder);

std::system_error lastError(const std::string& what);

} // namespace ferry::cli
