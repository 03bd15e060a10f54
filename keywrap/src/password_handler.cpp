/*
 * Implements the password method of key wrapping. createXML reads the request's passwords and
 * derives a 32-byte key from each one. It AES-ECB-encrypts the FEK with that key and writes one
 * Base64 "Password" element per password. decryptKeyFromXML reverses this: it tries each requested
 * password against every stored Password element until one yields an FEK whose hash matches the
 * stored hash, and then records which password worked. The other methods only check for, or
 * describe, Password elements and password entries.
 */
#include "keywrap/password_handler.h"

#include "handler_support.h"

#include "crypto/key_derivation.h"
#include "crypto/rsutil.h"

namespace ferry::keywrap {

using namespace keywrap_detail;

namespace {

// Size of the wrapping key that derivePasswordKey fills.
constexpr int kWrappingKeyBytes = 32;

// The wrapping key of one password: its UTF-16LE code units, derived to 32 bytes (generateAESPassword),
// once per run when the run keeps a cache of derived keys.
HRESULT passwordKey(const ferry::SecureWString& password, int hashChoice, ferry::SecureBuffer& key) {
    ferry::SecureBuffer bytes;
    // An empty password is not converted, so its key is derived from zero bytes rather than
    // failing.
    if (!password.empty() && wstrToBuf(password, bytes) != S_OK)
        return E_FAIL;
    // The key is first sized to 32 zero bytes. Derivation runs only when the sizing succeeded, and
    // its result is returned.
    HRESULT hr = CRSKeyHandlerBase::createBlankKey(key, kWrappingKeyBytes);
    if (hr == S_OK)
        hr = ferry::crypto::derivePasswordKey(bytes, key, hashChoice);
    return hr;
}

} // namespace

HRESULT CRSKHPasswordHandler::containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) {
    static constexpr const wchar_t* kFunction = L"CRSKHPasswordHandler::containsKeyTypeXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        // S_OK only when the text loads and WrappedKeys has at least one Password child. An
        // unloadable text gives RSKH_XML_LOAD_FAILED.
        return containsElement(wrappedKeysXml, kPassword, RSKH_XML_LOAD_FAILED, RSKH_NO_PASSWORD_ELEMENT);
    });
}

HRESULT CRSKHPasswordHandler::containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHPasswordHandler::containsKeyTypeTLV";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureWString> passwords;
        // Only the result is kept: S_OK when the request reads as a password list. The passwords
        // themselves are dropped.
        return requestPasswords(requestTLV, passwords);
    });
}

HRESULT CRSKHPasswordHandler::createKeyRequestTLV(const ByteBuffer& wrappedKeysXml,
                                                  ferry::SecureBuffer& outTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHPasswordHandler::createKeyRequestTLV";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        // Unlike the containment check, an unloadable text gives E_FAIL here. `true` makes the
        // list entries string lists.
        return createEmptyRequestEntry(wrappedKeysXml, kPassword, E_FAIL, RSKH_NO_PASSWORD_ELEMENT,
                                       kTagPasswordEntry, kTagPasswordList, true, outTLV);
    });
}

HRESULT CRSKHPasswordHandler::createXML(std::span<const std::uint8_t> requestTLV,
                                        std::span<const std::uint8_t> FEK, ByteBuffer& outXml,
                                        int hashChoice) {
    static constexpr const wchar_t* kFunction = L"CRSKHPasswordHandler::createXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureWString> passwords;
        if (requestPasswords(requestTLV, passwords) != S_OK) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"containsKeyTypeTLV() Failed");
            return E_FAIL;
        }
        pugi::xml_document doc;
        if (!newWrappedKeysDocument(doc))
            return E_FAIL;
        // One element is added per password, in request order. An empty password list still
        // returns S_OK, with a WrappedKeys element that has no children.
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
                // Every password wraps the same FEK the same way: one failure fails them all.
                KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"Wrapping the key failed 0x%X",
                      static_cast<unsigned>(hr));
                return hr;
            }
            appendKeyElement(doc.document_element(), kPassword, asText(text));
        }
        // The text is appended after whatever outXml already holds.
        appendSerialized(doc, outXml);
        return S_OK;
    });
}

HRESULT CRSKHPasswordHandler::decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                                std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                                ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHPasswordHandler::decryptKeyFromXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureWString> passwords;
        // A request that does not read as passwords returns its own code before the XML is parsed.
        if (const HRESULT hr = requestPasswords(requestTLV, passwords); hr != S_OK)
            return hr;
        WrappedKeysDocument wk;
        if (const HRESULT hr = openWrappedKeys(wrappedKeysXml, RSKH_XML_LOAD_FAILED, kFunction, wk);
            hr != S_OK)
            return hr;
        // The IV is copied out before any password is tried, so it is set even when RSKH_NO_KEY is
        // returned.
        IV = wk.attrs.iv;
        // The wrapped keys are decoded once and each password's key derived once; the pairs are tried in
        // request order, then document order.
        const std::vector<ByteBuffer> wrapped = decodeWrappedKeys(wk.wrappedKeys, kPassword);
        for (const ferry::SecureWString& password : passwords) {
            ferry::SecureBuffer key;
            ferry::SecureBuffer candidate;
            // A password whose key cannot be derived, or that opens none of the elements, is
            // skipped.
            if (passwordKey(password, wk.attrs.hashChoice, key) != S_OK ||
                !unwrapFirst(key, wrapped, wk.attrs, candidate))
                continue;
            ferry::SecureBuffer record;
            // FEK and successTLV are written only after the record encodes, so a failure here
            // leaves both unchanged.
            if (ferry::tlv::encodeSuccessRecord(password, record) != S_OK)
                return E_FAIL;
            FEK = std::move(candidate);
            successTLV = std::move(record);
            return S_OK;
        }
        // Also reached when the request has no passwords or the document has no Password elements.
        return RSKH_NO_KEY;
    });
}

} // namespace ferry::keywrap
