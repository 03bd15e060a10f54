// The questions asked of a header before any key is involved: the alignment, the WrappedKeys element
// (which the key handler must be able to load again), an attribute by XPath, and the tool's summary.
#include "fuzz_support.h"

#include "container/header_summary.h"

#include "container/rs_file_parser.h"
#include "crypto/rsutil.h"

using ferry::fuzz::check;

namespace {

ByteBuffer utf16le(std::u16string_view text) {
    ByteBuffer out;
    wstrToBuf(text, out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> header(data, size);
    CRSFileParser parser;

    wstring16 alignment;
    const HRESULT alignmentResult = parser.getAlignmentFromXML(header, alignment);
    check(alignmentResult == S_OK || alignmentResult == E_FAIL, "getAlignmentFromXML: unexpected result");

    ByteBuffer snippet;
    const HRESULT snippetResult = parser.getWrappedKeysSnippet(header, snippet);
    check(snippetResult == S_OK || snippetResult == E_FAIL || snippetResult == 500,
          "getWrappedKeysSnippet: unexpected result");
    if (snippetResult == S_OK) {
        check(!snippet.empty() && snippet.size() % 2 == 0, "a snippet that is not UTF-16 text");
        // What the key handler receives must load again as one WrappedKeys element.
        ByteBuffer again;
        check(parser.getWrappedKeysSnippet(snippet, again) == S_OK, "a snippet that does not load again");
    }
    if (alignmentResult == E_FAIL)
        check(snippetResult == 500, "a header that is not XML for one query and is for the other");

    static const ByteBuffer element = utf16le(u"//WrappedKeys");
    static const ByteBuffer attributes[] = {utf16le(u"iv"), utf16le(u"hash"), utf16le(u"SHAFunction")};
    for (const ByteBuffer& attribute : attributes) {
        ByteBuffer value;
        getAttributeValue(header, element, attribute, value);
    }

    wstring16 text;
    bufToWstr(header, text);
    ferry::format::summarizeHeader(text);
    return 0;
}
