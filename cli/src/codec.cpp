/*
 * Reads and writes the content of encrypted files for the CLI commands. recognise opens a file
 * with the CLRSUFile reader and returns its facts (UTF-16 header, alignment, pad count, size,
 * content offset and the open reader), or nothing when the file is not encrypted. unlock parses
 * the header with the request TLV to get the file key and IV, and on failure picks a precise
 * message from a summary of the header. decryptContent and encryptFileTo stream the content
 * through a BlockStreamer in blocks of whole chunks, passing each block's first chunk index so
 * chunks are processed independently. CompareWithOriginal reopens the source so decrypted output
 * can be checked against it byte by byte. Every failure is thrown as an ItemError.
 */
#include "codec.h"

#include "header_summary.h"
#include "pipeline.h"

#include <algorithm>

#include "container/file_format.h"
#include "container/lrsu_file.h"
#include "container/rs_file_parser.h"
#include "crypto/file_cipher.h"
#include "crypto/keygen.h"
#include "macformat/rs_file_parser.h"
#include "platform/io_seam.h"
#include "platform/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::cli {

namespace {

// 4u << 20 = 4,194,304 bytes (4 MiB).
constexpr std::size_t kStreamBlock = 4u << 20;

// The block size for streaming: a whole number of chunks, about 4 MiB, or less for a smaller input (one
// block then covers it all, so small files cost no more memory than their size).
std::size_t streamBlockFor(std::uint32_t alignment, std::uint64_t inputSize) {
    // With alignment 512: 4 MiB gives 8,192 chunks; a 1,000-byte input needs 2, so the block is
    // 1,024 bytes; an empty input needs 0, which is raised to one chunk of 512. An alignment above
    // 4 MiB also gives one chunk.
    std::size_t chunks = kStreamBlock / alignment;
    std::uint64_t needed = (inputSize + alignment - 1) / alignment;
    if (needed < chunks)
        chunks = static_cast<std::size_t>(needed);
    return (chunks == 0 ? 1 : chunks) * alignment;
}

std::string errnoText(int e) {
    return std::strerror(e);
}

// A full disk or exhausted quota gets one plain message; other errors name the step and the
// strerror text.
[[noreturn]] void throwIo(const std::string& what, int e) {
    if (e == ENOSPC || e == EDQUOT)
        throw ItemError("no space left on the destination");
    throw ItemError(what + ": " + errnoText(e));
}

// Closes the descriptor on destruction when it is not negative. Copying is deleted so it is never
// closed twice. A failed open (-1) is kept so the caller can test get() and read errno.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Little-endian UTF-16: 'A' (0x0041) becomes 0x41, 0x00.
ByteBuffer utf16Bytes(std::u16string_view text) {
    ByteBuffer out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

} // namespace

// Returns nullopt for a readable file that is not encrypted. It throws when the file cannot be
// opened or read, or when its header is damaged.
std::optional<EncryptedFileFacts> recognise(const fs::path& file,
                                            const ferry::platform::VolumeInfo& volumes) {
    auto reader = std::make_shared<CLRSUFile>(volumes);
    HRESULT hr = reader->openFile(ferry::text::fromUtf8(file.native()));
    if (hr != S_OK) {
        // An HRESULT carrying a Win32 code (0x8007xxxx) has its low 16 bits taken as the errno,
        // e.g. 0x80070002 gives 2; any other failure reports EIO.
        int e = (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u ? (hr & 0xFFFF) : EIO;
        throw ItemError("cannot open: " + errnoText(e));
    }
    if (reader->validate() != S_OK)
        throw ItemError("cannot read");
    if (!reader->isEncrypted())
        return std::nullopt;
    // The format has no check of its own on the content: with an alignment the header states but that
    // cannot be used, decrypting would hand out the wrong bytes as if they were right.
    if (reader->hasUnusableAlignment())
        throw ItemError("damaged file: its header states an alignment that cannot be used");
    EncryptedFileFacts facts;
    facts.header = reader->getXMLHeader();
    std::int32_t s = reader->getEncryptedBlockSize();
    // The cast to unsigned below happens only after this check, so a negative size from the header
    // cannot wrap into a large alignment.
    if (!ferry::format::isUsableAlignment(s))
        throw ItemError("damaged file: unusable alignment");
    facts.alignment = static_cast<std::uint32_t>(s);
    facts.padCount = reader->getPaddingLength();
    facts.fileSize = reader->getFileSize();
    // 2 * size is the header's length in bytes, since it is stored as UTF-16.
    facts.contentOffset = ferry::format::contentOffset(2 * facts.header.size(), facts.alignment);
    // The reader moves into the facts and keeps the file open, so decryptContent reads through it
    // rather than reopening the path.
    facts.reader = std::move(reader);
    return facts;
}

FileKey unlock(const EncryptedFileFacts& facts, std::span<const std::uint8_t> requestTLV,
               bool havePasswords) {
    // The parser takes the header as stored, so the UTF-16 text is turned back into little-endian
    // bytes.
    ByteBuffer header = utf16Bytes(facts.header);
    CRSFileParser parser;
    FileKey key;
    ferry::SecureBuffer success;
    HRESULT hr = parser.getFileEncryptionKeyFromXML(header, requestTLV, key.iv, key.fek, success);
    if (hr == S_OK) {
        // 16, 24 and 32 bytes are the AES-128, -192 and -256 key sizes; any other length is
        // refused.
        if (key.fek.size() != 16 && key.fek.size() != 24 && key.fek.size() != 32)
            throw ItemError("damaged file: the file key has an impossible length");
        return key;
    }
    // On failure the header is summarised only to choose the message: structural damage first,
    // then wrong passwords, then missing credentials.
    HeaderSummary summary = summarizeHeader(facts.header);
    if (!summary.parsed)
        throw ItemError("damaged file: the header is not valid XML");
    if (summary.wrappedKeysElements != 1)
        throw ItemError("damaged file: the header has no single key element");
    // A wrong password is reported only when passwords were supplied; e.g. a header with password
    // and certificate elements, with a password given, yields "wrong password, and no certificate
    // here opens it".
    if (summary.passwordElements > 0 && havePasswords)
        throw ItemError(summary.certificateElements > 0 ? "wrong password, and no certificate here opens it"
                                                        : "wrong password");
    if (summary.certificateElements > 0)
        throw ItemError(summary.passwordElements > 0
                            ? "no password given, and no certificate here opens it"
                            : "no certificate with its private key here opens it (try --identity)");
    if (summary.passwordElements > 0)
        throw ItemError("no password given");
    // Workstation keys are the only method left when there is no password or certificate element.
    if (summary.upcElements > 0)
        throw ItemError("the file opens only with a workstation key");
    throw ItemError("damaged file: no unlock method in the header");
}

// Content length minus the pad, or 0 when the pad exceeds the content, so the subtraction cannot
// wrap.
std::uint64_t plaintextLength(const EncryptedFileFacts& facts) {
    const std::uint64_t length = facts.contentLength();
    return length >= facts.padCount ? length - facts.padCount : 0;
}

void decryptContent(const fs::path& file, const EncryptedFileFacts& facts, std::span<const std::uint8_t> fek,
                    const Sink& sink, Progress& progress, const std::atomic<bool>* cancel) {
    const std::uint64_t length = facts.contentLength();
    // The content must be whole 16-byte AES blocks.
    if (length % 16 != 0)
        throw ItemError("damaged file: the content is not a whole number of blocks");
    // The pad is at most 15 bytes and never more than the content.
    if (facts.padCount > 15 || facts.padCount > length)
        throw ItemError("damaged file: impossible pad count");
    // Empty content: the sink is never called.
    if (length == 0)
        return;
    const std::uint64_t plainLength = length - facts.padCount;

    // The reader that recognised the file keeps it open; without one, open it here.
    std::unique_ptr<Fd> own;
    // Without a reader, the path is opened here with O_NOFOLLOW, so a symbolic link in the last
    // component is refused.
    if (!facts.reader) {
        own = std::make_unique<Fd>(ferry::io::openFile(file.c_str(), O_RDONLY | O_NOFOLLOW));
        if (own->get() < 0)
            throwIo("cannot open", errno);
    }
    // Returns the byte count read; the caller treats a short count as a truncated file.
    auto readContent = [&](std::uint8_t* buf, std::size_t want, std::uint64_t at) -> std::size_t {
        if (facts.reader)
            return facts.reader->readAt(at, buf, want);
        ssize_t got = ferry::io::preadFull(own->get(), buf, want, static_cast<off_t>(at));
        if (got < 0)
            throwIo("read failed", errno);
        return static_cast<std::size_t>(got);
    };

    const std::uint32_t s = facts.alignment;
    // For 10 MiB of content with 512-byte chunks: 4 MiB blocks of 8,192 chunks, 3 blocks in all.
    const std::size_t block = streamBlockFor(s, length);
    const std::uint64_t chunksPerBlock = block / s;
    static const std::uint8_t kAnyIv[16] = {};

    BlockStreamer streamer;
    streamer.blockSize = block;
    streamer.blocks = (length + block - 1) / block;
    streamer.cancel = cancel;
    streamer.process = [&](std::uint64_t i, std::uint8_t* buf, std::size_t cap) {
        const std::uint64_t offset = i * block;
        // Every block is full except the last, which takes what remains.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, length - offset));
        if (readContent(buf, want, facts.contentOffset + offset) != want)
            throw ItemError("damaged file: it ends early, or cannot be read");
        std::size_t written = 0;
        // The first chunk index continues across blocks (block 1 starts at chunk 8,192 in the
        // example above), so each block decrypts alone; the output goes back into the same buffer,
        // up to cap.
        if (decryptFile(fek, std::span<const std::uint8_t>(buf, want), static_cast<int>(s), kAnyIv,
                        static_cast<std::int64_t>(i * chunksPerBlock), std::span<std::uint8_t>(buf, cap),
                        written) != S_OK)
            throw ItemError("decryption failed");
        // The last block loses the pad bytes.
        if (offset + written > plainLength)
            written = static_cast<std::size_t>(plainLength - offset);
        // The sink receives plaintext at the same offset as the content, because chunks keep their
        // positions.
        sink(offset, buf, written);
        // Progress counts encrypted bytes consumed, including the pad.
        progress.add(want);
    };
    // The cancel flag is handed to the streamer with the block count and size.
    streamer.run();
}

// Writes header, filler and trailer, then encrypted content, to outFd and returns the new key and
// IV. Content is written at absolute offsets counted from the start of the file, so outFd must be
// at offset 0 of an empty file.
FileKey encryptFileTo(const fs::path& source, int outFd, std::uint32_t alignment,
                      const EncryptSettings& settings, Progress& progress, const std::atomic<bool>* cancel) {
    Fd in(ferry::io::openFile(source.c_str(), O_RDONLY | O_NOFOLLOW));
    if (in.get() < 0)
        throwIo("cannot open", errno);
    struct stat st {};
    // Only regular files are encrypted; O_NOFOLLOW has already refused a symbolic link.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ItemError("not a regular file");
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // An empty source is refused rather than written as a container with no content.
    if (size == 0)
        throw ItemError("empty file: nothing to encrypt");

    FileKey key;
    // aesBits 128 gives a 128-bit key; any other value gives 256.
    if (getFEK(settings.aesBits == 128 ? FEK_TYPE_128 : FEK_TYPE_256, key.fek) != S_OK)
        throw ItemError("cannot generate a file key");
    key.iv.resize(16);
    // The IV is 16 bytes from the same generator as a 128-bit key.
    if (getFEK(FEK_TYPE_128, std::span<std::uint8_t>(key.iv)) != S_OK)
        throw ItemError("cannot generate an IV");

    const std::u16string fileName = ferry::text::fromUtf8(source.filename().native());
    ByteBuffer header;
    std::uint32_t s = alignment;
    // The Mac layout ignores the alignment argument; the Windows layout records it as decimal text
    // in the header.
    if (settings.flavour == Flavour::Mac) {
        s = 512; // the Mac program's fixed chunk size on ordinary drives
        if (RSFileParser().buildXML(fileName, settings.requestTLV, key.fek, key.iv, header) != 0)
            throw ItemError("cannot build the header (the Mac layout takes passwords only)");
    } else {
        CRSFileParser parser;
        if (parser.createXML(u"", fileName, settings.requestTLV, key.fek, key.iv, header,
                             ferry::text::fromUtf8(std::to_string(s)), settings.hashChoice) != S_OK)
            throw ItemError("cannot build the header (no usable recipient)");
    }
    const std::uint16_t pad = ferry::format::padCount(size);
    ByteBuffer fill = ferry::format::fillerAndTrailer(header.size(), s, pad);
    // Header and filler go out sequentially from the current position; the content follows at
    // contentStart.
    if (ferry::io::writeFull(outFd, header.data(), header.size()) != 0 ||
        ferry::io::writeFull(outFd, fill.data(), fill.size()) != 0)
        throwIo("write failed", errno);

    const std::uint64_t contentStart = header.size() + fill.size();
    const std::size_t block = streamBlockFor(s, size);
    const std::uint64_t chunksPerBlock = block / s;
    static const std::uint8_t kAnyIv[16] = {};

    BlockStreamer streamer;
    streamer.blockSize = block;
    streamer.blocks = (size + block - 1) / block;
    streamer.cancel = cancel;
    streamer.process = [&](std::uint64_t i, std::uint8_t* buf, std::size_t cap) {
        const std::uint64_t offset = i * block;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - offset));
        ssize_t got = ferry::io::preadFull(in.get(), buf, want, static_cast<off_t>(offset));
        if (got < 0)
            throwIo("read failed", errno);
        // A short read means the source shrank while it was being read.
        if (static_cast<std::size_t>(got) != want)
            throw ItemError("the file changed while it was being encrypted");
        std::size_t written = 0;
        if (encryptFile(key.fek, std::span<const std::uint8_t>(buf, want), static_cast<int>(s), kAnyIv,
                        static_cast<std::int64_t>(i * chunksPerBlock), std::span<std::uint8_t>(buf, cap),
                        written) != S_OK)
            throw ItemError("encryption failed");
        // pwrite puts each block at its own place, independent of the order in which blocks are
        // processed.
        if (ferry::io::pwriteFull(outFd, buf, written, static_cast<off_t>(contentStart + offset)) != 0)
            throwIo("write failed", errno);
        // Let the disk work while we go on, so the final flush has little left to wait for.
        ferry::io::startWriteback(outFd, static_cast<off_t>(contentStart + offset),
                                  static_cast<off_t>(written));
        progress.add(want);
    };
    streamer.run();

    // A file that grew while it was read would be cut short: refuse it.
    struct stat after {};
    // The size is compared again after streaming, since bytes added to the source would be missing
    // from the container.
    if (::fstat(in.get(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) != size)
        throw ItemError("the file changed while it was being encrypted");
    return key;
}

// The reopened original must have exactly the expected plaintext length; otherwise it fails with
// the same message as a content mismatch.
CompareWithOriginal::CompareWithOriginal(const fs::path& original, std::uint64_t expectedLength)
    : m_fd(ferry::io::openFile(original.c_str(), O_RDONLY | O_NOFOLLOW)) {
    if (m_fd < 0)
        throwIo("cannot open the original again", errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != expectedLength)
        throw ItemError("the encrypted file does not decrypt to the original; the original was kept");
}

CompareWithOriginal::~CompareWithOriginal() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Reads n bytes of the original at offset into a SecureBuffer and compares them with data; a short
// read or any difference throws.
void CompareWithOriginal::compare(std::uint64_t offset, const std::uint8_t* data, std::size_t n) const {
    ferry::SecureBuffer original(n);
    ssize_t got = ferry::io::preadFull(m_fd, original.data(), n, static_cast<off_t>(offset));
    if (got < 0)
        throwIo("cannot read the original again", errno);
    if (static_cast<std::size_t>(got) != n || std::memcmp(original.data(), data, n) != 0)
        throw ItemError("the encrypted file does not decrypt to the original; the original was kept");
}

} // namespace ferry::cli
