// The tag-length-value reader on any bytes: the record's own tag and length, reads at any offset, every
// kind of getValue for the tags in use (and for the first child's tag), nested records inside lists as
// the key handlers read them, and the key handlers' request checks. Nothing read may be longer than the
// bytes it came from, and a read at an offset succeeds exactly when its four bytes are inside.
#include "fuzz_support.h"

#include "keywrap/certificate_handler.h"
#include "keywrap/password_handler.h"
#include "keywrap/rs_key_handler.h"
#include "keywrap/workstation_handler.h"
#include "tlv/tag_length_value.h"

#include <limits>

using ferry::fuzz::check;

namespace {

constexpr const auto& kTags = ferry::fuzz::kKnownTags;

void readAll(std::span<const std::uint8_t> bytes, int depth) {
    CTagLengthValue tlv(bytes);
    const std::size_t size = bytes.size();

    std::int32_t tag = 0;
    std::int32_t length = 0;
    check((tlv.getTagID(tag) == S_OK) == (size >= 4), "getTagID: wrong answer for the record's tag");
    check((tlv.getLength(length) == S_OK) == (size >= 8), "getLength: wrong answer for the record's length");
    const std::size_t offsets[] = {0,
                                   1,
                                   4,
                                   8,
                                   size >= 4 ? size - 4 : 0,
                                   size >= 3 ? size - 3 : 0,
                                   size,
                                   std::numeric_limits<std::size_t>::max() - 2};
    for (std::size_t offset : offsets) {
        const bool inside = offset <= size && size - offset >= 4;
        check((tlv.getTagID(offset, tag) == S_OK) == inside, "getTagID: wrong answer at an offset");
        check((tlv.getLength(offset, length) == S_OK) == inside, "getLength: wrong answer at an offset");
    }
    if (size >= 8) {
        // start and length from the bytes themselves, as a damaged record would give them
        const std::size_t start = bytes[0] % (size + 2);
        const std::size_t count = bytes[1] % (size + 3);
        wstring16 text;
        const bool inside = start <= size && count <= size - start;
        check((tlv.bufferToWstring(start, count, text) == S_OK) == inside, "bufferToWstring: wrong answer");
        if (inside)
            check(text.size() == count / 2, "bufferToWstring: wrong length");
    }

    std::vector<std::int32_t> tags(std::begin(kTags), std::end(kTags));
    if (size >= 12 && tlv.getTagID(8, tag) == S_OK)
        tags.push_back(tag);
    for (std::int32_t t : tags) {
        wstring16 text;
        if (tlv.getValue(t, text) == S_OK)
            check(2 * text.size() <= size, "a string longer than the record");
        ferry::SecureWString secretText;
        tlv.getValue(t, secretText);
        std::int32_t number = 0;
        tlv.getValue(t, number);
        std::vector<wstring16> texts;
        tlv.getValue(t, texts);
        std::vector<ferry::SecureWString> secretTexts;
        tlv.getValue(t, secretTexts);
        std::vector<ferry::SecureBuffer> secretBuffers;
        tlv.getValue(t, secretBuffers);
        std::vector<ByteBuffer> buffers;
        if (tlv.getValue(t, buffers) == S_OK) {
            std::size_t total = 0;
            for (const ByteBuffer& b : buffers)
                total += b.size();
            check(total <= size, "list elements longer than the record");
            if (depth < 3)
                for (const ByteBuffer& b : buffers)
                    readAll(b, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    readAll(bytes, 0);

    CRSKHPasswordHandler passwords;
    CRSKHCertificateHandler certificates;
    CRSKHWorkstationHandler workstation;
    passwords.containsKeyTypeTLV(bytes);
    certificates.containsKeyTypeTLV(bytes);
    workstation.containsKeyTypeTLV(bytes);

    // The request also drives wrapping: every method reads its items from it.
    static const ByteBuffer fek = ferry::fuzz::patternBytes(16, 1);
    static const ByteBuffer iv = ferry::fuzz::patternBytes(16, 2);
    ByteBuffer wrapped;
    CRSKeyHandler().createXML(wrapped, bytes, fek, iv, static_cast<int>(size & 1));
    return 0;
}
