// The answers when nobody is there to give them: the program ends on a signal (the session logs out, a
// terminal hangs up, the service manager stops it). Every question gets its safe "no" (Cancel, No, no
// folder), messages go to the error stream, and work runs on the calling thread. Nothing is encrypted or
// wiped on an answer nobody gave: a held working copy is kept, and the message that names it is written.
#pragma once

#include "win/ui_port.h"

#include <ostream>

namespace ferry::win {

class UnattendedUi final : public UiPort {
public:
    explicit UnattendedUi(std::ostream& out);

    MessageAnswer showMessage(const Message& message) override;
    bool askYesNo(const std::u16string& caption, const std::u16string& text) override;
    PasswordPromptAnswer askPassword(const PasswordPromptRequest& request) override;
    EncryptOptionsAnswer askEncryptionOptions(const EncryptOptionsRequest& request,
                                              const EncryptOptionsCheck& check) override;
    DefaultPasswordAnswer askDeviceDefaultPassword(const DefaultPasswordRequest& request,
                                                   const DefaultPasswordCheck& check) override;
    CopyInChoice askCopyInOptions(CopyInChoice previous) override;
    EncryptOnCloseAnswer askEncryptOnClose(const std::vector<UnencryptedItem>& items) override;
    std::optional<std::string> chooseFolder(const std::u16string& title) override;
    std::vector<std::string> chooseFilesAndFolders(const std::string& startFolder) override;
    bool openWithDefaultApplication(const std::string& path) override;
    void showWait(WaitKind kind) override;
    void hideWait() override;
    void showWriteBackNotice(const std::u16string& fileName) override;
    void hideWriteBackNotice() override;
    LeftoverAnswer askAboutLeftoverCopy(const LeftoverCopy& copy) override;
    bool reportProgress(const ProgressReport& report) override;
    bool runWorker(const std::function<void()>& work) override;

private:
    std::ostream& m_out;
};

} // namespace ferry::win
