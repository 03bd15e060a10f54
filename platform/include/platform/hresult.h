// Result codes shared by every layer above the crypto module.
#pragma once

#include <cstdint>

// On Windows the same 32-bit type and values as the system's own headers, which may come before or after
// this one.
#ifdef _WIN32
typedef long HRESULT;
#else
using HRESULT = std::int32_t;
#endif

#ifndef S_OK
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
#endif

// Key-wrapping handler codes.
inline constexpr HRESULT RSKH_XML_LOAD_FAILED = 500;
inline constexpr HRESULT RSKH_NOT_KEY_REQUEST = 501;
inline constexpr HRESULT RSKH_NO_KEY = 502;
inline constexpr HRESULT RSKH_AES_DECRYPT_FAILED = 503;
inline constexpr HRESULT RSKH_AES_ENCRYPT_FAILED = 504;
inline constexpr HRESULT RSKH_NO_PASSWORD_ELEMENT = 507;
inline constexpr HRESULT RSKH_NO_UPC_ELEMENT = 508;
inline constexpr HRESULT RSKH_NO_CERTIFICATE_ELEMENT = 509;
inline constexpr HRESULT RSKH_NEGATIVE_KEY_LENGTH = 510;
inline constexpr HRESULT RSKH_AES_SETUP_FAILED = 511;
inline constexpr HRESULT RSKH_ECB_SIZE_FAILED = 512;
inline constexpr HRESULT RSKH_ECB_NO_MEMORY = 513;
inline constexpr HRESULT RSKH_EMPTY_FEK = 514;

// A platform error number as a result code: 0x80070000 | (e & 0xFFFF).
constexpr HRESULT HRESULT_FROM_ERRNO(int e) {
    return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(e) & 0xFFFFu));
}

// Every non-zero value is a failure, including the positive handler codes.
constexpr bool SUCCEEDED_STRICT(HRESULT hr) { return hr == S_OK; }
#ifndef FAILED
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
#endif
