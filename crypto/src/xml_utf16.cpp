#include "crypto/xml_utf16.h"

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

void appendUtf16(const pugi::xml_node& node, ByteBuffer& out, unsigned extraFlags) {
    AppendWriter writer(out);
    const unsigned flags = pugi::format_raw | pugi::format_no_declaration | extraFlags;
    node.print(writer, "", flags, pugi::encoding_utf16_le);
}

} // namespace ferry::xml
