// Key wrapping: unwrapping a file's key with a password, as every decryption does at least once.
#include "crypto/file_cipher.h"
#include "keywrap/rs_key_handler.h"
#include "tlv/key_request.h"

#include <benchmark/benchmark.h>

namespace {

ferry::SecureBuffer passwordRequest(std::u16string_view password) {
    ferry::tlv::KeyRequest keys;
    keys.passwords.emplace_back(password);
    ferry::SecureBuffer out;
    ferry::tlv::encodeKeyRequest(keys, out);
    return out;
}

// Password unwrap of a WrappedKeys snippet with one Password element; the argument is the hash choice.
void BM_UnwrapPassword(benchmark::State& state) {
    static const bool ready = setupTAMR() == S_OK;
    if (!ready) {
        state.SkipWithError("crypto module self test failed");
        return;
    }
    const int hashChoice = static_cast<int>(state.range(0));
    const ferry::SecureBuffer request = passwordRequest(u"Correct horse 42");
    ByteBuffer fek(32), iv(16);
    for (std::size_t i = 0; i < fek.size(); ++i)
        fek[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ByteBuffer xml;
    if (CRSKeyHandler().createXML(xml, request, fek, iv, hashChoice) != S_OK) {
        state.SkipWithError("wrap failed");
        return;
    }
    for (auto _ : state) {
        ByteBuffer outIv;
        ferry::SecureBuffer outFek, success;
        const HRESULT hr = CRSKeyHandler().decryptKeyFromXML(xml, request, outIv, outFek, success);
        if (hr != S_OK) {
            state.SkipWithError("unwrap failed");
            break;
        }
        benchmark::DoNotOptimize(outFek.data());
    }
}
BENCHMARK(BM_UnwrapPassword)->Arg(0)->Arg(1);

} // namespace
