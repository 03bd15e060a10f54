// Reads an encrypted file the way the decryption workflow does: the reader finds the header, the parser
// and key handler recover the key, the file cipher deciphers chunk by chunk, the pad count cuts the end.
#pragma once

#include "container/container_support.h"
#include "container/lrsu_file.h"
#include "container/rs_file_parser.h"
#include "crypto/file_cipher.h"
#include "crypto/rsutil.h"
#include "platform/text.h"

#include <optional>

namespace test_support {

inline std::optional<ferry::SecureBuffer> decryptWithReader(const fs::path& path,
                                                            const std::u16string& password,
                                                            const ferry::platform::VolumeInfo& volumes) {
    ferry::container::CLRSUFile file(volumes);
    if (file.openFile(ferry::text::fromUtf8(path.string())) != S_OK || file.validate() != S_OK ||
        !file.isEncrypted())
        return std::nullopt;
    ByteBuffer header;
    if (wstrToBuf(file.getXMLHeader(), header) != S_OK)
        return std::nullopt;
    ferry::container::CRSFileParser parser;
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    if (parser.getFileEncryptionKeyFromXML(header, passwordRequest({password}), iv, fek, success) != S_OK)
        return std::nullopt;
    file.setFEK(fek);
    file.setIV(iv);
    ferry::SecureBuffer plaintext;
    std::int64_t index = 0;
    for (auto block = file.getNextBlock(); !block.empty(); block = file.getNextBlock(), ++index)
        if (decryptFile(file.getFEK(), block, file.getEncryptedBlockSize(), file.getIV(), index, plaintext) !=
            S_OK)
            return std::nullopt;
    if (plaintext.size() < file.getPaddingLength())
        return std::nullopt;
    plaintext.resize(plaintext.size() - file.getPaddingLength());
    return plaintext;
}

} // namespace test_support
