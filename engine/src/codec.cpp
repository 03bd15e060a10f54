/*
 * Recognises encrypted files under either reader layout, unlocks them through the run's key
 * provider, and streams content through the chunk cipher to encrypt, decrypt or compare. recognise
 * turns an open file into an EncryptedFile (header bytes and text, alignment, pad count, content
 * extent and any content fault). unlock and carriesEveryKey then find its file key through
 * tryKeys. decryptContent, writeEncrypted and decryptsTo all cut their bytes into blocks of whole
 * chunks through streamChunks, which passes each block's absolute chunk index to the cipher.
 * Failures leave through the fail, failErrno and failDamaged helpers rather than return codes,
 * except where a function returns an optional or a bool.
 */
#include "codec.h"

#include "pipeline.h"
#include "run_state.h"

#include "container/file_reading.h"
#include "container/header_summary.h"
#include "container/lrsu_file.h"
#include "container/rs_file_parser.h"
#include "container/rsfp_file_header.h"
#include "crypto/file_cipher.h"
#include "crypto/key_derivation.h"
#include "crypto/keygen.h"
#include "crypto/rsutil.h"
#include "macformat/mac_file_reader.h"
#include "macformat/rs_file_parser.h"
#include "platform/cert_store.h"
#include "platform/io_seam.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

using ferry::container::CLRSUFile;
using ferry::container::CRSFileParser;
using ferry::macformat::MacFileReader;
using ferry::macformat::RSFileParser;

namespace ferry::engine::detail {

namespace format = ferry::format;

namespace {

// The target block size for streaming, 4 MiB; streamBlockFor rounds it down to whole chunks and
// shrinks it for small inputs.
constexpr std::size_t kStreamBlock = 4u << 20;
const std::uint8_t kAnyIv[16] = {}; // the content cipher computes each chunk's IV from its index

// The block size for streaming: a whole number of chunks, about 4 MiB, or less for a smaller input (one
// block then covers it all, so small files cost no more memory than their size).
std::size_t streamBlockFor(std::uint32_t alignment, std::uint64_t inputSize) {
    // Example: alignment 512 gives 8192 chunks; a 1000-byte input needs 2, so the block is 1024
    // bytes. An empty input needs 0 chunks, which becomes 1, so the block is never zero bytes.
    std::size_t chunks = kStreamBlock / alignment;
    const std::uint64_t needed = (inputSize + alignment - 1) / alignment;
    if (needed < chunks)
        chunks = static_cast<std::size_t>(needed);
    return (chunks == 0 ? 1 : chunks) * alignment;
}

// Little-endian UTF-16, low byte first, two bytes per code unit: u'A' (0x0041) becomes 0x41, 0x00.
ByteBuffer utf16Bytes(std::u16string_view text) {
    ByteBuffer out;
    out.reserve(text.size() * 2);
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// The inverse of utf16Bytes; a trailing odd byte is dropped, because the loop needs both bytes of
// a pair.
std::u16string utf16Text(std::span<const std::uint8_t> bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
}

// The three AES key sizes in bytes: 128, 192 and 256 bits.
bool isAesKeyLength(std::size_t n) {
    return n == 16 || n == 24 || n == 32;
}

// Mac asks the Mac reader for the volume's block size. Windows takes the volume's sector size and
// falls back to kDefaultSectorSize when the volume does not report one or reports one that is not
// a usable alignment.
std::uint32_t chunkSizeOf(Layout layout, const std::string& path,
                          const ferry::platform::VolumeInfo& volumes) {
    if (layout == Layout::Mac)
        return static_cast<std::uint32_t>(MacFileReader::sectorSizeForPath(path, volumes));
    std::uint32_t sector = ferry::platform::kDefaultSectorSize;
    if (!volumes.sectorSize(path, sector) || !format::isUsableAlignment(sector))
        sector = ferry::platform::kDefaultSectorSize;
    return sector;
}

// Thrown by a comparing sink at the first difference.
struct Mismatch {};

// Streams `length` bytes in blocks of whole chunks of `s` bytes on up to two threads:
// work(offset, want, firstChunk, buf, cap) for each block; each block counts as progress.
template <class Work> void streamChunks(Run& run, std::uint32_t s, std::uint64_t length, Work&& work) {
    // Each block's first chunk is i * chunksPerBlock, so the cipher sees absolute chunk indexes.
    // With s = 4096 and 4 MiB blocks, block 2 starts at chunk 2048.
    const std::size_t block = streamBlockFor(s, length);
    const std::uint64_t chunksPerBlock = block / s;
    ProgressSink* progress = run.seams().progress;
    BlockStreamer streamer;
    streamer.blockSize = block;
    // Rounded up, so the last block may be short: 10 MiB in 4 MiB blocks gives 3 blocks, the last
    // of 2 MiB. A length of 0 gives no blocks, and work is never called.
    streamer.blocks = (length + block - 1) / block;
    streamer.cancel = run.seams().cancel;
    streamer.process = [&](std::uint64_t i, std::uint8_t* buf, std::size_t cap) {
        const std::uint64_t offset = i * block;
        // Only the last block can ask for less than a full block; the buffer's capacity (cap) may
        // exceed want, for cipher output.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, length - offset));
        work(offset, want, static_cast<std::int64_t>(i * chunksPerBlock), buf, cap);
        // Progress is reported after the work for the block returns, so a block that throws adds
        // nothing.
        if (progress != nullptr)
            progress->bytesDone(want);
    };
    streamer.run();
}

// Writes header, filler, trailer and the content of `size` bytes of the open source encrypted under `fek`
// in chunks of `s` bytes.
void writeEncrypted(Run& run, ferry::platform::FileHandle sourceFd, std::uint64_t size, TempOutput& out, ByteBuffer head,
                    std::uint32_t s, std::span<const std::uint8_t> fek, const std::string& sourcePath) {
    // The filler and trailer depend on the header's length, the chunk size and the pad count for
    // this plaintext size. They are written after the header at offset 0, and the content begins
    // right after them.
    const ByteBuffer fill = format::fillerAndTrailer(head.size(), s, format::padCount(size));
    head.insert(head.end(), fill.begin(), fill.end());
    out.writeAt(0, head.data(), head.size());

    const std::uint64_t contentStart = head.size();
    streamChunks(
        run, s, size,
        [&](std::uint64_t offset, std::size_t want, std::int64_t chunk, std::uint8_t* buf, std::size_t cap) {
            // A short read means the source shrank after its size was taken, so the item ends as
            // SourceChanged rather than as an I/O error.
            const std::int64_t got = ferry::io::preadFull(sourceFd, buf, want, offset);
            if (got < 0)
                failErrno(errno, sourcePath);
            if (static_cast<std::size_t>(got) != want)
                fail(Reason::SourceChanged, sourcePath);
            std::size_t written = 0;
            // Encrypts in place in the block buffer. The output goes at contentStart plus the
            // plaintext offset, so block i lands where its chunks belong.
            if (encryptFile(fek, std::span<const std::uint8_t>(buf, want), static_cast<int>(s), kAnyIv, chunk,
                            std::span<std::uint8_t>(buf, cap), written) != S_OK)
                fail(Reason::CryptoFailed, sourcePath);
            out.writeAt(contentStart + offset, buf, written);
        });
}

} // namespace

// Returns nullopt for a file that is not encrypted. A content fault is returned inside the
// EncryptedFile rather than thrown, so the caller decides when it matters; I/O failures and, in
// the Windows path, an unusable alignment are thrown.
std::optional<EncryptedFile> recognise(ferry::platform::UniqueFd& fd, std::uint64_t size,
                                       const std::string& path, std::string_view name, Layout reader,
                                       const ferry::platform::VolumeInfo& volumes) {
    EncryptedFile file;
    file.reader = reader;
    file.fileSize = size;
    if (reader == Layout::Mac) {
        // The Mac check looks at the open file and its name.
        if (!MacFileReader::isEncryptedFile(fd.get(), name))
            return std::nullopt;
        // The chunk size the header states; the volume's block size only when it states none.
        std::int32_t s = 0;
        // A nonzero result is told apart by s: a negative s marks a stated alignment no reader can
        // use, and anything else means the trailer lies past the end.
        if (MacFileReader::readHeader(fd.get(), MacFileReader::sectorSizeForPath(path, volumes), file.headerBytes,
                                      file.padCount, file.contentOffset, &s) != 0) {
            // A stated chunk size no reader can use, or the size field passed the test but the trailer
            // lies beyond the end.
            file.fault = s < 0 ? format::ContentFault::UnusableAlignment : format::ContentFault::ContentOutsideFile;
            return file;
        }
        file.alignment = static_cast<std::uint32_t>(s);
        file.headerText = utf16Text(file.headerBytes);
        // The Mac reader has no separate unusable-alignment flag, so false is passed.
        file.fault =
            format::checkContent(file.fileSize, file.contentOffset, file.padCount, false, file.extent);
        return file;
    }
    CLRSUFile lrsu(volumes);
    const HRESULT hr = lrsu.attachFile(std::move(fd), path);
    if (hr != S_OK)
        failErrno((static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u ? (hr & 0xFFFF) : EIO, path);
    const bool validated = lrsu.validate() == S_OK;
    const bool encrypted = lrsu.isEncrypted();
    // The reader's facts are taken below; the file itself goes back to the caller.
    struct GiveBack {
        CLRSUFile& reader;
        ferry::platform::UniqueFd& fd;
        // The destructor runs on every exit after this point, the thrown ones included, so the
        // caller's fd again holds the file when recognise returns or throws.
        ~GiveBack() { fd = reader.detachFile(); }
    } giveBack{lrsu, fd};
    // The validation result was taken before GiveBack, but the failure is raised only now, so the
    // file still goes back to the caller.
    if (!validated)
        failErrno(EIO, path);
    if (!encrypted)
        return std::nullopt;
    file.headerText = lrsu.getXMLHeader();
    file.headerBytes = utf16Bytes(file.headerText);
    const std::int32_t s = lrsu.getEncryptedBlockSize();
    // Unlike the Mac path, which returns this as a fault, the Windows path throws Damaged here.
    if (!format::isUsableAlignment(s))
        failDamaged(Damage::UnusableAlignment, path);
    file.alignment = static_cast<std::uint32_t>(s);
    file.padCount = lrsu.getPaddingLength();
    // The content offset follows from the header's UTF-16 byte length and the alignment.
    file.contentOffset = format::contentOffset(file.headerBytes.size(), file.alignment);
    file.fault = format::checkContent(file.fileSize, file.contentOffset, file.padCount,
                                      lrsu.hasUnusableAlignment(), file.extent);
    return file;
}

// Maps the format's content fault to the outcome's Damage; a value outside the enum falls through
// to NotWholeBlocks.
Damage damageOf(format::ContentFault fault) {
    switch (fault) {
    case format::ContentFault::None:
        return Damage::None;
    case format::ContentFault::UnusableAlignment:
        return Damage::UnusableAlignment;
    case format::ContentFault::ContentOutsideFile:
        return Damage::ContentOutsideFile;
    case format::ContentFault::NotWholeBlocks:
        return Damage::NotWholeBlocks;
    case format::ContentFault::ImpossiblePadCount:
        return Damage::ImpossiblePadCount;
    }
    return Damage::NotWholeBlocks;
}

// Lets a file with faulty content still be recognised and unlocked; the fault becomes a Damaged
// failure only where content is needed.
void requireWholeContent(const EncryptedFile& file, const std::string& path) {
    if (file.fault != format::ContentFault::None)
        failDamaged(damageOf(file.fault), path);
}

// Counts of the header's Password, Certificate and UPC elements, as the summary reports them.
HeaderMethods methodsOf(const EncryptedFile& file) {
    const format::HeaderSummary s = format::summarizeHeader(file.headerText);
    return {s.passwordElements, s.certificateElements, s.upcElements};
}

// Tries one key request against the header. The Mac parser signals success with 0, the Windows one
// with S_OK, and defaultKeys only changes the Windows call. The caller's key is written only on
// success.
bool tryKeys(const EncryptedFile& file, const ferry::tlv::KeyRequest& keys, bool defaultKeys, FileKey& key,
             ferry::SecureWString* openedWith) {
    ferry::SecureBuffer request;
    if (ferry::tlv::encodeKeyRequest(keys, request) != S_OK)
        return false;
    FileKey candidate;
    ferry::SecureBuffer success;
    bool opened = false;
    if (file.reader == Layout::Mac) {
        opened = RSFileParser().getFileEncryptionKeyFromXML(file.headerBytes, request, candidate.iv,
                                                            candidate.fek, success) == 0;
    } else {
        CRSFileParser parser;
        opened = (defaultKeys ? parser.attemptDefaultKeys(file.headerBytes, request, candidate.iv,
                                                          candidate.fek, success)
                              : parser.getFileEncryptionKeyFromXML(file.headerBytes, request, candidate.iv,
                                                                   candidate.fek, success)) == S_OK;
    }
    if (!opened)
        return false;
    // When the success record cannot be read, the password is reported as empty instead of failing
    // the try.
    if (openedWith != nullptr && ferry::tlv::readSuccessRecord(success, *openedWith) != S_OK)
        openedWith->clear();
    key = std::move(candidate);
    return true;
}

// Asks the provider for offers until one opens the file, it gives up or the run is cancelled; with
// no provider the loop never runs. The header summary is parsed at most once and shared by the
// provider's methods() and the failure reasons.
FileKey unlock(Run& run, const EncryptedFile& file, const std::string& path, const std::string& plainName) {
    // The run's passwordKeys state is bound to a Use for as long as this call runs.
    const ferry::crypto::DerivedKeyCache::Use passwordKeys(&run.state().passwordKeys);
    std::optional<format::HeaderSummary> summary;
    auto header = [&]() -> const format::HeaderSummary& {
        if (!summary)
            summary = format::summarizeHeader(file.headerText);
        return *summary;
    };
    auto methods = [&]() -> HeaderMethods {
        return {header().passwordElements, header().certificateElements, header().upcElements};
    };
    auto failUnlock = [&](Reason reason) {
        Failure f;
        f.outcome.reason = reason;
        f.outcome.path = path;
        f.outcome.methods = methods();
        throw f;
    };
    // The Mac reader knows the password method only.
    if (file.reader == Layout::Mac && !MacFileReader::hasPasswordKey(file.headerBytes))
        failUnlock(Reason::NeedsCertificate);

    FileToUnlock asked(path, plainName, methods);
    bool triedPassword = false, triedWorkstationKey = false;
    KeyProvider* provider = run.seams().keys;
    // attempt starts at 1 for each file, the count FileToUnlock::attempt promises; cancellation is
    // checked before each ask.
    for (int attempt = 1; provider != nullptr; ++attempt) {
        if (run.cancelled())
            fail(Reason::Cancelled, path);
        asked.attempt = attempt;
        const KeyOffer offer = provider->nextKey(asked);
        if (offer.kind == KeyOffer::Kind::Cancel)
            fail(Reason::Cancelled, path);
        if (offer.kind == KeyOffer::Kind::GiveUp)
            break;
        triedPassword = triedPassword || !offer.keys.passwords.empty();
        // A default-keys offer does not count as trying its workstation keys, because that kind of
        // unwrap does not try them.
        triedWorkstationKey =
            triedWorkstationKey || (!offer.keys.workstationKeys.empty() && !offer.defaultKeys);
        FileKey key;
        KeyTry result;
        result.opened = tryKeys(file, offer.keys, offer.defaultKeys, key, &result.openedWith);
        // An unwrapped key that is not an AES key is a damaged header, not a wrong key: the
        // provider is told the try failed, then the item fails as Damaged.
        if (result.opened && !isAesKeyLength(key.fek.size())) {
            result.opened = false;
            provider->tried(asked, offer, result);
            failDamaged(Damage::ImpossibleKeyLength, path);
        }
        provider->tried(asked, offer, result);
        if (result.opened)
            return key;
    }
    // Why nothing opened it: the header's state first, then what it accepts against what was tried.
    if (!header().parsed)
        failDamaged(Damage::HeaderNotXml, path);
    if (header().wrappedKeysElements != 1)
        failDamaged(Damage::NoSingleKeyElement, path);
    // Example: a header with one password and one certificate. If a password was offered, the
    // result is WrongKey; if none was offered, NeedsCertificate, since certificates are checked
    // before NoKeyGiven.
    const HeaderMethods m = methods();
    if ((triedPassword && m.passwords > 0) || (triedWorkstationKey && m.workstationKeys > 0))
        failUnlock(Reason::WrongKey);
    if (m.certificates > 0)
        failUnlock(Reason::NeedsCertificate);
    if (m.passwords > 0)
        failUnlock(Reason::NoKeyGiven);
    if (m.workstationKeys > 0)
        failUnlock(Reason::NeedsWorkstationKey);
    // Reached only when the header names no method at all.
    failDamaged(Damage::NoUnlockMethod, path);
}

// Streams the content extent through the cipher and hands plaintext to the sink at plaintext
// offsets. The content fault is checked first, and an empty extent never calls the sink.
void decryptContent(Run& run, ferry::platform::FileHandle fd, const EncryptedFile& file, std::span<const std::uint8_t> fek,
                    const Sink& sink, const std::string& path) {
    requireWholeContent(file, path);
    const std::uint64_t length = file.extent.length;
    if (length == 0)
        return;
    // Example: plaintextLength 1000, chunk 512, extent 1024. One block decrypts 1024 bytes and the
    // sink gets the first 1000.
    const std::uint64_t plainLength = file.extent.plaintextLength;
    const std::uint32_t s = file.alignment;
    streamChunks(
        run, s, length,
        [&](std::uint64_t offset, std::size_t want, std::int64_t chunk, std::uint8_t* buf, std::size_t cap) {
            const std::int64_t got =
                ferry::io::preadFull(fd, buf, want, file.extent.offset + offset);
            if (got < 0)
                failErrno(errno, path);
            // A short read inside the stated extent means the file ended early, which counts as
            // damage and not as an I/O error.
            if (static_cast<std::size_t>(got) != want)
                failDamaged(Damage::EndsEarly, path);
            std::size_t written = 0;
            if (decryptFile(fek, std::span<const std::uint8_t>(buf, want), static_cast<int>(s), kAnyIv, chunk,
                            std::span<std::uint8_t>(buf, cap), written) != S_OK)
                fail(Reason::CryptoFailed, path);
            // The last block loses the pad bytes.
            if (offset + written > plainLength)
                written = static_cast<std::size_t>(plainLength - offset);
            sink(offset, buf, written);
        });
}

// Makes a fresh file key and IV, builds the header for the settings' recipients, writes the whole
// encrypted file and returns the key so the caller can verify the output.
FileKey encryptTo(Run& run, ferry::platform::FileHandle sourceFd, std::uint64_t size, TempOutput& out, const std::string& plainName,
                  const EncryptSettings& settings, const std::string& sourcePath) {
    const ferry::crypto::DerivedKeyCache::Use passwordKeys(&run.state().passwordKeys);
    const ferry::tlv::KeyRequest& keys = settings.keys;
    // The Mac writer takes exactly one password and nothing else; any other mix, or no keys at
    // all, fails as NoUsableRecipient.
    if (keys.empty() ||
        (settings.layout == Layout::Mac &&
         (keys.passwords.size() != 1 || !keys.certificates.empty() || !keys.workstationKeys.empty())))
        fail(Reason::NoUsableRecipient, sourcePath);
    FileKey key;
    // Any aesBits other than 128 gives a 256-bit key.
    if (getFEK(settings.aesBits == 128 ? FEK_TYPE_128 : FEK_TYPE_256, key.fek) != S_OK)
        fail(Reason::CryptoFailed, sourcePath);
    key.iv.resize(16);
    if (getFEK(FEK_TYPE_128, std::span<std::uint8_t>(key.iv)) != S_OK)
        fail(Reason::CryptoFailed, sourcePath);
    ferry::SecureBuffer request;
    if (ferry::tlv::encodeKeyRequest(keys, request) != S_OK)
        fail(Reason::NoUsableRecipient, sourcePath);

    const std::u16string fileName = ferry::text::fromUtf8(plainName);
    // The chunk size comes from the output's volume, not the source's.
    const std::uint32_t s = chunkSizeOf(settings.layout, out.path(), run.volumes());
    ByteBuffer header;
    if (settings.layout == Layout::Mac) {
        if (RSFileParser().buildXML(fileName, request, key.fek, key.iv, header, s) != 0)
            fail(Reason::NoUsableRecipient, sourcePath);
    } else if (CRSFileParser().createXML(u"", fileName, request, key.fek, key.iv, header,
                                         ferry::text::fromUtf8(std::to_string(s)),
                                         settings.hashChoice) != S_OK) {
        fail(Reason::NoUsableRecipient, sourcePath);
    }
    writeEncrypted(run, sourceFd, size, out, std::move(header), s, key.fek, sourcePath);
    return key;
}

// Copies the one WrappedKeys element out of a header. Returns empty when the element is missing,
// unclosed or opened a second time anywhere after the first.
std::u16string wrappedKeysOf(std::u16string_view header) {
    static constexpr std::u16string_view kOpen = u"<WrappedKeys";
    static constexpr std::u16string_view kClose = u"</WrappedKeys>";
    const std::size_t begin = header.find(kOpen);
    if (begin == std::u16string_view::npos)
        return {};
    const std::size_t end = header.find(kClose, begin);
    if (end == std::u16string_view::npos || header.find(kOpen, begin + 1) != std::u16string_view::npos)
        return {};
    std::u16string element(header.substr(begin, end + kClose.size() - begin));
    element += u"\r\n"; // the header builder splices it in with its line break
    return element;
}

// Writes a new encrypted file under an earlier file key and its wrapped copies, so it opens with
// the same keys without unwrapping them again. wrappedKeysWritten receives the element as written.
void encryptWithKeptKeys(Run& run, ferry::platform::FileHandle sourceFd, std::uint64_t size, TempOutput& out,
                         const std::string& plainName, const KeptKeys& keys, const std::string& sourcePath,
                         std::u16string& wrappedKeysWritten) {
    if (keys.empty() || !format::isUsableAlignment(static_cast<std::int64_t>(keys.alignment)) ||
        !isAesKeyLength(keys.fek.size()))
        fail(Reason::NoUsableRecipient, sourcePath);
    // A fresh IV on the element; the wrapped copies of the file key and its verification value stay.
    wrappedKeysWritten = keys.wrappedKeys;
    static constexpr std::u16string_view kIv = u" iv=\"";
    const std::size_t tagEnd = wrappedKeysWritten.find(u'>');
    const std::size_t iv = wrappedKeysWritten.find(kIv);
    // Only an iv attribute inside the opening tag is replaced; if there is none there, the element
    // is written unchanged.
    if (iv != std::u16string::npos && iv < tagEnd) {
        const std::size_t valueStart = iv + kIv.size();
        const std::size_t valueEnd = wrappedKeysWritten.find(u'"', valueStart);
        std::uint8_t fresh[16];
        ByteBuffer text;
        if (valueEnd == std::u16string::npos || getFEK(FEK_TYPE_128, std::span<std::uint8_t>(fresh)) != S_OK ||
            base64EncodeBuffer(fresh, text) != S_OK)
            fail(Reason::CryptoFailed, sourcePath);
        // The base64 text is ASCII, so each byte becomes one UTF-16 code unit.
        wrappedKeysWritten.replace(valueStart, valueEnd - valueStart, std::u16string(text.begin(), text.end()));
    }
    ferry::container::CRSFPFileHeader builder;
    ByteBuffer header;
    if (builder.generateFileHeaderProperties(ferry::text::fromUtf8(plainName),
                                             ferry::text::fromUtf8(std::to_string(keys.alignment))) != S_OK ||
        builder.setKeyXML(utf16Bytes(wrappedKeysWritten)) != S_OK || builder.createXML(header) != S_OK)
        fail(Reason::NoUsableRecipient, sourcePath);
    writeEncrypted(run, sourceFd, size, out, std::move(header), keys.alignment, keys.fek, sourcePath);
}

// Tells whether an existing encrypted file already opens with every key of the settings under one
// file key, and returns that key. Layout and hash choice must match, and each password and
// workstation key is tried alone.
std::optional<ferry::SecureBuffer> carriesEveryKey(Run& run, const EncryptedFile& file,
                                                   const EncryptSettings& settings,
                                                   std::span<const std::uint8_t> knownFek) {
    const ferry::crypto::DerivedKeyCache::Use passwordKeys(&run.state().passwordKeys);
    const format::HeaderSummary summary = format::summarizeHeader(file.headerText);
    if (!summary.parsed || summary.macLayout != (settings.layout == Layout::Mac))
        return std::nullopt;
    // A hashChoice of 1 in the settings must match 1 in the header; any other value must match 0.
    if (settings.layout == Layout::Windows && summary.hashChoice != (settings.hashChoice == 1 ? 1 : 0))
        return std::nullopt;
    std::optional<ferry::SecureBuffer> fek;
    if (!knownFek.empty())
        fek.emplace(knownFek.begin(), knownFek.end());
    auto opensAlike = [&](ferry::tlv::KeyRequest one) {
        FileKey key;
        if (!tryKeys(file, one, false, key))
            return false;
        // Each key must yield the same file key as knownFek or as the first key that opened it;
        // one that differs makes the file not match.
        if (fek && *fek != key.fek)
            return false;
        fek = std::move(key.fek);
        return true;
    };
    for (const auto& password : settings.keys.passwords) {
        ferry::tlv::KeyRequest one;
        one.passwords.push_back(password);
        if (!opensAlike(std::move(one)))
            return std::nullopt;
    }
    for (const auto& workstationKey : settings.keys.workstationKeys) {
        ferry::tlv::KeyRequest one;
        one.workstationKeys.push_back(workstationKey);
        if (!opensAlike(std::move(one)))
            return std::nullopt;
    }
    // Certificates are checked only by the serial numbers the header names, not by unwrapping with
    // them.
    if (!settings.keys.certificates.empty()) {
        std::set<std::u16string> recipients;
        for (const ByteBuffer& serial : format::certificateRecipients(file.headerText))
            recipients.insert(ferry::platform::serialNumberText(serial));
        for (const auto& selection : settings.keys.certificates)
            if (recipients.count(selection.serialNumber) == 0)
                return std::nullopt;
    }
    // A match needs a known file key of aesBits / 8 bytes (32 for 256). With only certificates and
    // no knownFek there is none, so the file does not match.
    if (!fek || fek->size() != static_cast<std::size_t>(settings.aesBits / 8))
        return std::nullopt;
    return fek;
}

// Decrypts the file and compares it block by block with the original at the same offsets. A fault
// or a different plaintext length returns false without reading; read errors of the original are
// thrown.
bool decryptsTo(Run& run, ferry::platform::FileHandle fd, const EncryptedFile& file,
                std::span<const std::uint8_t> fek, ferry::platform::FileHandle originalFd, std::uint64_t size, const std::string& path) {
    if (file.fault != format::ContentFault::None || file.extent.plaintextLength != size)
        return false;
    try {
        decryptContent(
            run, fd, file, fek,
            [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                ferry::SecureBuffer original(n);
                const std::int64_t got =
                    ferry::io::preadFull(originalFd, original.data(), n, offset);
                if (got < 0)
                    failErrno(errno, path);
                // A short read of the original counts as a difference, just as differing bytes do;
                // the Mismatch is caught below and becomes false.
                if (static_cast<std::size_t>(got) != n || std::memcmp(original.data(), data, n) != 0)
                    throw Mismatch{};
            },
            path);
    } catch (const Mismatch&) {
        return false;
    }
    return true;
}

} // namespace ferry::engine::detail
