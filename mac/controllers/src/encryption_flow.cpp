#include "mac/flows.h"

#include "flow_files.h"

#include "mac/path_text.h"
#include "platform/file_identity.h"

namespace ferry::mac {

using namespace flowfiles;

namespace {

bool isNo(const FileRow& row) {
    return row.encrypted && *row.encrypted == u"NO";
}

// The size of a regular file; none for anything else or when it cannot be examined.

} // namespace

void EncryptionFlow::encryptionSuccessFail(const std::vector<FileRow>& rows) {
    m_encryptedFilesCount = 0;
    m_isFileAccessUtility = false;
    SplashScreen splash(m_ctx.strings.localizedString("MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"));
    splash.showCustomDlg(m_ctx.sheets, SheetParent::MainWindow);
    const int result = encryptAllSelectedFiles(rows);
    splash.closeWindow();
    if (m_isFileAccessUtility)
        return;
    if (result != 0) {
        m_ctx.message("MESSAGE_ENCRYPTION_FAILED_DLG", SheetParent::MainWindow);
        return;
    }
    const std::vector<FormatArgument> count{std::int64_t{m_encryptedFilesCount}};
    m_ctx.message("MESSAGE_ENCRYPTION_SUCCESS_DLG", count, SheetParent::MainWindow);
    tellStillReadable(m_ctx, "MESSAGE_OTHER_NAMES_ENCRYPTED", m_stillReadable);
}

EncryptResult EncryptionFlow::encryptInPlace(const std::string& path) {
    const auto size = regularFileSize(path);
    if (!size)
        return EncryptResult::Failed;
    if (*size == 0)
        return EncryptResult::LeftAsIs; // nothing to encrypt: the format has no empty encrypted files
    // An encrypted file of that name already there is replaced only when the user says so.
    const bool replace = exists(path + ".xml");
    if (replace && !m_ctx.askOverwrite(path + ".xml", SheetParent::ProgressSheet))
        return EncryptResult::LeftAsIs;
    const auto password = encryptionPasswordFor(m_ctx, path);
    if (!password)
        return EncryptResult::Failed;
    m_ctx.files.allowOwnerWrite(path);
    const auto before = platform::identityOf(path);
    const WorkOutcome outcome = m_ctx.files.encryptInPlace(path, *password, replace);
    switch (outcome.status) {
    case WorkStatus::Done:
        if (outcome.keptOtherNames && before)
            m_stillReadable.push_back({path, before->device, before->file, {}});
        return EncryptResult::Encrypted;
    case WorkStatus::AlreadyEncrypted:
    case WorkStatus::EmptyFile:
        return EncryptResult::LeftAsIs;
    case WorkStatus::NoSpace:
        return EncryptResult::NoSpace;
    case WorkStatus::NotOpened:
    case WorkStatus::NoPasswordKey:
    case WorkStatus::Damaged:
    case WorkStatus::Exists:
    case WorkStatus::Failed:
        break;
    }
    return EncryptResult::Failed; // every status is named above, so that a new one is decided here
}

int EncryptionFlow::encryptAllSelectedFiles(const std::vector<FileRow>& rows) {
    m_encryptedFilesCount = 0;
    m_stillReadable.clear();
    m_ctx.passwords.resetSamePassword();
    if (rows.empty())
        return -1;
    int result = 0;
    // One file's outcome: counted, or the end of the run.
    auto handle = [&](EncryptResult r) {
        if (r == EncryptResult::Encrypted)
            ++m_encryptedFilesCount;
        if (r == EncryptResult::NoSpace)
            m_ctx.message("MESSAGE_ENCRYPTION_INSUFFICIENT_SPACE", SheetParent::ProgressSheet);
        if (r == EncryptResult::NoSpace || r == EncryptResult::Failed)
            result = -1;
        return result == 0;
    };
    for (const FileRow& row : rows) {
        if (!isNo(row))
            continue;
        const std::string& path = row.fullPath;
        if (m_ctx.session.programFiles.contains(path)) {
            m_isFileAccessUtility = true;
            m_ctx.message("MESSAGE_ENCRYPT_ACCESS_UTILITY", SheetParent::ProgressSheet);
            continue;
        }
        m_ctx.files.allowOwnerWrite(path);
        m_isFileAccessUtility = false;
        if (!isFolder(path)) {
            if (!handle(encryptInPlace(path)))
                break;
            continue;
        }
        // A folder: each plain file in it is encrypted in place; encrypted files stay as they are, and
        // the drive's own program files are passed by without a word.
        const FolderContents contents = m_ctx.files.walk(path);
        for (const std::string& folder : contents.folders)
            m_ctx.files.allowOwnerWrite(path + "/" + folder);
        for (const std::string& file : contents.files) {
            const std::string full = path + "/" + file;
            if (m_ctx.session.programFiles.contains(full) || m_ctx.files.isEncryptedFile(full))
                continue;
            if (!handle(encryptInPlace(full)))
                break;
        }
        if (result == 0 && !contents.complete)
            result = -1; // part of the folder could not be read: not all of it is encrypted
        if (result != 0)
            break;
    }
    m_ctx.passwords.resetSamePassword();
    if (m_ctx.rebuildTable)
        m_ctx.rebuildTable();
    return result;
}

} // namespace ferry::mac
