// The file work the flows need, as one small interface: recognising and inspecting encrypted files,
// decrypting, copying, encrypting into a folder and in place, decrypting into a private working folder,
// and the folder operations around them. The program implements it over the shared file engine with the
// Mac layout (read by the size field with the chunk size the header states, written with the text-built
// header, the password method only); the flows only decide, ask and report.
//
// Every operation that writes a file writes it under a temporary name in its destination folder and
// renames it when complete, so no failure leaves a partial file under a final name. Encrypting in place
// removes the plain file only after its encrypted copy is complete, flushed and compared with it.
#pragma once

#include "app/other_names.h"

#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferry::mac {

// An encrypted file whose password is wanted.
struct LockedFile {
    std::string path;
    int passwordKeys = 0; // how many password-wrapped keys its header holds
};

// Asked for the passwords of one encrypted file, one try at a time, and told how each try went.
class PasswordSource {
public:
    virtual ~PasswordSource() = default;
    // The next password to try; none to stop (the file then stays locked).
    virtual std::optional<SecureWString> nextPassword(const LockedFile& file) = 0;
    virtual void tried(const LockedFile& file, const SecureWString& password, bool opened) = 0;
};

enum class WorkStatus {
    Done,
    AlreadyEncrypted, // encrypting: the file is encrypted already; left as it is
    EmptyFile,        // encrypting: an empty file has nothing to encrypt; left as it is
    NotOpened,        // decrypting: no password opened the file (none given, or the user stopped)
    NoPasswordKey,    // decrypting: only certificates open the file
    Damaged,          // decrypting: the file cannot be a whole encrypted file
    Exists,           // the output exists and was kept
    NoSpace,          // the destination is full
    Failed,           // anything else (see `error`)
};

struct WorkOutcome {
    WorkStatus status = WorkStatus::Failed;
    int error = 0;      // the errno where one tells more
    std::string output; // the output's path, when one was written
    // Encrypting in place: the original has other names (hard links); this name was removed and its
    // bytes were not overwritten, so the other names keep them.
    bool keptOtherNames = false;
    // Removing: the files removed whose contents other names (hard links) still show.
    std::vector<app::StillReadable> stillReadable;

    bool ok() const { return status == WorkStatus::Done; }
    static WorkOutcome done(std::string output = {}) { return {WorkStatus::Done, 0, std::move(output), false, {}}; }
    static WorkOutcome failed(WorkStatus status, int error = 0) { return {status, error, {}, false, {}}; }
};

// What an encrypted file holds, read without any key.
struct EncryptedFileFacts {
    bool encrypted = false;         // it passes the program's recognition test
    int passwordKeys = 0;           // password-wrapped keys in its header
    std::uint64_t contentBytes = 0; // bytes of encrypted content after the trailer
    bool damaged = false;           // its layout cannot be a whole encrypted file
};

// The entries below a folder: sub-folders before what they hold, symbolic links neither followed nor
// listed. Paths are relative to the folder, with "/" between names.
struct FolderContents {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    bool complete = true; // false when part of the tree could not be read
};

class MacFileWork {
public:
    virtual ~MacFileWork() = default;

    // The program's recognition test of an encrypted file.
    virtual bool isEncryptedFile(const std::string& path) = 0;
    virtual EncryptedFileFacts inspect(const std::string& path) = 0;
    virtual FolderContents walk(const std::string& folder) = 0;

    // Decrypts an encrypted file into the folder under its name without ".xml"; the passwords come from
    // `passwords`. An existing output is replaced only when `replace` is set (Exists otherwise).
    virtual WorkOutcome decrypt(const std::string& source, const std::string& destinationFolder,
                                PasswordSource& passwords, bool replace) = 0;
    // Copies a file into the folder unchanged, under its own name.
    virtual WorkOutcome copy(const std::string& source, const std::string& destinationFolder,
                             bool replace) = 0;
    // Encrypts a plain file into the folder as NAME.xml with the password.
    virtual WorkOutcome encryptInto(const std::string& source, const std::string& destinationFolder,
                                    const SecureWString& password, bool replace) = 0;
    // Encrypts a plain file into NAME.xml beside it, then wipes and removes it (see above). An existing
    // NAME.xml is replaced only when `replace` is set (Exists otherwise), unless it is the complete
    // encrypted copy an interrupted run left, which is taken as it is.
    virtual WorkOutcome encryptInPlace(const std::string& path, const SecureWString& password,
                                       bool replace) = 0;
    // Decrypts an encrypted file into a private working folder under its name without ".xml".
    virtual WorkOutcome decryptToWorkingFolder(const std::string& source, const std::string& workingFolder,
                                               PasswordSource& passwords) = 0;

    // Makes a folder (its parent must exist); Exists when something is there already.
    virtual WorkOutcome makeFolder(const std::string& path) = 0;
    // Makes a new folder with a fresh name that starts with `prefix` inside `parent`: private to the
    // user (0700) when `privateToUser`, else with the usual permissions. Its path, or none.
    virtual std::optional<std::string> makeUniqueFolder(const std::string& parent, const std::string& prefix,
                                                        bool privateToUser) = 0;
    // Renames without replacing anything (Exists when the new name is taken).
    virtual WorkOutcome rename(const std::string& from, const std::string& to) = 0;
    // Removes a file or a whole folder tree, without overwriting (links are removed, not followed);
    // the owner's write permission is added to folders where removing their entries needs it.
    virtual WorkOutcome remove(const std::string& path) = 0;
    // The same, except for the entries `keep` names: they stay, and so do the folders that hold them
    // (Failed with nothing more when only they stayed).
    virtual WorkOutcome removeExcept(const std::string& path,
                                     const std::function<bool(const std::string&)>& keep) = 0;
    // Adds the owner's write permission to a file or folder (nothing else changes).
    virtual void allowOwnerWrite(const std::string& path) = 0;
};

} // namespace ferry::mac
