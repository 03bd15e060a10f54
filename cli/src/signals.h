// Ctrl-C and friends: the first interrupt request (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl-C or
// Ctrl-Break) asks the run to stop cleanly (the cancel token the engine watches), a second one ends the
// process at once (still safe: nothing stands under a final name until it is complete).
#pragma once

#include "engine/seams.h"

namespace ferry::cli {

void installInterruptHandler();
ferry::engine::CancelToken& interruptToken();
bool interrupted();

} // namespace ferry::cli
