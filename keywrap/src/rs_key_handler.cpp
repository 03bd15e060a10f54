/*
 * Combines the password, certificate and workstation methods into one WrappedKeys document and
 * reads it back. createXML first builds the root with the FEK hash, the optional Base64 IV and the
 * SHAFunction marker. It then lets each method that recognises the request write its own elements,
 * and appendWrappedKeys merges their children into the root, reparsing and reserialising both
 * texts on each merge. decryptKeyFromXML and attemptDefaultKeys try the methods in a fixed order
 * and stop at the first one that yields an FEK.
 */
#include "keywrap/rs_key_handler.h"

#include "handler_support.h"

#include "crypto/rsutil.h"
#include "keywrap/certificate_handler.h"
#include "keywrap/password_handler.h"
#include "keywrap/workstation_handler.h"

namespace ferry::keywrap {

using namespace keywrap_detail;

namespace {

// The verification hash of the FEK: 32 derived bytes as Base64 text.
constexpr int kKeyHashBytes = 32;

// Asks one method to write its elements and appends them to the output. True when the method wrote
// them (its result is S_OK: any other code, positive ones included, means it wrote nothing usable).
bool appendMethod(CRSKeyHandler& handler, CRSKeyHandlerBase& method, const wchar_t* name,
                  std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK, int hashChoice,
                  ByteBuffer& out) {
    // A request without this method's entries skips the method silently. Only a failing createXML
    // is logged.
    if (method.containsKeyTypeTLV(requestTLV) != S_OK)
        return false;
    ByteBuffer methodXml;
    const HRESULT hr = method.createXML(requestTLV, FEK, methodXml, hashChoice);
    if (hr != S_OK) {
        KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKeyHandler::createXML", L"%ls.createXML() Failed 0x%X", name,
              static_cast<unsigned>(hr));
        return false;
    }
    // appendWrappedKeys replaces `out` only on success, so a failed merge keeps the elements of
    // earlier methods.
    return handler.appendWrappedKeys(out, methodXml) == S_OK;
}

void logContains(const wchar_t* function, const wchar_t* text) {
    KVLOG(KVRSLOG::TRACE_INFO, function, L"%ls", text);
}

} // namespace

CRSKeyHandler::CRSKeyHandler() {
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
}

HRESULT CRSKeyHandler::createXML(ByteBuffer& outWrappedKeysXml, std::span<const std::uint8_t> requestTLV,
                                 std::span<const std::uint8_t> FEK, const ByteBuffer& IV, int hashChoice) {
    static constexpr const wchar_t* kFunction = L"CRSKeyHandler::createXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    const HRESULT result = guarded(kFunction, [&] {
        // Checked before any handler is built. On this return outWrappedKeysXml is left as it was.
        if (FEK.empty()) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"bufFileEncryptionKey.size() <= 0");
            return RSKH_EMPTY_FEK;
        }
        CRSKHPasswordHandler rsKeyPass;
        CRSKHCertificateHandler rsKeyCert;
        CRSKHWorkstationHandler rsKeyAWK;

        ByteBuffer out;
        // If the root cannot be built, no method runs and its code is returned.
        const HRESULT hr = createWrappedKeysNode(FEK, IV, hashChoice, out);
        bool written = false;
        if (hr == S_OK) {
            // `|=` does not short-circuit, so every method is tried even after one has written.
            // Example: a request with only passwords gives true from the password method and false
            // from the others, so written is true. Only the password method gets the caller's
            // hashChoice; the certificate and workstation methods get 0.
            written |= appendMethod(*this, rsKeyPass, L"rsKeyPass", requestTLV, FEK, hashChoice, out);
            written |= appendMethod(*this, rsKeyCert, L"rsKeyCert", requestTLV, FEK, 0, out);
            written |= appendMethod(*this, rsKeyAWK, L"rsKeyAWK", requestTLV, FEK, 0, out);
        }
        if (!written) {
            KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKeyHandler::createXML",
                  L"FAILED(hr1) && FAILED(hr2) && FAILED(hr3)");
            outWrappedKeysXml.clear();
            // The root's own failure code wins; a root that was built with no method writing gives
            // E_FAIL.
            return hr != S_OK ? hr : E_FAIL;
        }
        outWrappedKeysXml = std::move(out);
        return S_OK;
    });
    // An exception in the body also arrives here as E_FAIL, so the output is cleared in that case
    // too.
    if (result == E_FAIL)
        outWrappedKeysXml.clear();
    return result;
}

HRESULT CRSKeyHandler::createWrappedKeysNode(std::span<const std::uint8_t> FEK, const ByteBuffer& IV,
                                             int hashChoice, ByteBuffer& outXml) {
    static constexpr const wchar_t* kFunction = L"CRSKeyHandler::createWrappedKeysNode";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        if (FEK.empty())
            return RSKH_EMPTY_FEK;
        pugi::xml_document doc;
        if (!newWrappedKeysDocument(doc))
            return E_FAIL;
        pugi::xml_node root = doc.document_element();
        // Only hashChoice 1 is marked. readWrappedKeysAttributes maps this marker back to 1 when
        // unwrapping, so both sides derive the hash the same way.
        if (hashChoice == 1)
            root.append_attribute("SHAFunction").set_value("hash2");
        if (!IV.empty()) {
            KVLOG(KVRSLOG::TRACE_VERBOSE, kFunction, L"bufIV.size() > 0");
            ByteBuffer ivText;
            if (base64EncodeBuffer(IV, ivText) != S_OK)
                return E_FAIL;
            // The IV is stored as Base64 text of its own length.
            root.append_attribute("iv").set_value(reinterpret_cast<const char*>(ivText.data()),
                                                  ivText.size());
        }
        ByteBuffer hash;
        // The hash is derived with the same hashChoice that the marker records, so the unwrap
        // check derives a matching hash.
        if (CRSKeyHandlerBase::createBlankKey(hash, kKeyHashBytes) != S_OK ||
            CRSKeyHandlerBase::generateKeyHash(FEK, hash, hashChoice) != S_OK)
            return E_FAIL;
        root.append_attribute("hash").set_value(reinterpret_cast<const char*>(hash.data()), hash.size());
        // outXml is replaced, not appended to.
        outXml.clear();
        appendSerialized(doc, outXml);
        return S_OK;
    });
}

HRESULT CRSKeyHandler::appendWrappedKeys(ByteBuffer& outXml, const ByteBuffer& methodXml) {
    static constexpr const wchar_t* kFunction = L"CRSKeyHandler::appendWrappedKeys";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        pugi::xml_document document;
        pugi::xml_document keysDocument;
        // outXml must already hold a loadable document, such as the one from
        // createWrappedKeysNode.
        if (!loadXml(outXml, document)) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"spDocument->loadXML() Failed");
            return E_FAIL;
        }
        if (!loadXml(methodXml, keysDocument)) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"spKeysDoc->loadXML() Failed");
            return E_FAIL;
        }
        pugi::xml_node root = document.document_element();
        // Every child node of the method's root (element or not) is copied in order. The
        // attributes of that root are not copied.
        for (pugi::xml_node child : keysDocument.document_element().children())
            root.append_copy(child);
        ByteBuffer text;
        appendSerialized(document, text);
        // outXml changes only after both texts loaded, so a failure leaves it as it was.
        outXml = std::move(text);
        return S_OK;
    });
}

HRESULT CRSKeyHandler::decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                         std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                         ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKeyHandler::decryptKeyFromXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        CRSKHPasswordHandler rsKeyPass;
        CRSKHCertificateHandler rsKeyCert;
        CRSKHWorkstationHandler rsKeyAWK;

        // Order: password, then certificate, then workstation. A method whose elements are present
        // but whose keys fail falls through to the next method.
        if (rsKeyPass.containsKeyTypeXML(wrappedKeysXml) == S_OK) {
            if (rsKeyPass.decryptKeyFromXML(wrappedKeysXml, requestTLV, IV, FEK, successTLV) == S_OK)
                return S_OK;
        } else {
            logContains(kFunction, L"rsKeyPass.containsKeyTypeXML Failed");
        }
        if (rsKeyCert.containsKeyTypeXML(wrappedKeysXml) == S_OK) {
            if (rsKeyCert.decryptKeyFromXML(wrappedKeysXml, requestTLV, IV, FEK, successTLV) == S_OK)
                return S_OK;
        } else {
            logContains(kFunction, L"rsKeyCert.containsKeyTypeXML Failed");
        }
        // The workstation result is final, success or not. Without UPC elements, its containment
        // code (no UPC element, load failure or 502) is returned, even when an earlier method had
        // failed for another reason.
        const HRESULT hr = rsKeyAWK.containsKeyTypeXML(wrappedKeysXml);
        if (hr == S_OK)
            return rsKeyAWK.decryptKeyFromXML(wrappedKeysXml, requestTLV, IV, FEK, successTLV);
        logContains(kFunction, L"rsKeyAWK.containsKeyTypeXML Failed");
        return hr;
    });
}

HRESULT CRSKeyHandler::attemptDefaultKeys(const ByteBuffer& wrappedKeysXml,
                                          std::span<const std::uint8_t> defaultKeysTLV, ByteBuffer& IV,
                                          ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKeyHandler::attemptDefaultKeys";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        CRSKHPasswordHandler rsKeyPass;
        CRSKHCertificateHandler rsKeyCert;
        CRSKHWorkstationHandler rsKeyAWK;

        HRESULT hr = E_FAIL;
        // The workstation method has no default key here: with or without UPC elements it cannot open.
        logContains(kFunction, rsKeyAWK.containsKeyTypeXML(wrappedKeysXml) == S_OK
                                   ? L"rsKeyAWK.containsKeyTypeXML() Success"
                                   : L"rsKeyAWK.containsKeyTypeXML() Failure");
        if (rsKeyPass.containsKeyTypeXML(wrappedKeysXml) == S_OK) {
            logContains(kFunction, L"rsKeyPass.containsKeyTypeXML() Success");
            // The default keys are read as an ordinary password request. A failure falls through
            // to the certificate method.
            hr = rsKeyPass.decryptKeyFromXML(wrappedKeysXml, defaultKeysTLV, IV, FEK, successTLV);
            if (hr == S_OK)
                return S_OK;
        } else {
            logContains(kFunction, L"rsKeyPass.containsKeyTypeXML() Failure");
        }
        KVLOG(KVRSLOG::TRACE_INFO, kFunction, L"hr != S_OK");
        if (rsKeyCert.containsKeyTypeXML(wrappedKeysXml) == S_OK) {
            logContains(kFunction, L"rsKeyCert.containsKeyTypeXML() Success");
            // The certificate method's result is returned as it is.
            return rsKeyCert.decryptKeyFromXML(wrappedKeysXml, defaultKeysTLV, IV, FEK, successTLV);
        }
        logContains(kFunction, L"rsKeyCert.containsKeyTypeXML() Failure");
        // Reached when the password method failed or was absent and there are no Certificate
        // elements.
        return E_FAIL;
    });
}

} // namespace ferry::keywrap
