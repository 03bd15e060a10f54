// The XML engine's side of the header: loading UTF-16LE header bytes and writing UTF-16LE text back.
#pragma once

#include "platform/types.h"

#include <pugixml.hpp>

#include <memory>
#include <span>

namespace ferry::container_detail {

// Loads UTF-16LE bytes (no byte-order mark needed; an odd last byte is ignored). False when the text is
// not well-formed XML with a root element.
bool loadUtf16(pugi::xml_document& doc, std::span<const std::uint8_t> utf16le);
// The same, shared read-only with the other readers of the same text on this thread (ferry::xml::sharedUtf16);
// null when it does not load.
std::shared_ptr<const pugi::xml_document> sharedUtf16(std::span<const std::uint8_t> utf16le);

// The document or the node as raw UTF-16LE text: no indentation, no line breaks, no declaration added,
// empty elements written with an end tag.
ByteBuffer serialize(const pugi::xml_document& doc);
ByteBuffer serialize(const pugi::xml_node& node);

// Counts the elements with the name anywhere below `root`, stopping at `limit`; `first` receives the first.
int findElements(const pugi::xml_node& root, const char* name, int limit, pugi::xml_node& first);

// The text of an element and everything below it, as the DOM's text property gives it.
wstring16 textContent(const pugi::xml_node& node);

} // namespace ferry::container_detail
