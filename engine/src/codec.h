// Recognising, unlocking, decrypting and encrypting whole files, on the core's readers, header builders,
// key handlers and file cipher. Large files stream through in 4 MiB blocks on two threads with bounded
// memory; small files take one block on the calling thread.
#pragma once

#include "files.h"

#include "container/file_format.h"
#include "engine/operations.h"
#include "engine/run.h"
#include "engine/settings.h"

#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ferry::engine::detail {

// What a reader found in an encrypted file.
struct EncryptedFile {
    Layout reader = Layout::Windows;
    ByteBuffer headerBytes; // UTF-16LE, as stored
    std::u16string headerText;
    std::uint32_t alignment = 0;
    std::uint16_t padCount = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t contentOffset = 0;
    ferry::format::ContentFault fault = ferry::format::ContentFault::None;
    ferry::format::ContentExtent extent;
};

// Decides whether the open regular file of `size` bytes is encrypted, as `reader` does (`name`: the name
// its extension test sees). Nothing for a plain file. The descriptor passes through the reader and comes
// back (it is closed when the reader refuses the file, and the item fails).
std::optional<EncryptedFile> recognise(ferry::platform::UniqueFd& fd, std::uint64_t size,
                                       const std::string& path, std::string_view name, Layout reader,
                                       const ferry::platform::VolumeInfo& volumes);

// Damage for a content that failed the core's check; Damage::None when it passed.
Damage damageOf(ferry::format::ContentFault fault);
// Fails with Damaged when the content check failed.
void requireWholeContent(const EncryptedFile& file, const std::string& path);

// What the header accepts.
HeaderMethods methodsOf(const EncryptedFile& file);

struct FileKey {
    ferry::SecureBuffer fek;
    ByteBuffer iv;
};

// One try with the given keys. True and the key when they open the file (`openedWith`, when given,
// receives the password that did).
bool tryKeys(const EncryptedFile& file, const ferry::tlv::KeyRequest& keys, bool defaultKeys, FileKey& key,
             ferry::SecureWString* openedWith = nullptr);

// Unlocks with what the run's key provider offers, try by try. Fails with an unlock reason, Damaged or
// Cancelled.
FileKey unlock(Run& run, const EncryptedFile& file, const std::string& path, const std::string& plainName);

// Hands each piece of plaintext to `sink` with its offset (pieces may come in any order and from two
// threads at once).
using Sink = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;
void decryptContent(Run& run, ferry::platform::FileHandle fd, const EncryptedFile& file, std::span<const std::uint8_t> fek,
                    const Sink& sink, const std::string& path);

// Encrypts `size` bytes of the open source into `out` (header, filler, trailer, content) in the settings'
// layout; the chunk size is the destination volume's. Returns the file key used.
FileKey encryptTo(Run& run, ferry::platform::FileHandle sourceFd, std::uint64_t size, TempOutput& out, const std::string& plainName,
                  const EncryptSettings& settings, const std::string& sourcePath);

// The header's WrappedKeys element with the line break the header builder expects after it; empty when
// the header has none or more than one.
std::u16string wrappedKeysOf(std::u16string_view header);

// Encrypts `size` bytes of the open source into `out` under kept keys: the Windows writer's header with
// the kept WrappedKeys element (a fresh IV on it), the kept chunk size. `wrappedKeysWritten` receives the
// element as written.
void encryptWithKeptKeys(Run& run, ferry::platform::FileHandle sourceFd, std::uint64_t size, TempOutput& out,
                         const std::string& plainName, const KeptKeys& keys, const std::string& sourcePath,
                         std::u16string& wrappedKeysWritten);

// Whether the encrypted file carries every key of the settings, in the settings' layout, hash and
// strength: each password and workstation key opens it to one and the same file key (`knownFek`, when
// given), each certificate is among its recipients. That file key when all hold and at least one key
// could be tried; nothing otherwise.
std::optional<ferry::SecureBuffer> carriesEveryKey(Run& run, const EncryptedFile& file,
                                                   const EncryptSettings& settings,
                                                   std::span<const std::uint8_t> knownFek = {});

// Whether the encrypted file (open as `fd`) decrypts to exactly the `size` bytes of `originalFd`.
bool decryptsTo(Run& run, ferry::platform::FileHandle fd, const EncryptedFile& file,
                std::span<const std::uint8_t> fek, ferry::platform::FileHandle originalFd, std::uint64_t size, const std::string& path);

} // namespace ferry::engine::detail
