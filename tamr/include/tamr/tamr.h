// Tamr: the crypto module. AES (ECB, CBC), SHA-1, SHA-256, HMAC-SHA-1 and a SHA-1 based deterministic
// random-number generator, each guarded by a known-answer self test.
//
// Calling conventions, for every call below:
// - Every call returns a 32-bit code; 0 (TAMR_ERROR_NONE) is success.
// - Objects are caller-allocated records. A setup call first reports the size it needs: pass an empty
//   record (or a capacity too small) with a size word, get TAMR_ERROR_BUFFER_TOO_SMALL and the needed size
//   back, allocate that many bytes (4-byte aligned), call again. Release every record with TamrRelease
//   (which zeroes it) before freeing its memory; a mode record before the AES record that it drives.
// - Nothing works until TamrInit and TamrTest have run and passed; after a failed self test the module
//   refuses every service for the rest of the process.
// - The module allocates nothing, logs nothing and throws nothing. Calls on different records may run
//   on several threads at once; one record must not be used by two calls at once.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Result codes ----
inline constexpr std::uint32_t TAMR_ERROR_NONE = 0x00;
inline constexpr std::uint32_t TAMR_ERROR_NOT_OPERATIONAL = 0x01;
inline constexpr std::uint32_t TAMR_ERROR_BUSY = 0x02;
inline constexpr std::uint32_t TAMR_ERROR_BAD_TEST_SLOT = 0x03;
inline constexpr std::uint32_t TAMR_ERROR_BUFFER_TOO_SMALL = 0x05;
inline constexpr std::uint32_t TAMR_ERROR_TEST_NOT_REGISTERED = 0x07;
inline constexpr std::uint32_t TAMR_ERROR_NO_FUNCTION = 0x08;
inline constexpr std::uint32_t TAMR_ERROR_NOT_TESTED = 0x09;
inline constexpr std::uint32_t TAMR_ERROR_TEST_FAILED = 0x0A;
inline constexpr std::uint32_t TAMR_ERROR_BAD_BLOCK_SIZE = 0x10;
inline constexpr std::uint32_t TAMR_ERROR_NULL_IV = 0x11;
inline constexpr std::uint32_t TAMR_ERROR_BAD_IV_LENGTH = 0x12;
inline constexpr std::uint32_t TAMR_ERROR_NULL_KEY = 0x20;
inline constexpr std::uint32_t TAMR_ERROR_BAD_KEY_LENGTH = 0x21;
inline constexpr std::uint32_t TAMR_ERROR_BAD_DIRECTION = 0x30;
inline constexpr std::uint32_t TAMR_ERROR_NULL_CONTEXT = 0x40;
inline constexpr std::uint32_t TAMR_ERROR_NULL_SIZE = 0x41;
inline constexpr std::uint32_t TAMR_ERROR_BAD_CONTEXT = 0x42;
inline constexpr std::uint32_t TAMR_ERROR_NOT_AES = 0x50;
inline constexpr std::uint32_t TAMR_ERROR_UNSUPPORTED_HASH = 0x51;
inline constexpr std::uint32_t TAMR_ERROR_IV_MISMATCH = 0x60;
inline constexpr std::uint32_t TAMR_ERROR_IV_NOT_ALLOWED = 0x62;
inline constexpr std::uint32_t TAMR_ERROR_NULL_INPUT = 0x70;
inline constexpr std::uint32_t TAMR_ERROR_NULL_OUTPUT = 0x71;
inline constexpr std::uint32_t TAMR_ERROR_BAD_DATA_LENGTH = 0x72;
inline constexpr std::uint32_t TAMR_ERROR_BAD_INPUT_LENGTH = 0x73;
inline constexpr std::uint32_t TAMR_ERROR_BAD_OUTPUT_LENGTH = 0x74;
inline constexpr std::uint32_t TAMR_ERROR_KNOWN_ANSWER = 0x80;
inline constexpr std::uint32_t TAMR_ERROR_RNG_STUCK = 0x90;

// ---- Module states (TamrGetState) ----
inline constexpr std::uint32_t TAMR_STATE_POWER_ON = 0;
inline constexpr std::uint32_t TAMR_STATE_SELF_TEST = 1;
inline constexpr std::uint32_t TAMR_STATE_ERROR = 2;
inline constexpr std::uint32_t TAMR_STATE_OPERATIONAL = 3;

// ---- Self-test slots and their flag bits ----
inline constexpr std::uint32_t TAMR_SLOT_AES = 0;
inline constexpr std::uint32_t TAMR_SLOT_AES_ECB = 1;
inline constexpr std::uint32_t TAMR_SLOT_AES_CBC = 2;
inline constexpr std::uint32_t TAMR_SLOT_SHA1 = 3;
inline constexpr std::uint32_t TAMR_SLOT_SHA1_HMAC = 4;
inline constexpr std::uint32_t TAMR_SLOT_RNG = 5;
inline constexpr std::uint32_t TAMR_SLOT_SHA256 = 6;
inline constexpr std::uint32_t TAMR_SLOT_COUNT = 7;

inline constexpr std::uint32_t TAMR_TEST_REGISTERED = 0x1;
inline constexpr std::uint32_t TAMR_TEST_RUNNING = 0x2;
inline constexpr std::uint32_t TAMR_TEST_TESTED = 0x4;
inline constexpr std::uint32_t TAMR_TEST_PASSED = 0x8;

// ---- Record kind tags (first word of every record, ASCII name NUL-padded, little-endian) ----
inline constexpr std::uint32_t TAMR_KIND_AES = 0x00736541;  // "Aes"
inline constexpr std::uint32_t TAMR_KIND_ECB = 0x00626345;  // "Ecb"
inline constexpr std::uint32_t TAMR_KIND_CBC = 0x00636243;  // "Cbc"
inline constexpr std::uint32_t TAMR_KIND_SHA1 = 0x31616853; // "Sha1"
inline constexpr std::uint32_t TAMR_KIND_SHA2 = 0x32616853; // "Sha2"
inline constexpr std::uint32_t TAMR_KIND_HMAC = 0x63616D48; // "Hmac"
inline constexpr std::uint32_t TAMR_KIND_RNG = 0x00676E52;  // "Rng"

// ---- AES directions ----
inline constexpr std::uint32_t TAMR_DIRECTION_ENCRYPT = 0x1;
inline constexpr std::uint32_t TAMR_DIRECTION_DECRYPT = 0x2;
inline constexpr std::uint32_t TAMR_DIRECTION_BOTH = 0x3;

// Record sizes as the setup calls report them (for reference; callers use the size protocol).
// AES: 40 + one key schedule of 4*(Nk+7) words per requested direction.
inline constexpr std::uint32_t TAMR_AES_RECORD_FIXED_SIZE = 40;
inline constexpr std::uint32_t TAMR_MODE_RECORD_SIZE = 24;
inline constexpr std::uint32_t TAMR_SHA1_RECORD_SIZE = 124;
inline constexpr std::uint32_t TAMR_SHA256_RECORD_SIZE = 136;
inline constexpr std::uint32_t TAMR_HMAC_SHA1_RECORD_SIZE = 280;
inline constexpr std::uint32_t TAMR_RNG_RECORD_SIZE = 128;

inline constexpr std::uint32_t TAMR_AES_BLOCK_BYTES = 16;
inline constexpr std::uint32_t TAMR_SHA1_DIGEST_BYTES = 20;
inline constexpr std::uint32_t TAMR_SHA256_DIGEST_BYTES = 32;
inline constexpr std::uint32_t TAMR_RNG_OUTPUT_BYTES = 20;

// A self-test function: builds its records inside the work buffer, returns 0 or a code whose low 16
// bits are the error and whose high 16 bits name the failing vector.
using TamrTestFunction = std::uint32_t (*)(void* workBuffer, std::uint32_t workSize);

// ---- Module control ----

// Registers the module's self tests (AES, ECB, CBC, SHA-1, SHA-256, HMAC, RNG).
std::uint32_t TamrInit();
// Runs every registered self test; the module is operational afterwards only when all of them passed.
std::uint32_t TamrTest(void* workBuffer, std::uint32_t workSize);
std::uint32_t TamrRegisterTestFunction(std::uint32_t slot, TamrTestFunction test);
// 0 when the slot's test is running or passed; else the reason the slot may not be used.
std::uint32_t TamrGetTestStatus(std::uint32_t slot);
std::uint32_t TamrGetState();
std::uint32_t TamrSetState(std::uint32_t state);
// The gate around every service call.
std::uint32_t TamrEnter();
std::uint32_t TamrLeave();
std::uint32_t TamrEnterTestState();
std::uint32_t TamrLeaveTestState(int passed);
// Zeroes a record of any kind (its whole size). Release a mode record before its AES record.
std::uint32_t TamrRelease(void* record);

// ---- AES and its modes ----

// blockBits must be 128; keyBits 128, 192 or 256; direction TAMR_DIRECTION_*.
std::uint32_t TamrAesSetup(std::uint32_t blockBits, const std::uint8_t* key, std::uint32_t keyBits,
                           std::uint32_t direction, void* record, std::uint32_t* size);
std::uint32_t TamrEcbSetup(void* aesRecord, void* modeRecord, std::uint32_t* size);
std::uint32_t TamrCbcSetup(void* aesRecord, void* modeRecord, std::uint32_t* size);

// record: "Aes" (one block, no IV), "Ecb" (no IV) or "Cbc" (16-byte IV buffer that carries the chain
// from call to call: it ends holding the last ciphertext block). Output may equal input.
std::uint32_t TamrEncrypt(void* record, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* input,
                          std::uint8_t* output, std::uint32_t length);
std::uint32_t TamrDecrypt(void* record, std::uint8_t* iv, std::uint32_t ivLength, const std::uint8_t* input,
                          std::uint8_t* output, std::uint32_t length);

// Bulk CBC over a run of chunks: chunk k of `chunkSize` bytes (the last one may be shorter) is its own
// CBC chain under the IV TamrMakeIv32(firstChunk + k). The bytes equal one TamrEncrypt/TamrDecrypt call
// per chunk with that IV. length must be a whole number of blocks; so must chunkSize when the run holds
// more than one chunk. Output may equal input (fully, not partly overlapping).
std::uint32_t TamrCbcEncryptChunks(void* cbcRecord, std::uint32_t firstChunk, std::uint32_t chunkSize,
                                   const std::uint8_t* input, std::uint8_t* output, std::size_t length);
std::uint32_t TamrCbcDecryptChunks(void* cbcRecord, std::uint32_t firstChunk, std::uint32_t chunkSize,
                                   const std::uint8_t* input, std::uint8_t* output, std::size_t length);

// Fills length/4 little-endian words with x(1), x(2), ... of x(n+1) = (1103515245 x(n) + 12345) mod 2^31,
// x(0) = seed. No self test is needed.
std::uint32_t TamrMakeIv32(std::uint32_t seed, std::uint8_t* buffer, std::uint32_t length);
// Reverses the byte order of each word in place.
std::uint32_t TamrSwapBytes32(std::uint32_t* words, std::uint32_t count);

// ---- Hashes and HMAC ----

std::uint32_t TamrSha1Setup(void* record, std::uint32_t* size);
std::uint32_t TamrSha256Setup(void* record, std::uint32_t* size);
std::uint32_t TamrHashAdd(void* record, const std::uint8_t* data, std::uint32_t length);
// Writes the digest (length must be the digest size) and resets the record for a new message.
std::uint32_t TamrHashOut(void* record, std::uint8_t* output, std::uint32_t length);

// HMAC over SHA-1: inner and outer are two SHA-1 records set up by the caller (and released by it after
// the HMAC record).
std::uint32_t TamrHmacSetup(void* innerHash, void* outerHash, const std::uint8_t* key,
                            std::uint32_t keyLength, void* record, std::uint32_t* size);
std::uint32_t TamrHmacAdd(void* record, const std::uint8_t* data, std::uint32_t length);
// Writes the 20-byte MAC and readies the record for a new message under the same key.
std::uint32_t TamrHmacOut(void* record, std::uint8_t* output, std::uint32_t length);

// ---- Random numbers ----

// seed: 1..64 bytes, read as a big-endian number.
std::uint32_t TamrRngSetup(const std::uint8_t* seed, std::uint32_t seedLength, void* record,
                           std::uint32_t* size);
// One 20-byte output; additionalInput (1..64 bytes, or none with length 0) is added to the key first.
std::uint32_t TamrRngOut(void* record, const std::uint8_t* additionalInput, std::uint32_t additionalLength,
                         std::uint8_t* output, std::uint32_t outputLength);
