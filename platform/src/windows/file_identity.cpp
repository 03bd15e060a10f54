#include "platform/file_identity.h"

#include "platform/system_info.h"

namespace ferry::platform {

// Programs built for Windows are linked statically: the executable is all a program has loaded of its own.
std::vector<FileIdentity> loadedProgramFiles() {
    if (const auto self = identityOf(systemInfo().executablePath()))
        return {*self};
    return {};
}

} // namespace ferry::platform
