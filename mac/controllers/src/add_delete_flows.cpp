/*
 * Adding starts in addFileFolder, which takes paths from an open panel, asks whether to encrypt,
 * shows a progress sheet and sends each path to addFile or addFolder; both end in putFile, which
 * copies or encrypts one file. m_encrypt and m_encryptedFilesCount belong to one run and are set
 * at its start. Deleting asks one alert, removes each row while sparing the drive's program files,
 * and reports the files that can still be read in one message.
 */
#include "mac/flows.h"

#include "flow_files.h"

#include "mac/outline_view_node.h"
#include "mac/path_text.h"

#include "platform/text.h"

namespace ferry::mac {

using namespace flowfiles;

namespace {

// True only when the size is known and is zero; a file whose size cannot be read counts as
// non-empty and goes on to encryption.
bool isEmptyRegularFile(const std::string& path) {
    const auto size = regularFileSize(path);
    return size && *size == 0;
}

} // namespace

// ---- adding ----

AddFlow::ItemResult AddFlow::putFile(const std::string& source, const std::string& folder, bool replace) {
    // Encrypted files, and empty ones (the format has no empty encrypted file), go in as they are.
    if (!m_encrypt || m_ctx.files.isEncryptedFile(source) || isEmptyRegularFile(source)) {
        // A full drive becomes Stop, which ends the whole run; any other failure fails only this
        // item.
        const WorkOutcome copied = m_ctx.files.copy(source, folder, replace);
        if (copied.status == WorkStatus::NoSpace)
            return ItemResult::Stop;
        return copied.ok() ? ItemResult::Added : ItemResult::Failed;
    }
    // Without a password this file fails and the run goes on with the next item.
    const auto password = encryptionPasswordFor(m_ctx, source);
    if (!password)
        return ItemResult::Failed;
    const WorkOutcome encrypted = m_ctx.files.encryptInto(source, folder, *password, replace);
    if (encrypted.status == WorkStatus::NoSpace)
        return ItemResult::Stop;
    if (!encrypted.ok())
        return ItemResult::Failed;
    // Only encrypted files are counted, so plain copies never make the run report encryption
    // success.
    ++m_encryptedFilesCount;
    return ItemResult::Added;
}

AddFlow::ItemResult AddFlow::addFile(const std::string& source, const std::string& target, bool overwrite) {
    // target always ends in "/", so a target of "/media/d/docs/" and a source of "/tmp/a.txt" give
    // "/media/d/docs/a.txt".
    const std::string destination = target + lastPathComponent(source);
    // Either the file or its ".xml" name blocks the add unless overwriting, so a declined
    // overwrite ends as Skipped.
    if (!overwrite && (exists(destination) || exists(destination + ".xml")))
        return ItemResult::Skipped;
    // putFile takes the containing folder, not the file's own path.
    return putFile(source, deletingLastPathComponent(destination), overwrite);
}

AddFlow::ItemResult AddFlow::addFolder(const std::string& source, const std::string& destination,
                                       bool replace) {
    // An incomplete walk fails before anything is created on the drive.
    const FolderContents contents = m_ctx.files.walk(source);
    if (!contents.complete)
        return ItemResult::Failed;
    // Built beside the destination under a temporary name and put in place once every file of it is
    // there: a folder is never added with some of its files missing or left unencrypted.
    StagedFolder staged(m_ctx.files, destination, replace);
    if (!staged.begin())
        return ItemResult::Failed;
    // Files count as encrypted only once their folder is in place.
    const int countBefore = m_encryptedFilesCount;
    // Undoes this folder's share of the count, so files of an abandoned folder are not reported as
    // encrypted.
    auto abandoned = [&](ItemResult r) {
        m_encryptedFilesCount = countBefore;
        return r;
    };
    for (const std::string& folder : contents.folders)
        if (!m_ctx.files.makeFolder(staged.path() + "/" + folder).ok())
            return abandoned(ItemResult::Failed);
    for (const std::string& file : contents.files) {
        // Nothing exists inside the fresh staged folder yet, so its files are never put in with
        // replacing.
        const ItemResult r = putFile(source + "/" + file, folderOf(staged.path(), file), false);
        if (r != ItemResult::Added)
            return abandoned(r);
    }
    const WorkOutcome committed = staged.commit();
    if (!committed.ok())
        return abandoned(committed.status == WorkStatus::NoSpace ? ItemResult::Stop : ItemResult::Failed);
    return ItemResult::Added;
}

void AddFlow::addFileFolder() {
    // Both the count and the shared password are reset so that nothing carries over from an
    // earlier run.
    m_encryptedFilesCount = 0;
    m_ctx.passwords.resetSamePassword();
    // With no selected folder or a read-only drive, the run ends before any sheet is shown.
    if (!m_ctx.session.selectedItem || m_ctx.device.isReadOnly())
        return;
    const std::string target = withTrailingSlash(m_ctx.session.selectedItem->fullPath());

    OpenPanel panel = OpenPanel::make(u"Add Files/Folder", u"Add", true, true, true);
    m_ctx.sheets.runOpenPanel(panel, SheetParent::MainWindow);
    if (panel.chosen.empty())
        return;

    const StringTable& s = m_ctx.strings;
    CopyEncryptSheet choice(s.localizedString("MESSAGE_COPY_ENCRYPT_DLG"),
                            s.localizedString("MESSAGE_COPY_ENCRYPT_DLG_OPTIONS"),
                            s.localizedString("MESSAGE_COPY_ENCRYPT_DLG_ENCRYPT_OPTION"),
                            s.localizedString("MESSAGE_COPY_ENCRYPT_DLG_NO_ENCRYPTION_OPTION"),
                            s.localizedString("OK_BUTTON", u"ok"));
    choice.showCustomDlg(m_ctx.sheets, SheetParent::MainWindow);
    // CopyEncryptSheet turns any row other than 0 into 1, so only row 0 encrypts.
    m_encrypt = choice.selectedRow == 0;
    SplashScreen splash(s.localizedString(m_encrypt ? "MESSAGE_SPLASH_SCREEN_ENCRYPTING_FILES"
                                                    : "MESSAGE_SPLASH_SCREEN_COPYING_FILES"));
    splash.showCustomDlg(m_ctx.sheets, SheetParent::MainWindow);

    bool failures = false;
    bool stopped = false;
    for (const std::string& source : panel.chosen) {
        const std::string name = lastPathComponent(source);
        const std::string destination = target + name;
        // Both the exact name and its ".xml" form are checked against the drive's program files.
        if (m_ctx.session.programFiles.contains(destination) ||
            m_ctx.session.programFiles.contains(destination + ".xml")) {
            m_ctx.message("MESSAGE_REPLACE_ACCESS_UTILITY", SheetParent::ProgressSheet);
            continue; // never copied over the drive's own program files, nor into their folders
        }
        bool overwrite = false;
        // The question is asked only when something is already there; otherwise overwrite stays
        // false.
        if (exists(destination) || exists(destination + ".xml"))
            overwrite = m_ctx.askOverwrite(destination, SheetParent::ProgressSheet);
        ItemResult r;
        if (isFolder(source)) {
            // An existing folder the user would not replace is passed over silently and does not
            // count as a failure.
            if (!overwrite && exists(destination))
                continue;
            // Replacing is asked for only when the folder is really there.
            r = addFolder(source, destination, exists(destination));
        } else {
            r = addFile(source, target, overwrite);
        }
        if (r == ItemResult::Failed)
            failures = true;
        if (r == ItemResult::Stop) {
            m_ctx.message("MESSAGE_ENCRYPTION_INSUFFICIENT_SPACE", SheetParent::ProgressSheet);
            stopped = true;
            break;
        }
    }

    // After a stop only the no-space message has been shown; no success or failure message
    // follows.
    if (!stopped) {
        // Any encrypted file makes the run a success: if 2 files were encrypted and 1 failed, the
        // message reports 2.
        if (m_encryptedFilesCount >= 1) {
            const std::vector<FormatArgument> count{std::int64_t{m_encryptedFilesCount}};
            m_ctx.message("MESSAGE_ENCRYPTION_SUCCESS_DLG", count, SheetParent::ProgressSheet);
        } else if (m_encrypt) {
            m_ctx.message("MESSAGE_ENCRYPTION_FAILED_DLG", SheetParent::ProgressSheet);
        } else {
            // A copy that failed is not reported as copied.
            m_ctx.message(failures ? "MESSAGE_COPY_FILES_FAILED"
                                   : "MESSAGE_COPY_FILES_WITHOUT_ENCRYPTION_SUCCESS",
                          SheetParent::ProgressSheet);
        }
    }
    // The same-password choice is cleared again so that it cannot reach a later run.
    m_ctx.passwords.resetSamePassword();
    splash.closeWindow();
    m_ctx.contentsChanged();
}

// ---- deleting ----

void DeleteFlow::deleteFileFolder(const std::vector<FileRow>& rows) {
    if (rows.empty())
        return;
    const StringTable& s = m_ctx.strings;
    AlertSheet alert;
    alert.title = s.localizedString("MESSAGE_DELETE_ALERT_BOX_WINDOW_TITLE", u"Title");
    // The row count is the only argument of the alert's format.
    const std::vector<FormatArgument> count{static_cast<std::int64_t>(rows.size())};
    alert.text = formatMessage(s.localizedString("MESSAGE_DELETE_ALERT_BOX_STRING"), count);
    alert.buttons = {s.localizedString("YES_BUTTON", u"Yes"), s.localizedString("NO_BUTTON", u"No"),
                     s.localizedString("CANCEL_BUTTON", u"Cancel")};
    m_ctx.sheets.runAlertSheet(alert, SheetParent::MainWindow);
    // Index 0 is Yes; No (1), Cancel (2) and the initial -1 all leave the rows untouched.
    if (alert.returnCode != 0)
        return; // only the default button deletes
    const app::ProgramFiles& programs = m_ctx.session.programFiles;
    bool programRefused = false;
    std::vector<app::StillReadable> stillReadable;
    for (const FileRow& row : rows) {
        // The drive's own program files: refused when chosen, passed by inside a folder.
        if (programs.contains(row.fullPath)) {
            // The refusal is shown once per deletion, however many program files were chosen.
            if (!programRefused)
                m_ctx.message("MESSAGE_DELETE_ACCESS_UTILITY", SheetParent::MainWindow);
            programRefused = true;
            continue;
        }
        bool keptPrograms = false;
        // Tells removeExcept which paths to spare, and records whether any were spared.
        const auto keep = [&](const std::string& path) {
            const bool program = programs.contains(path);
            keptPrograms = keptPrograms || program;
            return program;
        };
        WorkOutcome removed = m_ctx.files.removeExcept(row.fullPath, keep);
        for (app::StillReadable& file : removed.stillReadable)
            stillReadable.push_back(std::move(file));
        // A failure caused by spared program files is expected and is not reported.
        if (!removed.ok() && !keptPrograms) {
            const std::vector<FormatArgument> path{text::fromUtf8(row.fullPath)};
            m_ctx.message("MESSAGE_DELETION_FAILED", path, SheetParent::MainWindow);
        }
    }
    // Every file that can still be read is gathered into one message.
    tellStillReadable(m_ctx, "MESSAGE_OTHER_NAMES_DELETED", stillReadable);
    // rebuildTable may be empty and is called only when it is set.
    if (m_ctx.rebuildTable)
        m_ctx.rebuildTable();
    m_ctx.contentsChanged();
}

} // namespace ferry::mac
