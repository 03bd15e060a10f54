// CRSKeyHandler: the single entry point through which the container code wraps a new file's FEK for
// every unlock method of the request and unwraps the FEK of an existing file. It owns the WrappedKeys
// element of the header:
//
//   <WrappedKeys SHAFunction="hash2" iv="Base64(IV)" hash="verification hash"><Password .../>...
//       <Certificate .../><UPC .../></WrappedKeys>  followed by CR LF
//
// ("SHAFunction" only with hash choice 1, "iv" only with an IV; no declaration, no whitespace inside).
// Each operation creates the three method handlers it needs and asks them in a fixed order. XML passes
// as UTF-16LE bytes without byte-order mark or terminator. No data members; calls share nothing.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstdint>
#include <span>

namespace ferry::keywrap {

class CRSKeyHandler {
public:
    CRSKeyHandler();

    // Builds the complete WrappedKeys text for the methods of the request (passwords with the hash
    // choice; certificates and workstation keys with hash choice 0). 0 when at least one method wrote its
    // elements; E_FAIL when none did (the output is then emptied); 514 for an empty FEK.
    HRESULT createXML(ByteBuffer& outWrappedKeysXml, std::span<const std::uint8_t> requestTLV,
                      std::span<const std::uint8_t> FEK, const ByteBuffer& IV, int hashChoice);

    // The bare WrappedKeys element with its attributes (and CR LF). 0, E_FAIL or 514.
    HRESULT createWrappedKeysNode(std::span<const std::uint8_t> FEK, const ByteBuffer& IV, int hashChoice,
                                  ByteBuffer& outXml);

    // Moves every child element of the method XML's root into the root of the output XML, in order, and
    // replaces the output with the re-serialised document. When either does not load the output stays as
    // it was and E_FAIL is returned.
    HRESULT appendWrappedKeys(ByteBuffer& outXml, const ByteBuffer& methodXml);

    // Unwraps with the keys of the request, asking the password, then the certificate, then the
    // workstation handler. 0, or the last handler's code.
    HRESULT decryptKeyFromXML(const ByteBuffer& wrappedKeysXml, std::span<const std::uint8_t> requestTLV,
                              ByteBuffer& IV, ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV);

    // Unwraps without asking the user: the workstation method (which has no default key), then the
    // passwords of the default-keys request the caller built, then the certificates of the personal
    // stores. 0 or a failure code.
    HRESULT attemptDefaultKeys(const ByteBuffer& wrappedKeysXml, std::span<const std::uint8_t> defaultKeysTLV,
                               ByteBuffer& IV, ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV);
};

} // namespace ferry::keywrap
