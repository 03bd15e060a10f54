// The XML engine's side of UTF-16LE text: the header and the wrapped-keys element travel as UTF-16LE
// bytes without a byte-order mark; these load them into a document and write nodes back the same way.
#pragma once

#include "platform/types.h"

#include <pugixml.hpp>

#include <span>

namespace ferry::xml {

// Loads UTF-16LE bytes (an odd last byte is ignored). False when the text is not well-formed XML with a
// root element.
bool loadUtf16(pugi::xml_document& doc, std::span<const std::uint8_t> utf16le);

// Appends the node (or the whole document) as raw UTF-16LE text: no declaration added, no indentation,
// no line breaks; `extraFlags` are further pugixml format flags (e.g. format_no_empty_element_tags).
void appendUtf16(const pugi::xml_node& node, ByteBuffer& out, unsigned extraFlags = 0);

} // namespace ferry::xml
