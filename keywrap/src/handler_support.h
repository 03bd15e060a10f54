// What the key handlers share inside this library: the entry/exit log lines, the WrappedKeys document
// (loading UTF-16LE text, serialising it back exactly as the header stores it, its attributes and the
// per-method elements) and the reading of key requests.
#pragma once

#include "log/kvrslog.h"
#include "platform/hresult.h"
#include "platform/types.h"
#include "tlv/key_request.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ferry::keywrap {

namespace keywrap_detail {

// Logs "Entering in the function " on construction and "Exiting from function " on destruction, at the
// verbose level, with the caller's source file and line.
class LogScope {
public:
    LogScope(const wchar_t* file, const wchar_t* function, int line);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    const wchar_t* m_file;
    const wchar_t* m_function;
    int m_line;
};

// Runs an operation's body: an exception is logged ("Exception occured ", warning level) and becomes
// E_FAIL, so none leaves the operation.
template <class Body> HRESULT guarded(const wchar_t* function, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, function, L"Exception occured ");
        return E_FAIL;
    }
}

#define KEYWRAP_LOG_SCOPE(function)                                                                          \
    ::ferry::keywrap::keywrap_detail::LogScope keywrapLogScope_(KVRS_WIDEN(__FILE_NAME__), function, __LINE__)

// ---- XML -----------------------------------------------------------------------------------------------

inline constexpr const char* kWrappedKeys = "WrappedKeys";
inline constexpr const char* kPassword = "Password";
inline constexpr const char* kCertificate = "Certificate";
inline constexpr const char* kUPC = "UPC";

// Loads UTF-16LE text (an odd last byte is ignored). False when it is not a well-formed document with a
// root element.
bool loadXml(std::span<const std::uint8_t> utf16le, pugi::xml_document& doc);

// The "WrappedKeys" element: the root when it is one, else the first one in document order.
pugi::xml_node findWrappedKeys(const pugi::xml_document& doc);

// Number of child elements of `parent` with the name.
std::size_t countChildren(pugi::xml_node parent, const char* name);

// A document made from "<WrappedKeys></WrappedKeys>".
bool newWrappedKeysDocument(pugi::xml_document& doc);

// Appends the document's text to `out`: UTF-16LE, no declaration, no indentation or line breaks inside,
// then CR LF.
void appendSerialized(const pugi::xml_document& doc, ByteBuffer& out);

// Appends <name hashmethod="kdf2"><wrappedkey[ method="..."]>text</wrappedkey></name> to the root.
void appendKeyElement(pugi::xml_node root, const char* name, std::string_view wrappedKeyText,
                      const char* method = nullptr);

// ASCII bytes (Base64 text) as a string view.
inline std::string_view asText(const ByteBuffer& ascii) {
    return {reinterpret_cast<const char*>(ascii.data()), ascii.size()};
}

// The text of an element (all its text and CDATA descendants, in order), as bytes.
ByteBuffer elementText(pugi::xml_node element);

// The decoded "wrappedkey" texts of the method's elements under WrappedKeys, in document order (texts
// that do not decode are left out).
std::vector<ByteBuffer> decodeWrappedKeys(pugi::xml_node wrappedKeys, const char* name);

// The attributes of WrappedKeys that every unwrap reads.
struct WrappedKeysAttributes {
    ByteBuffer hash;    // the stored verification text
    ByteBuffer iv;      // the decoded IV (empty without "iv")
    int hashChoice = 0; // 1 for "SHAFunction" = "hash2" in any case
};
WrappedKeysAttributes readWrappedKeysAttributes(pugi::xml_node wrappedKeys);

// A loaded wrapped-keys document with its WrappedKeys element and attributes.
struct WrappedKeysDocument {
    std::shared_ptr<const pugi::xml_document> doc; // shared with the other readers of the same text
    pugi::xml_node wrappedKeys;
    WrappedKeysAttributes attrs;
};
// 0, loadFailure when the XML does not load, 502 without "WrappedKeys". Logs a load failure.
HRESULT openWrappedKeys(const ByteBuffer& xml, HRESULT loadFailure, const wchar_t* function,
                        WrappedKeysDocument& out);

// Decrypts each wrapped key with the key (AES-ECB) and keeps the first result that verifies against the
// stored hash. False when none does.
bool unwrapFirst(std::span<const std::uint8_t> key, const std::vector<ByteBuffer>& wrappedKeys,
                 const WrappedKeysAttributes& attrs, ferry::SecureBuffer& fek);

// Loads the XML and checks for the method's element under WrappedKeys: 0, or loadFailure, 502 (no
// "WrappedKeys") or missing (no element of the method).
HRESULT containsElement(const ByteBuffer& xml, const char* name, HRESULT loadFailure, HRESULT missing);

// The request entry of a method with one empty list element per element of the method in the XML.
HRESULT createEmptyRequestEntry(const ByteBuffer& xml, const char* name, HRESULT loadFailure, HRESULT missing,
                                std::int32_t entryTag, std::int32_t listTag, bool stringList,
                                ferry::SecureBuffer& out);

// ---- Key requests: read through the one encoder and reader of key requests ------------------------------

using ferry::tlv::kTagCertificateEntry;
using ferry::tlv::kTagCertificateList;
using ferry::tlv::kTagPasswordEntry;
using ferry::tlv::kTagPasswordList;
using ferry::tlv::kTagWorkstationEntry;
using ferry::tlv::kTagWorkstationList;
using ferry::tlv::requestListItems;
using ferry::tlv::requestPasswords;
using ferry::tlv::requestWorkstationKeys;

} // namespace keywrap_detail

} // namespace ferry::keywrap
