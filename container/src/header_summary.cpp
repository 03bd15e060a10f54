/*
 * Reads a header's XML with pugixml into a HeaderSummary of its fields, element counts and layout,
 * and lists the certificate serials that the wrapped key is enveloped for. The text is loaded as
 * UTF-16LE with the declaration and comments kept. Both functions catch every exception and then
 * return an empty result rather than a partial one.
 */
#include "container/header_summary.h"

#include "crypto/rsutil.h"
#include "platform/cert_store.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ferry::format {

namespace {

// The Mac program writes a fixed creation stamp and the file name as character data.
constexpr const char* kMacCreated = "Mon, 10 Jul 2009 16:11:20 UT-0800";
// Matched against the raw header text, not against the parsed document.
constexpr std::u16string_view kMacFileName = u"<filename><![CDATA[";

// Only direct children of `parent` are counted; deeper elements of the same name are not.
int countChildren(const pugi::xml_node& parent, const char* name) {
    int n = 0;
    for (pugi::xml_node c = parent.child(name); c; c = c.next_sibling(name))
        ++n;
    return n;
}

// The size is multiplied by sizeof(char16_t) because load_buffer takes bytes; a false return means
// the parse failed.
bool load(pugi::xml_document& doc, std::u16string_view text) {
    return static_cast<bool>(doc.load_buffer(
        text.data(), text.size() * sizeof(char16_t),
        pugi::parse_default | pugi::parse_declaration | pugi::parse_comments, pugi::encoding_utf16_le));
}

} // namespace

// Missing elements or attributes yield empty strings, since pugixml's null nodes return "";
// `parsed` is set only after the load succeeds.
HeaderSummary summarizeHeader(std::u16string_view headerText) {
    HeaderSummary s;
    try {
        pugi::xml_document doc;
        if (!load(doc, headerText))
            return s;
        s.parsed = true;
        pugi::xml_node root = doc.child("KVTEncryptedDataFile");
        s.version = root.attribute("version").value();
        s.fileName = root.child("FileInformation").child("filename").text().get();
        s.created = root.child("FileInformation").child("created").text().get();
        s.alignment = root.child("AlignmentLength").text().get();
        // WrappedKeys is searched anywhere in the document, but its attributes and children are
        // read only when exactly one exists, so duplicates leave those fields at their defaults.
        pugi::xpath_node_set keys = doc.select_nodes("//WrappedKeys");
        s.wrappedKeysElements = static_cast<int>(keys.size());
        if (keys.size() == 1) {
            pugi::xml_node wk = keys.first().node();
            s.shaFunction = wk.attribute("SHAFunction").value();
            std::string lowered = s.shaFunction;
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The attribute is lowercased before the comparison, so "HASH2" gives 1; any other
            // value, including an absent attribute, gives 0.
            s.hashChoice = lowered == "hash2" ? 1 : 0;
            s.hasIv = !wk.attribute("iv").empty();
            s.passwordElements = countChildren(wk, "Password");
            s.certificateElements = countChildren(wk, "Certificate");
            s.upcElements = countChildren(wk, "UPC");
        }
        // Both the fixed creation stamp and the CDATA file-name opening must be present.
        s.macLayout = s.created == kMacCreated && headerText.find(kMacFileName) != std::u16string_view::npos;
    } catch (...) {
        // The reset discards any fields that were filled before the exception.
        s = HeaderSummary{};
    }
    return s;
}

std::vector<ByteBuffer> certificateRecipients(std::u16string_view headerText) {
    std::vector<ByteBuffer> serials;
    try {
        pugi::xml_document doc;
        if (!load(doc, headerText))
            return serials;
        // Only the first matching wrappedkey element is used.
        pugi::xpath_node keys = doc.select_node("//WrappedKeys/Certificate/wrappedkey");
        if (!keys)
            return serials;
        const char* text = keys.node().child_value();
        ByteBuffer message;
        // A failure in either the base64 decode or the recipient listing clears any serials that
        // were partly collected.
        if (base64DecodeBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)),
                               message) != S_OK ||
            ferry::platform::envelopedMessageRecipients(message, serials) != S_OK)
            serials.clear();
    } catch (...) {
        serials.clear();
    }
    return serials;
}

} // namespace ferry::format
