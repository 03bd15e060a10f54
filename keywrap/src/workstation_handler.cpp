#include "keywrap/workstation_handler.h"

#include "handler_support.h"

#include "crypto/rsutil.h"

using namespace keywrap_detail;

HRESULT CRSKHWorkstationHandler::containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) {
    KEYWRAP_LOG_SCOPE(L"CRSKHWorkstationHandler::containsKeyTypeXML");
    try {
        return containsElement(wrappedKeysXml, kUPC, RSKH_XML_LOAD_FAILED, RSKH_NO_UPC_ELEMENT);
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHWorkstationHandler::containsKeyTypeXML", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHWorkstationHandler::containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) {
    KEYWRAP_LOG_SCOPE(L"CRSKHWorkstationHandler::containsKeyTypeTLV");
    try {
        std::vector<ferry::SecureBuffer> keys;
        return requestListItems(requestTLV, kTagWorkstationEntry, kTagWorkstationList, keys);
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHWorkstationHandler::containsKeyTypeTLV", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHWorkstationHandler::createKeyRequestTLV(const ByteBuffer& wrappedKeysXml,
                                                     ferry::SecureBuffer& outTLV) {
    KEYWRAP_LOG_SCOPE(L"CRSKHWorkstationHandler::createKeyRequestTLV");
    try {
        return createEmptyRequestEntry(wrappedKeysXml, kUPC, RSKH_XML_LOAD_FAILED, RSKH_NO_UPC_ELEMENT,
                                       kTagWorkstationEntry, kTagWorkstationList, false, outTLV);
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHWorkstationHandler::createKeyRequestTLV", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHWorkstationHandler::createXML(std::span<const std::uint8_t> requestTLV,
                                           std::span<const std::uint8_t> FEK, ByteBuffer& outXml,
                                           int /*hashChoice*/) {
    KEYWRAP_LOG_SCOPE(L"CRSKHWorkstationHandler::createXML");
    try {
        std::vector<ferry::SecureBuffer> keys;
        if (const HRESULT hr = requestListItems(requestTLV, kTagWorkstationEntry, kTagWorkstationList, keys);
            hr != S_OK)
            return hr;
        pugi::xml_document doc;
        if (!newWrappedKeysDocument(doc))
            return E_FAIL;
        HRESULT firstFailure = S_OK;
        std::size_t written = 0;
        for (const ferry::SecureBuffer& key : keys) {
            ByteBuffer wrapped;
            HRESULT hr = encryptAES(key, FEK, wrapped);
            ByteBuffer text;
            if (hr == S_OK && base64EncodeBuffer(wrapped, text) != S_OK)
                hr = E_FAIL;
            if (hr != S_OK) {
                // A key AES does not take (or any other failure) adds no element; the next key is tried.
                KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKHWorkstationHandler::createXML",
                      L"encryptAES() Failed 0x%X", static_cast<unsigned>(hr));
                if (firstFailure == S_OK)
                    firstFailure = hr;
                continue;
            }
            appendKeyElement(doc.document_element(), kUPC,
                             std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
            ++written;
        }
        if (written == 0)
            return firstFailure;
        appendSerialized(doc, outXml);
        return S_OK;
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHWorkstationHandler::createXML", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHWorkstationHandler::decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                                   std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                                   ferry::SecureBuffer& FEK,
                                                   ferry::SecureBuffer& /*successTLV*/) {
    KEYWRAP_LOG_SCOPE(L"CRSKHWorkstationHandler::decryptKeyFromXML");
    try {
        std::vector<ferry::SecureBuffer> keys;
        if (const HRESULT hr = requestListItems(requestTLV, kTagWorkstationEntry, kTagWorkstationList, keys);
            hr != S_OK)
            return hr;
        pugi::xml_document doc;
        if (!loadXml(wrappedKeysXml, doc)) {
            KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKHWorkstationHandler::decryptKeyFromXML", L"loadXML() Failed");
            return RSKH_XML_LOAD_FAILED;
        }
        const pugi::xml_node wrappedKeys = findWrappedKeys(doc);
        if (!wrappedKeys)
            return RSKH_NO_KEY;
        const WrappedKeysAttributes attrs = readWrappedKeysAttributes(wrappedKeys);
        IV = attrs.iv;
        const std::vector<ByteBuffer> blobs = decodeWrappedKeys(wrappedKeys, kUPC);
        for (const ferry::SecureBuffer& key : keys) {
            for (const ByteBuffer& wrapped : blobs) {
                ferry::SecureBuffer candidate;
                if (decryptAES(key, wrapped, candidate) == S_OK &&
                    verifyDecryptAES(attrs.hash, candidate, attrs.hashChoice)) {
                    FEK = std::move(candidate);
                    return S_OK;
                }
            }
        }
        return RSKH_NO_KEY;
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHWorkstationHandler::decryptKeyFromXML", L"Exception occured ");
        return E_FAIL;
    }
}
