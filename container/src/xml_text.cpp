#include "xml_text.h"

#include "platform/text.h"

#include <cstring>

namespace ferry::container_detail {

namespace {

class BufferWriter final : public pugi::xml_writer {
public:
    explicit BufferWriter(ByteBuffer& out) : m_out(out) {}
    void write(const void* data, std::size_t size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        m_out.insert(m_out.end(), p, p + size);
    }

private:
    ByteBuffer& m_out;
};

constexpr unsigned kFormat =
    pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags;

} // namespace

bool loadUtf16(pugi::xml_document& doc, std::span<const std::uint8_t> utf16le) {
    const std::size_t even = utf16le.size() & ~std::size_t{1};
    const auto result = doc.load_buffer(utf16le.data(), even, pugi::parse_default, pugi::encoding_utf16_le);
    return result && doc.document_element();
}

ByteBuffer serialize(const pugi::xml_document& doc) {
    ByteBuffer out;
    BufferWriter writer(out);
    doc.save(writer, "", kFormat, pugi::encoding_utf16_le);
    return out;
}

ByteBuffer serialize(const pugi::xml_node& node) {
    ByteBuffer out;
    BufferWriter writer(out);
    node.print(writer, "", kFormat, pugi::encoding_utf16_le);
    return out;
}

namespace {

// Visits every node below `root` in document order, without recursion.
template <class Visit> void walk(const pugi::xml_node& root, Visit&& visit) {
    for (pugi::xml_node n = root.first_child(); n;) {
        if (!visit(n))
            return;
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n != root && !n.next_sibling())
            n = n.parent();
        if (n == root)
            return;
        n = n.next_sibling();
    }
}

} // namespace

int findElements(const pugi::xml_node& root, const char* name, int limit, pugi::xml_node& first) {
    int count = 0;
    walk(root, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0) {
            if (count++ == 0)
                first = n;
        }
        return count < limit;
    });
    return count;
}

wstring16 textContent(const pugi::xml_node& node) {
    std::string text;
    walk(node, [&](const pugi::xml_node& n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            text += n.value();
        return true;
    });
    return ferry::text::fromUtf8(text);
}

} // namespace ferry::container_detail
