// CRSKHPasswordHandler: wraps the FEK under keys derived from passwords ("Password" elements).
//
//   <Password hashmethod="kdf2"><wrappedkey>Base64(AES-256-ECB(key, FEK))</wrappedkey></Password>
//
// key = generateAESPassword(the password's UTF-16LE bytes, 32 bytes, hash choice). Key request entry:
// container 1002 holding list 1005 of password strings. Success record: container 2000 holding item
// 2100, the password that opened the file.
#pragma once

#include "keywrap/key_handler_base.h"

namespace ferry::keywrap {

class CRSKHPasswordHandler : public CRSKeyHandlerBase {
public:
    // 0 with a "Password" child of "WrappedKeys"; 500 the XML does not load, 502 no "WrappedKeys",
    // 507 no "Password".
    HRESULT containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) override;
    HRESULT containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) override;
    // Container 1002 with list 1005 holding one empty string per "Password" element (507 without one,
    // E_FAIL when the XML does not load), for the user interface to fill.
    HRESULT createKeyRequestTLV(const ByteBuffer& wrappedKeysXml, ferry::SecureBuffer& outTLV) override;
    // One "Password" element per password of the request, in request order. E_FAIL when the request
    // holds no password.
    HRESULT createXML(std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK,
                      ByteBuffer& outXml, int hashChoice) override;
    // Tries every password of the request (in order) against every "Password" element (in document
    // order). 0 on success, 502 when none verified, 500 when the XML does not load.
    HRESULT decryptKeyFromXML(const ByteBuffer& wrappedKeysXml, std::span<const std::uint8_t> requestTLV,
                              ByteBuffer& IV, ferry::SecureBuffer& FEK,
                              ferry::SecureBuffer& successTLV) override;
};

} // namespace ferry::keywrap
