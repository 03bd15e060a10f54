// RSFileParser (Mac program): writes the header of a new encrypted file as text and hands headers to the
// password key handler. Results: 0 success, -1 failure.
//
// The header it writes, in one piece:
//   <?xml version="1.0" encoding="UTF-16"?><!--KVTRSFileHeaderSize=0x000004a2--><KVTEncryptedDataFile
//   version="3.4.0"><FileInformation><filename><![CDATA[name]]></filename><created>Mon, 10 Jul 2009
//   16:11:20 UT-0800</created></FileInformation><AlignmentLength>512</AlignmentLength><WrappedKeys
//   iv="..." hash="..."><Password hashmethod="kdf2"><wrappedkey>...</wrappedkey></Password>
//   </WrappedKeys>CR LF</KVTEncryptedDataFile>CR LF
// with the size digits in lower case, the version and time stamp fixed, hash choice 0 and the Base64
// of RSUtil.
#pragma once

#include "platform/files.h"
#include "platform/types.h"

#include <cstdint>
#include <span>

namespace ferry::macformat {

class RSFileParser {
public:
    // Builds the header for the first password of the key request and writes it at offset 0 of the
    // open file `fd`; `xmlHeaderSize` receives H.
    int createXML(const wstring16& fileName, std::span<const std::uint8_t> tlvBuffer,
                  std::span<const std::uint8_t> fekBuffer, const ByteBuffer& ivBuffer, ferry::platform::FileHandle fd,
                  std::int32_t& xmlHeaderSize);

    // The same header as bytes, without writing it. `alignment` is the chunk size the content is written
    // with: 512 on every drive the program writes to; a writer that uses another one (on optical media)
    // states it, so that every reader finds the content where it is.
    int buildXML(const wstring16& fileName, std::span<const std::uint8_t> tlvBuffer,
                 std::span<const std::uint8_t> fekBuffer, const ByteBuffer& ivBuffer, ByteBuffer& header,
                 std::uint32_t alignment = 512);

    // Recovers the FEK and IV from a whole header with the passwords of the key request (the password
    // method only).
    int getFileEncryptionKeyFromXML(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> tlvBuffer, ByteBuffer& ivBuffer,
                                    ferry::SecureBuffer& fekBuffer, ferry::SecureBuffer& successTLVBuffer);
};

} // namespace ferry::macformat
