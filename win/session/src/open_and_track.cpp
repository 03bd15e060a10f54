#include "win/open_and_track.h"

#include "platform/text.h"
#include "win/decrypt_keys.h"
#include "win/encrypt_workflow.h"
#include "win/in_use.h"
#include "win/messages.h"
#include "win/progress_meter.h"
#include "win/walk_plan.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::win {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string writeBackFailure(const std::string& workingCopy) {
    return std::u16string(text::kWriteBackFailedWord) + u" \"" + ferry::text::fromUtf8(workingCopy) + u"\" " +
           std::u16string(text::kWriteBackFailedEnd);
}

} // namespace

struct OpenAndTrack::Pending {
    std::string workingCopy;
    std::string encryptedOriginal;
    std::uint64_t generation = 0;
    bool final = false; // encrypted once, then dropped
};

OpenAndTrack::OpenAndTrack(CKVExplorerApp& app, FileWork& work, UiPort& ui, CertificateSource& certificates,
                           const RunClock& clock, TrackerTiming timing)
    : m_app(app), m_work(work), m_ui(ui), m_certificates(certificates), m_clock(clock), m_timing(timing) {}

OpenAndTrack::~OpenAndTrack() {
    stop();
}

// ---- "&Open" on an encrypted file ----------------------------------------------------------------------

OpenResult OpenAndTrack::open(const std::string& encryptedFile) {
    OpenResult result;
    const std::string folder = m_app.newWorkingFolder();
    if (folder.empty()) {
        tell(m_ui, text::kInternalError, MessageIcon::Error);
        return result;
    }
    CancelFlag cancel;     // the progress window's Cancel, the drive going away
    CancelFlag noMoreKeys; // a cancelled password prompt
    DecryptionKeySource keys(m_app, m_ui, noMoreKeys, m_clock);
    ProgressMeter meter(m_ui, WaitKind::Decrypting, cancel, m_clock);
    WorkOutcome outcome = WorkOutcome::failed(WorkReason::Cancelled);
    auto work = [&] {
        RunSeams seams;
        seams.keys = &keys;
        seams.progress = &meter;
        seams.cancel = &cancel;
        std::unique_ptr<FileRun> run = m_work.beginRun(seams);
        struct stat st {};
        if (::stat(encryptedFile.c_str(), &st) == 0)
            meter.plan(encryptedFile, static_cast<std::uint64_t>(st.st_size));
        outcome = run->decryptToWorkingFolder(encryptedFile, folder);
    };
    m_app.setActiveRun(&cancel);
    if (!m_ui.runWorker(work))
        work();
    m_app.setActiveRun(nullptr);
    meter.finish();
    m_ui.hideWait();
    if (!outcome.ok()) {
        ::rmdir(folder.c_str());
        result.cancelled = outcome.reason == WorkReason::Cancelled || noMoreKeys.cancelled();
        if (outcome.reason == WorkReason::OutputExists || outcome.reason == WorkReason::InUse)
            tell(m_ui, text::kFileInUse, MessageIcon::Error);
        else if (outcome.reason == WorkReason::NotEncrypted)
            tell(m_ui, text::kOperationFailed, MessageIcon::Error);
        else if (!result.cancelled && outcome.reason != WorkReason::WrongKey &&
                 outcome.reason != WorkReason::NoKeyGiven && outcome.reason != WorkReason::NeedsCertificate)
            tell(m_ui, text::kOperationFailed, MessageIcon::Error);
        return result;
    }
    const std::string workingCopy = joinPath(folder, {}, plainNameOf(lastNameOf(encryptedFile)));
    result.workingCopy = workingCopy;

    tell(m_ui, text::kSaveAsNotice, MessageIcon::Information);
    ::chmod(workingCopy.c_str(), 0400); // read-only: the application is to save elsewhere
    if (!m_ui.openWithDefaultApplication(workingCopy)) {
        tell(m_ui, text::kNoCompatibleApplication, MessageIcon::Error);
        if (std::unique_ptr<FileRun> run = m_work.beginRun({}))
            run->secureDelete(workingCopy);
        ::rmdir(folder.c_str());
        return result;
    }
    result.opened = true;

    _FMT_RS_FILE_ENTRY entry;
    entry.path = workingCopy;
    entry.state = kTrackOpened;
    entry.heldOpen = OpenFilesOfOtherProcesses().holds(workingCopy) ? 1 : 0;
    readLastWrite(workingCopy, entry.lastWrite, entry.identity);
    entry.encryptedOriginal = encryptedFile;
    m_app.trackedFiles().insert(std::move(entry));
    return result;
}

// ---- the tracker ----------------------------------------------------------------------------------------

void OpenAndTrack::runPass() {
    TrackedFiles& table = m_app.trackedFiles();
    if (table.size() == 0 || m_app.deviceGone())
        return;
    // Whose files are open is looked at before the table is taken: it reads /proc and may take a while.
    const OpenFilesOfOtherProcesses openElsewhere;
    std::vector<Pending> due;
    table.withTable([&](std::map<std::string, _FMT_RS_FILE_ENTRY>& entries) {
        for (auto& [key, e] : entries) {
            if (e.state == kTrackOpened) {
                if (!isRegularFile(e.path))
                    continue; // not there yet
                e.state = kTrackWatched;
                // The desktop starts the application after the file was handed over: one that holds its
                // document has it open by the tracker's first look.
                if (openElsewhere.holds(e.path))
                    e.heldOpen = 1;
            }
            if (openElsewhere.holds(e.path))
                continue; // still in use: nothing now
            Pending p{e.path, e.encryptedOriginal, e.generation, e.heldOpen != 0};
            if (p.final) {
                if (!isRegularFile(e.path))
                    continue;
            } else {
                LastWriteTime time;
                FileIdentity identity;
                if (!readLastWrite(e.path, time, identity))
                    continue;
                if (time == e.lastWrite && identity == e.identity)
                    continue; // unchanged
                e.lastWrite = time;
                e.identity = identity;
            }
            due.push_back(std::move(p));
        }
        return 0;
    });
    for (const Pending& p : due)
        writeBack(p);
}

void OpenAndTrack::writeBack(const Pending& item) {
    TrackedFiles& table = m_app.trackedFiles();
    ::chmod(item.workingCopy.c_str(), 0600); // writable again
    // Saved changes to an encrypted file always go back encrypted: the copy-in choice ("Don't Encrypt") is
    // about files brought onto the drive, and skipping here would leave the edits in a working copy that
    // the clean-up wipes.
    if (!m_app.beginEncryptionRun()) {
        // Another encryption is under way: this change is taken up again by a later pass.
        table.withTable([&](std::map<std::string, _FMT_RS_FILE_ENTRY>& entries) {
            const auto it = entries.find(item.workingCopy);
            if (it != entries.end() && it->second.generation == item.generation) {
                it->second.lastWrite = {};
                it->second.identity = {};
            }
            return 0;
        });
        return;
    }
    m_ui.showWait(WaitKind::PerFile, ferry::text::fromUtf8(lastNameOf(item.workingCopy)));
    m_clock.sleepFor(m_timing.pauseSeconds);
    CancelFlag cancel;
    RunSeams seams;
    seams.cancel = &cancel;
    std::unique_ptr<FileRun> run = m_work.beginRun(seams);
    EncryptionWorkflow encryption(m_app, m_work, m_ui, m_certificates, m_clock);
    EncryptionWorkflow::Target target;
    target.inPlace = false;
    target.onto = item.encryptedOriginal;
    const WorkOutcome outcome = encryption.encryptFile(*run, cancel, item.workingCopy, target);
    m_app.endEncryptionRun();
    if (outcome.ok()) {
        run->secureDelete(item.workingCopy);
        if (item.final)
            table.remove(item.workingCopy, item.generation);
        m_ui.hideWait();
        return;
    }
    table.remove(item.workingCopy, item.generation);
    m_ui.hideWait();
    Message m;
    m.text = writeBackFailure(item.workingCopy);
    m.icon = MessageIcon::Error;
    m.systemModal = true;
    m_ui.showMessage(m);
}

void OpenAndTrack::setPassObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_passObserver = std::move(observer);
}

void OpenAndTrack::start() {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread.joinable())
        return;
    m_stop = false;
    m_thread = std::thread([this] { loop(); });
}

void OpenAndTrack::stop() {
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void OpenAndTrack::loop() {
    const auto interval = std::chrono::duration<double>(m_timing.passSeconds);
    std::unique_lock<std::mutex> lock(m_threadMutex);
    while (!m_stop) {
        if (m_wake.wait_for(lock, interval, [this] { return m_stop; }))
            break;
        lock.unlock();
        try {
            runPass();
        } catch (const std::exception&) {
            // A pass that could not finish is taken up again by the next one.
        }
        lock.lock();
        if (m_passObserver)
            m_passObserver();
    }
}

} // namespace ferry::win
