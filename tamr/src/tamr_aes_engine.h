// The AES implementations behind the module's AES calls: table-driven rounds (everywhere), AES-NI and
// VAES/AVX-512. Declarations only: files compiled with processor-specific flags include this header, so
// it must define no inline code that the linker could share with code for other processors.
//
// Round keys are 4*(nr+1) 32-bit words in the processor's byte order, each the big-endian reading of four
// key bytes, stored unaligned. Decryption keys are those of the equivalent inverse cipher in encryption
// order (round 0 first, InvMixColumns applied to rounds 1..nr-1). Output may equal input everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamr {

struct AesEngine {
    using Blocks = void (*)(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                            std::size_t blocks);
    using Chain = void (*)(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                           std::uint8_t* out, std::size_t blocks);
    // `chunks` CBC chains of `chunkBlocks` blocks each, laid out one after the other; chain c starts from
    // ivs + 16 c. readAhead: how many input bytes after the last chain may be read (to prefetch them).
    using Chunks = void (*)(const std::uint8_t* keys, unsigned nr, const std::uint8_t* ivs,
                            std::size_t chunks, std::size_t chunkBlocks, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t readAhead);

    Blocks encryptBlocks;
    Blocks decryptBlocks;
    Chain cbcEncrypt; // iv carries the chain in and out
    Chain cbcDecrypt;
    Chunks cbcEncryptChunks;
    Chunks cbcDecryptChunks;
};

extern const AesEngine kAesTableEngine;
extern const AesEngine kAesNiEngine;
extern const AesEngine kAesVaesEngine;

namespace aesni {
void encryptBlocks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                   std::size_t blocks);
void decryptBlocks(const std::uint8_t* keys, unsigned nr, const std::uint8_t* in, std::uint8_t* out,
                   std::size_t blocks);
void cbcEncrypt(const std::uint8_t* keys, unsigned nr, std::uint8_t* iv, const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks);
} // namespace aesni

// Processor support, from CPUID and XGETBV (tamr_cpu.cpp).
bool cpuHasAesNi();
bool cpuHasVaes512();

} // namespace tamr
