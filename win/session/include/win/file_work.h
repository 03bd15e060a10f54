// The file work the explorer program's workflows ask for: decrypting a file into a folder the user chose,
// copying a plain file, encrypting a file beside itself (the original wiped only once its encrypted copy is
// durable and checked) or into a folder on the drive, and deleting a file securely. The workflows decide
// what to do and ask the user; FileWork does the work and reports what became of each item as a value.
// The program's FileWork is EngineFileWork (engine_file_work.h), on the shared file engine.
//
// The seams of a run are the engine's own: the key provider that is asked for keys try by try (the
// workflows' DecryptionKeySource), the progress sink, the cancel token.
//
// One FileRun per user action: it carries the action's seams and keeps the items of the action from
// overwriting each other's sources and outputs. Operations of one run are called one at a time, from the
// thread that runs the workflow.
#pragma once

#include "engine/operations.h"
#include "engine/seams.h"
#include "engine/settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferry::win {

// Set to stop a run: items not yet started are not started, an item under way ends as it was.
using CancelFlag = engine::CancelToken;

// ---- outcomes -------------------------------------------------------------------------------------------

enum class WorkReason {
    None, // done

    WrongKey,         // keys were tried and none opens the file
    NoKeyGiven,       // the file opens with a password (or a workstation key) and none was given
    NeedsCertificate, // only a certificate (or a workstation key) opens it, and none here does
    Damaged,          // the file is in the format but cannot be read to the end

    AlreadyEncrypted, // encrypting an encrypted file: left alone
    EmptyFile,        // encrypting an empty file: the format has no empty encrypted files; left alone

    NotEncrypted,      // the item is not an encrypted file where one is needed
    NotRegularFile,    // a folder, a device, a link ... where a file was expected
    InUse,             // another program holds the file open for writing
    IoError,           // a file operation failed (see error)
    NoSpace,           // the destination is full
    OutputExists,      // the output exists and was not to be replaced
    Conflict,          // the output would replace another item's source or output of the run
    SourceChanged,     // the source changed while it was worked on: left as it is
    VerifyFailed,      // the new encrypted file did not read back to the original: the original is kept
    NoUsableRecipient, // none of the keys of the settings could be used
    CryptoFailed,      // the crypto module refuses service
    Cancelled,
};

struct WorkOutcome {
    WorkReason reason = WorkReason::None;
    int error = 0;            // the errno, where one tells more
    std::string output;       // the output's final path (written, or the one that exists)
    bool copiedPlain = false; // decryption: a plain file was copied unchanged
    // A failure after the encrypted copy was complete: the original could not be wiped. (A write-back:
    // done, but its working copy could not be wiped.)
    bool originalNotWiped = false;
    // A write-back: the working copy as it was read, and whether a newer save stood there afterwards (it
    // was not wiped).
    engine::FileStamp sourceRead;
    bool workingCopyChanged = false;
    // Encrypted in place or deleted, but the file has other names (hard links): only this name went,
    // and the other names still show its bytes.
    bool keptOtherNames = false;

    bool ok() const { return reason == WorkReason::None; }
    bool skipped() const { return reason == WorkReason::AlreadyEncrypted || reason == WorkReason::EmptyFile; }

    static WorkOutcome failed(WorkReason reason, int error = 0) {
        WorkOutcome o;
        o.reason = reason;
        o.error = error;
        return o;
    }
};

// ---- a run's seams --------------------------------------------------------------------------------------

struct RunSeams {
    engine::KeyProvider* keys = nullptr;      // none: encrypted files give up
    engine::ProgressSink* progress = nullptr; // none: no progress
    CancelFlag* cancel = nullptr;             // none: the run cannot be cancelled
    engine::StepObserver* steps = nullptr;    // none: nobody is told the steps of a write-back
};

// What a path is, read without any key.
enum class FileKind { Missing, Folder, Encrypted, Plain, Other, Unreadable };

struct FileFacts {
    FileKind kind = FileKind::Missing;
    std::uint64_t size = 0;
    std::uint64_t device = 0, inode = 0; // which file it is

    bool sameFileAs(const FileFacts& other) const {
        return kind != FileKind::Missing && other.kind != FileKind::Missing && device == other.device &&
               inode == other.inode;
    }
};

// Folders below a folder the user chose, made on demand, never through a symbolic link.
class OutputTree {
public:
    virtual ~OutputTree() = default;
    virtual const std::string& root() const = 0;
};

class FileRun {
public:
    virtual ~FileRun() = default;

    virtual FileFacts examine(const std::string& path) = 0;

    // The tree of outputs below `root` (a folder the user chose, which must exist). Nothing, with
    // `failure` set, when it cannot be opened.
    virtual std::unique_ptr<OutputTree> openOutputTree(const std::string& root, WorkOutcome& failure) = 0;
    // Makes the folder `relative` below the tree's root (parents first); an existing folder is fine.
    virtual WorkOutcome makeFolder(OutputTree& tree, const std::vector<std::string>& relative) = 0;
    // Removes the folder `relative` below the tree's root when it is empty.
    virtual void removeFolderIfEmpty(OutputTree& tree, const std::vector<std::string>& relative) = 0;

    // Decrypts `source` into the folder `relative` of `tree`, named without its ".xml"; a plain file is
    // copied there unchanged (copiedPlain). An existing output is replaced only with `replaceExisting`.
    virtual WorkOutcome decrypt(const std::string& source, OutputTree& tree,
                                const std::vector<std::string>& relative, bool replaceExisting) = 0;

    // Copies `source` unchanged into the folder `relative` of `tree`.
    virtual WorkOutcome copyPlain(const std::string& source, OutputTree& tree,
                                  const std::vector<std::string>& relative, bool replaceExisting) = 0;

    // Encrypts `source` into the folder `relative` of `tree` as NAME.xml; the source stays as it is.
    virtual WorkOutcome encryptInto(const std::string& source, OutputTree& tree,
                                    const std::vector<std::string>& relative, bool replaceExisting,
                                    const engine::EncryptSettings& settings) = 0;

    // Encrypts `source` into NAME.xml beside it and wipes it, once the encrypted copy is complete, durable,
    // read back with every key and compared with it byte for byte.
    virtual WorkOutcome encryptInPlace(const std::string& source,
                                       const engine::EncryptSettings& settings) = 0;

    // Writes a working copy's saved changes back onto the encrypted file it was opened from, with that
    // file's kept keys (every key it had still opens it; nobody is asked), replacing it atomically; then
    // wipes the working copy, but only if its name still leads to the file that was read, unchanged
    // (workingCopyChanged otherwise).
    virtual WorkOutcome writeBack(const std::string& workingCopy, const std::string& encryptedFile,
                                  const engine::KeptKeys& keys) = 0;

    // Decrypts the encrypted file `source` into the private working folder `workingFolder`, under its
    // plain name, created exclusively and readable by the user only; `keys` receives its keys.
    virtual WorkOutcome decryptToWorkingFolder(const std::string& source, const std::string& workingFolder,
                                               engine::KeptKeys& keys) = 0;

    // Unlocks the encrypted file `source` (asking the run's key provider) and hands back its keys.
    virtual WorkOutcome readKeys(const std::string& source, engine::KeptKeys& keys) = 0;

    // Overwrites a file and removes it.
    virtual WorkOutcome secureDelete(const std::string& path) = 0;
    // Removes the folder `path` with all it holds, through open folders: regular files wiped, links removed
    // as names and never followed, read-only folders opened up for their owner. What `keep` names stays,
    // and so do the folders that hold it. `onFile` is told each regular file's outcome (with the file it
    // was: device and file number), so that names still showing a removed file can be found.
    using RemovedFile = std::function<void(const std::string& path, std::uint64_t device, std::uint64_t inode,
                                           const WorkOutcome& outcome)>;
    virtual WorkOutcome removeTree(const std::string& path, const std::function<bool(const std::string&)>& keep,
                                   const RemovedFile& onFile) = 0;
};

class FileWork {
public:
    virtual ~FileWork() = default;

    virtual std::unique_ptr<FileRun> beginRun(const RunSeams& seams) = 0;

    // Bytes available to this user on the volume that holds `folder`; nothing when it cannot be told.
    virtual std::optional<std::uint64_t> freeSpace(const std::string& folder) = 0;

    // True when another program holds the file open for writing (the source of an encryption, or an output
    // about to be replaced, is then "in use").
    virtual bool inUseElsewhere(const std::string& path) = 0;
};

} // namespace ferry::win
