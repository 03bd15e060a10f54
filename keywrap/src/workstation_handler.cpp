/*
 * Implements the workstation ("UPC") method of key wrapping. The request carries raw keys rather
 * than passwords, and each key AES-ECB-wraps the FEK directly into a Base64 UPC element.
 * Unwrapping tries every requested key against every stored UPC element until one FEK verifies
 * against the stored hash. Unlike the password method, a key that fails to wrap is skipped instead
 * of failing the whole call, hashChoice is ignored when writing, and no success record is
 * produced.
 */
#include "keywrap/workstation_handler.h"

#include "handler_support.h"

#include "crypto/rsutil.h"

using namespace keywrap_detail;

namespace {

HRESULT requestKeys(std::span<const std::uint8_t> requestTLV, std::vector<ferry::SecureBuffer>& keys) {
    // The single point where the workstation methods read request keys.
    return requestWorkstationKeys(requestTLV, keys);
}

} // namespace

HRESULT CRSKHWorkstationHandler::containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) {
    static constexpr const wchar_t* kFunction = L"CRSKHWorkstationHandler::containsKeyTypeXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        // S_OK only when WrappedKeys has at least one UPC child.
        return containsElement(wrappedKeysXml, kUPC, RSKH_XML_LOAD_FAILED, RSKH_NO_UPC_ELEMENT);
    });
}

HRESULT CRSKHWorkstationHandler::containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHWorkstationHandler::containsKeyTypeTLV";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureBuffer> keys;
        return requestKeys(requestTLV, keys);
    });
}

HRESULT CRSKHWorkstationHandler::createKeyRequestTLV(const ByteBuffer& wrappedKeysXml,
                                                     ferry::SecureBuffer& outTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHWorkstationHandler::createKeyRequestTLV";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        // `false`: workstation entries are not string lists. An unloadable text gives
        // RSKH_XML_LOAD_FAILED here.
        return createEmptyRequestEntry(wrappedKeysXml, kUPC, RSKH_XML_LOAD_FAILED, RSKH_NO_UPC_ELEMENT,
                                       kTagWorkstationEntry, kTagWorkstationList, false, outTLV);
    });
}

HRESULT CRSKHWorkstationHandler::createXML(std::span<const std::uint8_t> requestTLV,
                                           std::span<const std::uint8_t> FEK, ByteBuffer& outXml,
                                           int /*hashChoice*/) {
    static constexpr const wchar_t* kFunction = L"CRSKHWorkstationHandler::createXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureBuffer> keys;
        if (const HRESULT hr = requestKeys(requestTLV, keys); hr != S_OK)
            return hr;
        pugi::xml_document doc;
        if (!newWrappedKeysDocument(doc))
            return E_FAIL;
        // Holds the first failing key's code, returned only if no key wrote. Example: key A fails
        // with X and key B wraps, giving S_OK and one element. If A fails with X and B fails with
        // Y, the call returns X.
        HRESULT firstFailure = S_OK;
        std::size_t written = 0;
        for (const ferry::SecureBuffer& key : keys) {
            ByteBuffer wrapped;
            HRESULT hr = encryptAES(key, FEK, wrapped);
            ByteBuffer text;
            if (hr == S_OK && base64EncodeBuffer(wrapped, text) != S_OK)
                hr = E_FAIL;
            if (hr != S_OK) {
                // A key AES does not take adds no element; the next key is tried.
                KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"encryptAES() Failed 0x%X",
                      static_cast<unsigned>(hr));
                if (firstFailure == S_OK)
                    firstFailure = hr;
                continue;
            }
            appendKeyElement(doc.document_element(), kUPC, asText(text));
            ++written;
        }
        // An empty key list also lands here with firstFailure still S_OK, so the call returns S_OK
        // and leaves outXml unchanged.
        if (written == 0)
            return firstFailure;
        appendSerialized(doc, outXml);
        return S_OK;
    });
}

HRESULT CRSKHWorkstationHandler::decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                                   std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                                   ferry::SecureBuffer& FEK,
                                                   ferry::SecureBuffer& /*successTLV*/) {
    static constexpr const wchar_t* kFunction = L"CRSKHWorkstationHandler::decryptKeyFromXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureBuffer> keys;
        if (const HRESULT hr = requestKeys(requestTLV, keys); hr != S_OK)
            return hr;
        WrappedKeysDocument wk;
        if (const HRESULT hr = openWrappedKeys(wrappedKeysXml, RSKH_XML_LOAD_FAILED, kFunction, wk);
            hr != S_OK)
            return hr;
        // The IV is set before any key is tried, so it is returned even with RSKH_NO_KEY.
        IV = wk.attrs.iv;
        const std::vector<ByteBuffer> wrapped = decodeWrappedKeys(wk.wrappedKeys, kUPC);
        // Keys are tried in request order, each against every element in document order; the first
        // that verifies ends the search.
        for (const ferry::SecureBuffer& key : keys) {
            if (unwrapFirst(key, wrapped, wk.attrs, FEK))
                return S_OK;
        }
        // successTLV is never written by this method.
        return RSKH_NO_KEY;
    });
}
