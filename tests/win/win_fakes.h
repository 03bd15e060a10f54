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
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace win_test {

using ferry::platform::BusType;
using ferry::platform::DriveKind;
using ferry::platform::MountedVolume;

// Records every question; answers messages from a queue (Ok when the queue is empty).
class FakeUiPort : public ferry::win::UiPort {
public:
    struct Asked {
        std::string kind; // "message", "yesno", "wait", "hide", ...
        std::u16string text;
        ferry::win::MessageButtons buttons = ferry::win::MessageButtons::Ok;
    };
    std::vector<Asked> asked;
    std::deque<ferry::win::MessageAnswer> messageAnswers;

    std::vector<std::u16string> messages() const {
        std::vector<std::u16string> out;
        for (const auto& a : asked)
            if (a.kind == "message")
                out.push_back(a.text);
        return out;
    }

    ferry::win::MessageAnswer showMessage(const ferry::win::Message& m) override {
        asked.push_back({"message", m.text, m.buttons});
        if (messageAnswers.empty())
            return m.buttons == ferry::win::MessageButtons::YesNo ? ferry::win::MessageAnswer::Yes
                                                                  : ferry::win::MessageAnswer::Ok;
        const auto a = messageAnswers.front();
        messageAnswers.pop_front();
        return a;
    }
    bool askYesNo(const std::u16string&, const std::u16string& text) override {
        asked.push_back({"yesno", text});
        return true;
    }
    ferry::win::PasswordPromptAnswer askPassword(const ferry::win::PasswordPromptRequest& r) override {
        asked.push_back({"password", r.fileName});
        return {};
    }
    ferry::win::EncryptOptionsAnswer askEncryptionOptions(const ferry::win::EncryptOptionsRequest& r,
                                                          const ferry::win::EncryptOptionsCheck&) override {
        asked.push_back({"options", r.fileName});
        return {};
    }
    ferry::win::DefaultPasswordAnswer
    askDeviceDefaultPassword(const ferry::win::DefaultPasswordRequest&,
                             const ferry::win::DefaultPasswordCheck&) override {
        asked.push_back({"default", {}});
        return {};
    }
    ferry::win::CopyInChoice askCopyInOptions(ferry::win::CopyInChoice) override {
        asked.push_back({"copyin", {}});
        return ferry::win::CopyInChoice::Cancel;
    }
    ferry::win::EncryptOnCloseAnswer
    askEncryptOnClose(const std::vector<ferry::win::UnencryptedItem>&) override {
        asked.push_back({"onclose", {}});
        return {};
    }
    std::optional<std::string> chooseFolder(const std::u16string& title) override {
        asked.push_back({"folder", title});
        return std::nullopt;
    }
    std::vector<std::string> chooseFilesAndFolders(const std::string&) override {
        asked.push_back({"add", {}});
        return {};
    }
    void showWait(ferry::win::WaitKind, const std::u16string&) override { asked.push_back({"wait", {}}); }
    void hideWait() override { asked.push_back({"hide", {}}); }
    bool reportProgress(const ferry::win::ProgressReport&) override { return true; }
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
