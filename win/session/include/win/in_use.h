// Whether a file is "in use by another program".
//
// - heldOpenForWriting: some process (this one included) holds the file open for writing. An encryption
//   waits for such a source; a decryption does not replace such an output.
// - OpenFilesOfOtherProcesses: the files the user's other processes hold open in any mode, read from
//   /proc/<pid>/fd. Nothing on this platform opens a file exclusively, so this is how the program tells
//   that the application a working copy was handed to still holds it (an editor that keeps its document
//   open), and which working copies must not be wiped yet.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace ferry::win {

// True when the file at `path` is open for writing anywhere. False when it is not, when it does not exist,
// and when the question cannot be answered for it (a file of another user, a file system without leases).
bool heldOpenForWriting(const std::string& path);

// A look at the open files of the user's processes other than this one, taken when constructed.
class OpenFilesOfOtherProcesses {
public:
    OpenFilesOfOtherProcesses();
    // True when another process of the user holds the file at `path` open (a missing file: false).
    bool holds(const std::string& path) const;

private:
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_open; // (device, inode)
};

} // namespace ferry::win
