#include "decrypt_paths.h"

#include "fuzz_support.h"

#include "codec.h"
#include "progress.h"

#include "container/file_reading.h"
#include "crypto/file_cipher.h"
#include "macformat/mac_file_reader.h"
#include "macformat/rs_file_parser.h"
#include "platform/text.h"

namespace ferry::fuzz {

namespace {

Outcome refused(std::string reason) {
    Outcome out;
    out.kind = Outcome::Kind::Refused;
    out.reason = std::move(reason);
    return out;
}

} // namespace

const char* kindName(Outcome::Kind kind) {
    switch (kind) {
    case Outcome::Kind::Plain:
        return "plain";
    case Outcome::Kind::Refused:
        return "refused";
    case Outcome::Kind::Decrypted:
        return "decrypted";
    }
    return "?";
}

Outcome decryptLikeTool(const std::filesystem::path& file, std::span<const std::uint8_t> requestTLV) {
    namespace cli = ferry::cli;
    try {
        const auto facts = cli::recognise(file, driveVolumes());
        if (!facts) {
            Outcome out;
            out.kind = Outcome::Kind::Plain;
            return out;
        }
        check(facts->contentOffset % facts->alignment == 0, "tool: content offset not on the alignment");
        check(facts->contentOffset >= 2 * facts->header.size() + 8, "tool: content offset inside the header");
        const cli::FileKey key = cli::unlock(*facts, requestTLV, true);
        check(key.fek.size() == 16 || key.fek.size() == 24 || key.fek.size() == 32,
              "tool: unlock gave a key of an impossible length");

        Outcome out;
        out.kind = Outcome::Kind::Decrypted;
        const std::uint64_t length = cli::plaintextLength(*facts);
        check(length <= facts->fileSize, "tool: plaintext longer than the file");
        out.plaintext.assign(static_cast<std::size_t>(length), 0);
        std::uint64_t delivered = 0;
        cli::Progress progress(facts->contentLength(), false);
        cli::decryptContent(
            file, *facts, key.fek,
            [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                check(offset <= length && n <= length - offset, "tool: a piece lies outside the plaintext");
                std::copy(data, data + n, out.plaintext.begin() + static_cast<std::ptrdiff_t>(offset));
                delivered += n;
            },
            progress, nullptr);
        check(delivered == length, "tool: the pieces do not cover the plaintext");
        return out;
    } catch (const cli::ItemError& e) {
        return refused(e.what());
    }
}

Outcome decryptLikeMac(const std::u16string& file, std::span<const std::uint8_t> requestTLV) {
    if (!MacFileReader::validateKVRSFileEncryption(file)) {
        Outcome out;
        out.kind = Outcome::Kind::Plain;
        return out;
    }
    const std::int32_t s = MacFileReader::sectorSizeFor(file, driveVolumes());
    ByteBuffer header;
    std::uint16_t pad = 0;
    std::uint64_t contentOffset = 0;
    if (MacFileReader::readHeader(file, s, header, pad, contentOffset) != 0)
        return refused("the header cannot be read");
    check(contentOffset % static_cast<std::uint64_t>(s) == 0, "mac: content offset not on the block size");
    check(contentOffset >= header.size() + 8, "mac: content offset inside the header");
    if (!MacFileReader::hasPasswordKey(header))
        return refused("no password-wrapped key");

    int error = 0;
    const ferry::platform::UniqueFd fd(ferry::format::openRegularFile(ferry::text::toUtf8(file), error));
    if (fd.get() < 0)
        return refused("cannot open");
    // A cut-off last block would decipher into bytes that were never written: refuse the file instead.
    const std::uint64_t end = ferry::format::fileSize(fd.get());
    if (end < contentOffset)
        return refused("cannot read the content");
    if ((end - contentOffset) % 16 != 0)
        return refused("the content is not a whole number of blocks");
    const auto readAt = [&](std::uint64_t offset, ByteBuffer& out) {
        out.resize(ferry::format::readUpTo(fd.get(), offset, out.data(), out.size()));
    };
    const auto block = static_cast<std::size_t>(s);
    ByteBuffer current(block);
    readAt(contentOffset, current);
    Outcome out;
    out.kind = Outcome::Kind::Decrypted;
    if (current.empty())
        return out; // no content: nothing to decrypt, no password asked

    ByteBuffer iv;
    ferry::SecureBuffer fek;
    ferry::SecureBuffer success;
    if (RSFileParser().getFileEncryptionKeyFromXML(header, requestTLV, iv, fek, success) != 0)
        return refused("no password fits");
    check(fek.size() == 16 || fek.size() == 24 || fek.size() == 32,
          "mac: unwrap gave a key of an impossible length");
    if (pad > 15)
        return refused("impossible pad count");

    std::uint64_t offset = contentOffset;
    for (std::int64_t n = 0;; ++n) {
        offset += current.size();
        ByteBuffer next(block);
        readAt(offset, next);
        ferry::SecureBuffer plain;
        if (decryptFile(fek, current, s, iv, n, plain) != S_OK)
            return refused("decryption failed");
        check(plain.size() >= current.size() && plain.size() < current.size() + 16,
              "mac: a block deciphered to an impossible length");
        if (next.empty()) {
            if (pad > plain.size())
                return refused("impossible pad count");
            plain.resize(plain.size() - pad);
        }
        out.plaintext.insert(out.plaintext.end(), plain.begin(), plain.end());
        if (next.empty())
            return out;
        current = std::move(next);
    }
}

} // namespace ferry::fuzz
