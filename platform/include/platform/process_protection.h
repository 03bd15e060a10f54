// Keeping what a program holds in memory (passwords, file keys, plaintext) inside its process: no core
// file is written when it crashes, and other processes of the same user can neither attach to it nor
// read its memory.
#pragma once

namespace ferry::platform {

// Sets the core file limit to zero (soft and hard) and makes the process non-dumpable, which also keeps
// debuggers and /proc readers of the same user out. Call first thing in main: starting a program again
// (exec) undoes it, so every program calls it itself. Best effort: a refusal is not reported.
void protectProcessMemory();

} // namespace ferry::platform
