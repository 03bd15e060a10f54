/*
 * Parses an encrypted file's header with pugixml and pulls out the few facts that info reports.
 * When exactly one WrappedKeys element is present, it also counts the kinds of wrapped keys. It
 * guesses which program wrote the header from two textual marks.
 */
#include "header_summary.h"

#include <pugixml.hpp>

namespace ferry::cli {

namespace {

// The Mac program writes a fixed creation stamp and the file name as character data.
constexpr const char* kMacCreated = "Mon, 10 Jul 2009 16:11:20 UT-0800";
// Searched in the raw text because the parsed tree no longer shows whether the file name was
// written as CDATA.
constexpr std::u16string_view kMacFileName = u"<filename><![CDATA[";

int countChildren(const pugi::xml_node& parent, const char* name) {
    int n = 0;
    for (pugi::xml_node c = parent.child(name); c; c = c.next_sibling(name))
        ++n;
    return n;
}

} // namespace

HeaderSummary summarizeHeader(const std::u16string& headerText) {
    HeaderSummary s;
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(
        headerText.data(), headerText.size() * sizeof(char16_t),
        pugi::parse_default | pugi::parse_declaration | pugi::parse_comments, pugi::encoding_utf16_le);
    // On a parse failure every field keeps its default: parsed stays false and layout stays empty.
    if (!r)
        return s;
    s.parsed = true;
    pugi::xml_node root = doc.child("KVTEncryptedDataFile");
    // A missing element or attribute yields an empty string, since pugixml returns "" for null
    // nodes.
    s.version = root.attribute("version").value();
    s.fileName = root.child("FileInformation").child("filename").text().get();
    s.created = root.child("FileInformation").child("created").text().get();
    s.alignment = root.child("AlignmentLength").text().get();
    pugi::xpath_node_set keys = doc.select_nodes("//WrappedKeys");
    s.wrappedKeysElements = static_cast<int>(keys.size());
    // Details are read only when there is exactly one WrappedKeys element; with none or several,
    // the counts stay zero.
    if (keys.size() == 1) {
        pugi::xml_node wk = keys.first().node();
        s.shaFunction = wk.attribute("SHAFunction").value();
        s.hasIv = !wk.attribute("iv").empty();
        s.passwordElements = countChildren(wk, "Password");
        s.certificateElements = countChildren(wk, "Certificate");
        s.upcElements = countChildren(wk, "UPC");
    }
    // Both marks must hold: the exact created text and the CDATA file-name opening.
    bool mac = s.created == kMacCreated && headerText.find(kMacFileName) != std::u16string::npos;
    s.layout = mac ? "mac" : "windows";
    return s;
}

} // namespace ferry::cli
