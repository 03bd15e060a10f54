// ferrywin_writeback: an encrypted file opened through Ferrywin's open-and-track, with this program as
// the editor (it saves as desktop editors do: a new file renamed over the working copy).
//   ferrywin_writeback DRIVE-FOLDER FILE SAVES
// (the file's password in FERRY_PASSWORD, set as the device default password so the open asks nothing)
// For each save it prints two figures, in seconds:
//   save-to-drive  with the tracker running as in the program (a pass every 2 s, the notice shown for
//                  0.5 s): from the rename of the save until the encrypted file on the drive is replaced;
//   write-back     one pass started right after a save, as leaving starts it: until it returned.
// then the medians. Exit status 0 when every save reached the drive.
#include "platform/text.h"
#include "win/engine_file_work.h"
#include "win/explorer_app.h"
#include "win/open_and_track.h"

#include "scripted_ui.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace ferry;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The encrypted file as it stands: replaced atomically, so a new file number means a new version.
ino_t fileNumber(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Saves as an editor does: the whole content into a new file beside the working copy, renamed over it.
void save(const std::string& workingCopy, std::uint64_t size, std::mt19937_64& random) {
    const std::string temp = workingCopy + ".saving";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        for (std::uint64_t left = size; left > 0;) {
            for (auto& c : block)
                c = static_cast<char>(random());
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
            out.write(block.data(), n);
            left -= static_cast<std::uint64_t>(n);
        }
    }
    fs::rename(temp, workingCopy);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: ferrywin_writeback DRIVE-FOLDER FILE SAVES (password in FERRY_PASSWORD)\n";
        return 2;
    }
    const char* password = std::getenv("FERRY_PASSWORD");
    if (password == nullptr) {
        std::cerr << "ferrywin_writeback: FERRY_PASSWORD is not set\n";
        return 2;
    }
    const std::string encrypted = argv[2];
    const int saves = std::max(1, std::atoi(argv[3]));
    bench::ScriptedUi ui({}, password);
    bench::BoundSession session;
    if (!session.start(argv[1], ui))
        return 1;
    win::CKVExplorerApp& app = session.app;
    app.setDeviceDefaultPassword(SecureWString(text::fromUtf8(password)));
    win::EngineFileWork work;
    std::mt19937_64 random(42);
    std::vector<double> toDrive, writeBack;
    {
        win::OpenAndTrack tracker(app, work, ui);
        const win::OpenResult opened = tracker.open(encrypted);
        if (!opened.opened) {
            std::cerr << "ferrywin_writeback: the file did not open\n";
            return 1;
        }
        const std::uint64_t size = fs::file_size(opened.workingCopy);

        // With the tracker as the program runs it.
        tracker.start();
        for (int i = 0; i < saves; ++i) {
            const ino_t before = fileNumber(encrypted);
            save(opened.workingCopy, size, random);
            const auto saved = Clock::now();
            while (fileNumber(encrypted) == before) {
                if (Clock::now() - saved > std::chrono::seconds(60)) {
                    std::cerr << "ferrywin_writeback: a save did not reach the drive in a minute\n";
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            toDrive.push_back(std::chrono::duration<double>(Clock::now() - saved).count());
            std::cout << "save-to-drive " << toDrive.back() << "\n";
            // The next save lands somewhere else in the tracker's two seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 370 * i % 1700));
        }
        tracker.stop();

        // One pass right after a save.
        for (int i = 0; i < saves; ++i) {
            const ino_t before = fileNumber(encrypted);
            save(opened.workingCopy, size, random);
            const auto saved = Clock::now();
            tracker.runPass(true);
            writeBack.push_back(std::chrono::duration<double>(Clock::now() - saved).count());
            if (fileNumber(encrypted) == before) {
                std::cerr << "ferrywin_writeback: a pass did not write the save back\n";
                return 1;
            }
            std::cout << "write-back " << writeBack.back() << "\n";
        }
    }
    std::cout << "median save-to-drive " << median(toDrive) << " s, median write-back " << median(writeBack)
              << " s (" << saves << " saves each)\n";
    return 0;
}
