// ferrywin_decrypt: one decryption through Ferrywin's decryption workflow and its file work, as the
// "&Decrypt to location..." command runs it, with the user's answers scripted: the session bound to a
// folder, the destination chosen in the folder browser, the password (FERRY_PASSWORD) typed in the
// prompt. For timing the workflow against the ferry tool (bench/ferrywin_decrypt.sh).
//   ferrywin_decrypt DRIVE-FOLDER FILE DESTINATION
// Exit status 0 when the file was decrypted; the messages the user would have seen go to stderr.
#include "platform/text.h"
#include "win/decrypt_workflow.h"
#include "win/engine_file_work.h"
#include "win/explorer_app.h"

#include "scripted_ui.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

using namespace ferry;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ferrywin_decrypt DRIVE-FOLDER FILE DESTINATION (password in FERRY_PASSWORD)\n";
        return 2;
    }
    const char* password = std::getenv("FERRY_PASSWORD");
    if (password == nullptr) {
        std::cerr << "ferrywin_decrypt: FERRY_PASSWORD is not set\n";
        return 2;
    }
    bench::ScriptedUi ui(argv[3], password);
    bench::BoundSession session;
    if (!session.start(argv[1], ui))
        return 1;
    win::CKVExplorerApp& app = session.app;

    win::FileRow row;
    row.path = argv[2];
    row.name = std::filesystem::path(row.path).filename().string();
    win::EngineFileWork work;
    const win::DecryptionResult result =
        win::DecryptionWorkflow(app, work, ui, *session.drives).decryptSelection({row});
    return result.lastSucceeded ? 0 : 1;
}
