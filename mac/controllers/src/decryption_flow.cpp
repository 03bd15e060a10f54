/*
 * Decrypts the table's selected encrypted rows to a folder the user chooses off the drive, and
 * opens single encrypted files through a temporary working copy. decryptionSuccessFail runs
 * decryptAllSelectedFiles and reports one outcome. The batch asks for a destination, then for each
 * row marked YES it decrypts a folder through a StagedFolder, decrypts an encrypted file or copies
 * a plain one, asking before anything existing is replaced. Every failure collapses to -1, and the
 * first failing row ends the run.
 */
#include "mac/flows.h"

#include "flow_files.h"

#include "mac/password_finder.h"
#include "mac/path_text.h"

#include <filesystem>

namespace ferry::mac {

using namespace flowfiles;

namespace {

bool isYes(const FileRow& row) {
    return row.encrypted && *row.encrypted == u"YES";
}

// The path without a trailing "/" (the root folder keeps it).
std::string plainPath(const std::string& path) {
    std::string out = withTrailingSlash(path);
    // Example: "/Volumes/Out/" loses its last character and becomes "/Volumes/Out", while "/" has
    // size 1 and is kept.
    if (out.size() > 1)
        out.pop_back();
    return out;
}

} // namespace

void DecryptionFlow::decryptionSuccessFail(const std::vector<FileRow>& rows) {
    if (decryptAllSelectedFiles(rows) != 0) {
        m_ctx.message("MESSAGE_DECRYPTION_FAILED_DLG", SheetParent::MainWindow);
        return;
    }
    m_ctx.message("MESSAGE_DECRYPTION_SUCCESS_DLG", SheetParent::MainWindow);
    // Only success rebuilds the table; a failed run leaves it as it was.
    if (m_ctx.rebuildTable)
        m_ctx.rebuildTable();
}

bool DecryptionFlow::onTheDrive(const std::string& path) const {
    const std::string root = withTrailingSlash(m_ctx.session.applicationRootPath);
    if (withTrailingSlash(path).find(root) != std::string::npos)
        return true;
    // The same folder reached by another spelling (a link, "..") is on the drive as well.
    std::error_code ec;
    const auto realRoot = std::filesystem::canonical(m_ctx.session.applicationRootPath, ec);
    if (ec)
        return false;
    // weakly_canonical also accepts a path whose last parts do not exist yet. Both sides get a
    // trailing slash, so a root of "/Volumes/A" does not match "/Volumes/AB/x".
    const auto realPath = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const std::string r = withTrailingSlash(realRoot.string());
    return withTrailingSlash(realPath.string()).starts_with(r);
}

std::optional<std::string> DecryptionFlow::chooseDestination() {
    OpenPanel panel = OpenPanel::make(u"Save to Location", u"Save", false, true, false);
    // The callback answers true to refuse a folder on the drive, showing the message over the
    // panel. The same test runs again once the panel is done, so such a folder yields no
    // destination either way.
    panel.refuses = [this](const std::string& chosen) {
        if (!onTheDrive(chosen))
            return false;
        m_ctx.message("MESSAGE_INVALID_DESTINATION_PATH", SheetParent::Panel);
        return true;
    };
    m_ctx.sheets.runOpenPanel(panel, SheetParent::MainWindow);
    if (panel.chosen.empty() || onTheDrive(panel.chosen.front()))
        return std::nullopt;
    return plainPath(panel.chosen.front());
}

int DecryptionFlow::decryptAllSelectedFiles(const std::vector<FileRow>& rows) {
    if (rows.empty())
        return -1;
    const auto dest = chooseDestination();
    if (!dest)
        return -1;
    bool handled = false;
    // lastAnsweredNo is cleared for each handled row, so only a No given for the last YES row
    // makes the run report -1. If row A is answered No and row B is then decrypted, the result is
    // 0.
    bool lastAnsweredNo = false;
    for (const FileRow& row : rows) {
        if (!isYes(row))
            continue;
        handled = true;
        lastAnsweredNo = false;
        const std::string& source = row.fullPath;
        const std::string name = lastPathComponent(source);
        const bool folder = isFolder(source);
        // The last four characters are dropped to name the output, so a file name needs at least
        // five: "notes.txt.xml" becomes "notes.txt". A folder keeps its name.
        if (!folder && name.size() <= 4)
            return -1; // no name is left without the ".xml"
        // A file is decrypted under its name without ".xml"; the question names what exists.
        const std::string target =
            withTrailingSlash(*dest) + (folder ? name : name.substr(0, name.size() - 4));
        bool replace = false;
        if (exists(target)) {
            if (!m_ctx.askOverwrite(target, SheetParent::MainWindow)) {
                lastAnsweredNo = true;
                continue;
            }
            replace = true;
        }
        int result = 0;
        // A file is handed the destination folder rather than target, and its output name is left
        // to the file work.
        if (folder)
            result = decryptFolder(source, target, replace);
        else if (m_ctx.files.isEncryptedFile(source))
            result = decryptFile(source, *dest, replace);
        else if (!m_ctx.files.copy(source, *dest, replace).ok())
            result = -1;
        if (result != 0)
            return -1;
    }
    if (!handled)
        return -1;
    // No row marked YES also gives -1, so a run that did nothing is reported as a failure.
    return lastAnsweredNo ? -1 : 0;
}

int DecryptionFlow::decryptFile(const std::string& source, const std::string& folder, bool replace) {
    const EncryptedFileFacts facts = m_ctx.files.inspect(source);
    // A file that is not encrypted or is damaged fails quietly, with no message shown.
    if (!facts.encrypted || facts.damaged)
        return -1;
    if (facts.passwordKeys == 0) {
        m_ctx.message("MESSAGE_CANNOT_DECRYPT_CERT_ENCRYPTED_FILE", SheetParent::MainWindow);
        return -1;
    }
    if (facts.contentBytes == 0)
        return 0; // a header without content: nothing to decrypt, no file made, no password asked
    DecryptionPasswordFinder finder(m_ctx.strings, m_ctx.sheets, m_ctx.passwords);
    return m_ctx.files.decrypt(source, folder, finder, replace).ok() ? 0 : -1;
}

int DecryptionFlow::decryptFolder(const std::string& source, const std::string& target, bool replace) {
    const FolderContents contents = m_ctx.files.walk(source);
    // An incomplete walk fails before anything is made.
    if (!contents.complete)
        return -1;
    // Everything is built inside a hidden staging folder beside target. Any early return below
    // leaves the StagedFolder to remove it, and only commit gives it target's name.
    StagedFolder staged(m_ctx.files, target, replace);
    if (!staged.begin())
        return -1;
    for (const std::string& folder : contents.folders)
        if (!m_ctx.files.makeFolder(staged.path() + "/" + folder).ok())
            return -1;
    for (const std::string& file : contents.files) {
        const std::string from = source + "/" + file;
        const std::string into = folderOf(staged.path(), file);
        if (m_ctx.files.isEncryptedFile(from)) {
            // replace is false inside the staging folder; replacing the whole target is left to
            // commit.
            if (decryptFile(from, into, false) != 0)
                return -1;
        } else if (!m_ctx.files.copy(from, into, false).ok()) {
            return -1;
        }
    }
    return staged.commit().ok() ? 0 : -1;
}

void DecryptionFlow::openEncryptedFile(const FileRow& row) {
    if (m_ctx.session.tempLocation.empty())
        return;
    const EncryptedFileFacts facts = m_ctx.files.inspect(row.fullPath);
    if (!facts.encrypted || facts.damaged)
        return;
    if (facts.passwordKeys == 0) {
        m_ctx.message("MESSAGE_CANNOT_DECRYPT_CERT_ENCRYPTED_FILE", SheetParent::MainWindow);
        return;
    }
    // A fresh private folder for each opening, so a copy still open in its application is never
    // replaced, and the copy keeps the file's plain name.
    const auto folder = m_ctx.files.makeUniqueFolder(m_ctx.session.tempLocation, "open-", true);
    if (!folder)
        return;
    DecryptionPasswordFinder finder(m_ctx.strings, m_ctx.sheets, m_ctx.passwords);
    const WorkOutcome outcome = m_ctx.files.decryptToWorkingFolder(row.fullPath, *folder, finder);
    if (!outcome.ok()) {
        // A failed decryption removes its working folder, so nothing half-written stays in the
        // temporary location.
        m_ctx.files.remove(*folder);
        return;
    }
    m_ctx.message("MESSAGE_WORKING_FROM_DEVICE", SheetParent::MainWindow);
    m_ctx.desktop.openWithDefaultApplication(outcome.output);
}

} // namespace ferry::mac
