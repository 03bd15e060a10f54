// The program's flows over the selected rows: decrypting to a folder off the drive, opening an
// encrypted file from a private working copy, encrypting in place, adding files and folders from the
// computer (encrypted or as they are), deleting, and the device default password commands. Each flow
// decides, asks through the SheetPort and reports; the bytes are the MacFileWork's.
#pragma once

#include "mac/device.h"
#include "mac/file_row.h"
#include "mac/file_work.h"
#include "mac/session.h"
#include "mac/session_passwords.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"
#include "mac/workspace.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferry::mac {


// What every flow works with.
struct FlowContext {
    Session& session;
    const DeviceProperties& device;
    const StringTable& strings;
    SheetPort& sheets;
    SessionPasswords& passwords;
    MacFileWork& files;
    Desktop& desktop;
    // Builds the table's rows again from the shown folder.
    std::function<void()> rebuildTable;

    // A one-button message by key.
    void message(std::string_view key, SheetParent parent) const;
    void message(std::string_view key, std::span<const FormatArgument> args, SheetParent parent) const;
    // The overwrite question about `path` (No is the default); true for Yes.
    bool askOverwrite(const std::string& path, SheetParent parent) const;
    // The refresh after add and delete: the tree reloads (reselecting its row rebuilds the table).
    void contentsChanged() const;
};

// Tells the person (message `key`, its %@ the list) which files other names (hard links) still show,
// and where; nothing when `list` is empty.
void tellStillReadable(const FlowContext& ctx, std::string_view key, std::vector<app::StillReadable> list);

// Decrypting the selection to a folder the user chooses off the drive, and opening encrypted files.
class DecryptionFlow {
public:
    explicit DecryptionFlow(const FlowContext& context) : m_ctx(context) {}

    // Runs the flow and reports success or failure; the table is rebuilt after a success.
    void decryptionSuccessFail(const std::vector<FileRow>& rows);
    // The flow alone: 0 when it succeeded, -1 when it failed, was cancelled, handled no row, or the
    // overwrite question of the last row handled was answered No.
    int decryptAllSelectedFiles(const std::vector<FileRow>& rows);
    // Decrypts an encrypted file into a private working folder and opens the copy with its application;
    // nothing is written back.
    void openEncryptedFile(const FileRow& row);

private:
    std::optional<std::string> chooseDestination();
    bool onTheDrive(const std::string& path) const;
    // One encrypted file into a folder: 0 or -1.
    int decryptFile(const std::string& source, const std::string& folder, bool replace);
    int decryptFolder(const std::string& source, const std::string& target, bool replace);

    const FlowContext& m_ctx;
};

// How one file to encrypt ended.
enum class EncryptResult { Encrypted, LeftAsIs, Failed, NoSpace };

// Encrypting the selection in place.
class EncryptionFlow {
public:
    explicit EncryptionFlow(const FlowContext& context) : m_ctx(context) {}

    // Runs the flow under a progress sheet and reports the count or the failure (no report when the
    // last row handled was a program file).
    void encryptionSuccessFail(const std::vector<FileRow>& rows);
    // The flow alone: 0, or -1 at the first file that fails (the rows before it stay encrypted).
    int encryptAllSelectedFiles(const std::vector<FileRow>& rows);

    int encryptedFilesCount() const { return m_encryptedFilesCount; }
    bool isFileAccessUtility() const { return m_isFileAccessUtility; }

private:
    EncryptResult encryptInPlace(const std::string& path);

    const FlowContext& m_ctx;
    int m_encryptedFilesCount = 0;
    bool m_isFileAccessUtility = false;
    std::vector<app::StillReadable> m_stillReadable; // encrypted, but other names still show them
};

// The password to encrypt one file with: the device default password, else the run's same-password
// choice, else the encryption password sheet (whose boxes may set either). None after Cancel.
std::optional<SecureWString> encryptionPasswordFor(const FlowContext& context, const std::string& path);

// Adding files and folders from the computer to the shown folder.
class AddFlow {
public:
    explicit AddFlow(const FlowContext& context) : m_ctx(context) {}

    void addFileFolder();

    int encryptedFilesCount() const { return m_encryptedFilesCount; }

private:
    enum class ItemResult { Added, Skipped, Failed, Stop };
    ItemResult addFile(const std::string& source, const std::string& target, bool overwrite);
    ItemResult addFolder(const std::string& source, const std::string& destination, bool replace);
    // One file into a folder in the run's mode.
    ItemResult putFile(const std::string& source, const std::string& folder, bool replace);

    const FlowContext& m_ctx;
    bool m_encrypt = true;
    int m_encryptedFilesCount = 0;
};

// Deleting the selected rows after the confirmation alert.
class DeleteFlow {
public:
    explicit DeleteFlow(const FlowContext& context) : m_ctx(context) {}
    void deleteFileFolder(const std::vector<FileRow>& rows);

private:
    const FlowContext& m_ctx;
};

// The set, suspend and reinstate commands of the device default password.
void setModifyDeviceDefaultPassword(const FlowContext& context);
void suspendDeviceDefaultPassword(const FlowContext& context);
void reinstateDeviceDefaultPassword(const FlowContext& context);

// A folder tree built under a temporary name beside its final name and put in place only when
// complete; an existing folder of that name is replaced only then. Abandoned (removed) otherwise.
class StagedFolder {
public:
    StagedFolder(MacFileWork& files, std::string finalPath, bool replaceExisting);
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    // Makes the folder to build in; false when it cannot be made.
    bool begin();
    const std::string& path() const { return m_staging; }
    // Puts the built tree in place. On failure the tree is kept under its temporary name only when the
    // old folder could not be put back (never the case when nothing was replaced).
    WorkOutcome commit();
    void abandon();

private:
    MacFileWork& m_files;
    std::string m_final;
    bool m_replace;
    std::string m_staging;
    bool m_done = false;
};

} // namespace ferry::mac
