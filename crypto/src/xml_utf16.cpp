#include "crypto/xml_utf16.h"

#include <algorithm>
#include <array>

namespace ferry::xml {

namespace {

class AppendWriter final : public pugi::xml_writer {
public:
    explicit AppendWriter(ByteBuffer& out) : m_out(out) {}
    void write(const void* data, std::size_t size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        m_out.insert(m_out.end(), p, p + size);
    }

private:
    ByteBuffer& m_out;
};

} // namespace

bool loadUtf16(pugi::xml_document& doc, std::span<const std::uint8_t> utf16le) {
    const std::size_t even = utf16le.size() & ~std::size_t{1};
    if (even == 0)
        return false;
    const pugi::xml_parse_result result =
        doc.load_buffer(utf16le.data(), even, pugi::parse_default, pugi::encoding_utf16_le);
    return result && doc.document_element();
}

namespace {

// The texts sharedUtf16 parsed last on this thread, with their documents.
struct Parsed {
    ByteBuffer text;
    std::shared_ptr<const pugi::xml_document> doc;
};
constexpr std::size_t kKeptTexts = 2; // a header and its wrapped-keys element
#ifndef _WIN32
thread_local std::array<Parsed, kKeptTexts> t_parsed;
thread_local std::size_t t_oldest = 0;
#else
std::array<Parsed, kKeptTexts> t_parsed; // unused: see sharedUtf16
std::size_t t_oldest = 0;
#endif

} // namespace

std::shared_ptr<const pugi::xml_document> sharedUtf16(std::span<const std::uint8_t> utf16le) {
    const std::span<const std::uint8_t> text = utf16le.first(utf16le.size() & ~std::size_t{1});
#ifdef _WIN32
    // Windows builds keep no documents per thread: the statically linked MinGW runtime fails when a
    // thread ends while it holds thread-local objects that have destructors. Each call parses.
    auto parsed = std::make_shared<pugi::xml_document>();
    if (!loadUtf16(*parsed, text))
        return nullptr;
    return parsed;
#endif
    for (const Parsed& p : t_parsed)
        if (p.doc && std::equal(p.text.begin(), p.text.end(), text.begin(), text.end()))
            return p.doc;
    auto doc = std::make_shared<pugi::xml_document>();
    if (!loadUtf16(*doc, text))
        return nullptr;
    Parsed& slot = t_parsed[t_oldest];
    t_oldest = (t_oldest + 1) % kKeptTexts;
    slot.text.assign(text.begin(), text.end());
    slot.doc = doc;
    return doc;
}

void appendUtf16(const pugi::xml_node& node, ByteBuffer& out, unsigned extraFlags) {
    AppendWriter writer(out);
    const unsigned flags = pugi::format_raw | pugi::format_no_declaration | extraFlags;
    node.print(writer, "", flags, pugi::encoding_utf16_le);
}

} // namespace ferry::xml
