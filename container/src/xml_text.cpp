/*
 * Adapts pugixml to the header code: loading and serialising go through ferry::xml's UTF-16LE
 * helpers, and two non-recursive walks count named elements and gather text.
 */
#include "xml_text.h"

#include "crypto/xml_utf16.h"
#include "platform/text.h"

#include <cstring>

namespace ferry::container_detail {

bool loadUtf16(pugi::xml_document& doc, std::span<const std::uint8_t> utf16le) {
    return ferry::xml::loadUtf16(doc, utf16le);
}

std::shared_ptr<const pugi::xml_document> sharedUtf16(std::span<const std::uint8_t> utf16le) {
    return ferry::xml::sharedUtf16(utf16le);
}

ByteBuffer serialize(const pugi::xml_document& doc) {
    ByteBuffer out;
    // format_no_empty_element_tags writes an empty element as a start and end tag pair instead of
    // a self-closing tag.
    ferry::xml::appendUtf16(doc, out, pugi::format_no_empty_element_tags);
    return out;
}

ByteBuffer serialize(const pugi::xml_node& node) {
    ByteBuffer out;
    ferry::xml::appendUtf16(node, out, pugi::format_no_empty_element_tags);
    return out;
}

namespace {

// Visits every node below `root` in document order, without recursion.
template <class Visit> void walk(const pugi::xml_node& root, Visit&& visit) {
    // Pre-order: descend to the first child, else climb until an ancestor has a next sibling;
    // getting back to root ends the walk, root itself is never visited, and visit returning false
    // stops at once.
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
        // The walk stops once count reaches limit, so with limit 2 the result is 0, 1 or 2 and
        // never more.
        return count < limit;
    });
    return count;
}

wstring16 textContent(const pugi::xml_node& node) {
    std::string text;
    walk(node, [&](const pugi::xml_node& n) {
        // Only text and CDATA nodes count; comments and processing instructions below the node add
        // nothing.
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            text += n.value();
        return true;
    });
    return ferry::text::fromUtf8(text);
}

} // namespace ferry::container_detail
