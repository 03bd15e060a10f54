/*
 * Helpers shared by the key handlers. They load UTF-16LE XML, locate the WrappedKeys element and
 * read its hash, iv and SHAFunction attributes, gather and Base64-decode the text of each method
 * element's wrappedkey, and try a key against those blobs. They also build new WrappedKeys
 * documents, serialise them followed by a UTF-16LE CR LF, and build empty request entries. The
 * usual unwrap path is openWrappedKeys, then decodeWrappedKeys, then unwrapFirst with each
 * candidate key.
 */
#include "handler_support.h"

#include "crypto/rsutil.h"
#include "crypto/xml_utf16.h"
#include "keywrap/key_handler_base.h"

#include <algorithm>
#include <cstring>

namespace ferry::keywrap {

namespace keywrap_detail {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Lower-cases ASCII letters only, so "HASH2" equals "hash2", but bytes outside A–Z
               // must match exactly.
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

ByteBuffer bytesOf(const char* text) {
    const std::size_t n = std::strlen(text);
    return ByteBuffer(text, text + n);
}

} // namespace

// Logs on entry; the destructor logs the exit, so every return path out of the scope is recorded.
LogScope::LogScope(const wchar_t* file, const wchar_t* function, int line)
    : m_file(file), m_function(function), m_line(line) {
    KVRSLOG::LogMsg(m_file, m_function, m_line, KVRSLOG::TRACE_VERBOSE, L"Entering in the function ");
}

LogScope::~LogScope() {
    KVRSLOG::LogMsg(m_file, m_function, m_line, KVRSLOG::TRACE_VERBOSE, L"Exiting from function ");
}

bool loadXml(std::span<const std::uint8_t> utf16le, pugi::xml_document& doc) {
    return ferry::xml::loadUtf16(doc, utf16le);
}

pugi::xml_node findWrappedKeys(const pugi::xml_document& doc) {
    const pugi::xml_node root = doc.document_element();
    // The root is checked first; otherwise the first WrappedKeys element in depth-first document
    // order is used anywhere in the tree. The result is a null node when there is none.
    if (std::strcmp(root.name(), kWrappedKeys) == 0)
        return root;
    return doc.find_node([](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::strcmp(n.name(), kWrappedKeys) == 0;
    });
}

std::size_t countChildren(pugi::xml_node parent, const char* name) {
    std::size_t n = 0;
    // Counts direct children only; a null parent yields 0.
    for (pugi::xml_node child = parent.child(name); child; child = child.next_sibling(name))
        ++n;
    return n;
}

bool newWrappedKeysDocument(pugi::xml_document& doc) {
    return static_cast<bool>(doc.load_string("<WrappedKeys></WrappedKeys>"));
}

void appendSerialized(const pugi::xml_document& doc, ByteBuffer& out) {
    ferry::xml::appendUtf16(doc, out);
    // CR LF in UTF-16LE byte order, matching the serialised document text.
    static constexpr std::uint8_t kCrLf[] = {0x0D, 0x00, 0x0A, 0x00};
    out.insert(out.end(), std::begin(kCrLf), std::end(kCrLf));
}

void appendKeyElement(pugi::xml_node root, const char* name, std::string_view wrappedKeyText,
                      const char* method) {
    pugi::xml_node element = root.append_child(name);
    // hashmethod is always "kdf2", whatever hash choice the caller used; "method" is added only
    // for a non-null method.
    element.append_attribute("hashmethod").set_value("kdf2");
    pugi::xml_node wrapped = element.append_child("wrappedkey");
    if (method != nullptr)
        wrapped.append_attribute("method").set_value(method);
    wrapped.append_child(pugi::node_pcdata).set_value(wrappedKeyText.data(), wrappedKeyText.size());
}

ByteBuffer elementText(pugi::xml_node element) {
    ByteBuffer text;
    pugi::xml_node cur = element.first_child();
    // Depth-first walk that concatenates every text and CDATA node beneath the element in document
    // order. For example, <wrappedkey>AB<x>CD</x>EF</wrappedkey> yields "ABCDEF". A null or empty
    // element yields nothing.
    while (cur) {
        if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) {
            const char* v = cur.value();
            text.insert(text.end(), v, v + std::strlen(v));
        }
        if (cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        // Climbs back up until an ancestor with a next sibling is found, but stops at the element
        // itself so nodes outside it are never visited.
        while (cur && cur != element && !cur.next_sibling())
            cur = cur.parent();
        if (!cur || cur == element)
            break;
        cur = cur.next_sibling();
    }
    return text;
}

std::vector<ByteBuffer> decodeWrappedKeys(pugi::xml_node wrappedKeys, const char* name) {
    std::vector<ByteBuffer> blobs;
    for (pugi::xml_node element = wrappedKeys.child(name); element; element = element.next_sibling(name)) {
        ByteBuffer wrapped;
        // Blobs that fail to decode are dropped silently, so positions in the result need not
        // match element positions.
        if (base64DecodeBuffer(elementText(element.child("wrappedkey")), wrapped) == S_OK)
            blobs.push_back(std::move(wrapped));
    }
    return blobs;
}

WrappedKeysAttributes readWrappedKeysAttributes(pugi::xml_node wrappedKeys) {
    WrappedKeysAttributes attrs;
    if (const pugi::xml_attribute hash = wrappedKeys.attribute("hash"))
        attrs.hash = bytesOf(hash.value());
    if (const pugi::xml_attribute iv = wrappedKeys.attribute("iv")) {
        // An iv attribute that fails to decode is treated as having no IV.
        if (base64DecodeBuffer(bytesOf(iv.value()), attrs.iv) != S_OK)
            attrs.iv.clear();
    }
    if (const pugi::xml_attribute sha = wrappedKeys.attribute("SHAFunction"))
        attrs.hashChoice = equalsIgnoreCase(sha.value(), "hash2") ? 1 : 0;
    return attrs;
}

HRESULT openWrappedKeys(const ByteBuffer& xml, HRESULT loadFailure, const wchar_t* function,
                        WrappedKeysDocument& out) {
    // out.doc owns the parsed document, so out.wrappedKeys stays valid for as long as out lives.
    out.doc = ferry::xml::sharedUtf16(xml);
    if (!out.doc) {
        KVLOG(KVRSLOG::TRACE_ERROR, function, L"loadXML() Failed");
        return loadFailure;
    }
    out.wrappedKeys = findWrappedKeys(*out.doc);
    if (!out.wrappedKeys)
        return RSKH_NO_KEY;
    out.attrs = readWrappedKeysAttributes(out.wrappedKeys);
    return S_OK;
}

bool unwrapFirst(std::span<const std::uint8_t> key, const std::vector<ByteBuffer>& wrappedKeys,
                 const WrappedKeysAttributes& attrs, ferry::SecureBuffer& fek) {
    for (const ByteBuffer& wrapped : wrappedKeys) {
        ferry::SecureBuffer candidate;
        if (CRSKeyHandlerBase::decryptAES(key, wrapped, candidate) == S_OK &&
            CRSKeyHandlerBase::verifyDecryptAES(attrs.hash, candidate, attrs.hashChoice)) {
            fek = std::move(candidate);
            return true;
        }
    }
    return false;
}

HRESULT containsElement(const ByteBuffer& xml, const char* name, HRESULT loadFailure, HRESULT missing) {
    const auto doc = ferry::xml::sharedUtf16(xml);
    if (!doc)
        return loadFailure;
    const pugi::xml_node wrappedKeys = findWrappedKeys(*doc);
    if (!wrappedKeys)
        return RSKH_NO_KEY;
    return wrappedKeys.child(name) ? S_OK : missing;
}

HRESULT createEmptyRequestEntry(const ByteBuffer& xml, const char* name, HRESULT loadFailure, HRESULT missing,
                                std::int32_t entryTag, std::int32_t listTag, bool stringList,
                                ferry::SecureBuffer& out) {
    const auto doc = ferry::xml::sharedUtf16(xml);
    if (!doc)
        return loadFailure;
    // A missing WrappedKeys element gives a null node and a count of 0, so it is reported as
    // missing rather than as RSKH_NO_KEY.
    const std::size_t count = countChildren(findWrappedKeys(*doc), name);
    if (count == 0)
        return missing;
    return ferry::tlv::encodeEmptyEntry(entryTag, listTag, count, stringList, out);
}

} // namespace keywrap_detail

} // namespace ferry::keywrap
