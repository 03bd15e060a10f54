/*
 * Implements the certificate unlock method. createXML reads the certificate selections from the
 * key request and looks each one up by serial number in its named store. It puts the Base64 FEK
 * plus a NUL into one enveloped message for every certificate it found, and stores the message's
 * Base64 text as the element's wrappedkey. decryptKeyFromXML reverses this: it decodes the first
 * Certificate element, opens it with the personal stores, Base64-decodes the content and checks
 * the result against the WrappedKeys hash. Each public method opens a log scope and runs its body
 * through guarded under its own function name.
 */
#include "keywrap/certificate_handler.h"

#include "handler_support.h"

#include "crypto/rsutil.h"
#include "platform/cert_store.h"
#include "platform/event_log.h"

#include <algorithm>

using namespace keywrap_detail;
using ferry::platform::Certificate;
using ferry::platform::CertStore;
using ferry::platform::CertStoreLocation;

namespace {

// Source name and event id passed to the event log when a selected certificate cannot be found.
constexpr std::u16string_view kEventSource = u"Removable Storage Service";
constexpr std::uint32_t kEventCertificateMissing = 128;
constexpr std::u16string_view kPersonalStore = u"MY";

// Fills items with the entries of list kTagCertificateList inside container kTagCertificateEntry.
// Its code is returned unchanged by containsKeyTypeTLV, while createXML turns any failure into
// E_FAIL.
HRESULT requestSelections(std::span<const std::uint8_t> requestTLV, std::vector<ferry::SecureBuffer>& items) {
    return requestListItems(requestTLV, kTagCertificateEntry, kTagCertificateList, items);
}

using Selection = ferry::tlv::CertificateSelection;

// The certificate of the selection, found by its serial number text in the named store; it must carry a
// key-usage extension. Empty when there is none.
Certificate findRecipient(const Selection& selection) {
    // The location comes from the selection's flag: non-zero means the user's stores, zero means
    // the computer's. A store that fails to open gives an empty result, the same as a missing
    // certificate.
    CertStore store;
    const CertStoreLocation location =
        selection.currentUser ? CertStoreLocation::CurrentUser : CertStoreLocation::LocalMachine;
    if (ferry::platform::certStoreProvider().openStore(selection.storeName, location, store) != S_OK)
        return {};
    for (const Certificate& cert : store.certificates) {
        // Matches on the serial number text, not the raw bytes. A matching certificate without a
        // key-usage extension is skipped, and the loop keeps looking, so a later certificate with
        // the same serial number and the extension can still be chosen.
        if (ferry::platform::serialNumberText(cert.serialNumber()) != selection.serialNumber)
            continue;
        KVLOG(KVRSLOG::TRACE_INFO, L"CRSKHCertificateHandler::createXML",
              L"Certificate with Serial Number matched");
        if (cert.hasKeyUsageExtension())
            return cert;
    }
    return {};
}

void reportMissing(const Selection& selection) {
    KVLOG(KVRSLOG::TRACE_ERROR, L"CRSKHCertificateHandler::createXML",
          L"Could not find certificate with Serial Number %ls",
          KVRSLOG::wide(selection.serialNumber).c_str());
    // The serial number text is the only insertion string, and the category is 0.
    ferry::platform::eventLog().reportWarning(kEventSource, 0, kEventCertificateMissing,
                                              {selection.serialNumber});
}

// Base64 text with every CR LF pair removed.
void removeLineBreaks(ByteBuffer& text) {
    // Only an exact CR LF pair is dropped, so a lone CR or LF survives. For example,
    // "QUJD\r\nREVG" becomes "QUJDREVG". The result becomes a single XML text node.
    ByteBuffer out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    text = std::move(out);
}

} // namespace

HRESULT CRSKHCertificateHandler::containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) {
    static constexpr const wchar_t* kFunction = L"CRSKHCertificateHandler::containsKeyTypeXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        // Load failure gives E_FAIL here, unlike the 500 of the password and workstation handlers.
        // No WrappedKeys element gives RSKH_NO_KEY.
        return containsElement(wrappedKeysXml, kCertificate, E_FAIL, RSKH_NO_CERTIFICATE_ELEMENT);
    });
}

HRESULT CRSKHCertificateHandler::containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHCertificateHandler::containsKeyTypeTLV";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureBuffer> items;
        return requestSelections(requestTLV, items);
    });
}

HRESULT CRSKHCertificateHandler::createKeyRequestTLV(const ByteBuffer& wrappedKeysXml,
                                                     ferry::SecureBuffer& outTLV) {
    static constexpr const wchar_t* kFunction = L"CRSKHCertificateHandler::createKeyRequestTLV";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        // false selects non-string items, so each "Certificate" element gets one empty item rather
        // than an empty string.
        return createEmptyRequestEntry(wrappedKeysXml, kCertificate, E_FAIL, RSKH_NO_CERTIFICATE_ELEMENT,
                                       kTagCertificateEntry, kTagCertificateList, false, outTLV);
    });
}

HRESULT CRSKHCertificateHandler::createXML(std::span<const std::uint8_t> requestTLV,
                                           std::span<const std::uint8_t> FEK, ByteBuffer& outXml,
                                           int /*hashChoice*/) {
    static constexpr const wchar_t* kFunction = L"CRSKHCertificateHandler::createXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        std::vector<ferry::SecureBuffer> items;
        // Any failure code from reading the request, including "not a key request", is reported as
        // E_FAIL.
        if (requestSelections(requestTLV, items) != S_OK) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"containsKeyTypeTLV() Failed");
            return E_FAIL;
        }
        // The message content: the FEK's Base64 text and one NUL byte.
        ferry::SecureBuffer content;
        // An empty FEK is refused before anything is looked up, so an empty FEK produces no
        // event-log entries.
        if (FEK.empty() || base64EncodeBuffer(FEK, content) != S_OK)
            return E_FAIL;
        content.push_back(0);

        std::vector<Certificate> recipients;
        // A selection that cannot be parsed, or whose certificate is missing, is skipped, so the
        // message can have fewer recipients than the request has items. Only an empty recipient
        // list fails.
        for (const ferry::SecureBuffer& item : items) {
            Selection selection;
            if (ferry::tlv::readCertificateSelection(item, selection) != S_OK) {
                KVLOG(KVRSLOG::TRACE_ERROR, kFunction,
                      L"Certificate selection without serial number or store name");
                continue;
            }
            Certificate cert = findRecipient(selection);
            if (cert.empty()) {
                reportMissing(selection);
                continue;
            }
            recipients.push_back(std::move(cert));
        }
        if (recipients.empty()) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"No recipient certificate");
            return E_FAIL;
        }

        ByteBuffer message;
        ByteBuffer text;
        if (ferry::platform::encryptEnvelopedMessage(recipients, content, message) != S_OK ||
            base64EncodeBuffer(message, text) != S_OK) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"CryptEncryptMessage() Failed");
            return E_FAIL;
        }
        // Line breaks are stripped after encoding, so the text stored in the element is one
        // unbroken Base64 string.
        removeLineBreaks(text);

        pugi::xml_document doc;
        if (!newWrappedKeysDocument(doc))
            return E_FAIL;
        // The wrappedkey element gets method "rc4", while hashmethod is always "kdf2" from
        // appendKeyElement.
        appendKeyElement(doc.document_element(), kCertificate, asText(text), "rc4");
        // outXml is only touched here, after every check has passed, so a failed call leaves the
        // caller's buffer as it was.
        appendSerialized(doc, outXml);
        return S_OK;
    });
}

HRESULT CRSKHCertificateHandler::decryptKeyFromXML(const ByteBuffer& wrappedKeysXml,
                                                   std::span<const std::uint8_t> /*requestTLV*/,
                                                   ByteBuffer& IV, ferry::SecureBuffer& FEK,
                                                   ferry::SecureBuffer& /*successTLV*/) {
    static constexpr const wchar_t* kFunction = L"CRSKHCertificateHandler::decryptKeyFromXML";
    KEYWRAP_LOG_SCOPE(kFunction);
    return guarded(kFunction, [&] {
        WrappedKeysDocument wk;
        if (const HRESULT hr = openWrappedKeys(wrappedKeysXml, E_FAIL, kFunction, wk); hr != S_OK)
            return hr;
        // IV is assigned before the element is checked, so it is filled even when the call later
        // fails.
        IV = wk.attrs.iv;
        // Only the first "Certificate" element is tried; later ones are ignored.
        const pugi::xml_node element = wk.wrappedKeys.child(kCertificate);
        if (!element)
            return RSKH_NO_CERTIFICATE_ELEMENT;
        ByteBuffer message;
        if (base64DecodeBuffer(elementText(element.child("wrappedkey")), message) != S_OK)
            return E_FAIL;

        // The personal stores of the user and of the computer, in that order.
        CertStore user;
        CertStore machine;
        std::vector<const CertStore*> stores;
        auto& provider = ferry::platform::certStoreProvider();
        // A store that fails to open is left out rather than failing the call. The message is then
        // tried against whichever stores did open, the user's first.
        if (provider.openStore(kPersonalStore, CertStoreLocation::CurrentUser, user) == S_OK)
            stores.push_back(&user);
        if (provider.openStore(kPersonalStore, CertStoreLocation::LocalMachine, machine) == S_OK)
            stores.push_back(&machine);

        ferry::SecureBuffer content;
        if (ferry::platform::decryptEnvelopedMessage(stores, message, content) != S_OK) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"CryptDecryptMessage() Failed");
            return E_FAIL;
        }
        // The content is Base64 text, so it must be decoded before the hash check. A failed decode
        // or a failed check both give RSKH_NO_KEY, and FEK is written only after both pass.
        ferry::SecureBuffer candidate;
        if (base64DecodeBuffer(content, candidate) != S_OK ||
            !verifyDecryptAES(wk.attrs.hash, candidate, wk.attrs.hashChoice)) {
            KVLOG(KVRSLOG::TRACE_ERROR, kFunction, L"verifyDecryptAES() Failed");
            return RSKH_NO_KEY;
        }
        FEK = std::move(candidate);
        return S_OK;
    });
}
