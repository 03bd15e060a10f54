#include "keywrap/password_handler.h"

#include "handler_support.h"

#include "crypto/rsutil.h"
#include "tlv/tag_length_value.h"

using namespace keywrap_detail;

namespace {

constexpr int kWrappingKeyBytes = 32;

// The wrapping key of one password: its UTF-16LE code units, derived to 32 bytes.
HRESULT passwordKey(const ferry::SecureWString& password, int hashChoice, ferry::SecureBuffer& key) {
    ferry::SecureBuffer bytes;
    if (!password.empty() && wstrToBuf(password, bytes) != S_OK)
        return E_FAIL;
    HRESULT hr = CRSKeyHandlerBase::createBlankKey(key, kWrappingKeyBytes);
    if (hr == S_OK)
        hr = CRSKeyHandlerBase::generateAESPassword(bytes, key, hashChoice);
    return hr;
}

} // namespace

HRESULT CRSKHPasswordHandler::containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) {
    KEYWRAP_LOG_SCOPE(L"CRSKHPasswordHandler::containsKeyTypeXML");
    try {
        return containsElement(wrappedKeysXml, kPassword, RSKH_XML_LOAD_FAILED, RSKH_NO_PASSWORD_ELEMENT);
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHPasswordHandler::containsKeyTypeXML", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHPasswordHandler::containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) {
    KEYWRAP_LOG_SCOPE(L"CRSKHPasswordHandler::containsKeyTypeTLV");
    try {
        std::vector<ferry::SecureWString> passwords;
        return requestPasswords(requestTLV, passwords);
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHPasswordHandler::containsKeyTypeTLV", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHPasswordHandler::createKeyRequestTLV(const ByteBuffer& wrappedKeysXml,
                                                  ferry::SecureBuffer& outTLV) {
    KEYWRAP_LOG_SCOPE(L"CRSKHPasswordHandler::createKeyRequestTLV");
    try {
        return createEmptyRequestEntry(wrappedKeysXml, kPassword, E_FAIL, RSKH_NO_PASSWORD_ELEMENT,
                                       kTagPasswordEntry, kTagPasswordList, true, outTLV);
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHPasswordHandler::createKeyRequestTLV", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHPasswordHandler::createXML(std::span<const std::uint8_t> requestTLV,
                                        std::span<const std::uint8_t> FEK, ByteBuffer& outXml,
                                        int hashChoice) {
    KEYWRAP_LOG_SCOPE(L"CRSKHPasswordHandler::createXML");
    try {
        std::vector<ferry::SecureWString> passwords;
        if (requestPasswords(requestTLV, passwords) != S_OK) {
            KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKHPasswordHandler::createXML", L"containsKeyTypeTLV() Failed");
            return E_FAIL;
        }
        pugi::xml_document doc;
        if (!newWrappedKeysDocument(doc))
            return E_FAIL;
        const pugi::xml_node root = doc.document_element();
        for (const ferry::SecureWString& password : passwords) {
            ferry::SecureBuffer key;
            HRESULT hr = passwordKey(password, hashChoice, key);
            ByteBuffer wrapped;
            if (hr == S_OK)
                hr = encryptAES(key, FEK, wrapped);
            ByteBuffer text;
            if (hr == S_OK && base64EncodeBuffer(wrapped, text) != S_OK)
                hr = E_FAIL;
            if (hr != S_OK) {
                KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKHPasswordHandler::createXML",
                      L"Wrapping the key failed 0x%X", static_cast<unsigned>(hr));
                return hr;
            }
            appendKeyElement(root, kPassword,
                             std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        }
        appendSerialized(doc, outXml);
        return S_OK;
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHPasswordHandler::createXML", L"Exception occured ");
        return E_FAIL;
    }
}

HRESULT CRSKHPasswordHandler::decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                                std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                                ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) {
    KEYWRAP_LOG_SCOPE(L"CRSKHPasswordHandler::decryptKeyFromXML");
    try {
        std::vector<ferry::SecureWString> passwords;
        if (const HRESULT hr = requestPasswords(requestTLV, passwords); hr != S_OK)
            return hr;
        pugi::xml_document doc;
        if (!loadXml(wrappedKeysXml, doc)) {
            KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKHPasswordHandler::decryptKeyFromXML", L"loadXML() Failed");
            return RSKH_XML_LOAD_FAILED;
        }
        const pugi::xml_node wrappedKeys = findWrappedKeys(doc);
        if (!wrappedKeys)
            return RSKH_NO_KEY;
        const WrappedKeysAttributes attrs = readWrappedKeysAttributes(wrappedKeys);
        IV = attrs.iv;

        // The wrapped keys, decoded once; each password's key is derived once.
        const std::vector<ByteBuffer> blobs = decodeWrappedKeys(wrappedKeys, kPassword);
        for (const ferry::SecureWString& password : passwords) {
            ferry::SecureBuffer key;
            if (passwordKey(password, attrs.hashChoice, key) != S_OK)
                continue;
            for (const ByteBuffer& wrapped : blobs) {
                ferry::SecureBuffer candidate;
                if (decryptAES(key, wrapped, candidate) != S_OK ||
                    !verifyDecryptAES(attrs.hash, candidate, attrs.hashChoice))
                    continue;
                CTagLengthValue success;
                ferry::SecureBuffer record;
                if (success.add(kTagSuccessKey, std::u16string_view(password)) != S_OK ||
                    success.addTag(kTagSuccess) != S_OK || success.addLength() != S_OK ||
                    success.getBuffer(record) != S_OK)
                    return E_FAIL;
                FEK = std::move(candidate);
                successTLV = std::move(record);
                return S_OK;
            }
        }
        return RSKH_NO_KEY;
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, L"CRSKHPasswordHandler::decryptKeyFromXML", L"Exception occured ");
        return E_FAIL;
    }
}
