// CRSKHCertificateHandler: wraps the FEK for recipient certificates in one PKCS #7 enveloped-data
// message ("Certificate" element), and unwraps it with a private key of the personal ("MY") stores of
// the user and of the computer.
//
//   <Certificate hashmethod="kdf2"><wrappedkey method="rc4">Base64(message DER)</wrappedkey></Certificate>
//
// The message's content is the Base64 text of the FEK followed by one NUL byte. Key request entry:
// container 1003 holding list 1006, each item a container 1100 with 1101 (serial number text: upper-case
// hexadecimal, least significant byte first), 1102 (unused), 1103 (store name) and 1104 (non-zero: the
// user's stores, 0: the computer's).
#pragma once

#include "keywrap/key_handler_base.h"

namespace ferry::keywrap {

class CRSKHCertificateHandler : public CRSKeyHandlerBase {
public:
    // 0 with a "Certificate" child of "WrappedKeys"; E_FAIL the XML does not load, 502 no "WrappedKeys",
    // 509 no "Certificate".
    HRESULT containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) override;
    HRESULT containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) override;
    // Container 1003 with list 1006 holding one empty item per "Certificate" element (509 without one).
    HRESULT createKeyRequestTLV(const ByteBuffer& wrappedKeysXml, ferry::SecureBuffer& outTLV) override;
    // One "Certificate" element whose message has one recipient per selected certificate that was found
    // (with a key-usage extension) in its store. A selection that is not found is logged and reported to
    // the event log (source "Removable Storage Service", id 128). E_FAIL without any recipient. The hash
    // choice is not used.
    HRESULT createXML(std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK,
                      ByteBuffer& outXml, int hashChoice) override;
    // Opens the first "Certificate" element's message with the personal stores. E_FAIL when no key opens
    // it, 502 when the content does not verify. The request and the success output are not used.
    HRESULT decryptKeyFromXML(const ByteBuffer& wrappedKeysXml, std::span<const std::uint8_t> requestTLV,
                              ByteBuffer& IV, ferry::SecureBuffer& FEK,
                              ferry::SecureBuffer& successTLV) override;
};

} // namespace ferry::keywrap
