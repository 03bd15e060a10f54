// The content cipher of encrypted files and the crypto module's start-up step.
//
// Content is cut into chunks of S bytes (the alignment of the file); chunk k is its own AES-CBC chain
// under the IV that TamrMakeIv32(k) makes, so any chunk can be read or rewritten alone. AES-128, -192 or
// -256 follows the key's length (16, 24 or 32 bytes). A call may cover one chunk or a long run of chunks
// (fileOffset is the index of the first); both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/hresult.h"
#include "platform/types.h"

// Initialises the crypto module and runs its self tests. Once, at program start. E_FAIL leaves the module
// refusing every later operation.
HRESULT setupTAMR();

// The module's start-up step for code that needs the module but does not own the program's start (the
// file engine): S_OK when the self test has passed in this process, running setupTAMR (once) unless it
// has passed already, as a program that ran it at start leaves it. E_FAIL when it failed. Thread-safe;
// the first answer holds for the life of the process.
HRESULT cryptoModuleReady();

// Plaintext (n bytes, zero-padded to a multiple of 16) to ciphertext. output is emptied first.
HRESULT encryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> initializationVector,
                    std::int64_t fileOffset, ByteBuffer& output);

// Ciphertext to plaintext, appended to output. An input that is not a whole number of blocks (never
// written by encryptFile) has its last 1..15 bytes, zero-padded, deciphered as one more block of the last
// chain, so the plaintext is always rounded up to 16 bytes.
HRESULT decryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> initializationVector,
                    std::int64_t fileOffset, ferry::SecureBuffer& output);

// Streaming forms with caller-provided output: no allocation and one key schedule per call, cheap enough
// to call per megabyte. output must hold fileCipherOutputSize(input.size()) bytes and may be the same
// memory as input. written receives that size on success.
HRESULT encryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> initializationVector,
                    std::int64_t fileOffset, std::span<std::uint8_t> output, std::size_t& written);
HRESULT decryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> initializationVector,
                    std::int64_t fileOffset, std::span<std::uint8_t> output, std::size_t& written);

// The output size of either direction for an input of n bytes: n rounded up to a multiple of 16.
constexpr std::size_t fileCipherOutputSize(std::size_t n) {
    return (n + 15) / 16 * 16;
}
