// What became of one item: a value with a reason, never printed text. Each program words it itself.
#pragma once

#include <cstdint>
#include <string>

namespace ferry::engine {

// Which file was read, and as what: the same file, unchanged, has the same stamp (a save that writes in
// place changes the size or the modification time; one that renames a new file over the name, or deletes
// and recreates it, gives another inode).
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

enum class Reason {
    None, // done

    // Unlocking. "This key does not fit" is kept apart from "this file is damaged".
    WrongKey,            // keys were tried and none opens the file
    NoKeyGiven,          // the file opens with a password (or a workstation key) and none was given
    NeedsCertificate,    // only a certificate opens it, and no certificate with its private key here does
    NeedsWorkstationKey, // only a workstation key opens it, and none was given
    Damaged,             // see Damage

    // Items left as they are (not failures).
    AlreadyEncrypted, // encrypting a file that is encrypted already
    EmptyFile,        // encrypting an empty file: the format has no empty encrypted files

    // Everything else that stops an item.
    NotEncrypted,      // the item is not an encrypted file where one is needed
    NotRegularFile,    // a folder, a device, a FIFO, ... where a file was expected
    IoError,           // a file operation failed; `error` tells which errno
    NoSpace,           // the destination is full
    OutputExists,      // the output exists and is kept (the overwrite decision said so)
    Conflict,          // the output is another item's source or output in this run: never replaced
    SymbolicLink,      // a symbolic link stands where the destination continues: never followed
    ReservedName,      // the output's name has the form of this program's temporary names
    SourceChanged,     // the source changed while it was worked on: it is left as it is
    VerifyFailed,      // the new encrypted file did not read back to the original: the original is kept
    NoUsableRecipient, // no header could be made: no key of the settings can be used
    CryptoFailed,      // the crypto module refuses service, or a key could not be generated
    Cancelled,
};

enum class Damage {
    None,
    HeaderNotXml,        // the header is not well-formed XML
    NoSingleKeyElement,  // the header has no WrappedKeys element, or more than one
    NoUnlockMethod,      // the header names no unlock method
    UnusableAlignment,   // the header states an alignment that cannot be used
    ContentOutsideFile,  // the content would start beyond the end of the file
    NotWholeBlocks,      // the content is cut off (not a whole number of blocks)
    ImpossiblePadCount,  // the trailer's pad count cannot be
    ImpossibleKeyLength, // the unwrapped file key cannot be an AES key
    EndsEarly,           // the file ended while its content was read
};

// The unlock methods a header carries (its Password, Certificate and UPC elements).
struct HeaderMethods {
    int passwords = 0;
    int certificates = 0;
    int workstationKeys = 0;
};

struct Outcome {
    Reason reason = Reason::None;
    Damage damage = Damage::None; // with Reason::Damaged
    int error = 0;                // the errno, where one tells more (IoError, NoSpace, NotRegularFile, ...)
    std::string path;             // the file or folder the reason is about, as the file system spells it
    std::string output;           // the output's final path (written, or the one that exists or conflicts)
    HeaderMethods methods;        // with the unlock reasons: what the header accepts

    // When done:
    bool copiedPlain = false; // a plain file was copied unchanged (decryption)
    bool finishedEarlierRun =
        false; // an earlier run's encrypted copy was checked and kept: only the wipe remained
    bool keptOtherNames = false; // the original has other names (hard links): this name was removed, its
                                 // bytes were not overwritten
    bool pending = false;        // queued on a batch: the final outcome follows once it is committed

    // With a failure after the output was committed: the encrypted copy is complete under its name, but
    // the original could not be wiped (it is still there, or was removed without its overwrite reaching
    // the device; see `error`). A write-back that was told to wipe its working copy reports the same
    // (with the write-back done) when that wipe failed.
    bool originalNotWiped = false;

    // A write-back (reencryptOnto): the working copy as it was read, and whether it changed while it was
    // written back (a newer save): the drive then holds the version that was read, and the newer one was
    // left as it is for the next write-back.
    FileStamp sourceRead;
    bool workingCopyChanged = false;

    bool ok() const { return reason == Reason::None; }
    bool skipped() const { return reason == Reason::AlreadyEncrypted || reason == Reason::EmptyFile; }
};

// A stable identifier of the reason ("wrong-key", "no-space", ...) for logs and tests; not for users.
const char* reasonName(Reason reason);
const char* damageName(Damage damage);

} // namespace ferry::engine
