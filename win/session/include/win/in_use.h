// Whether a file is "in use by another program": on this platform, whether some process (this one
// included) holds it open for writing. An encryption waits for such a source; a decryption does not
// replace such an output.
#pragma once

#include <string>

namespace ferry::win {

// True when the file at `path` is open for writing anywhere. False when it is not, when it does not exist,
// and when the question cannot be answered for it (a file of another user, a file system without leases).
bool heldOpenForWriting(const std::string& path);

} // namespace ferry::win
