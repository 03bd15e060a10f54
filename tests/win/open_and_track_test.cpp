// Opening encrypted files of the drive and having their changes encrypted back: simulated editors that
// save in place, by writing a new file and renaming it over the working copy, or by deleting and
// recreating it; an editor (a real other process) that keeps its document open; write-backs that fail on
// the way; the clean-up of the temporary folder while another process holds a working copy. Real files
// through the file engine, the tracker's passes run by the test (and once by its own thread).
#include "session_fixture.h"

#include "platform/io_seam.h"
#include "win/in_use.h"
#include "win/messages.h"
#include "win/open_and_track.h"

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

// What an editor does on "Save".
void save(const fs::path& file, const std::string& content, SaveStyle style) {
    switch (style) {
    case SaveStyle::InPlace: {
        // Same file, truncated and rewritten (after lifting the read-only mark, as editors do on a forced
        // save).
        ::chmod(file.c_str(), 0600);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
        return;
    }
    case SaveStyle::TempAndRename: {
        const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".swp");
        writeText(temp, content);
        fs::rename(temp, file);
        return;
    }
    case SaveStyle::DeleteAndRecreate:
        fs::remove(file);
        writeText(file, content);
        return;
    }
}

ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct OpenAndTrackTest : SessionFixture {
    // An encrypted file on the drive, opened with the device default password in force (so neither the
    // prompt nor the options dialog asks anything).
    fs::path openEncrypted(const std::string& name, const std::string& content) {
        original = drive / (name + ".xml");
        writeEncrypted(original, {"Passw0rd!"}, content);
        app.setDeviceDefaultPassword(SecureWString(u"Passw0rd!"));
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
    void SetUp() override {
        SessionFixture::SetUp();
        start();
        tracker = std::make_unique<win::OpenAndTrack>(app, work, ui, certificates, clock);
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
    win::FileIdentity identity;
    ASSERT_TRUE(win::readLastWrite(working.string(), time, identity));
    EXPECT_EQ(entries[0].lastWrite, time);
    EXPECT_GE(time.year, 2020);

    // The first pass watches it; an unchanged copy is never written back.
    const ino_t before = inodeOf(original);
    for (int i = 0; i < 3; ++i)
        tracker->runPass();
    EXPECT_EQ(app.trackedFiles().entries().at(0).state, win::kTrackWatched);
    EXPECT_EQ(inodeOf(original), before);
    EXPECT_EQ(readAll(working), "the report");
    EXPECT_EQ(ui.count("wait"), 0u);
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
            EXPECT_EQ(decrypted(original, {"Passw0rd!"}), "version " + std::to_string(n));
            EXPECT_NE(inodeOf(original), before) << "replaced by rename";
            EXPECT_FALSE(fs::exists(working)) << "the working copy is wiped after each write-back";
            tracker->runPass();
            EXPECT_EQ(decrypted(original, {"Passw0rd!"}), "version " + std::to_string(n)) << "once per save";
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
    // Each write-back showed the per-file wait window naming the file.
    EXPECT_EQ(ui.count("wait"), 6u);
    EXPECT_EQ(ui.waitNames.front(), u"doc0.txt");
}

TEST_F(OpenAndTrackTest, SavedChangesGoBackEncryptedEvenWhenCopiesComeOntoTheDrivePlain) {
    app.setCopyInChoice(win::CopyInChoice::DontEncrypt);
    const fs::path working = openEncrypted("notes.txt", "v0");
    tracker->runPass(); // watched
    save(working, "edited", SaveStyle::InPlace);
    tracker->runPass();
    EXPECT_EQ(decrypted(original, {"Passw0rd!"}), "edited") << "the edits reach the drive, encrypted";
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(failureBoxes(), 0u);
}

TEST_F(OpenAndTrackTest, AHoldingEditorIsWrittenBackOnceWhenItClosesChangedOrNot) {
    for (bool change : {false, true}) {
        SCOPED_TRACE(change);
        const fs::path working = openEncrypted(change ? "changed.txt" : "same.txt", "as decrypted");
        HoldingProcess editor(working);
        const ino_t before = inodeOf(original);
        if (change) {
            ::chmod(working.c_str(), 0600);
            writeText(working, "edited while held"); // in place: the holder's file
        }
        for (int i = 0; i < 3; ++i)
            tracker->runPass();
        EXPECT_EQ(inodeOf(original), before) << "nothing while the editor holds it";
        auto entries = app.trackedFiles().entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].heldOpen, 1) << "seen held at the tracker's first look";

        editor.release();
        tracker->runPass();
        EXPECT_NE(inodeOf(original), before) << "encrypted back once the editor let go";
        EXPECT_EQ(decrypted(original, {"Passw0rd!"}), change ? "edited while held" : "as decrypted");
        EXPECT_TRUE(app.trackedFiles().entries().empty()) << "dropped after its final write-back";
        EXPECT_FALSE(fs::exists(working));
        const ino_t after = inodeOf(original);
        tracker->runPass();
        EXPECT_EQ(inodeOf(original), after);
    }
}

TEST_F(OpenAndTrackTest, WriteBackAsksForCredentialsWithoutADefaultPassword) {
    const fs::path working = openEncrypted("asked.txt", "v0");
    app.clearDeviceDefaultPassword();
    tracker->runPass();
    save(working, "v1", SaveStyle::TempAndRename);
    ui.optionsAnswers.push_back(options(u"N3w-Passw0rd!"));
    tracker->runPass();
    EXPECT_EQ(ui.texts("options"), std::vector<std::u16string>{u"asked.txt"});
    EXPECT_EQ(decrypted(original, {"N3w-Passw0rd!"}), "v1");
    EXPECT_EQ(failureBoxes(), 0u);

    // Cancelling the dialog is a failed write-back: the box, the entry dropped, the previous version kept.
    save(working, "v2", SaveStyle::TempAndRename);
    tracker->runPass();
    ASSERT_EQ(failureBoxes(), 1u);
    EXPECT_EQ(ui.messages().back(), u"File \"" + ferry::text::fromUtf8(working.string()) +
                                        u"\" could not get encrypted successfully.");
    EXPECT_TRUE(ui.systemModal.back());
    EXPECT_TRUE(app.trackedFiles().entries().empty());
    EXPECT_EQ(decrypted(original, {"N3w-Passw0rd!"}), "v1");
    EXPECT_EQ(readAll(working), "v2") << "the working copy stays until the clean-up";
}

TEST_F(OpenAndTrackTest, AnInterruptedWriteBackKeepsThePreviousEncryptedFile) {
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
    ASSERT_EQ(decrypted(original, {"Passw0rd!"}), "new version");
    ASSERT_GT(operations, 5u);

    for (std::uint64_t n = 1; n <= operations; ++n) {
        SCOPED_TRACE(n);
        app.trackedFiles().clear();
        writeText(original, previous);
        const fs::path copy = tracker->open(original.string()).workingCopy;
        tracker->runPass();
        save(copy, "new version", SaveStyle::TempAndRename);
        const std::size_t boxes = failureBoxes();
        ferry::io::setFaultPlan({n, n % 2 ? EIO : ENOSPC, false});
        tracker->runPass();
        ferry::io::setFaultPlan({});
        const std::string now = readAll(original);
        if (failureBoxes() > boxes) {
            EXPECT_EQ(now, previous) << "a failed write-back keeps the previous encrypted file";
            EXPECT_TRUE(fs::exists(copy)) << "and the working copy";
        } else {
            EXPECT_EQ(decrypted(original, {"Passw0rd!"}), "new version");
        }
        for (const auto& e : fs::directory_iterator(drive))
            EXPECT_TRUE(e.path() == original || e.path() == program) << e.path() << ": a leftover";
    }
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

TEST_F(OpenAndTrackTest, CancelLeavesTheHeldCopyForTheSystemToClear) {
    const fs::path working = openEncrypted("kept.txt", "held plaintext");
    HoldingProcess editor(working);
    ui.messageAnswers = {win::MessageAnswer::Cancel};
    app.endSession(ui);
    EXPECT_EQ(ui.messages().back(), win::text::kTemporaryFilesInUse);
    EXPECT_EQ(readAll(working), "held plaintext");
}

TEST_F(OpenAndTrackTest, AFileWithoutAnApplicationIsNotKept) {
    ui.onOpen = [](const std::string&) { return false; };
    original = drive / "data.unknownkind.xml";
    writeEncrypted(original, {"Passw0rd!"}, "bytes");
    app.setDeviceDefaultPassword(SecureWString(u"Passw0rd!"));
    const win::OpenResult r = tracker->open(original.string());
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(ui.messages().back(), win::text::kNoCompatibleApplication);
    EXPECT_FALSE(fs::exists(r.workingCopy));
    EXPECT_TRUE(app.trackedFiles().entries().empty());
}

// The thread with its real timing (a pass every 2 seconds, the wait window's half second): a save is
// encrypted back by the next pass. The delay from the save to the new encrypted file is recorded
// ("writeBackDelayMs" in the test's properties) for the figures; it is not a pass criterion.
TEST_F(OpenAndTrackTest, TheTrackingThreadWritesASaveBackByTheNextPass) {
    tracker = std::make_unique<win::OpenAndTrack>(app, work, ui, certificates, win::systemRunClock());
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
    EXPECT_EQ(decrypted(original, {"Passw0rd!"}), "saved while tracked");
}

} // namespace
