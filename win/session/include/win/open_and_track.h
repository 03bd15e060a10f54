// "&Open" on an encrypted file, and the tracking of what was opened so.
//
// The file is decrypted into a new working folder of the private temporary folder ("KVTemp/<guid>"),
// created exclusively and readable by the user only, made read-only and handed to the desktop's default
// application for its type. The working copy is entered in the tracked-file table. A tracking thread looks
// at the table every two seconds: a working copy that the application still holds open is left alone; one
// that an application held open is encrypted back once it is released and dropped from the table ("final"
// mode); any other is encrypted back each time it has changed and stays tracked ("changed" mode). A change
// is seen however the editor saves: in place, by writing a new file and renaming it over the old one, or by
// deleting and recreating it. The encrypted original on the drive is replaced atomically, so a failed
// write-back keeps its previous version; the working copy is wiped after each successful write-back.
//
// The table is guarded by one lock, taken for each insertion and for each pass's look at the table and
// each change it makes; never while the user is asked something or a file is encrypted, so that opening
// another file never waits on a dialog the tracker shows.
#pragma once

#include "win/certificates.h"
#include "win/explorer_app.h"
#include "win/file_work.h"
#include "win/run_clock.h"
#include "win/tracked_files.h"
#include "win/ui_port.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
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

// When the tracker looks and how long it lets the wait window be seen.
struct TrackerTiming {
    double passSeconds = 2.0;
    double pauseSeconds = 0.5;
};

class OpenAndTrack {
public:
    OpenAndTrack(CKVExplorerApp& app, FileWork& work, UiPort& ui, CertificateSource& certificates,
                 const RunClock& clock = systemRunClock(), TrackerTiming timing = {});
    // Stops the tracking thread (waiting for a pass under way).
    ~OpenAndTrack();
    OpenAndTrack(const OpenAndTrack&) = delete;
    OpenAndTrack& operator=(const OpenAndTrack&) = delete;

    // Decrypts `encryptedFile` into a new working folder, shows the notice, hands the read-only working copy
    // to the desktop's default application and tracks it.
    OpenResult open(const std::string& encryptedFile);

    // One pass of the tracker over the table (the thread calls this every passSeconds).
    void runPass();

    // The tracking thread: started once; stop() ends it after the pass under way.
    void start();
    void stop();
    bool running() const { return m_thread.joinable(); }

    // Called after each pass (tests wait on it); on the tracker's thread.
    void setPassObserver(std::function<void()> observer);

private:
    struct Pending;
    void writeBack(const Pending& item);
    void loop();

    CKVExplorerApp& m_app;
    FileWork& m_work;
    UiPort& m_ui;
    CertificateSource& m_certificates;
    const RunClock& m_clock;
    TrackerTiming m_timing;

    std::mutex m_threadMutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::function<void()> m_passObserver;
    std::thread m_thread;
};

} // namespace ferry::win
