// The item operations. Each works on one file, asks the run's seams what it needs to know, and returns
// an outcome value; none throws, prints or prompts. Safe outputs everywhere: an output is written under a
// temporary name in its destination folder, flushed, and renamed to its final name without replacing
// anything the overwrite decision did not allow; a failure or an interruption leaves no partial file
// under a final name. Outputs keep the permission bits of their source.
#pragma once

#include "engine/folder.h"
#include "engine/outcome.h"
#include "engine/run.h"
#include "engine/settings.h"

#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ferry::engine {

// Decrypts an encrypted file into `destination`, named without its ".xml"; a plain file is copied there
// unchanged (Outcome::copiedPlain).
Outcome decryptItem(Run& run, const Source& source, const std::shared_ptr<Folder>& destination,
                    const ReadSettings& settings = {});

// Copies a file into `destination` unchanged (copy-in without encryption).
Outcome copyPlainItem(Run& run, const Source& source, const std::shared_ptr<Folder>& destination);

// Encrypts a file into `destination` as NAME.xml (copy-in with encryption). An encrypted source is left
// alone (AlreadyEncrypted), as is an empty one (EmptyFile).
Outcome encryptItem(Run& run, const Source& source, const std::shared_ptr<Folder>& destination,
                    const EncryptSettings& settings);

// How much of the new encrypted file is checked before the original is wiped.
enum class Verification {
    Full,     // read back, every key tried, the content compared byte for byte (the GUIs always use this)
    KeysOnly, // read back and every key tried; the content is not compared (the command-line tool's
              // --no-verify, for a user who accepts that)
};

// Encrypts a file into NAME.xml beside it and wipes it. The wipe comes only after the encrypted copy is
// complete and durable under its name, has been read back as any reader would, unlocked again with every
// key of the settings that can be tried here, and compared byte for byte with the original; and only if
// the original is still the file that was read (SourceChanged otherwise: it is left as it is). An original
// with other names (hard links) only loses this name (Outcome::keptOtherNames). An existing NAME.xml left by
// an interrupted run is taken as the finished copy only when it carries every key of the settings, in the
// settings' layout, strength and hash, and decrypts to the original (Outcome::finishedEarlierRun); then only
// the wipe remains.
Outcome encryptInPlace(Run& run, const Source& source, const EncryptSettings& settings,
                       Verification verification = Verification::Full);

// The keys of an encrypted file, kept while its plaintext is worked on elsewhere: the file key it was
// opened with and the header's WrappedKeys element as stored. A new version written with them opens with
// every password, certificate and workstation key of the original, and nobody is asked for any of them.
struct KeptKeys {
    ferry::SecureBuffer fek;
    std::u16string wrappedKeys;  // the element's text as stored
    std::uint32_t alignment = 0; // the chunk size the file was read with
    bool empty() const { return fek.empty() || wrappedKeys.empty(); }
};

// Decrypts an encrypted file into the private working folder `workingFolder` (made by the program, for
// example with platform::PrivateFolder), under its plain name, created exclusively (mode 0600). `keys`,
// when given, receives the file's keys for writing its changes back.
Outcome decryptToWorkingFolder(Run& run, const Source& source, const std::string& workingFolder,
                               const ReadSettings& settings = {}, KeptKeys* keys = nullptr);

// Unlocks an encrypted file through the run's key provider and hands back its keys; nothing is decrypted.
Outcome readKeys(Run& run, const Source& source, KeptKeys& keys, const ReadSettings& settings = {});

// Encrypts a working copy onto an existing encrypted file, replacing it atomically: the new file is
// written under a temporary name beside it, read back and compared with the working copy, flushed, and
// renamed over it. A failed or interrupted write-back keeps the previous encrypted version. The target
// must be an encrypted file (or missing); the working copy is left as it is.
Outcome reencryptOnto(Run& run, const Source& workingCopy, const Source& encryptedFile,
                      const EncryptSettings& settings);

// The same with the original's kept keys: the new file carries the kept WrappedKeys element (with a fresh
// IV) and the kept chunk size in the Windows writer's header, so every key of the original still opens
// it. The working copy is read through one descriptor; its stamp comes back in `sourceRead`. With
// `wipeWorkingCopy` (runs without batches), once the new file is durable under its name the working copy
// is wiped, but only if its name still leads to that same, unchanged file; otherwise it stays as the newer
// save it is (`workingCopyChanged`).
Outcome reencryptOnto(Run& run, const Source& workingCopy, const Source& encryptedFile, const KeptKeys& keys,
                      bool wipeWorkingCopy);

// Wipes a file: overwritten with '0' in 64 KiB blocks, flushed, removed (platform/wipe.h). A file with
// other names only loses this one (Outcome::keptOtherNames).
Outcome secureDelete(Run& run, const Source& file);

// Pieces of plaintext with their offsets; they may come in any order and from two threads at once.
using PlaintextSink = std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t n)>;

// Unlocks and decrypts an encrypted file without writing anything (NotEncrypted for a plain file); each
// piece of plaintext goes to `sink` when one is given. `plaintextBytes` (when given) receives the length
// of the plaintext.
Outcome verifyItem(Run& run, const Source& source, const ReadSettings& settings = {},
                   std::uint64_t* plaintextBytes = nullptr, const PlaintextSink& sink = {});

// What a file is, read without any key.
struct FileFacts {
    bool encrypted = false;
    std::u16string header; // the header text
    std::uint32_t alignment = 0;
    std::uint16_t padCount = 0;
    std::uint64_t contentOffset = 0, contentLength = 0, plaintextLength = 0, fileSize = 0;
    Damage damage = Damage::None; // the content check's verdict (the header is still given)
};
Outcome inspect(Run& run, const Source& source, FileFacts& facts, const ReadSettings& settings = {});

} // namespace ferry::engine
