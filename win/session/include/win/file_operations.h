// The explorer's other file commands: "&Open" (a folder shown, a plain file handed to the desktop's
// application, an encrypted one opened and tracked), "D&elete" (refused on optical media and for the
// program itself, confirmed, files wiped and folders removed with their contents), bringing files onto
// the drive ("&Add Files/Folders", paste, drop: the copy-in run into the folder shown), and the close
// handling, which offers to encrypt what was copied onto the drive in plain and then cleans the temporary
// folder.
#pragma once

#include "win/certificates.h"
#include "win/encrypt_workflow.h"
#include "win/explorer_app.h"
#include "win/explorer_doc.h"
#include "win/file_work.h"
#include "win/open_and_track.h"
#include "win/run_clock.h"
#include "win/still_readable.h"
#include "win/ui_port.h"

#include <string>
#include <vector>

namespace ferry::win {

struct OpenOutcome {
    enum class Kind {
        Nothing,         // refused or failed (the user was told)
        ShowFolder,      // the views show `folder`
        OpenedPlain,     // handed to the desktop's application
        OpenedEncrypted, // decrypted into a working copy and tracked
    };
    Kind kind = Kind::Nothing;
    std::string folder;
};

struct DeleteResult {
    bool started = false;             // confirmed
    std::vector<std::string> deleted; // the items gone, in selection order
    std::vector<std::string> failed;  // the items (or parts of them) still there
    bool folderDeleted = false;       // the tree needs refreshing
    std::vector<StillReadable> stillReadable; // removed, but readable under other names
};

// What the close handling did.
struct CloseResult {
    bool offered = false;               // "Encrypt On Close" was shown
    std::vector<std::string> encrypted; // the new encrypted files
};

class FileOperations {
public:
    FileOperations(CKVExplorerApp& app, FileWork& work, UiPort& ui, CertificateSource& certificates,
                   OpenAndTrack& tracker, const RunClock& clock = systemRunClock());

    // "&Open" on the selection (list order).
    OpenOutcome open(const std::vector<FileRow>& selection);

    // "D&elete" on the selection.
    DeleteResult remove(const std::vector<FileRow>& selection);

    // "&Add Files/Folders": the add dialog, then the copy-in run into `destination`.
    CopyInResult addFilesAndFolders(const std::string& destination);

    // Paste and drop: `paths` brought into `destination` (refused first on optical media).
    CopyInResult bringIn(const std::vector<std::string>& paths, const std::string& destination);

    // The window is closing: the tracker ends and every save that can go back goes; the files copied in
    // plain that still need it are offered for encryption ("Encrypt On Close"); then the session ends
    // (leave()).
    CloseResult closeHandling();

    // The session ends: the tracker ends (a write-back under way finishes first), and the temporary folder
    // is cleaned, each try after one more pass of the tracker; copies holding saves that could not go back
    // are kept, and the person is told where.
    void leave();

    // The items copied in plain that still hold an unencrypted file (missing ones and ones since encrypted
    // are dropped).
    std::vector<UnencryptedItem> stillUnencrypted() const;

private:
    bool removeTree(FileRun& run, const std::string& path, DeleteResult& result);
    bool deleteFile(FileRun& run, const std::string& path, DeleteResult& result);

    CKVExplorerApp& m_app;
    FileWork& m_work;
    UiPort& m_ui;
    CertificateSource& m_certificates;
    OpenAndTrack& m_tracker;
    const RunClock& m_clock;
};

} // namespace ferry::win
