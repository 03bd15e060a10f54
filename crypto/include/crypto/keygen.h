// File encryption keys and IVs from the crypto module's random generator, seeded with 64 bytes of
// platform entropy: the system generator, else the random device, else a last resort from clocks and ids.
#pragma once

#include <cstdint>
#include <span>

#include "platform/entropy.h"
#include "platform/hresult.h"
#include "platform/types.h"

// Key types of getFEK.
inline constexpr int FEK_TYPE_128 = 1; // 16 bytes: an AES-128 key or an IV
inline constexpr int FEK_TYPE_256 = 2; // 32 bytes: an AES-256 key

// Writes 16 (type 1) or 32 (type 2) fresh random bytes to the front of buffer, which must hold them.
// E_FAIL for another type or a short buffer (nothing written) or when the generator fails (the buffer
// then holds partial output to discard).
HRESULT getFEK(int type, std::span<std::uint8_t> buffer,
               ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());
// The same into a zeroing buffer resized to 16 or 32 bytes.
HRESULT getFEK(int type, ferry::SecureBuffer& key,
               ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());

// 64 bytes of entropy from the first source that works. Always S_OK.
HRESULT GetEntropyFromCAPI(std::span<std::uint8_t, 64> buffer,
                           ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());

// The system generator: 0; -1 empty buffer or length <= 0; -2 no generator; -3 the generator failed.
int get_entropy_from_CAPI(std::uint8_t* buffer, int length,
                          ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());
// The random device: 0; -1 bad arguments or the device cannot be opened; -2 the read failed.
int RTLGenRandom(std::uint8_t* buffer, int length,
                 ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());
// Last resort from the clock, thread and process ids and the local time: 0, or -1 for bad arguments.
int OurRandom(std::uint8_t* buffer, int length,
              ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());
// One step of the last resort: adds the process-wide accumulator and the clock and id facts to state,
// and leaves the result in both.
void OurRandomHelper(std::uint64_t& state,
                     ferry::platform::IEntropySource& entropy = ferry::platform::systemEntropy());
