// Opening encrypted files of the drive and having their saves encrypted back. Editors are real other
// processes: they save in place, by writing a new file and renaming it over the working copy, or by
// deleting and recreating it, and one keeps its document open. A save is made inside each step of a
// write-back (the write-back pauses at its steps for it, so the moment is exact); write-backs fail on the
// way (a fault at each file operation, a target that is no longer an encrypted file); the session ends
// right after a save, with the drive there or gone; a run is killed and the next one finds its copies.
// Each case ends with the last save on the drive, opening with every key the file had, or the copy on disk
// and the person told where.
#include "session_fixture.h"

#include "platform/io_seam.h"
#include "win/file_operations.h"
#include "win/in_use.h"
#include "win/messages.h"
#include "win/open_and_track.h"
#include "win/working_copy_origin.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace ferry;
using namespace win_test;

namespace {

// Another process that holds a file open (read-only, as a viewer or an editor keeping its document does)
// until released.
class HoldingProcess {
public:
    explicit HoldingProcess(const fs::path& file) {
        int p[2];
        if (::pipe(p) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(p[1]);
            const int fd = ::open(file.c_str(), O_RDONLY);
            char c;
            (void)!::read(p[0], &c, 1);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        ::close(p[0]);
        m_release = p[1];
        // Until the other process has it open.
        for (int i = 0; i < 500 && !win::OpenFilesOfOtherProcesses().holds(file.string()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HoldingProcess() { release(); }
    void release() {
        if (m_pid <= 0)
            return;
        ::close(m_release);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

enum class SaveStyle { InPlace, TempAndRename, DeleteAndRecreate };

bool writeFileRaw(const char* path, const std::string& content, int flags) {
    const int fd = ::open(path, flags, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

// What an editor does on "Save", done by another process (a child that makes the save and ends).
void save(const fs::path& file, const std::string& content, SaveStyle style) {
    const std::string path = file.string();
    const std::string temp = (file.parent_path() / ("." + file.filename().string() + ".swp")).string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = false;
        switch (style) {
        case SaveStyle::InPlace: // same file, truncated and rewritten (a forced save lifts the read-only mark)
            ok = (::chmod(path.c_str(), 0600) == 0 || errno == ENOENT) &&
                 writeFileRaw(path.c_str(), content, O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case SaveStyle::TempAndRename:
            ok = writeFileRaw(temp.c_str(), content, O_WRONLY | O_CREAT | O_TRUNC) &&
                 ::rename(temp.c_str(), path.c_str()) == 0;
            break;
        case SaveStyle::DeleteAndRecreate:
            ok = (::unlink(path.c_str()) == 0 || errno == ENOENT) &&
                 writeFileRaw(path.c_str(), content, O_WRONLY | O_CREAT | O_EXCL);
            break;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the editor's save failed";
}

ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `action` once, when a write-back reaches `step`.
class PauseAt final : public engine::StepObserver {
public:
    PauseAt(engine::Step step, std::function<void()> action) : m_step(step), m_action(std::move(action)) {}
    void reached(engine::Step step, const std::string&) override {
        if (step == m_step && m_action) {
            auto action = std::move(m_action);
            m_action = nullptr;
            action();
        }
    }
    bool done() const { return !m_action; }

private:
    engine::Step m_step;
    std::function<void()> m_action;
};

constexpr const char* kPassword = "Passw0rd!";

struct OpenAndTrackTest : SessionFixture {
    // An encrypted file on the drive, opened with the device default password in force (so the prompt
    // asks nothing).
    fs::path openEncrypted(const std::string& name, const std::string& content,
                           const std::vector<std::string>& passwords = {kPassword},
                           const std::vector<tlv::CertificateSelection>& certificates = {}) {
        original = drive / (name + ".xml");
        writeEncrypted(original, passwords, content, certificates);
        app.setDeviceDefaultPassword(SecureWString(text::fromUtf8(passwords.front())));
        const win::OpenResult r = tracker->open(original.string());
        EXPECT_TRUE(r.opened);
        return r.workingCopy;
    }
    std::size_t failureBoxes() const {
        std::size_t n = 0;
        for (const auto& m : ui.messages())
            n += m.find(win::text::kWriteBackFailedEnd) != std::u16string::npos ? 1 : 0;
        return n;
    }
    std::optional<std::u16string> keptNotice() const {
        for (const auto& m : ui.messages())
            if (m.find(win::text::kWorkingCopiesKept) == 0)
                return m;
        return std::nullopt;
    }
    void SetUp() override {
        SessionFixture::SetUp();
        start();
        tracker = std::make_unique<win::OpenAndTrack>(app, work, ui, clock);
    }
    win::FileOperations operations() {
        return win::FileOperations(app, work, ui, certificates, *tracker, clock);
    }
    // The drive goes away, as the mount table tells it.
    void removeDrive() {
        std::vector<MountedVolume> left;
        for (const auto& v : drives.volumes)
            if (v.mountPoint != drive.string())
                left.push_back(v);
        drives.volumes = left;
        ASSERT_EQ(app.onVolumesChanged(left, ui), win::DeviceEvent::BoundDeviceRemoved);
    }
    ListedCertificates certificates{0};
    std::unique_ptr<win::OpenAndTrack> tracker;
    fs::path original;
};

TEST_F(OpenAndTrackTest, OpenMakesAPrivateReadOnlyWorkingCopyInAGuidFolderAndTracksIt) {
    const fs::path working = openEncrypted("report.txt", "the report");
    // KVTemp/<lower-case GUID>/report.txt, made for the user only, read-only, holding the plaintext.
    EXPECT_EQ(working.parent_path().parent_path(), app.temporaryFolder());
    EXPECT_TRUE(std::regex_match(working.parent_path().filename().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(working.filename(), "report.txt");
    EXPECT_EQ(readAll(working), "the report");
    struct stat st {};
    ASSERT_EQ(::stat(working.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    ASSERT_EQ(::stat(working.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Its record says where it came from, and holds nothing secret.
    const auto origin = win::readOrigin(working.parent_path().string());
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->original, original.string());
    EXPECT_EQ(origin->driveRoot, app.boundRoot());
    EXPECT_EQ(readAll(win::originRecordOf(working.parent_path().string())).find(kPassword), std::string::npos);
    // The notice first, then the desktop's application with the working copy.
    ASSERT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(ui.messages()[0], win::text::kSaveAsNotice);
    EXPECT_EQ(ui.opened, std::vector<std::string>{working.string()});
    const auto entries = app.trackedFiles().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, working.string());
    EXPECT_EQ(entries[0].state, win::kTrackOpened);
    EXPECT_EQ(entries[0].heldOpen, 0);
    win::LastWriteTime time;
    engine::FileStamp stamp;
    ASSERT_TRUE(win::readLastWrite(working.string(), time, stamp));
    EXPECT_EQ(entries[0].lastWrite, time);
    EXPECT_GE(time.year, 2020);

    // The first pass watches it; an unchanged copy is never written back.
    const ino_t before = inodeOf(original);
    for (int i = 0; i < 3; ++i)
        tracker->runPass();
    EXPECT_EQ(app.trackedFiles().entries().at(0).state, win::kTrackWatched);
    EXPECT_EQ(inodeOf(original), before);
    EXPECT_EQ(readAll(working), "the report");
    EXPECT_EQ(ui.count("notice"), 0u);
}

TEST_F(OpenAndTrackTest, EverySaveStyleIsEncryptedBackAfterEachSaveAndStaysTracked) {
    for (SaveStyle style : {SaveStyle::InPlace, SaveStyle::TempAndRename, SaveStyle::DeleteAndRecreate}) {
        SCOPED_TRACE(static_cast<int>(style));
        const fs::path working =
            openEncrypted("doc" + std::to_string(static_cast<int>(style)) + ".txt", "v0");
        tracker->runPass(); // watched
        for (int n = 1; n <= 2; ++n) {
            const ino_t before = inodeOf(original);
            save(working, "version " + std::to_string(n), style);
            tracker->runPass();
            EXPECT_EQ(decrypted(original, {kPassword}), "version " + std::to_string(n));
            EXPECT_NE(inodeOf(original), before) << "replaced by rename";
            EXPECT_FALSE(fs::exists(working)) << "the working copy is wiped after each write-back";
            tracker->runPass();
            EXPECT_EQ(decrypted(original, {kPassword}), "version " + std::to_string(n)) << "once per save";
        }
        const auto entries = app.trackedFiles().entries();
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.path == working.string();
        })) << "still tracked";
        // No leftovers beside the encrypted file.
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(drive))
            ++files;
        EXPECT_EQ(files, 2u + static_cast<std::size_t>(style)) << "the program and the encrypted files";
    }
    EXPECT_EQ(failureBoxes(), 0u);
    // Each write-back showed its own notice naming the file, never the wait window of a run.
    EXPECT_EQ(ui.count("notice"), 6u);
    EXPECT_EQ(ui.count("hidenotice"), 6u);
    EXPECT_EQ(ui.count("wait") + ui.count("hide"), 3u) << "only the three opening runs";
    EXPECT_EQ(ui.waitNames.front(), u"doc0.txt");
}

// A write-back encrypts with the file's own keys: every password and certificate it had still opens it,
// whatever the session's device default password is, and nobody is asked anything.
TEST_F(OpenAndTrackTest, AWriteBackKeepsEveryKeyTheFileHad) {
    install(stores, 0, true);
    const fs::path working =
        openEncrypted("shared.txt", "v0", {kPassword, "Colleague-Pass2"}, {selection(0)});
    const auto keysBefore = headerOf(original);
    app.setDeviceDefaultPassword(SecureWString(u"Another-Pass3"));
    tracker->runPass();
    save(working, "edited by one, read by all", SaveStyle::TempAndRename);
    tracker->runPass();
    EXPECT_EQ(decrypted(original, {kPassword}), "edited by one, read by all");
    EXPECT_EQ(decrypted(original, {"Colleague-Pass2"}), "edited by one, read by all");
    EXPECT_EQ(decryptedWithStores(original), "edited by one, read by all");
    fs::remove_all(stores / "user" / "MY"); // the certificate opens it for anyone with these stores
    EXPECT_EQ(decrypted(original, {"Another-Pass3"}), std::nullopt) << "not re-keyed";
    const auto keysAfter = headerOf(original);
    EXPECT_EQ(keysAfter.passwordElements, keysBefore.passwordElements);
    EXPECT_EQ(keysAfter.certificateElements, keysBefore.certificateElements);
    EXPECT_EQ(keyBitsOf(original, kPassword), 256);
    EXPECT_EQ(ui.count("options") + ui.count("password"), 0u);
    EXPECT_EQ(failureBoxes(), 0u);
}

// Another save lands while an earlier one is being written back, at each step of the write-back: the
// earlier one reaches the drive, the later one is neither wiped nor lost, and the next pass takes it.
TEST_F(OpenAndTrackTest, ASaveDuringAnyStepOfAWriteBackIsNeverLost) {
    int file = 0;
    for (engine::Step step : {engine::Step::SourceOpened, engine::Step::OutputWritten,
                              engine::Step::OutputVerified, engine::Step::OutputCommitted}) {
        for (SaveStyle style : {SaveStyle::InPlace, SaveStyle::TempAndRename, SaveStyle::DeleteAndRecreate}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(step)) + "/" + std::to_string(static_cast<int>(style)));
            const fs::path working = openEncrypted("race" + std::to_string(file++) + ".txt", "v0");
            tracker->runPass();
            save(working, "first save", style);
            PauseAt pause(step, [&] { save(working, "second save, made during the write-back", style); });
            tracker->setStepObserver(&pause);
            tracker->runPass();
            tracker->setStepObserver(nullptr);
            ASSERT_TRUE(pause.done());
            // The drive has what was read (or, when the save changed the very bytes being read, still the
            // previous version); the newer save stays for the next pass.
            const auto now = decrypted(original, {kPassword});
            if (now != "second save, made during the write-back") {
                EXPECT_TRUE(now == "first save" || now == "v0") << *now;
                EXPECT_EQ(readAll(working), "second save, made during the write-back") << "kept for the next pass";
            }
            tracker->runPass();
            EXPECT_EQ(decrypted(original, {kPassword}), "second save, made during the write-back");
            EXPECT_FALSE(fs::exists(working));
        }
    }
    EXPECT_EQ(failureBoxes(), 0u);
}

TEST_F(OpenAndTrackTest, AHoldingEditorIsWrittenBackOnceItLetsGoAndLaterSavesStillGoBack) {
    for (bool change : {false, true}) {
        SCOPED_TRACE(change);
        const fs::path working = openEncrypted(change ? "changed.txt" : "same.txt", "as decrypted");
        auto editor = std::make_unique<HoldingProcess>(working);
        const ino_t before = inodeOf(original);
        if (change)
            save(working, "edited while held", SaveStyle::InPlace); // the holder's own file
        for (int i = 0; i < 3; ++i)
            tracker->runPass();
        EXPECT_EQ(inodeOf(original), before) << "nothing while the editor holds it";
        const auto entries = app.trackedFiles().entries();
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& e) { return e.path == working.string(); });
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(it->heldOpen, 1) << "seen held at the tracker's first look";

        editor->release();
        tracker->runPass();
        EXPECT_NE(inodeOf(original), before) << "encrypted back once the editor let go";
        EXPECT_EQ(decrypted(original, {kPassword}), change ? "edited while held" : "as decrypted");
        EXPECT_FALSE(fs::exists(working));
        const ino_t after = inodeOf(original);
        tracker->runPass();
        EXPECT_EQ(inodeOf(original), after) << "once";
        // The editor opens it again and saves: still tracked, so that save goes back too.
        save(working, "saved after the editor came back", SaveStyle::TempAndRename);
        tracker->runPass();
        EXPECT_EQ(decrypted(original, {kPassword}), "saved after the editor came back");
    }
}

// A write-back that fails keeps its entry and the copy, tells the person once, and is tried again; once it
// can go, it goes.
TEST_F(OpenAndTrackTest, AFailedWriteBackIsToldOnceAndTriedAgainUntilItGoes) {
    const fs::path working = openEncrypted("ledger.txt", "v0");
    tracker->runPass();
    // Something else now stands under the encrypted file's name: never replaced by a write-back.
    fs::remove(original);
    writeText(original, "not an encrypted file");
    save(working, "the save", SaveStyle::TempAndRename);
    for (int i = 0; i < 4; ++i)
        tracker->runPass(true);
    ASSERT_EQ(failureBoxes(), 1u);
    EXPECT_EQ(ui.messages().back(), u"File \"" + text::fromUtf8(working.string()) +
                                        u"\" could not get encrypted successfully.");
    EXPECT_TRUE(ui.systemModal.back());
    EXPECT_EQ(readAll(original), "not an encrypted file");
    EXPECT_EQ(readAll(working), "the save") << "the copy stays";
    EXPECT_EQ(app.trackedFiles().size(), 1u) << "and stays tracked";
    EXPECT_TRUE(app.trackedFiles().holdsUnsavedWork(working.string()));

    // Between tries it waits a few passes, unless the copy changes.
    fs::remove(original);
    writeEncrypted(original, {"Someone-Elses1"}, "whatever");
    tracker->runPass();
    EXPECT_EQ(decrypted(original, {"Someone-Elses1"}), "whatever") << "paused after the failures";
    for (int i = 0; i < 16 && decrypted(original, {kPassword}) != "the save"; ++i)
        tracker->runPass();
    EXPECT_EQ(decrypted(original, {kPassword}), "the save") << "tried again, with the file's own keys";
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(failureBoxes(), 1u);
}

TEST_F(OpenAndTrackTest, AFaultAtAnyStepOfAWriteBackKeepsTheLastGoodVersionAndTheSave) {
    if (!ferry::io::faultInjectionAvailable())
        GTEST_SKIP() << "built without fault injection";
    const fs::path working = openEncrypted("ledger.txt", "previous version");
    const std::string previous = readAll(original);
    tracker->runPass();
    // The operations a write-back takes, counted once.
    save(working, "new version", SaveStyle::InPlace);
    ferry::io::setFaultPlan({});
    tracker->runPass();
    const std::uint64_t operations = ferry::io::operationCount();
    ASSERT_EQ(decrypted(original, {kPassword}), "new version");
    ASSERT_GT(operations, 5u);

    for (std::uint64_t n = 1; n <= operations; ++n) {
        SCOPED_TRACE(n);
        app.trackedFiles().clear();
        writeText(original, previous);
        const fs::path copy = tracker->open(original.string()).workingCopy;
        tracker->runPass();
        save(copy, "new version", SaveStyle::TempAndRename);
        ferry::io::setFaultPlan({n, n % 2 ? EIO : ENOSPC, false});
        tracker->runPass();
        ferry::io::setFaultPlan({});
        if (readAll(original) == previous) {
            EXPECT_EQ(readAll(copy), "new version") << "a failed write-back keeps the save";
            tracker->runPass(true);
        }
        // Either way the save reaches the drive, and the file opens with its password.
        EXPECT_EQ(decrypted(original, {kPassword}), "new version");
        for (const auto& e : fs::directory_iterator(drive))
            EXPECT_TRUE(e.path() == original || e.path() == program) << e.path() << ": a leftover";
    }
}

// Leaving right after a save, before the tracker's next pass: the save goes back first.
TEST_F(OpenAndTrackTest, LeavingRightAfterASaveWritesItBackBeforeTheCleanUp) {
    const fs::path working = openEncrypted("last.txt", "v0");
    const fs::path temp = app.temporaryFolder();
    tracker->start();
    save(working, "saved a moment before Exit", SaveStyle::TempAndRename);
    operations().closeHandling();
    EXPECT_FALSE(tracker->running());
    EXPECT_EQ(decrypted(original, {kPassword}), "saved a moment before Exit");
    EXPECT_FALSE(fs::exists(temp)) << "nothing left to keep";
    EXPECT_FALSE(keptNotice());
}

// The drive goes away right after a save: nothing can go back, so the copy stays on disk, the person is
// told where, and the next start from the drive offers to encrypt it back.
TEST_F(OpenAndTrackTest, ASaveThatCannotGoBackIsKeptNamedAndOfferedAtTheNextStart) {
    const fs::path other = openEncrypted("untouched.txt", "never changed");
    const fs::path working = openEncrypted("trip.txt", "v0");
    tracker->runPass();
    save(working, "saved as the stick was pulled", SaveStyle::InPlace);
    removeDrive();
    operations().leave();
    ASSERT_EQ(readAll(working), "saved as the stick was pulled") << "never wiped";
    EXPECT_FALSE(fs::exists(other)) << "a copy the drive holds goes";
    const auto notice = keptNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(text::fromUtf8(working.string())), std::u16string::npos);
    EXPECT_EQ(notice->find(text::fromUtf8(other.string())), std::u16string::npos);

    // The next start from that drive.
    tracker.reset();
    drives.volumes.push_back(volume(drive.string(), DriveKind::Removable, BusType::Usb, 2));
    FakeLockTable locks2;
    FakeInstanceLock lock2{locks2};
    win::CKVExplorerApp next;
    FakeUiPort ui2;
    ASSERT_EQ(next.startup({lock2, drives, registry, program.string(), runtime.string()}, {}, ui2),
              win::StartupResult::Run);
    win::OpenAndTrack nextTracker(next, work, ui2, clock);
    ui2.leftoverAnswers = {win::LeftoverAnswer::EncryptBack};
    ui2.passwordAnswers = {typed(u"Passw0rd!")};
    nextTracker.takeUpLeftovers();
    ASSERT_EQ(ui2.leftoversOffered.size(), 1u);
    EXPECT_EQ(ui2.leftoversOffered[0].path, working.string());
    EXPECT_EQ(ui2.leftoversOffered[0].original, original.string());
    EXPECT_TRUE(ui2.leftoversOffered[0].canEncryptBack);
    EXPECT_EQ(decrypted(original, {kPassword}), "saved as the stick was pulled");
    EXPECT_FALSE(fs::exists(working));
    win::FileOperations(next, work, ui2, certificates, nextTracker, clock).leave();
    EXPECT_FALSE(fs::exists(runtime / "KVTemp"));
}

// The program is killed with a copy open: the next start asks about it, whatever happened to it, and does
// as the person says: discard wipes it, keep keeps it (and asks again the time after).
TEST_F(OpenAndTrackTest, CopiesOfAKilledRunAreNeverWipedWithoutAsking) {
    const fs::path discarded = openEncrypted("a.txt", "a");
    const fs::path kept = openEncrypted("b.txt", "b");
    save(kept, "b, edited before the crash", SaveStyle::InPlace);
    tracker.reset(); // the run ends without its clean-up, as a killed one does

    auto nextRun = [&](std::function<win::LeftoverAnswer(const win::LeftoverCopy&)> answers) {
        FakeLockTable table;
        FakeInstanceLock instance{table};
        win::CKVExplorerApp next;
        FakeUiPort nextUi;
        EXPECT_EQ(next.startup({instance, drives, registry, program.string(), runtime.string()}, {}, nextUi),
                  win::StartupResult::Run);
        win::OpenAndTrack nextTracker(next, work, nextUi, clock);
        nextUi.leftoverAnswerFor = std::move(answers);
        nextTracker.takeUpLeftovers();
        win::FileOperations(next, work, nextUi, certificates, nextTracker, clock).leave();
        return nextUi.leftoversOffered;
    };
    const auto offered = nextRun([&](const win::LeftoverCopy& c) {
        return c.path == discarded.string() ? win::LeftoverAnswer::Discard : win::LeftoverAnswer::Keep;
    });
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_FALSE(fs::exists(discarded));
    EXPECT_FALSE(fs::exists(discarded.parent_path()));
    EXPECT_EQ(readAll(kept), "b, edited before the crash");
    const auto again = nextRun([](const win::LeftoverCopy&) { return win::LeftoverAnswer::Keep; });
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].path, kept.string());
    EXPECT_EQ(readAll(kept), "b, edited before the crash");
}

TEST_F(OpenAndTrackTest, CleanUpAsksToRetryWhileAnotherProcessHoldsAWorkingCopy) {
    const fs::path working = openEncrypted("open.txt", "held plaintext");
    const fs::path other = openEncrypted("other.txt", "not held");
    const fs::path temp = app.temporaryFolder();
    auto editor = std::make_unique<HoldingProcess>(working);
    int prompts = 0;
    ui.onMessage = [&](const win::Message& m) {
        if (m.text != win::text::kTemporaryFilesInUse)
            return;
        EXPECT_EQ(m.buttons, win::MessageButtons::RetryCancel);
        EXPECT_TRUE(fs::exists(working)) << "a held copy is not wiped from under its application";
        EXPECT_FALSE(fs::exists(other)) << "the others are gone at once";
        if (++prompts == 2)
            editor.reset(); // the user closes the document, then presses Retry
    };
    ui.messageAnswers = {win::MessageAnswer::Retry, win::MessageAnswer::Retry};
    ui.asked.clear();
    app.endSession(ui);
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(fs::exists(temp)) << "everything wiped once it was let go";
    EXPECT_TRUE(app.trackedFiles().entries().empty());
}

// Cancel at the clean-up's question leaves the held copy, for real: it outlives the session and the
// program, and the person is told where it is.
TEST_F(OpenAndTrackTest, CancelKeepsTheHeldCopyAfterTheProgramEnds) {
    const fs::path working = openEncrypted("kept.txt", "held plaintext");
    HoldingProcess editor(working);
    ui.messageAnswers = {win::MessageAnswer::Cancel};
    operations().leave();
    EXPECT_EQ(ui.messages().at(ui.messages().size() - 2), win::text::kTemporaryFilesInUse);
    EXPECT_TRUE(keptNotice());
    tracker.reset();
    {
        // The session's objects go as the program ends.
        win::CKVExplorerApp gone;
    }
    EXPECT_EQ(readAll(working), "held plaintext");
}

TEST_F(OpenAndTrackTest, AFileWithoutAnApplicationIsNotKept) {
    ui.onOpen = [](const std::string&) { return false; };
    original = drive / "data.unknownkind.xml";
    writeEncrypted(original, {kPassword}, "bytes");
    app.setDeviceDefaultPassword(SecureWString(u"Passw0rd!"));
    const win::OpenResult r = tracker->open(original.string());
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(ui.messages().back(), win::text::kNoCompatibleApplication);
    EXPECT_FALSE(fs::exists(fs::path(r.workingCopy).parent_path()));
    EXPECT_FALSE(fs::exists(win::originRecordOf(fs::path(r.workingCopy).parent_path().string())));
    EXPECT_TRUE(app.trackedFiles().entries().empty());
}

// The thread with its real timing (a pass every 2 seconds, the notice's half second): a save is
// encrypted back by the next pass. The delay from the save to the new encrypted file is recorded
// ("writeBackDelayMs" in the test's properties) for the figures; it is not a pass criterion.
TEST_F(OpenAndTrackTest, TheTrackingThreadWritesASaveBackByTheNextPass) {
    tracker = std::make_unique<win::OpenAndTrack>(app, work, ui, win::systemRunClock());
    const fs::path working = openEncrypted("live.txt", "v0");
    std::mutex mutex;
    std::condition_variable passed;
    int passes = 0;
    tracker->setPassObserver([&] {
        std::lock_guard<std::mutex> hold(mutex);
        ++passes;
        passed.notify_all();
    });
    tracker->start();
    {
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(passed.wait_for(hold, std::chrono::seconds(30), [&] { return passes >= 1; }));
    }
    const ino_t before = inodeOf(original);
    const auto saved = std::chrono::steady_clock::now();
    save(working, "saved while tracked", SaveStyle::TempAndRename);
    while (inodeOf(original) == before && std::chrono::steady_clock::now() - saved < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto delay =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved)
            .count();
    RecordProperty("writeBackDelayMs", std::to_string(delay));
    std::cout << "save to encrypted copy: " << delay << " ms\n";
    tracker->stop();
    EXPECT_FALSE(tracker->running());
    EXPECT_EQ(decrypted(original, {kPassword}), "saved while tracked");
}

} // namespace
