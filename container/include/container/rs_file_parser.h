// CRSFileParser: the single entry point for the header XML of an encrypted file. It answers the two
// questions asked of a header before any key is involved (the alignment, the WrappedKeys element), has
// the key handler recover the FEK and IV from a header, and builds the header of a new file. It holds no
// state; every call loads its own document, so calls may run on any thread.
//
// Headers and wrapped-keys snippets are UTF-16LE bytes without byte-order mark or terminator.
#pragma once

#include "container/rsfp_file_header.h"
#include "platform/hresult.h"
#include "platform/types.h"

#include <span>

namespace ferry::container {

class CRSFileParser {
public:
    CRSFileParser();
    // The environment (clock, zone, version) of the headers that createXML builds.
    explicit CRSFileParser(HeaderEnvironment environment);
    ~CRSFileParser();
    CRSFileParser(const CRSFileParser&) = delete;
    CRSFileParser& operator=(const CRSFileParser&) = delete;

    // The text of /KVTEncryptedDataFile/AlignmentLength, or "0xFFFFFFFF" (S_OK) when there is none.
    // E_FAIL when the header is not XML.
    HRESULT getAlignmentFromXML(std::span<const std::uint8_t> header, wstring16& alignment);

    // The XML of the one WrappedKeys element (searched by name anywhere in the document), UTF-16LE.
    // 500 when the header is not XML; E_FAIL when there is no such element or more than one.
    HRESULT getWrappedKeysSnippet(std::span<const std::uint8_t> header, ByteBuffer& snippet);

    // Recovers the FEK and IV with the keys of the request (the key handler's decryptKeyFromXML).
    HRESULT getFileEncryptionKeyFromXML(std::span<const std::uint8_t> header,
                                        std::span<const std::uint8_t> requestTLV, ByteBuffer& IV,
                                        ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV);

    // Recovers the FEK and IV with the keys available without asking the user: the default-keys request
    // the caller built, and the certificates of the user's stores.
    HRESULT attemptDefaultKeys(std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> defaultKeysTLV, ByteBuffer& IV,
                               ferry::SecureBuffer& FEK, ferry::SecureBuffer& successTLV);
    // The same with an empty default-keys request.
    HRESULT attemptDefaultKeys(std::span<const std::uint8_t> header, ByteBuffer& IV, ferry::SecureBuffer& FEK,
                               ferry::SecureBuffer& successTLV);

    // Builds the header of a new encrypted file into `header`. `path` is not used; `fileName` is the
    // plaintext's name without directory; `alignment` the decimal S; `hashChoice` goes to the key handler.
    HRESULT createXML(const wstring16& path, const wstring16& fileName,
                      std::span<const std::uint8_t> requestTLV, std::span<const std::uint8_t> FEK,
                      const ByteBuffer& IV, ByteBuffer& header, const wstring16& alignment, int hashChoice);

private:
    HeaderEnvironment m_environment;
};

} // namespace ferry::container
