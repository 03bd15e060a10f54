// "ferry drive prepare" in the Windows build: not offered yet, and said so.
#include "commands.h"

#include <iostream>

namespace ferry::cli {

int runDrivePrepare(const DrivePrepareOptions&) {
    std::cerr << "ferry drive prepare: this Windows build cannot prepare drives yet; prepare the drive with the "
                 "Linux ferry (ferry drive prepare MOUNTPOINT)\n";
    return kExitUsage;
}

} // namespace ferry::cli
