/*
 * Implements the app's dialogs as data holders that hand themselves to a SheetPort, which shows
 * them and writes the results back. Password sheets end in PasswordSheet::take. A new password
 * must pass KVRSPolicies and match its confirmation, while a decryption password only has to be
 * non-empty. A refusal is shown as an OK message over the current sheet. The splash screen
 * remembers its port so it can be closed once, by the caller or by its destructor.
 */
#include "mac/sheets.h"

#include "mac/kvrs_policies.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"

namespace ferry::mac {

std::optional<std::u16string> newPasswordRefusal(const StringTable& strings, const SecureWString& password,
                                                 const SecureWString& confirmation) {
    const std::u16string_view typed(password.data(), password.size());
    // The rules are checked before the confirmation, and any nonzero policy code yields the same
    // full requirements text.
    if (KVRSPolicies().ValidatePassword(typed) != 0) {
        return strings.localizedString("MESSAGE_PASSWORD_MIN_REQUIREMENTS") + u"\n" +
               strings.localizedString("MESSAGE_PASSWORD_LENGTH_REQUIREMENT") + u"\n" +
               strings.localizedString("MESSAGE_PASSWORD_CHARS_REQUIREMENT") + u"\n\n" +
               strings.localizedString("MESSAGE_PASSWORD_ENTER_DIFFERENT_PASSWORD");
    }
    if (password != confirmation)
        return strings.localizedString("MESSAGE_PASSWORD_MISMATCH");
    return std::nullopt;
}

void okButtonDlgHandler::showCustomDlg(SheetPort& port, SheetParent parent) {
    port.runOkButtonDlg(*this, parent);
}

void YesNoDlgHandler::showCustomDlg(SheetPort& port, SheetParent parent) {
    port.runYesNoDlg(*this, parent);
}

void CopyEncryptSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    port.runCopyEncryptSheet(*this, parent);
}

SplashScreen::~SplashScreen() {
    // Destroying a splash screen that is still shown ends it on its port.
    closeWindow();
}

void SplashScreen::showCustomDlg(SheetPort& port, SheetParent parent) {
    // A splash that is already showing is ended before it is shown again.
    closeWindow();
    m_port = &port;
    port.beginSplashScreen(*this, parent);
}

void SplashScreen::closeWindow() {
    if (m_port == nullptr)
        return;
    SheetPort* port = m_port;
    // m_port is cleared before endSplashScreen, so a repeated closeWindow, including from the
    // destructor, does nothing.
    m_port = nullptr;
    port->endSplashScreen(*this);
}

PasswordSheet::PasswordSheet(const StringTable& strings, std::u16string title, std::u16string passwordLabel,
                             std::u16string okTitle, std::u16string cancelTitle)
    : txtFieldValue(std::move(title)), passwordTxtFieldValue(std::move(passwordLabel)),
      okButtonTitle(std::move(okTitle)), cancelButtonTitle(std::move(cancelTitle)), m_strings(strings) {}

void PasswordSheet::cancel() {
    // Cancelling clears the password and marks the entry valid. Callers such as the decryption
    // finder read the missing password as a cancel.
    password.reset();
    isValidPassword = true;
}

void PasswordSheet::take(const PasswordEntry& entry, bool checkRules) {
    // The password is stored even when refused; isValidPassword tells whether it may be used.
    password = entry.password;
    std::optional<std::u16string> refusal;
    if (checkRules)
        refusal = newPasswordRefusal(m_strings, entry.password, entry.confirmation);
    else if (entry.password.empty())
        refusal = m_strings.localizedString("MESSAGE_PASSWORD_EMPTY");
    isValidPassword = !refusal.has_value();
    if (refusal)
        refuse(std::move(*refusal));
}

void PasswordSheet::refuse(std::u16string text) {
    // With no port set, the refusal text is not shown, but isValidPassword has already been set
    // false.
    if (m_port == nullptr)
        return;
    okButtonDlgHandler message(std::move(text), m_strings.localizedString("OK_BUTTON", u"ok"));
    message.showCustomDlg(*m_port, SheetParent::CurrentSheet);
}

EncryptionPasswordSheet::EncryptionPasswordSheet(const StringTable& strings, std::u16string title,
                                                 std::u16string passwordLabel,
                                                 std::u16string confirmPasswordLabel,
                                                 std::u16string useSamePwdTitle, std::u16string setDDPTitle,
                                                 std::u16string okTitle, std::u16string cancelTitle)
    : PasswordSheet(strings, std::move(title), std::move(passwordLabel), std::move(okTitle),
                    std::move(cancelTitle)),
      confirmpasswordTxtFieldValue(std::move(confirmPasswordLabel)),
      useSamePasswordTitle(std::move(useSamePwdTitle)), deviceDefaultPasswordTitle(std::move(setDDPTitle)) {}

void EncryptionPasswordSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    showing(port, [&] { port.runEncryptionPasswordSheet(*this, parent); });
}

void EncryptionPasswordSheet::getPasswordFromSheet(const PasswordEntry& entry) {
    // The boxes are recorded whether or not the password passes.
    isDeviceDefaultPasswordSet = entry.deviceDefaultBox;
    useSamePasswordForAllFilesSet = entry.samePasswordForAllBox;
    // checkRules is true here, so the new password must meet the policy and match its
    // confirmation.
    take(entry, true);
}

DecryptionPasswordSheet::DecryptionPasswordSheet(const StringTable& strings, std::u16string title,
                                                 std::u16string passwordLabel, std::u16string setDDPTitle,
                                                 std::u16string attemptsText, std::u16string okTitle,
                                                 std::u16string cancelTitle)
    : PasswordSheet(strings, std::move(title), std::move(passwordLabel), std::move(okTitle),
                    std::move(cancelTitle)),
      deviceDefaultPasswordTitle(std::move(setDDPTitle)),
      passAttemptsRemainingFieldValue(std::move(attemptsText)) {}

void DecryptionPasswordSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    showing(port, [&] { port.runDecryptionPasswordSheet(*this, parent); });
}

void DecryptionPasswordSheet::getPasswordFromSheet(const PasswordEntry& entry) {
    isDeviceDefaultPasswordSet = entry.deviceDefaultBox;
    // With checkRules false, only an empty password is refused; neither the policy nor a
    // confirmation is checked.
    take(entry, false);
}

SetDeviceDefaultPasswordSheet::SetDeviceDefaultPasswordSheet(const StringTable& strings, std::u16string title,
                                                             std::u16string passwordLabel,
                                                             std::u16string confirmPasswordLabel,
                                                             std::u16string okTitle,
                                                             std::u16string cancelTitle)
    : PasswordSheet(strings, std::move(title), std::move(passwordLabel), std::move(okTitle),
                    std::move(cancelTitle)),
      confirmpasswordTxtFieldValue(std::move(confirmPasswordLabel)) {}

void SetDeviceDefaultPasswordSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    showing(port, [&] { port.runSetDeviceDefaultPasswordSheet(*this, parent); });
}

} // namespace ferry::mac
