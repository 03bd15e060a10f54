// "&Open" on an encrypted file, and the tracking of what was opened so.
//
// The file is decrypted into a new working folder of the private temporary folder ("KVTemp/<guid>"),
// created exclusively and readable by the user only, made read-only and handed to the desktop's default
// application for its type. Beside the working folder a small record ("<guid>.origin") says which file of
// which drive it came from, so that a copy left behind by a run that ended badly can be taken up again.
// The working copy is entered in the tracked-file table with the file's keys. A tracking thread looks at
// the table every two seconds: a working copy that another program holds open is left alone; any other
// that differs from what the drive holds (a save, however the editor makes it: in place, by renaming a new
// file over the old one, by deleting and recreating it) is encrypted back, and one that an application
// held open is encrypted back once it lets go, changed or not.
//
// The promise: every save reaches the drive encrypted, or stays on disk in the private folder and the
// person is told where.
// - A write-back encrypts with the file's own keys (every password, certificate and workstation key it had
//   still opens it, and nobody is asked anything), replaces the encrypted file atomically (a failure keeps
//   the previous version), and then wipes the working copy only if its name still leads to the very file
//   that was read, unchanged; a newer save waits for the next pass.
// - A failed write-back keeps its entry, tells the person once, and is tried again on later passes.
//   Entries stay for the session: an editor may save again after a write-back wiped the working copy.
// - Leaving runs one more pass first (finalPass), and the clean-up never wipes a copy that holds a save
//   the drive does not have (see CKVExplorerApp::cleanTemporaryFolder).
// - The next start asks about each copy an earlier run left (takeUpLeftovers).
//
// The table is guarded by one lock, taken for each insertion and for each pass's look at the table and
// each change it makes; never while the user is asked something or a file is encrypted.
#pragma once

#include "win/explorer_app.h"
#include "win/file_work.h"
#include "win/run_clock.h"
#include "win/tracked_files.h"
#include "win/ui_port.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferry::win {

// The open step of the output step for an encrypted file of the drive.
struct OpenResult {
    bool opened = false;     // decrypted and handed to the application
    std::string workingCopy; // the working copy (when it was made)
    bool cancelled = false;  // no key was given
};

// When the tracker looks and how long it lets the write-back notice be seen.
struct TrackerTiming {
    double passSeconds = 2.0;
    double pauseSeconds = 0.5;
};

class OpenAndTrack {
public:
    OpenAndTrack(CKVExplorerApp& app, FileWork& work, UiPort& ui, const RunClock& clock = systemRunClock(),
                 TrackerTiming timing = {});
    // Stops the tracking thread (waiting for a pass under way).
    ~OpenAndTrack();
    OpenAndTrack(const OpenAndTrack&) = delete;
    OpenAndTrack& operator=(const OpenAndTrack&) = delete;

    // Decrypts `encryptedFile` into a new working folder, shows the notice, hands the read-only working copy
    // to the desktop's default application and tracks it.
    OpenResult open(const std::string& encryptedFile);

    // One pass of the tracker over the table (the thread calls this every passSeconds). `now` ignores the
    // pauses between the tries of a failing write-back.
    void runPass(bool now = false);

    // The tracking thread: started once; stop() ends it after the pass under way.
    void start();
    void stop();
    bool running() const { return m_thread.joinable(); }

    // Leaving: the thread ends (a write-back under way finishes first), then one more pass writes back
    // every save that can go now.
    void finalPass();

    // The working copies that runs before this one left in the temporary folder: for each, the person
    // chooses to encrypt it back (when it came from this drive: it is tracked again and written back by
    // the next pass), to discard it (wiped), or to keep it (asked again at the next start).
    void takeUpLeftovers();

    // Called after each pass (tests wait on it); on the tracker's thread.
    void setPassObserver(std::function<void()> observer);
    // Where its notices and failure boxes go from now on (the thread must be stopped).
    void useUi(UiPort& ui) { m_ui = &ui; }
    // Told the steps of each write-back (tests pause there).
    void setStepObserver(engine::StepObserver* steps) { m_steps = steps; }

private:
    struct Pending;
    void writeBack(const Pending& item);
    void loop();

    CKVExplorerApp& m_app;
    FileWork& m_work;
    UiPort* m_ui;
    const RunClock& m_clock;
    TrackerTiming m_timing;
    engine::StepObserver* m_steps = nullptr;

    std::mutex m_threadMutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::function<void()> m_passObserver;
    std::thread m_thread;
};

} // namespace ferry::win
