// The answers of a person, scripted, for the programs that time Ferrywin's workflows.
#pragma once

#include "platform/drives.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "win/explorer_app.h"
#include "win/ui_port.h"

#include <cstring>
#include <iostream>
#include <string>

namespace bench {

using namespace ferry;

// The user's answers: the destination, the password once; every other question is declined. A file
// handed to "its application" counts as opened (the program itself plays the editor).
class ScriptedUi final : public win::UiPort {
public:
    ScriptedUi(std::string destination, const char* password)
        : m_destination(std::move(destination)), m_password(password, password + std::strlen(password)) {}

    win::MessageAnswer showMessage(const win::Message& message) override {
        std::cerr << text::toUtf8(message.text) << "\n";
        return win::MessageAnswer::Ok;
    }
    bool askYesNo(const std::u16string&, const std::u16string&) override { return false; }
    win::PasswordPromptAnswer askPassword(const win::PasswordPromptRequest&) override {
        win::PasswordPromptAnswer answer;
        if (m_typed++ == 0) {
            answer.action = win::PasswordPromptAction::Ok;
            answer.password = m_password;
        }
        return answer;
    }
    win::EncryptOptionsAnswer askEncryptionOptions(const win::EncryptOptionsRequest&,
                                                   const win::EncryptOptionsCheck&) override {
        return {};
    }
    win::DefaultPasswordAnswer askDeviceDefaultPassword(const win::DefaultPasswordRequest&,
                                                        const win::DefaultPasswordCheck&) override {
        return {};
    }
    win::CopyInChoice askCopyInOptions(win::CopyInChoice) override { return win::CopyInChoice::Cancel; }
    win::EncryptOnCloseAnswer askEncryptOnClose(const std::vector<win::UnencryptedItem>&) override {
        return {};
    }
    std::optional<std::string> chooseFolder(const std::u16string&) override { return m_destination; }
    std::vector<std::string> chooseFilesAndFolders(const std::string&) override { return {}; }
    bool openWithDefaultApplication(const std::string&) override { return true; }
    void showWait(win::WaitKind) override {}
    void hideWait() override {}
    void showWriteBackNotice(const std::u16string&) override {}
    void hideWriteBackNotice() override {}
    win::LeftoverAnswer askAboutLeftoverCopy(const win::LeftoverCopy&) override { return win::LeftoverAnswer::Keep; }
    bool reportProgress(const win::ProgressReport&) override { return true; }
    bool runWorker(const std::function<void()>& work) override {
        work(); // the GUI's worker thread only keeps the window painted meanwhile
        return true;
    }

private:
    std::string m_destination;
    SecureWString m_password;
    int m_typed = 0;
};

// A session bound to a folder, as the program starts one with --bind-folder.
struct BoundSession {
    std::unique_ptr<platform::InstanceLock> lock = platform::linuxInstanceLock();
    std::unique_ptr<platform::DriveFacts> drives = platform::linuxDriveFacts();
    win::CKVExplorerApp app;

    bool start(const std::string& folder, win::UiPort& ui) {
        const win::StartupPlatform computer{*lock, *drives, platform::registry(),
                                            platform::systemInfo().executablePath(),
                                            platform::userRuntimeFolder()};
        return app.startup(computer, {win::BindMode::Folder, folder}, ui) == win::StartupResult::Run;
    }
};

} // namespace bench
