// RSCryptoLib: the crypto module's start-up step and the content cipher of encrypted files.
#include "crypto/file_cipher.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crypto_trace.h"
#include "platform/io_seam.h"
#include "tamr/tamr.h"

namespace {

using ferry::crypto::Trace;

constexpr std::uint32_t kSelfTestWorkBytes = 2048;

// The AES and CBC records of one call, in fixed memory sized for the largest key (the size protocol still
// decides what is used), released on every way out. Setup costs one key expansion, so a call per
// megabyte of content is cheap.
class CbcContext {
public:
    CbcContext() = default;
    CbcContext(const CbcContext&) = delete;
    CbcContext& operator=(const CbcContext&) = delete;
    ~CbcContext() {
        if (m_cbcLive)
            TamrRelease(m_cbc);
        if (m_aesLive)
            TamrRelease(m_aes);
    }

    // direction: TAMR_DIRECTION_ENCRYPT or TAMR_DIRECTION_DECRYPT. The AES strength follows the key length.
    HRESULT setup(const Trace& trace, std::span<const std::uint8_t> key, std::uint32_t direction) {
        const bool encrypt = direction == TAMR_DIRECTION_ENCRYPT;
        const auto keyBits = static_cast<std::uint32_t>(key.size() * 8);
        std::uint32_t size = 0;
        std::uint32_t rc = TamrAesSetup(128, key.data(), keyBits, direction, nullptr, &size);
        if (rc != TAMR_ERROR_BUFFER_TOO_SMALL || size > sizeof m_aes)
            return trace.fail(__LINE__, L"TamrAesSetup failed ");
        trace.log(__LINE__, KVRSLOG::TRACE_VERBOSE,
                  encrypt ? L"TamrAesSetup returned TAMR_ERROR_BUFFER_TOO_SMALL "
                          : L"TamrAesSetup return TAMR_ERROR_BUFFER_TOO_SMALL");
        if (TamrAesSetup(128, key.data(), keyBits, direction, m_aes, &size) != TAMR_ERROR_NONE)
            return trace.fail(__LINE__, L"TamrAesSetup failed ");
        m_aesLive = true;

        size = 0;
        rc = TamrCbcSetup(m_aes, nullptr, &size);
        if (rc != TAMR_ERROR_BUFFER_TOO_SMALL || size > sizeof m_cbc)
            return trace.fail(__LINE__, L"TamrCbcSetup failed ");
        if (TamrCbcSetup(m_aes, m_cbc, &size) != TAMR_ERROR_NONE)
            return trace.fail(__LINE__, L"TamrCbcSetup failed ");
        m_cbcLive = true;
        return S_OK;
    }

    void* cbc() { return m_cbc; }

private:
    alignas(16) std::uint8_t m_aes[TAMR_AES_RECORD_FIXED_SIZE + 2 * 240];
    alignas(16) std::uint8_t m_cbc[TAMR_MODE_RECORD_SIZE];
    bool m_aesLive = false;
    bool m_cbcLive = false;
};

bool validArguments(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, int blockSize,
                    std::int64_t fileOffset) {
    return !key.empty() && !input.empty() && blockSize > 0 && fileOffset >= 0;
}

// The chunk index of byte `at` of a run that starts at chunk `first`, as the 32-bit IV seed.
std::uint32_t chunkIndex(std::int64_t first, std::size_t at, int blockSize) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(first) +
                                      at / static_cast<std::size_t>(blockSize));
}

// Encrypts into out (room for the padded size, may be input's memory). The whole chunks go straight from
// input to output; the last, partial chunk is copied behind them with its zero padding and enciphered in
// place, so no call copies more than one chunk.
HRESULT encryptRun(const Trace& trace, std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                   int blockSize, std::int64_t fileOffset, std::span<std::uint8_t> out,
                   std::size_t& written) {
    CbcContext ctx;
    if (FAILED(ctx.setup(trace, key, TAMR_DIRECTION_ENCRYPT)))
        return E_FAIL;
    const std::size_t n = input.size();
    const auto s = static_cast<std::size_t>(blockSize);
    const std::size_t whole = n / s * s;
    if (whole > 0 &&
        TamrCbcEncryptChunks(ctx.cbc(), chunkIndex(fileOffset, 0, blockSize), static_cast<std::uint32_t>(s),
                             input.data(), out.data(), whole) != TAMR_ERROR_NONE)
        return CRYPTO_FAIL(L"TamrEncrypt failed ");
    const std::size_t rest = n - whole;
    if (rest > 0) {
        const std::size_t padded = fileCipherOutputSize(rest);
        std::memmove(out.data() + whole, input.data() + whole, rest);
        std::memset(out.data() + whole + rest, 0, padded - rest);
        if (TamrCbcEncryptChunks(ctx.cbc(), chunkIndex(fileOffset, whole, blockSize),
                                 static_cast<std::uint32_t>(s), out.data() + whole, out.data() + whole,
                                 padded) != TAMR_ERROR_NONE)
            return CRYPTO_FAIL(L"TamrEncrypt failed ");
    }
    written = fileCipherOutputSize(n);
    return S_OK;
}

// Decrypts into out (room for n rounded up to 16, may be input's memory). A tail of 1..15 bytes is
// zero-padded and deciphered as one more block of the last chain: its chaining value is the last
// ciphertext block before it, or the IV argument when there is none.
HRESULT decryptRun(const Trace& trace, std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                   int blockSize, std::span<const std::uint8_t> initializationVector, std::int64_t fileOffset,
                   std::span<std::uint8_t> out, std::size_t& written) {
    CbcContext ctx;
    if (FAILED(ctx.setup(trace, key, TAMR_DIRECTION_DECRYPT)))
        return E_FAIL;
    const std::size_t n = input.size();
    const std::size_t full = n / TAMR_AES_BLOCK_BYTES * TAMR_AES_BLOCK_BYTES;
    const std::size_t tail = n - full;

    std::uint8_t chain[TAMR_AES_BLOCK_BYTES] = {};
    std::uint8_t block[TAMR_AES_BLOCK_BYTES] = {};
    if (full > 0)
        std::memcpy(chain, input.data() + full - TAMR_AES_BLOCK_BYTES, TAMR_AES_BLOCK_BYTES);
    else
        std::memcpy(chain, initializationVector.data(), std::min(initializationVector.size(), sizeof chain));
    if (tail > 0)
        std::memcpy(block, input.data() + full, tail);

    if (full > 0 && TamrCbcDecryptChunks(ctx.cbc(), chunkIndex(fileOffset, 0, blockSize),
                                         static_cast<std::uint32_t>(blockSize), input.data(), out.data(),
                                         full) != TAMR_ERROR_NONE)
        return CRYPTO_FAIL(L"TamrDecrypt failed");
    if (tail > 0) {
        const std::uint32_t rc = TamrDecrypt(ctx.cbc(), chain, sizeof chain, block, block, sizeof block);
        if (rc == TAMR_ERROR_NONE)
            std::memcpy(out.data() + full, block, sizeof block);
        ferry::secureWipe(block, sizeof block);
        if (rc != TAMR_ERROR_NONE)
            return CRYPTO_FAIL(L"TamrDecrypt failed");
    }
    written = fileCipherOutputSize(n);
    return S_OK;
}

} // namespace

HRESULT setupTAMR() {
    CRYPTO_TRACE(L"RSCryptoLib::setupTAMR");
    try {
        if (TamrInit() != TAMR_ERROR_NONE)
            return CRYPTO_FAIL(L"TamrInit failed ");
        // Fault-injection builds can make one slot's known answer come out wrong, to show what a program
        // does with a module that failed its self test.
        if (const int slot = ferry::io::selfTestFaultSlot(); slot >= 0)
            TamrRegisterTestFunction(
                static_cast<std::uint32_t>(slot),
                [](void*, std::uint32_t) -> std::uint32_t { return TAMR_ERROR_KNOWN_ANSWER; });
        ByteBuffer work(kSelfTestWorkBytes, 0x05);
        const std::uint32_t rc = TamrTest(work.data(), kSelfTestWorkBytes);
        if (rc != TAMR_ERROR_NONE) {
            KVLOG(KVRSLOG::TRACE_ERROR, L"RSCryptoLib::setupTAMR", L"self test result 0x%08x", rc);
            return CRYPTO_FAIL(L"TamrTest failed ");
        }
        return S_OK;
    } catch (...) {
        return trace.exception(__LINE__);
    }
}

HRESULT cryptoModuleReady() {
    static std::once_flag once;
    static HRESULT result = E_FAIL;
    // A module that passed its self test already (the program ran setupTAMR at start) is not tested again:
    // the test runs once per process, and a second run would refuse every call made meanwhile as busy.
    std::call_once(once, [] { result = TamrGetState() == TAMR_STATE_OPERATIONAL ? S_OK : setupTAMR(); });
    return result;
}

HRESULT encryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> /*initializationVector*/,
                    std::int64_t fileOffset, ByteBuffer& output) {
    CRYPTO_TRACE(L"RSCryptoLib::encryptFile");
    if (!validArguments(key, input, destinationBlockSize, fileOffset))
        return CRYPTO_FAIL(L"Invalid Parameters ");
    try {
        output.clear();
        output.resize(fileCipherOutputSize(input.size()));
        std::size_t written = 0;
        const HRESULT hr = encryptRun(trace, key, input, destinationBlockSize, fileOffset, output, written);
        if (FAILED(hr))
            output.clear();
        return hr;
    } catch (...) {
        output.clear();
        return trace.exception(__LINE__);
    }
}

HRESULT decryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> initializationVector,
                    std::int64_t fileOffset, ferry::SecureBuffer& output) {
    CRYPTO_TRACE(L"RSCryptoLib::decryptFile");
    if (!validArguments(key, input, destinationBlockSize, fileOffset))
        return CRYPTO_FAIL(L"Parameters not valid ");
    const std::size_t before = output.size();
    try {
        output.resize(before + fileCipherOutputSize(input.size()));
        std::size_t written = 0;
        const HRESULT hr = decryptRun(trace, key, input, destinationBlockSize, initializationVector,
                                      fileOffset, std::span(output).subspan(before), written);
        if (FAILED(hr))
            output.resize(before);
        return hr;
    } catch (...) {
        output.resize(before);
        return trace.exception(__LINE__);
    }
}

HRESULT encryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> /*initializationVector*/,
                    std::int64_t fileOffset, std::span<std::uint8_t> output, std::size_t& written) {
    CRYPTO_TRACE(L"RSCryptoLib::encryptFile");
    written = 0;
    if (!validArguments(key, input, destinationBlockSize, fileOffset) ||
        output.size() < fileCipherOutputSize(input.size()))
        return CRYPTO_FAIL(L"Invalid Parameters ");
    return encryptRun(trace, key, input, destinationBlockSize, fileOffset, output, written);
}

HRESULT decryptFile(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                    int destinationBlockSize, std::span<const std::uint8_t> initializationVector,
                    std::int64_t fileOffset, std::span<std::uint8_t> output, std::size_t& written) {
    CRYPTO_TRACE(L"RSCryptoLib::decryptFile");
    written = 0;
    if (!validArguments(key, input, destinationBlockSize, fileOffset) ||
        output.size() < fileCipherOutputSize(input.size()))
        return CRYPTO_FAIL(L"Parameters not valid ");
    return decryptRun(trace, key, input, destinationBlockSize, initializationVector, fileOffset, output,
                      written);
}
