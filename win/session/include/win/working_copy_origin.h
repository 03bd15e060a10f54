// Where a working copy came from. A small record beside its working folder ("KVTemp/<guid>.origin") names
// the drive folder the session served and the encrypted file the copy was opened from, so that a copy an
// earlier run left behind (the drive was gone, a write-back failed, the program was killed) can be offered
// for encryption back onto that file. It holds no secret: the copy's keys are never written anywhere.
#pragma once

#include <optional>
#include <string>

namespace ferry::win {

struct WorkingCopyOrigin {
    std::string driveRoot; // the folder the session served (the drive's mount point)
    std::string original;  // the encrypted file on the drive
    std::string plainName; // the working copy's name in its working folder
};

// The record of the working folder `workingFolder`.
std::string originRecordOf(const std::string& workingFolder);

// Writes the record atomically, readable by the user only. False when it cannot be written.
bool writeOrigin(const std::string& workingFolder, const WorkingCopyOrigin& origin);

// The record of `workingFolder`; nothing when there is none or it cannot be read.
std::optional<WorkingCopyOrigin> readOrigin(const std::string& workingFolder);

} // namespace ferry::win
