/*
 * Turns off core dumps and marks the process non-dumpable, keeping its memory out of dumps.
 */
#include "platform/process_protection.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace ferry::platform {

void protectProcessMemory() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace ferry::platform
