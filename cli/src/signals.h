// Ctrl-C and friends: the first SIGINT, SIGTERM or SIGHUP asks the run to stop cleanly (the cancel token
// the engine watches), a second one ends the process at once (still safe: nothing stands under a final
// name until it is complete). Keys and passwords are kept out of core files.
#pragma once

#include "engine/seams.h"

namespace ferry::cli {

void installInterruptHandler();
ferry::engine::CancelToken& interruptToken();
bool interrupted();

// No core dumps and no ptrace-style dumping of this process's memory.
void protectProcessMemory();

} // namespace ferry::cli
