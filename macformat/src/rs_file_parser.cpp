/*
 * Writes and reads the password-protected XML header. buildXML takes the first password from a TLV
 * key request, derives a 32-byte hash of the file encryption key, and wraps that key under a key
 * derived from the password. It then Base64-encodes the IV, hash and wrapped key into UTF-16 XML
 * whose prolog carries the header's own byte length as digits. createXML writes that header at
 * offset 0 of a file. getFileEncryptionKeyFromXML goes the other way: it extracts the WrappedKeys
 * section and hands it to the password handler.
 */
#include "macformat/rs_file_parser.h"

#include "container/file_format.h"
#include "container/rs_file_parser.h"
#include "crypto/key_derivation.h"
#include "crypto/rsutil.h"
#include "keywrap/password_handler.h"
#include "macformat/rs_util.h"
#include "platform/io_seam.h"
#include "tlv/key_request.h"

using ferry::container::CRSFileParser;
using ferry::keywrap::CRSKHPasswordHandler;

namespace ferry::macformat {

namespace format = ferry::format;

namespace {

// Widens each byte to one UTF-16 unit, which is exact for the ASCII text passed here (Base64 and
// decimal digits).
std::u16string ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The first password of a key request.
bool firstPassword(std::span<const std::uint8_t> request, ferry::SecureWString& password) {
    std::vector<ferry::SecureWString> passwords;
    // Fails when the request cannot be read or holds no password; any further passwords are
    // ignored.
    if (ferry::tlv::requestPasswords(request, passwords) != S_OK || passwords.empty())
        return false;
    password = std::move(passwords.front());
    return true;
}

// The CDATA section of a name; a "]]>" inside it is split over two sections.
std::u16string cdata(std::u16string_view name) {
    std::u16string text = format::xmlSafeText(name);
    std::u16string out = u"<![CDATA[";
    // Each "]]>" is split after its "]]", which closes the section, and the ">" opens a new one.
    // For example, "a]]>b" gives <![CDATA[a]]]]><![CDATA[>b]]>.
    for (std::size_t at = 0;;) {
        const auto end = text.find(u"]]>", at);
        if (end == std::u16string::npos) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, end + 2 - at) + u"]]><![CDATA[";
        at = end + 2;
    }
    return out + u"]]>";
}

} // namespace

int RSFileParser::buildXML(const wstring16& fileName, std::span<const std::uint8_t> tlvBuffer,
                           std::span<const std::uint8_t> fekBuffer, const ByteBuffer& ivBuffer,
                           ByteBuffer& header, std::uint32_t alignment) {
    try {
        // An empty key or an alignment that isUsableAlignment rejects fails before any derivation.
        if (fekBuffer.empty() || !format::isUsableAlignment(alignment))
            return -1;
        ferry::SecureWString password;
        if (!firstPassword(tlvBuffer, password))
            return -1;

        // Key hash: the FEK derived to 32 bytes with hash choice 0. Wrapped key: the FEK under the key
        // derived from the password's UTF-16LE bytes.
        ferry::SecureBuffer hash(32), key(32), passwordBytes;
        ByteBuffer wrapped;
        if (ferry::crypto::deriveKey(fekBuffer, hash, 0) != S_OK ||
            wstrToBuf(password, passwordBytes) != S_OK ||
            ferry::crypto::derivePasswordKey(passwordBytes, key, 0) != S_OK ||
            ferry::crypto::aesEcbEncrypt(key, fekBuffer, wrapped) != S_OK)
            return -1;
        const std::string ivText = RSUtil::base64EncodedString(ivBuffer);
        const std::string hashText = RSUtil::base64EncodedString(hash);
        const std::string wrappedText = RSUtil::base64EncodedString(wrapped);
        // RSUtil returns empty text for empty input or an OpenSSL failure, so an empty IV also
        // ends here with -1.
        if (ivText.empty() || hashText.empty() || wrappedText.empty())
            return -1;

        // The prolog is cut two units short and followed by the size placeholder. The units
        // overwritten below, starting at unit kPrologUnits, therefore fall on byte 2*kPrologUnits,
        // where getXMLHeaderSize reads the digits.
        std::u16string text = std::u16string(format::kProlog.substr(0, format::kPrologUnits - 2)) +
                              std::u16string(format::kSizePlaceholder) + u"-->";
        text += u"<KVTEncryptedDataFile version=";
        text += u"\"3.4.0\">";
        text += u"<FileInformation><filename>" + cdata(fileName) + u"</filename>";
        text += u"<created>Mon, 10 Jul 2009 16:11:20 UT-0800</created></FileInformation>";
        text += u"<AlignmentLength>" + ascii(std::to_string(alignment)) + u"</AlignmentLength>";
        text += u"<WrappedKeys iv=\"" + ascii(ivText) + u"\"";
        text += u" hash=\"" + ascii(hashText) + u"\">";
        text += u"<Password hashmethod=\"kdf2\">";
        text += u"<wrappedkey>" + ascii(wrappedText) + u"</wrappedkey></Password>";
        text += u"</WrappedKeys>\r\n";
        text += u"</KVTEncryptedDataFile>\r\n";

        // The size is the byte count of the finished text, two bytes per unit, which the reader
        // takes as the whole header's length.
        const auto digits = format::sizeDigits(2 * static_cast<std::uint64_t>(text.size()), false);
        if (!digits)
            return -1;
        text.replace(format::kPrologUnits, format::kSizeDigits, *digits);
        ByteBuffer bytes;
        if (wstrToBuf(text, bytes) != S_OK)
            return -1;
        header = std::move(bytes);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Builds the header with buildXML's default alignment, writes it at offset 0, and reports its byte
// length. Nothing is written when building fails.
int RSFileParser::createXML(const wstring16& fileName, std::span<const std::uint8_t> tlvBuffer,
                            std::span<const std::uint8_t> fekBuffer, const ByteBuffer& ivBuffer, ferry::platform::FileHandle fd,
                            std::int32_t& xmlHeaderSize) {
    ByteBuffer header;
    if (buildXML(fileName, tlvBuffer, fekBuffer, ivBuffer, header) != 0)
        return -1;
    if (ferry::io::pwriteFull(fd, header.data(), header.size(), 0) != 0)
        return -1;
    xmlHeaderSize = static_cast<std::int32_t>(header.size());
    return 0;
}

// Needs a WrappedKeys section in the header. The password handler then unwraps the key from it
// with the passwords in tlvBuffer, filling the IV, the key and the reply TLV. Any failure or
// exception gives -1.
int RSFileParser::getFileEncryptionKeyFromXML(std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> tlvBuffer, ByteBuffer& ivBuffer,
                                              ferry::SecureBuffer& fekBuffer,
                                              ferry::SecureBuffer& successTLVBuffer) {
    try {
        ByteBuffer snippet;
        CRSFileParser parser;
        if (parser.getWrappedKeysSnippet(header, snippet) != S_OK)
            return -1;
        CRSKHPasswordHandler passwords;
        return passwords.decryptKeyFromXML(snippet, tlvBuffer, ivBuffer, fekBuffer, successTLVBuffer) == S_OK
                   ? 0
                   : -1;
    } catch (...) {
        return -1;
    }
}

} // namespace ferry::macformat
