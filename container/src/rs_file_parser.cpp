/*
 * Reads and writes the XML header of an encrypted file. The readers load the UTF-16LE header bytes
 * through loadHeader, then either take the AlignmentLength text or cut out the single WrappedKeys
 * element, which the key calls hand to a fresh CRSKeyHandler with the caller's request or
 * default-keys TLV. Writing runs the other way: CRSFPFileHeader stores the file name, time stamp
 * and alignment, CRSKeyHandler wraps the file key and IV into a WrappedKeys snippet, and the
 * header splices that in and serialises. Every public method with a body of its own runs it inside
 * operation with this file's entry, exit and exception messages.
 */
#include "container/rs_file_parser.h"

#include "keywrap/rs_key_handler.h"
#include "log/kvrslog.h"
#include "log_scope.h"
#include "xml_text.h"

using ferry::keywrap::CRSKeyHandler;

namespace ferry::container {

using ferry::container_detail::operation;

namespace {

constexpr const wchar_t* kEnter = L"Entering function ";
constexpr const wchar_t* kExit = L"Exiting function ";
constexpr const wchar_t* kException = L"Exception Found";

// Loads the header as the reading operations do (shared with the file's other readers: a header is
// parsed once for its alignment and its keys); logs when it is not XML.
std::shared_ptr<const pugi::xml_document> loadHeader(std::span<const std::uint8_t> header,
                                                     const wchar_t* function) {
    // A null result means the bytes did not load as XML; each caller turns that into its own
    // failure code.
    auto doc = ferry::container_detail::sharedUtf16(header);
    if (!doc)
        KVLOG(KVRSLOG::TRACE_WARNING, function, L"spDocument->loadXML() Failed");
    return doc;
}

} // namespace

CRSFileParser::CRSFileParser() : CRSFileParser(HeaderEnvironment{}) {}

// The environment is kept and handed to each CRSFPFileHeader that createXML builds, so its clock
// and product version reach the written header.
CRSFileParser::CRSFileParser(HeaderEnvironment environment) : m_environment(std::move(environment)) {
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CRSFileParser::CRSFileParser", L"Inside constructor ");
}

CRSFileParser::~CRSFileParser() {
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CRSFileParser::~CRSFileParser", L"Inside  Destructor ");
}

HRESULT CRSFileParser::getAlignmentFromXML(std::span<const std::uint8_t> header, wstring16& alignment) {
    const wchar_t* fn = L"CRSFileParser::getAlignmentFromXML";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        const auto doc = loadHeader(header, fn);
        if (!doc)
            return E_FAIL;
        // child looks only at direct children, so the root itself must be named
        // KVTEncryptedDataFile; a header with another root lands in the default branch below
        // rather than failing.
        const auto node = doc->child("KVTEncryptedDataFile").child("AlignmentLength");
        if (!node) {
            KVLOG(KVRSLOG::TRACE_INFO, fn, L"pNode == NULL");
            // A missing AlignmentLength is not an error: the caller gets the text 0xFFFFFFFF
            // together with S_OK.
            alignment = u"0xFFFFFFFF";
            return S_OK;
        }
        // The value is all text below the element joined together, so CDATA or nested markup
        // inside AlignmentLength ends up in one string.
        alignment = ferry::container_detail::textContent(node);
        return S_OK;
    });
}

HRESULT CRSFileParser::getWrappedKeysSnippet(std::span<const std::uint8_t> header, ByteBuffer& snippet) {
    const wchar_t* fn = L"CRSFileParser::getWrappedKeysSnippet";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        const auto doc = loadHeader(header, fn);
        // Unlike getAlignmentFromXML, a header that does not load gives RSKH_XML_LOAD_FAILED
        // rather than E_FAIL.
        if (!doc)
            return RSKH_XML_LOAD_FAILED;
        // Exactly one element of that name, anywhere in the document.
        pugi::xml_node found;
        // The limit of 2 ends the search at the second match, so count is 0, 1 or 2; a missing
        // WrappedKeys and a duplicate are both rejected.
        const int count = ferry::container_detail::findElements(*doc, "WrappedKeys", 2, found);
        if (count != 1) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Throwing Exception");
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Exception Found");
            return E_FAIL;
        }
        // The element is written back out as UTF-16LE text, its own tags included, for the key
        // handler to parse.
        snippet = ferry::container_detail::serialize(found);
        if (snippet.empty()) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"spNode->get_xml() Failed");
            return E_FAIL;
        }
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"spNode->get_xml() Success");
        return S_OK;
    });
}

HRESULT CRSFileParser::getFileEncryptionKeyFromXML(std::span<const std::uint8_t> header,
                                                   std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                                   ferry::SecureBuffer& FEK,
                                                   ferry::SecureBuffer& successTLV) {
    const wchar_t* fn = L"CRSFileParser::getFileEncryptionKeyFromXML";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        ByteBuffer snippet;
        // Any result other than S_OK, a non-failure code included, stops here and is returned
        // unchanged.
        const HRESULT hr = getWrappedKeysSnippet(header, snippet);
        if (hr != S_OK)
            return hr;
        CRSKeyHandler keyHandler;
        // A new key handler for each call; IV, FEK and successTLV are filled only by it, never
        // when the snippet step has failed.
        return keyHandler.decryptKeyFromXML(snippet, requestTLV, IV, FEK, successTLV);
    });
}

HRESULT CRSFileParser::attemptDefaultKeys(std::span<const std::uint8_t> header,
                                          std::span<const std::uint8_t> defaultKeysTLV, ByteBuffer& IV,
                                          ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) {
    const wchar_t* fn = L"CRSFileParser::attemptDefaultKeys";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        ByteBuffer snippet;
        const HRESULT hr = getWrappedKeysSnippet(header, snippet);
        if (hr != S_OK)
            return hr;
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"getWrappedKeysSnippet() succeeded ");
        CRSKeyHandler keyHandler;
        return keyHandler.attemptDefaultKeys(snippet, defaultKeysTLV, IV, FEK, successTLV);
    });
}

HRESULT CRSFileParser::attemptDefaultKeys(std::span<const std::uint8_t> header, ByteBuffer& IV,
                                          ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) {
    // The same as the five-argument form, with an empty default-keys TLV passed on to
    // CRSKeyHandler::attemptDefaultKeys.
    return attemptDefaultKeys(header, {}, IV, FEK, successTLV);
}

HRESULT CRSFileParser::createXML(const wstring16& /*path: not used*/, const wstring16& fileName,
                                 std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK,
                                 const ByteBuffer& IV, ByteBuffer& header, const wstring16& alignment,
                                 int hashChoice) {
    const wchar_t* fn = L"CRSFileParser::createXML";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        // The order is required: the properties set name, stamp and alignment, setKeyXML stores
        // the wrapped keys, and only then does the header serialise them all; each failing step
        // returns its code early and header is left untouched.
        CRSFPFileHeader rsfpFileHeader(m_environment);
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"rsfpFileHeader.initialize() succeeded");
        HRESULT hr = rsfpFileHeader.generateFileHeaderProperties(fileName, alignment);
        if (hr != S_OK)
            return hr;
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"rsfpFileHeader.generateFileHeaderProperties() Success");
        CRSKeyHandler rsKeyHandler;
        ByteBuffer wrappedKeys;
        // hashChoice reaches only the key wrapping; nothing else in the header depends on it.
        hr = rsKeyHandler.createXML(wrappedKeys, requestTLV, FEK, IV, hashChoice);
        if (hr != S_OK)
            return hr;
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"rsKeyHandler.createXML() Success");
        hr = rsfpFileHeader.setKeyXML(wrappedKeys);
        if (hr != S_OK)
            return hr;
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"rsfpFileHeader.setKeyXML() Success");
        return rsfpFileHeader.createXML(header);
    });
}

} // namespace ferry::container
