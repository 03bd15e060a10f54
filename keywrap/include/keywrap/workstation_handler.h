// CRSKHWorkstationHandler: wraps the FEK directly under raw AES keys supplied in the key request
// ("UPC" elements), without derivation.
//
//   <UPC hashmethod="kdf2"><wrappedkey>Base64(AES-ECB(workstation key, FEK))</wrappedkey></UPC>
//
// Key request entry: container 1004 holding list 1007 of raw keys (16, 24 or 32 bytes).
#pragma once

#include "keywrap/key_handler_base.h"

namespace ferry::keywrap {

class CRSKHWorkstationHandler : public CRSKeyHandlerBase {
public:
    // 0 with a "UPC" child of "WrappedKeys"; 500 the XML does not load, 502 no "WrappedKeys", 508 no "UPC".
    HRESULT containsKeyTypeXML(const ByteBuffer& wrappedKeysXml) override;
    HRESULT containsKeyTypeTLV(std::span<const std::uint8_t> requestTLV) override;
    // Container 1004 with list 1007 holding one empty item per "UPC" element (508 without one).
    HRESULT createKeyRequestTLV(const ByteBuffer& wrappedKeysXml, ferry::SecureBuffer& outTLV) override;
    // One "UPC" element per key of the request, in order; a key AES does not accept adds none. The hash
    // choice is not used. The first failure code when no element could be written.
    HRESULT createXML(std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK,
                      ByteBuffer& outXml, int hashChoice) override;
    // Tries every key of the request against every "UPC" element. 0 on success, 502 when none verified.
    // No success record is written.
    HRESULT decryptKeyFromXML(const ByteBuffer& wrappedKeysXml, std::span<const std::uint8_t> requestTLV,
                              ByteBuffer& IV, ferry::SecureBuffer& FEK,
                              ferry::SecureBuffer& successTLV) override;
};

} // namespace ferry::keywrap
