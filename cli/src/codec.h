// Encrypting and decrypting whole files for the command-line tool, on the core's reader, header
// builder, key handlers and file cipher. Large files stream through in 4 MiB blocks on both cores with
// bounded memory; small files are handled on the calling thread.
#pragma once

#include "options.h"
#include "progress.h"

#include "platform/types.h"
#include "platform/volume.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace ferry::cli {

// A failure of one item, with the reason shown to the user ("wrong password", "damaged file: ...").
struct ItemError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the reader found in an encrypted file.
struct EncryptedFileFacts {
    std::u16string header;       // header text
    std::uint32_t alignment = 0; // chunk size S used for the content
    std::uint16_t padCount = 0;  // from the trailer
    std::uint64_t contentOffset = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t contentLength() const { return fileSize > contentOffset ? fileSize - contentOffset : 0; }
};

// Opens and validates a file as the reader does. Nothing when it is a plain file; ItemError when it
// cannot be read.
std::optional<EncryptedFileFacts> recognise(const std::filesystem::path& file,
                                            const ferry::platform::VolumeInfo& volumes);

// Key material of one file.
struct FileKey {
    ferry::SecureBuffer fek;
    ByteBuffer iv;
};

// Unlocks a file with the given request (passwords; certificate stores are searched as well).
// ItemError with the reason on failure.
FileKey unlock(const EncryptedFileFacts& facts, std::span<const std::uint8_t> requestTLV, bool havePasswords);

// Decrypts the content, handing each piece of plaintext to `sink` with its offset in the plaintext.
// Pieces may arrive in any order and from several threads at once. ItemError for damaged content.
using Sink = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;
void decryptContent(const std::filesystem::path& file, const EncryptedFileFacts& facts,
                    std::span<const std::uint8_t> fek, const Sink& sink, Progress& progress,
                    const std::atomic<bool>* cancel);

struct EncryptSettings {
    ferry::SecureBuffer requestTLV; // who may open the file
    int aesBits = 256;
    int hashChoice = 0; // 1: SHA-256 derivation
    Flavour flavour = Flavour::Windows;
};

// Encrypts `source` into the open file descriptor `outFd` (header, filler, trailer, content). Returns
// the file key used, for checking the result.
FileKey encryptFileTo(const std::filesystem::path& source, int outFd, std::uint32_t alignment,
                      const EncryptSettings& settings, Progress& progress, const std::atomic<bool>* cancel);

// The plaintext length that the content of an encrypted file gives.
std::uint64_t plaintextLength(const EncryptedFileFacts& facts);

// Compares decrypted pieces with the bytes of `original` at the same offsets; ItemError on a difference
// or when the lengths differ. Safe to call from several threads.
class CompareWithOriginal {
public:
    CompareWithOriginal(const std::filesystem::path& original, std::uint64_t expectedLength);
    ~CompareWithOriginal();
    CompareWithOriginal(const CompareWithOriginal&) = delete;
    CompareWithOriginal& operator=(const CompareWithOriginal&) = delete;
    void compare(std::uint64_t offset, const std::uint8_t* data, std::size_t n) const;

private:
    int m_fd;
};

} // namespace ferry::cli
