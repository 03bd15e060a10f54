// Base64 as the header fields carry it: the forgiving decoder on any text, and both writers' texts (the
// Windows encoder with CR LF lines of 76, the Mac program's OpenSSL filter with LF lines of 64) decoding
// back to the bytes they were made from.
#include "fuzz_support.h"

#include "crypto/rsutil.h"
#include "macformat/rs_util.h"

using ferry::macformat::RSUtil;

using ferry::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    ByteBuffer decoded;
    const HRESULT hr = base64DecodeBuffer(bytes, decoded);
    check(hr == S_OK || hr == E_FAIL, "base64DecodeBuffer: unexpected result");
    check(decoded.size() <= size / 4 * 3 + 2, "more bytes decoded than the text can hold");

    ByteBuffer windowsText;
    if (base64EncodeBuffer(bytes, windowsText) == S_OK) {
        ByteBuffer back;
        check(base64DecodeBuffer(windowsText, back) == S_OK && back == ByteBuffer(bytes.begin(), bytes.end()),
              "the Windows encoder's text does not decode to its input");
    } else {
        check(size == 0, "base64EncodeBuffer refused bytes");
    }

    const std::string macText = RSUtil::base64EncodedString(bytes);
    check(macText.empty() == (size == 0), "the Mac encoder refused bytes");
    if (!macText.empty()) {
        ByteBuffer back;
        const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(macText.data()),
                                                 macText.size());
        check(base64DecodeBuffer(text, back) == S_OK && back == ByteBuffer(bytes.begin(), bytes.end()),
              "the Mac encoder's text does not decode to its input");
    }
    return 0;
}
