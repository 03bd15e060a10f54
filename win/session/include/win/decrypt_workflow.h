// "&Decrypt to location...": files and folders of the drive decrypted to a folder off the drive. The user
// chooses the destination (refused on the drive itself and on optical media before anything is touched),
// confirms what would be replaced, and is asked for keys as the files need them (DecryptionKeySource).
// Folders are walked; plain files are copied unchanged; a cancelled prompt leaves the rest undone. The
// closing message speaks of the last item.
#pragma once

#include "platform/drives.h"
#include "win/explorer_app.h"
#include "win/explorer_doc.h"
#include "win/file_work.h"
#include "win/run_clock.h"
#include "win/ui_port.h"

#include <string>
#include <vector>

namespace ferry::win {

struct DecryptionResult {
    bool started = false;               // a destination was accepted
    std::vector<std::string> processed; // the items worked on, in order (reselected by the views)
    bool lastSucceeded = false;
    bool cancelled = false;
};

class DecryptionWorkflow {
public:
    DecryptionWorkflow(CKVExplorerApp& app, FileWork& work, UiPort& ui, const platform::DriveFacts& drives,
                       const RunClock& clock = systemRunClock());

    // The file list's command: the selected rows, in list order.
    DecryptionResult decryptSelection(const std::vector<FileRow>& rows);
    // The folder tree's command: the selected folder.
    DecryptionResult decryptFolder(const std::string& folder);

    // False for a destination on the bound drive (or inside the bound folder) or on optical media.
    bool destinationAllowed(const std::string& destination) const;

private:
    struct Item {
        std::string path;
        std::string name;
        bool isFolder = false;
    };
    struct RunContext;

    DecryptionResult decrypt(const std::vector<Item>& items, std::u16string_view browseTitle,
                             std::u16string_view invalidDestination);
    void decryptItems(RunContext& run, const std::vector<Item>& items, DecryptionResult& result);
    bool decryptFolderItem(RunContext& run, const Item& item, bool replace);
    bool decryptOneFile(RunContext& run, const std::string& source, const std::vector<std::string>& relative,
                        bool replace);

    CKVExplorerApp& m_app;
    FileWork& m_work;
    UiPort& m_ui;
    const platform::DriveFacts& m_drives;
    const RunClock& m_clock;
};

} // namespace ferry::win
