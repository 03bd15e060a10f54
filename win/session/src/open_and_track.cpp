#include "win/open_and_track.h"

#include "platform/text.h"
#include "win/decrypt_keys.h"
#include "win/in_use.h"
#include "win/messages.h"
#include "win/progress_meter.h"
#include "win/walk_plan.h"
#include "win/working_copy_origin.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace ferry::win {

namespace fs = std::filesystem;

namespace {

std::u16string writeBackFailure(const std::string& workingCopy) {
    return std::u16string(text::kWriteBackFailedWord) + u" \"" + ferry::text::fromUtf8(workingCopy) + u"\" " +
           std::u16string(text::kWriteBackFailedEnd);
}

// Passes to wait before the next try of a write-back that failed `failures` times: 1, 2, 4, ... 16.
int retryPause(int failures) {
    return 1 << std::min(failures - 1, 4);
}

// Whether `path` lies in the folder `root` (both as the session spells them).
bool isBelow(const std::string& path, const std::string& root) {
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root.back() == '/' || path[root.size()] == '/');
}

} // namespace

struct OpenAndTrack::Pending {
    std::string workingCopy;
    std::string encryptedOriginal;
    std::shared_ptr<const engine::KeptKeys> keys;
    engine::FileStamp seen; // the working copy as the pass saw it
    std::uint64_t generation = 0;
};

OpenAndTrack::OpenAndTrack(CKVExplorerApp& app, FileWork& work, UiPort& ui, const RunClock& clock,
                           TrackerTiming timing)
    : m_app(app), m_work(work), m_ui(&ui), m_clock(clock), m_timing(timing) {}

OpenAndTrack::~OpenAndTrack() {
    stop();
}

// ---- "&Open" on an encrypted file ----------------------------------------------------------------------

OpenResult OpenAndTrack::open(const std::string& encryptedFile) {
    OpenResult result;
    const std::string folder = m_app.newWorkingFolder();
    const std::string plainName = plainNameOf(lastNameOf(encryptedFile));
    // The record first: a run that dies while decrypting still leaves a copy whose origin is known.
    if (folder.empty() || !writeOrigin(folder, {m_app.boundRoot(), encryptedFile, plainName})) {
        if (!folder.empty())
            m_app.discardWorkingFolder(folder);
        tell(*m_ui, text::kInternalError, MessageIcon::Error);
        return result;
    }
    CancelFlag cancel;     // the progress window's Cancel, the drive going away
    CancelFlag noMoreKeys; // a cancelled password prompt
    DecryptionKeySource keySource(m_app, *m_ui, noMoreKeys, m_clock);
    ProgressMeter meter(*m_ui, WaitKind::Decrypting, cancel, m_clock);
    auto keys = std::make_shared<engine::KeptKeys>();
    WorkOutcome outcome = WorkOutcome::failed(WorkReason::Cancelled);
    auto work = [&] {
        RunSeams seams;
        seams.keys = &keySource;
        seams.progress = &meter;
        seams.cancel = &cancel;
        std::unique_ptr<FileRun> run = m_work.beginRun(seams);
        const FileFacts facts = run->examine(encryptedFile);
        meter.plan(encryptedFile, facts.size);
        outcome = run->decryptToWorkingFolder(encryptedFile, folder, *keys);
    };
    m_app.setActiveRun(&cancel);
    if (!m_ui->runWorker(work))
        work();
    m_app.setActiveRun(nullptr);
    meter.finish();
    m_ui->hideWait();
    if (!outcome.ok()) {
        m_app.discardWorkingFolder(folder);
        result.cancelled = outcome.reason == WorkReason::Cancelled || noMoreKeys.cancelled();
        if (outcome.reason == WorkReason::OutputExists || outcome.reason == WorkReason::InUse)
            tell(*m_ui, text::kFileInUse, MessageIcon::Error);
        else if (outcome.reason == WorkReason::NotEncrypted)
            tell(*m_ui, text::kOperationFailed, MessageIcon::Error);
        else if (!result.cancelled && outcome.reason != WorkReason::WrongKey &&
                 outcome.reason != WorkReason::NoKeyGiven && outcome.reason != WorkReason::NeedsCertificate)
            tell(*m_ui, text::kOperationFailed, MessageIcon::Error);
        return result;
    }
    const std::string workingCopy = joinPath(folder, {}, plainName);
    result.workingCopy = workingCopy;

    tell(*m_ui, text::kSaveAsNotice, MessageIcon::Information);
    ::chmod(workingCopy.c_str(), 0400); // read-only: the application is to save elsewhere
    if (!m_ui->openWithDefaultApplication(workingCopy)) {
        tell(*m_ui, text::kNoCompatibleApplication, MessageIcon::Error);
        m_app.discardWorkingFolder(folder);
        return result;
    }
    result.opened = true;

    TrackedFile entry;
    entry.path = workingCopy;
    entry.state = kTrackOpened;
    entry.heldOpen = OpenFilesOfOtherProcesses().holds(workingCopy) ? 1 : 0;
    engine::FileStamp stamp;
    if (readLastWrite(workingCopy, entry.lastWrite, stamp))
        entry.onDrive = stamp; // the drive holds what was decrypted
    entry.encryptedOriginal = encryptedFile;
    entry.keys = std::move(keys);
    m_app.trackedFiles().insert(std::move(entry));
    return result;
}

// ---- the tracker ----------------------------------------------------------------------------------------

void OpenAndTrack::runPass(bool now) {
    TrackedFiles& table = m_app.trackedFiles();
    if (table.size() == 0 || m_app.deviceGone())
        return;
    // Whose files are open is looked at before the table is taken: it reads /proc and may take a while.
    const OpenFilesOfOtherProcesses openElsewhere;
    std::vector<Pending> due;
    table.withTable([&](std::map<std::string, TrackedFile>& entries) {
        for (auto& [key, e] : entries) {
            LastWriteTime time;
            engine::FileStamp stamp;
            if (!readLastWrite(e.path, time, stamp))
                continue; // no working copy stands there (not yet, or wiped after its write-back)
            if (e.state == kTrackOpened) {
                e.state = kTrackWatched;
                // The desktop starts the application after the file was handed over: one that holds its
                // document has it open by the tracker's first look.
                if (openElsewhere.holds(e.path))
                    e.heldOpen = 1;
            }
            if (openElsewhere.holds(e.path))
                continue; // still in use: nothing now
            if (e.failing && !now && e.retryIn > 0 && stamp == e.failedStamp) {
                --e.retryIn;
                continue; // a failed write-back pauses before its next try, unless the file changed
            }
            if (e.heldOpen == 0 && e.onDrive && *e.onDrive == stamp)
                continue; // the drive has it
            due.push_back(Pending{e.path, e.encryptedOriginal, e.keys, stamp, e.generation});
        }
        return 0;
    });
    for (const Pending& p : due)
        writeBack(p);
}

void OpenAndTrack::writeBack(const Pending& item) {
    m_ui->showWriteBackNotice(ferry::text::fromUtf8(lastNameOf(item.workingCopy)));
    m_clock.sleepFor(m_timing.pauseSeconds);
    CancelFlag cancel;
    RunSeams seams;
    seams.cancel = &cancel;
    seams.steps = m_steps;
    WorkOutcome outcome = WorkOutcome::failed(WorkReason::NoUsableRecipient);
    if (item.keys) {
        std::unique_ptr<FileRun> run = m_work.beginRun(seams);
        outcome = run->writeBack(item.workingCopy, item.encryptedOriginal, *item.keys);
    }
    m_ui->hideWriteBackNotice();

    bool tellPerson = false;
    m_app.trackedFiles().withTable([&](std::map<std::string, TrackedFile>& entries) {
        const auto it = entries.find(item.workingCopy);
        if (it == entries.end() || it->second.generation != item.generation)
            return 0;
        TrackedFile& e = it->second;
        if (outcome.ok()) {
            e.failing = false;
            e.failures = 0;
            e.retryIn = 0;
            e.heldOpen = 0; // written back once it was let go; from now on each save goes back
            e.lastWrite = lastWriteOf(outcome.sourceRead);
            // Wiped: nothing stands there now. Else the drive holds what was read, and whatever stands at
            // the path now (a newer save) is taken up by the next pass.
            if (outcome.workingCopyChanged || outcome.originalNotWiped)
                e.onDrive = outcome.sourceRead;
            else
                e.onDrive.reset();
            return 0;
        }
        // A save that raced the write-back is no failure: the next pass takes it.
        if (outcome.reason == WorkReason::SourceChanged)
            return 0;
        tellPerson = !e.failing;
        e.failing = true;
        ++e.failures;
        e.retryIn = retryPause(e.failures);
        e.failedStamp = item.seen;
        return 0;
    });
    if (!tellPerson)
        return;
    Message m;
    m.text = writeBackFailure(item.workingCopy);
    m.icon = MessageIcon::Error;
    m.systemModal = true;
    m_ui->showMessage(m);
}

void OpenAndTrack::finalPass() {
    stop();
    runPass(true);
}

// ---- copies left by earlier runs --------------------------------------------------------------------

void OpenAndTrack::takeUpLeftovers() {
    const fs::path temporary = m_app.temporaryFolder();
    if (temporary.empty())
        return;
    std::set<std::string> current; // the working folders of this session
    for (const TrackedFile& e : m_app.trackedFiles().entries())
        current.insert(fs::path(e.path).parent_path().string());
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->symlink_status(kind).type() == fs::file_type::directory && !current.count(it->path().string()))
            folders.push_back(it->path().string());
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
        if (m_app.workingFolderKept(folder))
            continue;
        const std::optional<WorkingCopyOrigin> origin = readOrigin(folder);
        // The copies in it: the one its record names; without a record, every file in it.
        std::vector<std::string> copies;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->symlink_status(kind).type() != fs::file_type::regular)
                continue;
            if (!origin || it->path().filename() == origin->plainName)
                copies.push_back(it->path().string());
        }
        if (copies.empty()) {
            // Nothing the person saved is in it (what an editor left beside a copy already written back).
            m_app.discardWorkingFolder(folder);
            continue;
        }
        bool keep = false;
        for (const std::string& copy : copies) {
            LeftoverCopy question;
            question.path = copy;
            question.original = origin ? origin->original : std::string();
            const bool sameDrive = origin && !m_app.boundRoot().empty() &&
                                   origin->driveRoot == m_app.boundRoot() &&
                                   isBelow(origin->original, origin->driveRoot);
            question.canEncryptBack = sameDrive && !m_app.deviceGone();
            const LeftoverAnswer answer = m_ui->askAboutLeftoverCopy(question);
            if (answer == LeftoverAnswer::Discard)
                continue;
            if (answer == LeftoverAnswer::Keep || !question.canEncryptBack) {
                keep = true;
                continue;
            }
            // Encrypt back: the file's keys from the drive (asking for its password as opening does), then
            // it is tracked like a copy opened now whose save is not on the drive yet.
            CancelFlag noMoreKeys;
            DecryptionKeySource keySource(m_app, *m_ui, noMoreKeys, m_clock);
            auto keys = std::make_shared<engine::KeptKeys>();
            WorkOutcome outcome = WorkOutcome::failed(WorkReason::Cancelled);
            auto work = [&] {
                RunSeams seams;
                seams.keys = &keySource;
                std::unique_ptr<FileRun> run = m_work.beginRun(seams);
                outcome = run->readKeys(origin->original, *keys);
            };
            if (!m_ui->runWorker(work))
                work();
            if (!outcome.ok()) {
                if (outcome.reason != WorkReason::Cancelled && !noMoreKeys.cancelled() &&
                    outcome.reason != WorkReason::WrongKey && outcome.reason != WorkReason::NoKeyGiven)
                    tell(*m_ui, text::kOperationFailed, MessageIcon::Error);
                keep = true; // asked again at the next start
                continue;
            }
            TrackedFile entry;
            entry.path = copy;
            entry.state = kTrackWatched;
            entry.encryptedOriginal = origin->original;
            entry.keys = std::move(keys);
            m_app.trackedFiles().insert(std::move(entry));
            keep = true; // the tracker owns it now; the folder goes at the clean-up once it is on the drive
        }
        if (keep) {
            // Tracked copies are kept only while they hold a save the drive lacks; the others stay as asked.
            bool tracked = false;
            for (const std::string& copy : copies)
                tracked = tracked || m_app.trackedFiles().holdsUnsavedWork(copy);
            if (!tracked)
                m_app.keepWorkingFolder(folder);
        } else {
            m_app.discardWorkingFolder(folder);
        }
    }
    runPass(true);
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
