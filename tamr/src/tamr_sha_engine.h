// The compression functions behind the module's hashes: portable code (everywhere) and the processor's
// SHA instructions. Declarations only: the file compiled with processor-specific flags includes this
// header, so it must define no inline code that the linker could share with code for other processors.
//
// A chaining value is 5 (SHA-1) or 8 (SHA-256) 32-bit words in the processor's order; `blocks` 64-byte
// blocks of message are compressed into it one after the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamr {

struct ShaEngine {
    using Blocks = void (*)(std::uint32_t* chain, const std::uint8_t* data, std::size_t blocks);
    Blocks sha1;
    Blocks sha256;
};

extern const ShaEngine kShaPortableEngine;
extern const ShaEngine kShaNiEngine;

// SHA-256's 64 round constants (FIPS 180-2 section 4.2.2).
extern const std::uint32_t kSha256RoundConstants[64];

// Processor support, from CPUID (tamr_cpu.cpp).
bool cpuHasShaNi();

} // namespace tamr
