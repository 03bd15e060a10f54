/*
 * Gives the device and file number of a path, or nothing when the path is empty or its status
 * cannot be read.
 */
#include "platform/file_identity.h"

#include "platform/files.h"

namespace ferry::platform {

std::optional<FileIdentity> identityOf(const std::string& path) {
    FileStatus st;
    if (path.empty() || !statusOfPath(path.c_str(), st, false))
        return std::nullopt;
    return FileIdentity{st.device, st.fileId};
}

} // namespace ferry::platform
