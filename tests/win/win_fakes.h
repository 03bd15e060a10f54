// Fakes of the explorer program's seams: the UI port (answers from a script, every question recorded),
// the drives of the computer, the instance lock and the mount watcher.
#pragma once

#include "platform/drives.h"
#include "platform/text.h"
#include "win/ui_port.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace win_test {

using ferry::platform::BusType;
using ferry::platform::DriveKind;
using ferry::platform::MountedVolume;

// The UI port answered from a script: every question is recorded (with the thread that asked it) and
// answered from its queue; an empty queue gives the default answer (OK, Yes, Cancel, no folder). Dialogs
// that check their answer (the encryption options, the device default password) run the check as the real
// ones do: a rejection is recorded as a message and the next scripted answer is taken.
class FakeUiPort : public ferry::win::UiPort {
public:
    struct Asked {
        std::string
            kind; // "message", "yesno", "password", "options", "default", "copyin", "folder", "wait", ...
        std::u16string text;
        ferry::win::MessageButtons buttons = ferry::win::MessageButtons::Ok;
        std::u16string caption;
        ferry::win::MessageIcon icon = ferry::win::MessageIcon::None;
        std::thread::id thread;
    };
    std::vector<Asked> asked;
    std::deque<ferry::win::MessageAnswer> messageAnswers;
    std::deque<bool> yesNoAnswers;
    std::deque<ferry::win::PasswordPromptAnswer> passwordAnswers;
    std::vector<ferry::win::PasswordPromptRequest> passwordRequests;
    // Called before each password answer is given (a test moves its clock there).
    std::function<void(const ferry::win::PasswordPromptRequest&)> onPasswordPrompt;
    std::deque<ferry::win::EncryptOptionsAnswer> optionsAnswers;
    std::vector<ferry::win::EncryptOptionsRequest> optionsRequests;
    std::vector<ferry::win::DialogRejection> rejections;
    std::deque<ferry::win::DefaultPasswordAnswer> defaultAnswers;
    std::vector<ferry::win::DefaultPasswordRequest> defaultRequests;
    std::deque<ferry::win::CopyInChoice> copyInAnswers;
    std::vector<ferry::win::CopyInChoice> copyInOffered;
    std::deque<std::optional<std::string>> folderAnswers;
    std::deque<ferry::win::EncryptOnCloseAnswer> onCloseAnswers;
    std::vector<std::vector<ferry::win::UnencryptedItem>> onCloseOffered;
    std::deque<std::vector<std::string>> addAnswers;
    // The desktop's default application: called with the path handed over (the test's simulated editor);
    // false means no application is associated. None: every file opens.
    std::function<bool(const std::string&)> onOpen;
    std::vector<std::string> opened;
    std::vector<ferry::win::ProgressReport> progress;
    std::vector<std::u16string> waitNames; // the file named by each write-back notice
    std::deque<ferry::win::LeftoverAnswer> leftoverAnswers;
    std::function<ferry::win::LeftoverAnswer(const ferry::win::LeftoverCopy&)> leftoverAnswerFor;
    std::vector<ferry::win::LeftoverCopy> leftoversOffered;
    std::vector<bool> systemModal;         // per message: shown system-modal
    // Called before each message is answered (a test acts while the user reads it).
    std::function<void(const ferry::win::Message&)> onMessage;
    bool stopOnProgress = false; // the user presses Cancel at the first progress shown
    bool workerFails = false;    // no worker thread can be made
    int workers = 0;

    std::vector<std::u16string> messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::u16string> out;
        for (const auto& a : asked)
            if (a.kind == "message")
                out.push_back(a.text);
        return out;
    }
    std::size_t count(const std::string& kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const auto& a : asked)
            n += a.kind == kind ? 1 : 0;
        return n;
    }
    std::vector<std::u16string> texts(const std::string& kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::u16string> out;
        for (const auto& a : asked)
            if (a.kind == kind)
                out.push_back(a.text);
        return out;
    }

    ferry::win::MessageAnswer showMessage(const ferry::win::Message& m) override {
        std::function<void(const ferry::win::Message&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = onMessage;
        }
        if (hook)
            hook(m);
        std::lock_guard<std::mutex> lock(m_mutex);
        record("message", m.text, m.buttons, m.caption, m.icon);
        systemModal.push_back(m.systemModal);
        if (messageAnswers.empty())
            return m.buttons == ferry::win::MessageButtons::YesNo ? ferry::win::MessageAnswer::Yes
                                                                  : ferry::win::MessageAnswer::Ok;
        return take(messageAnswers);
    }
    bool askYesNo(const std::u16string& caption, const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("yesno", text, ferry::win::MessageButtons::YesNo, caption);
        return yesNoAnswers.empty() ? true : take(yesNoAnswers);
    }
    ferry::win::PasswordPromptAnswer askPassword(const ferry::win::PasswordPromptRequest& r) override {
        std::function<void(const ferry::win::PasswordPromptRequest&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            record("password", r.fileName);
            passwordRequests.push_back(r);
            hook = onPasswordPrompt;
        }
        if (hook)
            hook(r);
        std::lock_guard<std::mutex> lock(m_mutex);
        return passwordAnswers.empty() ? ferry::win::PasswordPromptAnswer{} : take(passwordAnswers);
    }
    ferry::win::EncryptOptionsAnswer
    askEncryptionOptions(const ferry::win::EncryptOptionsRequest& r,
                         const ferry::win::EncryptOptionsCheck& check) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        record("options", r.fileName);
        optionsRequests.push_back(r);
        return checkedAnswer(lock, optionsAnswers, [&](const ferry::win::EncryptOptionsAnswer& a) {
            return a.action == ferry::win::EncryptOptionsAction::Ok && check ? check(a) : std::nullopt;
        });
    }
    ferry::win::DefaultPasswordAnswer
    askDeviceDefaultPassword(const ferry::win::DefaultPasswordRequest& r,
                             const ferry::win::DefaultPasswordCheck& check) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        record("default", r.ruleSummary);
        defaultRequests.push_back(r);
        return checkedAnswer(lock, defaultAnswers, [&](const ferry::win::DefaultPasswordAnswer& a) {
            return a.accepted && check ? check(a.password, a.password) : std::nullopt;
        });
    }
    ferry::win::CopyInChoice askCopyInOptions(ferry::win::CopyInChoice previous) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("copyin", {});
        copyInOffered.push_back(previous);
        return copyInAnswers.empty() ? ferry::win::CopyInChoice::Cancel : take(copyInAnswers);
    }
    ferry::win::EncryptOnCloseAnswer
    askEncryptOnClose(const std::vector<ferry::win::UnencryptedItem>& items) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("onclose", {});
        onCloseOffered.push_back(items);
        return onCloseAnswers.empty() ? ferry::win::EncryptOnCloseAnswer{} : take(onCloseAnswers);
    }
    std::optional<std::string> chooseFolder(const std::u16string& title) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("folder", title);
        return folderAnswers.empty() ? std::nullopt : take(folderAnswers);
    }
    std::vector<std::string> chooseFilesAndFolders(const std::string&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("add", {});
        return addAnswers.empty() ? std::vector<std::string>{} : take(addAnswers);
    }
    bool openWithDefaultApplication(const std::string& path) override {
        std::function<bool(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            record("open", ferry::text::fromUtf8(path));
            opened.push_back(path);
            hook = onOpen;
        }
        return hook ? hook(path) : true;
    }
    void showWait(ferry::win::WaitKind kind) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("wait", std::u16string(1, static_cast<char16_t>(u'0' + static_cast<int>(kind))));
    }
    void hideWait() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("hide", {});
    }
    void showWriteBackNotice(const std::u16string& name) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("notice", name);
        waitNames.push_back(name);
    }
    void hideWriteBackNotice() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("hidenotice", {});
    }
    ferry::win::LeftoverAnswer askAboutLeftoverCopy(const ferry::win::LeftoverCopy& copy) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        record("leftover", ferry::text::fromUtf8(copy.path));
        leftoversOffered.push_back(copy);
        if (leftoverAnswerFor)
            return leftoverAnswerFor(copy);
        return leftoverAnswers.empty() ? ferry::win::LeftoverAnswer::Keep : take(leftoverAnswers);
    }
    bool reportProgress(const ferry::win::ProgressReport& report) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        progress.push_back(report);
        return !stopOnProgress;
    }
    bool runWorker(const std::function<void()>& work) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            record("worker", {});
            if (workerFails)
                return false;
            ++workers;
        }
        std::thread worker(work);
        worker.join();
        return true;
    }

    // Questions asked from a thread other than `thread`.
    std::size_t askedOffThread(std::thread::id thread) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const auto& a : asked)
            n += a.kind != "worker" && a.thread != thread ? 1 : 0;
        return n;
    }

private:
    // A dialog that checks its answer on OK: scripted answers are taken until one passes; each rejection is
    // recorded as the message the dialog shows. An empty script cancels.
    template <class Answer, class Check>
    Answer checkedAnswer(std::unique_lock<std::mutex>& lock, std::deque<Answer>& answers,
                         const Check& rejects) {
        for (;;) {
            if (answers.empty())
                return {};
            Answer a = take(answers);
            lock.unlock();
            const std::optional<ferry::win::DialogRejection> rejection = rejects(a);
            lock.lock();
            if (!rejection)
                return a;
            rejections.push_back(*rejection);
            record("message", rejection->message.text, rejection->message.buttons, rejection->message.caption,
                   rejection->message.icon);
        }
    }
    template <class T> static T take(std::deque<T>& q) {
        T v = std::move(q.front());
        q.pop_front();
        return v;
    }
    void record(std::string kind, std::u16string text,
                ferry::win::MessageButtons buttons = ferry::win::MessageButtons::Ok,
                std::u16string caption = {}, ferry::win::MessageIcon icon = ferry::win::MessageIcon::None) {
        asked.push_back({std::move(kind), std::move(text), buttons, std::move(caption), icon,
                         std::this_thread::get_id()});
    }
    mutable std::mutex m_mutex;
};

// The computer's drives: a list of volumes; a path belongs to the volume with the longest mount point
// that is a prefix of it.
class FakeDrives : public ferry::platform::DriveFacts {
public:
    std::vector<MountedVolume> volumes;

    std::vector<MountedVolume> mountedVolumes() const override { return volumes; }
    std::optional<MountedVolume> volumeOf(const std::string& path) const override {
        std::optional<MountedVolume> best;
        for (const auto& v : volumes) {
            const std::string& m = v.mountPoint;
            const bool inside =
                path == m || m == "/" ||
                (path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/');
            if (inside && (!best || m.size() > best->mountPoint.size()))
                best = v;
        }
        return best;
    }
};

inline MountedVolume volume(std::string mountPoint, DriveKind kind, BusType bus = BusType::Unknown,
                            std::uint64_t device = 0) {
    MountedVolume v;
    v.mountPoint = std::move(mountPoint);
    v.source = "/dev/fake";
    v.fileSystemType = kind == DriveKind::Optical ? "iso9660" : "vfat";
    v.kind = kind;
    v.bus = bus;
    v.deviceId = device;
    return v;
}

// One lock per name, shared by the "processes" of a test.
class FakeLockTable {
public:
    std::map<std::string, int> held;
};

class FakeInstanceLock : public ferry::platform::InstanceLock {
public:
    explicit FakeInstanceLock(FakeLockTable& table) : m_table(table) {}
    ~FakeInstanceLock() override {
        for (const auto& n : m_names)
            m_table.held.erase(n);
    }
    bool acquire(const std::string& name) override {
        if (m_table.held.count(name) != 0)
            return false;
        m_table.held[name] = 1;
        m_names.push_back(name);
        return true;
    }

private:
    FakeLockTable& m_table;
    std::vector<std::string> m_names;
};

// A watcher without a descriptor: the test says when the table changed.
class FakeMountWatcher : public ferry::platform::MountWatcher {
public:
    bool pending = true;
    int descriptor() const override { return -1; }
    bool changed() override { return std::exchange(pending, true); }
};

} // namespace win_test

namespace win_test {

// A folder of its own under the temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ferrywin-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A real encrypted file: the golden file of the container tests.
inline std::filesystem::path goldenEncryptedFile() {
    const char* data = std::getenv("FERRY_TEST_DATA");
    if (data == nullptr)
        throw std::runtime_error("FERRY_TEST_DATA is not set");
    return std::filesystem::path(data) / "container" / "windows_golden.bin";
}

} // namespace win_test
