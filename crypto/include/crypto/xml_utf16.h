// The XML engine's side of UTF-16LE text: the header and the wrapped-keys element travel as UTF-16LE
// bytes without a byte-order mark; these load them into a document and write nodes back the same way.
#pragma once

#include "platform/types.h"

#include <pugixml.hpp>

#include <memory>
#include <span>

namespace ferry::xml {

// Loads UTF-16LE bytes (an odd last byte is ignored). False when the text is not well-formed XML with a
// root element.
bool loadUtf16(pugi::xml_document& doc, std::span<const std::uint8_t> utf16le);

// The document of UTF-16LE bytes as loadUtf16 loads them, shared and read-only; null when they do not
// load. The documents of the last few texts asked for are kept per thread, so a text that several steps
// of one file's work read is parsed once: an encrypted file's header (for its alignment, then for its
// keys), its wrapped-keys element (to see which methods it has, then to unwrap). For such texts only:
// headers and wrapped keys, never plaintext or unwrapped keys.
std::shared_ptr<const pugi::xml_document> sharedUtf16(std::span<const std::uint8_t> utf16le);

// Appends the node (or the whole document) as raw UTF-16LE text: no declaration added, no indentation,
// no line breaks; `extraFlags` are further pugixml format flags (e.g. format_no_empty_element_tags).
void appendUtf16(const pugi::xml_node& node, ByteBuffer& out, unsigned extraFlags = 0);

} // namespace ferry::xml
