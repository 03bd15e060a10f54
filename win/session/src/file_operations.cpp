/*
 * Carries out the explorer's commands on selected rows: open, delete, adding or pasting files onto
 * the drive, and the steps of ending the session. Each command takes a fresh FileRun from
 * m_work.beginRun. Long work goes through m_ui.runWorker and runs on the calling thread when that
 * returns false. Copying in and encryption go to an EncryptionWorkflow built for the call, and
 * opening an encrypted file goes to the tracker. closeHandling needs the tracker's final pass
 * before it offers encryption, and it always ends with leave, which stops the tracker and ends the
 * session after one more forced pass.
 */
#include "win/file_operations.h"

#include "platform/text.h"
#include "win/messages.h"
#include "win/walk_plan.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::win {

namespace fs = std::filesystem;

// Only references are held, so each object passed in must outlive this one.
FileOperations::FileOperations(CKVExplorerApp& app, FileWork& work, UiPort& ui,
                               CertificateSource& certificates, OpenAndTrack& tracker, const RunClock& clock)
    : m_app(app), m_work(work), m_ui(ui), m_certificates(certificates), m_tracker(tracker), m_clock(clock) {}

// ---- "&Open" --------------------------------------------------------------------------------------------

OpenOutcome FileOperations::open(const std::vector<FileRow>& selection) {
    // This default outcome is what every early exit returns.
    OpenOutcome outcome;
    if (selection.empty())
        return outcome;
    // A multiple selection is refused with a notice; only one item can be opened.
    if (selection.size() > 1) {
        tell(m_ui, text::kMultipleSelection, MessageIcon::Information);
        return outcome;
    }
    const FileRow& row = selection.front();
    if (row.isLink)
        return outcome; // links are shown, never followed
    // The kind comes from a fresh look at the path, not from the row's recognition, so an item
    // that vanished or changed since listing is caught here.
    const FileFacts facts = m_work.beginRun({})->examine(row.path);
    switch (facts.kind) {
    case FileKind::Folder:
        outcome.kind = OpenOutcome::Kind::ShowFolder;
        outcome.folder = row.path;
        return outcome;
    case FileKind::Encrypted:
        // The outcome stays at its default when the tracker reports that nothing opened.
        if (m_tracker.open(row.path).opened)
            outcome.kind = OpenOutcome::Kind::OpenedEncrypted;
        return outcome;
    case FileKind::Plain:
        if (m_ui.openWithDefaultApplication(row.path))
            outcome.kind = OpenOutcome::Kind::OpenedPlain;
        else
            tell(m_ui, text::kNoCompatibleApplication, MessageIcon::Error);
        return outcome;
    case FileKind::Missing:
        tell(m_ui, text::kItemVanished);
        return outcome;
    case FileKind::Other:
    case FileKind::Unreadable:
        tell(m_ui, text::kOperationFailed, MessageIcon::Error);
        return outcome;
    }
    return outcome;
}

// ---- "D&elete" ------------------------------------------------------------------------------------------

DeleteResult FileOperations::remove(const std::vector<FileRow>& selection) {
    DeleteResult result;
    if (selection.empty())
        return result;
    // A delete on an optical drive is refused before anything is examined or asked.
    if (m_app.boundDeviceIsOptical()) {
        tell(m_ui, text::kDeleteFromOptical, MessageIcon::Error);
        return result;
    }
    for (const FileRow& row : selection) {
        // One selected item that is, or holds, the drive's program files stops the whole delete
        // before the prompt, so nothing is removed. Links are exempt because only the link itself
        // is unlinked.
        if (!row.isLink && m_app.programFiles().containsOrHolds(row.path)) {
            tell(m_ui, text::kDeleteExecutable, MessageIcon::Error);
            return result;
        }
    }
    Message confirm;
    confirm.caption = std::u16string(text::kConfirmDeleteCaption);
    confirm.buttons = MessageButtons::OkCancel;
    confirm.icon = MessageIcon::Question;
    if (selection.size() == 1) {
        const FileRow& row = selection.front();
        // The prompt names an encrypted file by its plain name; a Pending file is examined on the
        // spot to decide this.
        const bool encrypted = !row.isFolder && !row.isLink &&
                               (row.recognition == Recognition::Encrypted ||
                                (row.recognition == Recognition::Pending &&
                                 m_work.beginRun({})->examine(row.path).kind == FileKind::Encrypted));
        confirm.text = text::withString(text::kConfirmDeleteOne,
                                        ferry::text::fromUtf8(encrypted ? plainNameOf(row.name) : row.name));
    } else {
        // With several items the prompt gives only their count.
        confirm.text = text::withNumber(text::kConfirmDeleteMany, static_cast<long long>(selection.size()));
    }
    if (m_ui.showMessage(confirm) != MessageAnswer::Ok)
        return result;
    // started is set once the person confirms, even if every item then fails.
    result.started = true;
    auto work = [&] {
        std::unique_ptr<FileRun> run = m_work.beginRun({});
        for (const FileRow& row : selection) {
            bool ok = false;
            if (row.isLink) {
                // A link that is already gone (ENOENT) counts as deleted; unlink removes the link,
                // never its target.
                ok = ::unlink(row.path.c_str()) == 0 || errno == ENOENT;
            } else if (row.isFolder) {
                ok = removeTree(*run, row.path, result);
                // folderDeleted is set whenever a folder was attempted, whether or not its removal
                // succeeded.
                result.folderDeleted = true;
            } else {
                ok = deleteFile(*run, row.path, result);
            }
            (ok ? result.deleted : result.failed).push_back(row.path);
        }
    };
    // The lambda captures selection and result by reference, so both must stay alive until
    // runWorker returns.
    if (!m_ui.runWorker(work))
        work();
    // Reports files whose data stays readable under other names after the wipe.
    tellStillReadable(m_ui, text::kOtherNamesDeleted, result.stillReadable);
    return result;
}

bool FileOperations::deleteFile(FileRun& run, const std::string& path, DeleteResult& result) {
    // The facts are taken before the wipe, so noteOtherNames can set them against what the wipe
    // reports.
    const FileFacts before = run.examine(path);
    const WorkOutcome o = run.secureDelete(path);
    noteOtherNames(result.stillReadable, path, before, o, m_app.boundRoot());
    return o.ok();
}

// A folder with everything in it, through the engine's removal: files wiped, links removed (never
// followed), sub-folders emptied and removed. The drive's own program files stay, and the folders that
// hold them.
bool FileOperations::removeTree(FileRun& run, const std::string& path, DeleteResult& result) {
    const app::ProgramFiles& programs = m_app.programFiles();
    // The first callback makes the removal pass over program files. The second runs per file: it
    // records failures, and it records files whose other names kept their data readable.
    const WorkOutcome o = run.removeTree(
        path, [&](const std::string& entry) { return programs.contains(entry); },
        [&](const std::string& file, std::uint64_t device, std::uint64_t inode, const WorkOutcome& fileOutcome) {
            if (!fileOutcome.ok())
                result.failed.push_back(file);
            else if (fileOutcome.keptOtherNames)
                result.stillReadable.push_back(app::stillReadable(file, device, inode, m_app.boundRoot()));
        });
    return o.ok();
}

// ---- bringing files onto the drive ------------------------------------------------------------------------

CopyInResult FileOperations::addFilesAndFolders(const std::string& destination) {
    const std::vector<std::string> chosen = m_ui.chooseFilesAndFolders(destination);
    // The limit is checked before emptiness; an over-limit choice is refused and nothing is
    // copied.
    if (chosen.size() > text::kAddLimit) {
        tell(m_ui, text::kAddTooMany, MessageIcon::Information);
        return {};
    }
    if (chosen.empty())
        return {};
    return EncryptionWorkflow(m_app, m_work, m_ui, m_certificates, m_clock).copyIn(chosen, destination);
}

CopyInResult FileOperations::bringIn(const std::vector<std::string>& paths, const std::string& destination) {
    // Paste and drag go through here, so this path checks for an optical drive itself.
    if (m_app.boundDeviceIsOptical()) {
        tell(m_ui, text::kCopyToOptical, MessageIcon::Error);
        return {};
    }
    if (paths.empty())
        return {};
    return EncryptionWorkflow(m_app, m_work, m_ui, m_certificates, m_clock).copyIn(paths, destination);
}

// ---- leaving ------------------------------------------------------------------------------------------

std::vector<UnencryptedItem> FileOperations::stillUnencrypted() const {
    std::vector<UnencryptedItem> items;
    std::unique_ptr<FileRun> run = m_work.beginRun({});
    // A file needs encryption only when it is plain and not empty.
    auto needsIt = [&](const std::string& file) {
        const FileFacts f = run->examine(file);
        return f.kind == FileKind::Plain && f.size > 0;
    };
    for (const std::string& path : m_app.unencryptedCopies()) {
        const FileFacts facts = run->examine(path);
        if (facts.kind == FileKind::Folder) {
            // A folder is listed once, at its first file that needs it; the break skips the rest
            // of its entries.
            for (const PlannedEntry& e : planFolder(path, {}).entries) {
                if (!e.isFolder && needsIt(e.source)) {
                    items.push_back({path, true});
                    break;
                }
            }
        } else if (facts.kind == FileKind::Plain && facts.size > 0) {
            items.push_back({path, false});
        }
    }
    return items;
}

CloseResult FileOperations::closeHandling() {
    CloseResult result;
    // First the tracker ends, and what can go back goes: no write-back holds the run when the items
    // below are encrypted.
    auto finalPass = [&] { m_tracker.finalPass(); };
    if (!m_ui.runWorker(finalPass))
        finalPass();
    const std::vector<UnencryptedItem> items = stillUnencrypted();
    std::vector<std::string> chosen;
    // The loop asks again while the person accepts with nothing selected. A refusal leaves the
    // loop with nothing chosen, and indexes out of range are ignored.
    while (!items.empty()) {
        result.offered = true;
        const EncryptOnCloseAnswer answer = m_ui.askEncryptOnClose(items);
        if (!answer.accepted)
            break;
        for (std::size_t index : answer.selected)
            if (index < items.size())
                chosen.push_back(items[index].path);
        if (!chosen.empty())
            break;
        tell(m_ui, text::kNothingSelected, MessageIcon::Information);
    }
    if (!chosen.empty()) {
        // The notice appears only when the workflow reports at least one encrypted item.
        result.encrypted = EncryptionWorkflow(m_app, m_work, m_ui, m_certificates, m_clock)
                               .encryptSelection(chosen)
                               .encrypted;
        if (!result.encrypted.empty())
            tell(m_ui, text::kEncryptOnCloseDone);
    }
    // leave runs whatever the person answered.
    leave();
    return result;
}

void FileOperations::leave() {
    // The tracker thread is stopped before the session ends. The callback given to endSession then
    // runs one pass with now set, which skips retry pauses.
    auto stop = [&] { m_tracker.stop(); };
    if (!m_ui.runWorker(stop))
        stop();
    m_app.endSession(m_ui, [&] {
        auto pass = [&] { m_tracker.runPass(true); };
        if (!m_ui.runWorker(pass))
            pass();
    });
}

} // namespace ferry::win
