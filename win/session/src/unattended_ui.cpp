/*
 * Answers every UiPort request without a user: message text is written to a stream, each question
 * gets the answer that does not go ahead, and pickers return nothing. Progress never cancels, wait
 * and notice calls do nothing, and worker jobs run at once on the calling thread.
 */
#include "win/unattended_ui.h"

#include "platform/text.h"

namespace ferry::win {

UnattendedUi::UnattendedUi(std::ostream& out) : m_out(out) {}

// Prints the text, then answers No for yes/no and Cancel for OK/Cancel and Retry/Cancel; an
// OK-only message gets Ok.
MessageAnswer UnattendedUi::showMessage(const Message& message) {
    m_out << ferry::text::toUtf8(message.text) << "\n" << std::flush;
    switch (message.buttons) {
    case MessageButtons::Ok:
        return MessageAnswer::Ok;
    case MessageButtons::YesNo:
        return MessageAnswer::No;
    case MessageButtons::OkCancel:
    case MessageButtons::RetryCancel:
        return MessageAnswer::Cancel;
    }
    // Reached only for a buttons value outside the cases above.
    return MessageAnswer::Cancel;
}

bool UnattendedUi::askYesNo(const std::u16string&, const std::u16string&) {
    return false;
}

PasswordPromptAnswer UnattendedUi::askPassword(const PasswordPromptRequest&) {
    return {};
}

EncryptOptionsAnswer UnattendedUi::askEncryptionOptions(const EncryptOptionsRequest&, const EncryptOptionsCheck&) {
    return {};
}

DefaultPasswordAnswer UnattendedUi::askDeviceDefaultPassword(const DefaultPasswordRequest&,
                                                             const DefaultPasswordCheck&) {
    return {};
}

CopyInChoice UnattendedUi::askCopyInOptions(CopyInChoice) {
    return CopyInChoice::Cancel;
}

EncryptOnCloseAnswer UnattendedUi::askEncryptOnClose(const std::vector<UnencryptedItem>&) {
    return {};
}

std::optional<std::string> UnattendedUi::chooseFolder(const std::u16string&) {
    return std::nullopt;
}

std::vector<std::string> UnattendedUi::chooseFilesAndFolders(const std::string&) {
    return {};
}

bool UnattendedUi::openWithDefaultApplication(const std::string&) {
    return false;
}

void UnattendedUi::showWait(WaitKind) {}
void UnattendedUi::hideWait() {}
void UnattendedUi::showWriteBackNotice(const std::u16string&) {}
void UnattendedUi::hideWriteBackNotice() {}

// A leftover copy is always answered with Keep.
LeftoverAnswer UnattendedUi::askAboutLeftoverCopy(const LeftoverCopy&) {
    return LeftoverAnswer::Keep;
}

// Returning true means carry on, so nothing is cancelled from here.
bool UnattendedUi::reportProgress(const ProgressReport&) {
    return true;
}

// Runs the job synchronously and returns only after it ends; an exception from the job passes to
// the caller.
bool UnattendedUi::runWorker(const std::function<void()>& work) {
    work();
    return true;
}

} // namespace ferry::win
