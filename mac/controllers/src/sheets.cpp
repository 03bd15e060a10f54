#include "mac/sheets.h"

#include "mac/kvrs_policies.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"

namespace ferry::mac {

namespace {

// A one-button message about the input of the sheet that is up.
void tellOnSheet(SheetPort* port, const StringTable& strings, std::u16string text) {
    if (port == nullptr)
        return;
    okButtonDlgHandler message(std::move(text), strings.localizedString("OK_BUTTON", u"ok"));
    message.showCustomDlg(*port, SheetParent::CurrentSheet);
}

// Keeps the port known to a sheet while it is up.
class Showing {
public:
    Showing(SheetPort*& slot, SheetPort& port) : m_slot(slot), m_previous(slot) { slot = &port; }
    ~Showing() { m_slot = m_previous; }
    Showing(const Showing&) = delete;
    Showing& operator=(const Showing&) = delete;

private:
    SheetPort*& m_slot;
    SheetPort* m_previous;
};

} // namespace

std::optional<std::u16string> newPasswordRefusal(const StringTable& strings, const SecureWString& password,
                                                 const SecureWString& confirmation) {
    const std::u16string_view typed(password.data(), password.size());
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
    closeWindow();
}

void SplashScreen::showCustomDlg(SheetPort& port, SheetParent parent) {
    closeWindow();
    m_port = &port;
    port.beginSplashScreen(*this, parent);
}

void SplashScreen::closeWindow() {
    if (m_port == nullptr)
        return;
    SheetPort* port = m_port;
    m_port = nullptr;
    port->endSplashScreen(*this);
}

EncryptionPasswordSheet::EncryptionPasswordSheet(const StringTable& strings, std::u16string title,
                                                 std::u16string passwordLabel,
                                                 std::u16string confirmPasswordLabel,
                                                 std::u16string useSamePwdTitle, std::u16string setDDPTitle,
                                                 std::u16string okTitle, std::u16string cancelTitle)
    : txtFieldValue(std::move(title)), passwordTxtFieldValue(std::move(passwordLabel)),
      confirmpasswordTxtFieldValue(std::move(confirmPasswordLabel)),
      useSamePasswordTitle(std::move(useSamePwdTitle)), deviceDefaultPasswordTitle(std::move(setDDPTitle)),
      okButtonTitle(std::move(okTitle)), cancelButtonTitle(std::move(cancelTitle)), m_strings(strings) {}

void EncryptionPasswordSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    Showing showing(m_port, port);
    isValidPassword = false;
    port.runEncryptionPasswordSheet(*this, parent);
}

void EncryptionPasswordSheet::getPasswordFromSheet(const PasswordEntry& entry) {
    password = entry.password;
    const auto refusal = newPasswordRefusal(m_strings, entry.password, entry.confirmation);
    isValidPassword = !refusal.has_value();
    isDeviceDefaultPasswordSet = entry.deviceDefaultBox;
    useSamePasswordForAllFilesSet = entry.samePasswordForAllBox;
    if (refusal)
        tellOnSheet(m_port, m_strings, *refusal);
}

void EncryptionPasswordSheet::cancelEncPasswordSheet() {
    password.reset();
    isValidPassword = true;
}

DecryptionPasswordSheet::DecryptionPasswordSheet(const StringTable& strings, std::u16string title,
                                                 std::u16string passwordLabel, std::u16string setDDPTitle,
                                                 std::u16string attemptsText, std::u16string okTitle,
                                                 std::u16string cancelTitle)
    : txtFieldValue(std::move(title)), passwordTxtFieldValue(std::move(passwordLabel)),
      deviceDefaultPasswordTitle(std::move(setDDPTitle)),
      passAttemptsRemainingFieldValue(std::move(attemptsText)), okButtonTitle(std::move(okTitle)),
      cancelButtonTitle(std::move(cancelTitle)), m_strings(strings) {}

void DecryptionPasswordSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    Showing showing(m_port, port);
    isValidPassword = false;
    port.runDecryptionPasswordSheet(*this, parent);
}

void DecryptionPasswordSheet::getPasswordFromSheet(const PasswordEntry& entry) {
    password = entry.password;
    isValidPassword = !entry.password.empty();
    isDeviceDefaultPasswordSet = entry.deviceDefaultBox;
    if (!isValidPassword)
        tellOnSheet(m_port, m_strings, m_strings.localizedString("MESSAGE_PASSWORD_EMPTY"));
}

void DecryptionPasswordSheet::cancelDecPasswordSheet() {
    password.reset();
    isValidPassword = true;
}

SetDeviceDefaultPasswordSheet::SetDeviceDefaultPasswordSheet(const StringTable& strings, std::u16string title,
                                                             std::u16string passwordLabel,
                                                             std::u16string confirmPasswordLabel,
                                                             std::u16string okTitle,
                                                             std::u16string cancelTitle)
    : txtFieldValue(std::move(title)), passwordTxtFieldValue(std::move(passwordLabel)),
      confirmpasswordTxtFieldValue(std::move(confirmPasswordLabel)), okButtonTitle(std::move(okTitle)),
      cancelButtonTitle(std::move(cancelTitle)), m_strings(strings) {}

void SetDeviceDefaultPasswordSheet::showCustomDlg(SheetPort& port, SheetParent parent) {
    Showing showing(m_port, port);
    isValidPassword = false;
    port.runSetDeviceDefaultPasswordSheet(*this, parent);
}

void SetDeviceDefaultPasswordSheet::getDeviceDefaultPasswordFromSheet(const PasswordEntry& entry) {
    password = entry.password;
    const auto refusal = newPasswordRefusal(m_strings, entry.password, entry.confirmation);
    isValidPassword = !refusal.has_value();
    if (refusal)
        tellOnSheet(m_port, m_strings, *refusal);
}

void SetDeviceDefaultPasswordSheet::cancelSetDeviceDeaultPasswordSheet() {
    password.reset();
    isValidPassword = true;
}

} // namespace ferry::mac
