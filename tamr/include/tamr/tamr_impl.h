// Tamr implementation controls, for tests and benchmarks only. Normal callers never need these: the
// module picks the fastest AES and SHA implementations the processor supports when it is initialised.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t TAMR_AES_IMPL_AUTO = 0;   // the best one available (the default)
inline constexpr std::uint32_t TAMR_AES_IMPL_TABLES = 1; // table-driven rounds, runs everywhere
inline constexpr std::uint32_t TAMR_AES_IMPL_AESNI = 2;  // AES-NI, 128-bit registers
inline constexpr std::uint32_t TAMR_AES_IMPL_VAES = 3;   // VAES with AVX-512 for bulk work, AES-NI otherwise

// Selects the AES implementation for every later call. TAMR_ERROR_NO_FUNCTION when the processor lacks
// what the implementation needs (the previous choice then stays).
std::uint32_t TamrSetAesImplementation(std::uint32_t implementation);
// The implementation in use (never TAMR_AES_IMPL_AUTO).
std::uint32_t TamrGetAesImplementation();
// Whether the processor (and the operating system) support the implementation.
bool TamrAesImplementationAvailable(std::uint32_t implementation);

inline constexpr std::uint32_t TAMR_SHA_IMPL_AUTO = 0;     // the best one available (the default)
inline constexpr std::uint32_t TAMR_SHA_IMPL_PORTABLE = 1; // plain code, runs everywhere
inline constexpr std::uint32_t TAMR_SHA_IMPL_SHANI = 2;    // the processor's SHA instructions

// The same three for the SHA-1 and SHA-256 compression (the RNG's included).
std::uint32_t TamrSetShaImplementation(std::uint32_t implementation);
std::uint32_t TamrGetShaImplementation();
bool TamrShaImplementationAvailable(std::uint32_t implementation);

// Number of calls currently inside the gate.
std::uint32_t TamrGetEntryCount();
