// The sheet controllers: every question, message and password prompt of the program. Each holds the
// texts it was made with and the answer it collected; the password sheets also make their checks here.
// How a sheet is put on the screen is the SheetPort's business (window-modal dialogs in the Qt program,
// a script in tests), so everything a sheet decides runs without widgets.
//
// Each controller names the window description it is drawn from (windowDescription()); the Qt program
// builds the dialog of that name and gives it that object name.
#pragma once

#include "platform/types.h"

#include <optional>
#include <string>
#include <vector>

namespace ferry::mac {

class SheetPort;
class StringTable;

// Where a sheet is attached. None: the sheet stands alone (no window exists yet, or none is wanted).
enum class SheetParent {
    None,
    MainWindow,    // the main window (the tree's and the table's window)
    ProgressSheet, // the progress sheet of the current run (the main window when there is none)
    CurrentSheet,  // the sheet that is up now, for a message about its input
    Panel,         // the open panel that is up now
};

class okButtonDlgHandler {
public:
    static constexpr const char* windowDescription() { return "okButtonDlg"; }

    okButtonDlgHandler(std::u16string text, std::u16string buttonTitle)
        : textFieldTitleValue(std::move(text)), buttonTitleValue(std::move(buttonTitle)) {}

    // Shows the message and waits for its button.
    void showCustomDlg(SheetPort& port, SheetParent parent);
    void clickOK() { m_clicked = true; }
    bool wasClicked() const { return m_clicked; }

    std::u16string textFieldTitleValue;
    std::u16string buttonTitleValue;

private:
    bool m_clicked = false;
};

class YesNoDlgHandler {
public:
    static constexpr const char* windowDescription() { return "YesNoDlg"; }

    // The flagged button answers Return. isValueReturnedYes starts false.
    YesNoDlgHandler(std::u16string text, std::u16string yesTitle, std::u16string noTitle,
                    bool isYesButtonDefault, bool isNoButtonDefault)
        : textFieldTitleValue(std::move(text)), firstButtonTitleValue(std::move(yesTitle)),
          secondButtonTitleValue(std::move(noTitle)), yesIsDefault(isYesButtonDefault),
          noIsDefault(isNoButtonDefault) {}

    void showCustomDlg(SheetPort& port, SheetParent parent);
    void clickYes() { isValueReturnedYes = true; }
    void clickNo() { isValueReturnedYes = false; }

    std::u16string textFieldTitleValue;
    std::u16string firstButtonTitleValue;  // Yes
    std::u16string secondButtonTitleValue; // No
    bool yesIsDefault;
    bool noIsDefault;
    bool isValueReturnedYes = false;
};

// The add run's choice: row 0 encrypts, row 1 copies without encryption. It has no cancel.
class CopyEncryptSheet {
public:
    static constexpr const char* windowDescription() { return "CopyEncryptDlg"; }

    CopyEncryptSheet(std::u16string title, std::u16string optionsTitle, std::u16string firstOptionValue,
                     std::u16string secondOptionValue, std::u16string okTitle)
        : txtValue(std::move(title)), txtOptionsValue(std::move(optionsTitle)),
          firstOption(std::move(firstOptionValue)), secondOption(std::move(secondOptionValue)),
          okButtonTitle(std::move(okTitle)) {}

    void showCustomDlg(SheetPort& port, SheetParent parent);
    // OK with the radio group's selected row.
    void clickOK(int matrixSelectedRow) { selectedRow = matrixSelectedRow != 0 ? 1 : 0; }

    std::u16string txtValue;
    std::u16string txtOptionsValue;
    std::u16string firstOption;
    std::u16string secondOption;
    std::u16string okButtonTitle;
    int selectedRow = 0;
};

// A progress sheet: shown without waiting, closed by its owner.
class SplashScreen {
public:
    static constexpr const char* windowDescription() { return "SplashScreen"; }

    explicit SplashScreen(std::u16string text) : textFieldTitleValue(std::move(text)) {}
    ~SplashScreen();
    SplashScreen(const SplashScreen&) = delete;
    SplashScreen& operator=(const SplashScreen&) = delete;

    void showCustomDlg(SheetPort& port, SheetParent parent);
    void closeWindow();
    bool isShown() const { return m_port != nullptr; }

    std::u16string textFieldTitleValue;

private:
    SheetPort* m_port = nullptr;
};

// What the user typed into a password sheet, taken out of its fields (which are cleared at once).
struct PasswordEntry {
    SecureWString password;
    SecureWString confirmation;         // sheets with a confirmation field
    bool deviceDefaultBox = false;      // "make this the device default password"
    bool samePasswordForAllBox = false; // encryption sheet: same password for all files of this run
};

// What the three password sheets share: a title, a password field, OK and Cancel, the password taken
// (none after Cancel), and isValidPassword, which ends the sheet (a valid OK, or Cancel).
class PasswordSheet {
public:
    virtual ~PasswordSheet() = default;
    PasswordSheet(const PasswordSheet&) = delete;
    PasswordSheet& operator=(const PasswordSheet&) = delete;

    virtual const char* description() const = 0;
    // The texts of the optional controls; empty for a control the sheet does not have.
    virtual std::u16string confirmationLabel() const { return {}; }
    virtual std::u16string samePasswordBoxTitle() const { return {}; }
    virtual std::u16string deviceDefaultBoxTitle() const { return {}; }
    virtual std::u16string attemptsText() const { return {}; }
    // The buttons, as the dialog presses them.
    virtual void ok(const PasswordEntry& entry) = 0;
    virtual void cancel();

    std::u16string txtFieldValue;
    std::u16string passwordTxtFieldValue;
    std::u16string okButtonTitle;
    std::u16string cancelButtonTitle;

    std::optional<SecureWString> password;
    bool isValidPassword = false;

protected:
    PasswordSheet(const StringTable& strings, std::u16string title, std::u16string passwordLabel,
                  std::u16string okTitle, std::u16string cancelTitle);
    // Runs `run` with the port known to the sheet, so its checks can show their messages on it.
    template <class Run> void showing(SheetPort& port, Run run) {
        SheetPort* previous = m_port;
        m_port = &port;
        isValidPassword = false;
        run();
        m_port = previous;
    }
    // Takes the typed password; refuses it with the new-password checks when `checkRules`.
    void take(const PasswordEntry& entry, bool checkRules);
    // A one-button message about the input, on the sheet, which stays.
    void refuse(std::u16string text);

    const StringTable& m_strings;
    SheetPort* m_port = nullptr;
};

class EncryptionPasswordSheet : public PasswordSheet {
public:
    static constexpr const char* windowDescription() { return "EncryptionPasswordDlg"; }

    EncryptionPasswordSheet(const StringTable& strings, std::u16string title, std::u16string passwordLabel,
                            std::u16string confirmPasswordLabel, std::u16string useSamePwdTitle,
                            std::u16string setDDPTitle, std::u16string okButtonTitle,
                            std::u16string cancelButtonTitle);

    void showCustomDlg(SheetPort& port, SheetParent parent);
    // OK: the policy check, then the confirmation; a refusal is shown on the sheet, which stays.
    void getPasswordFromSheet(const PasswordEntry& entry);
    void cancelEncPasswordSheet() { cancel(); }

    const char* description() const override { return windowDescription(); }
    std::u16string confirmationLabel() const override { return confirmpasswordTxtFieldValue; }
    std::u16string samePasswordBoxTitle() const override { return useSamePasswordTitle; }
    std::u16string deviceDefaultBoxTitle() const override { return deviceDefaultPasswordTitle; }
    void ok(const PasswordEntry& entry) override { getPasswordFromSheet(entry); }

    std::u16string confirmpasswordTxtFieldValue;
    std::u16string useSamePasswordTitle;
    std::u16string deviceDefaultPasswordTitle;
    bool isDeviceDefaultPasswordSet = false;
    bool useSamePasswordForAllFilesSet = false;
};

class DecryptionPasswordSheet : public PasswordSheet {
public:
    static constexpr const char* windowDescription() { return "DecryptionPasswordDlg"; }

    DecryptionPasswordSheet(const StringTable& strings, std::u16string title, std::u16string passwordLabel,
                            std::u16string setDDPTitle, std::u16string attemptsText,
                            std::u16string okButtonTitle, std::u16string cancelButtonTitle);

    void showCustomDlg(SheetPort& port, SheetParent parent);
    // OK: an empty password is refused on the sheet; no policy check for decryption.
    void getPasswordFromSheet(const PasswordEntry& entry);
    void cancelDecPasswordSheet() { cancel(); }

    const char* description() const override { return windowDescription(); }
    std::u16string deviceDefaultBoxTitle() const override { return deviceDefaultPasswordTitle; }
    std::u16string attemptsText() const override { return passAttemptsRemainingFieldValue; }
    void ok(const PasswordEntry& entry) override { getPasswordFromSheet(entry); }

    std::u16string deviceDefaultPasswordTitle;
    std::u16string passAttemptsRemainingFieldValue;
    bool isDeviceDefaultPasswordSet = false;
};

class SetDeviceDefaultPasswordSheet : public PasswordSheet {
public:
    static constexpr const char* windowDescription() { return "SetDeviceDefaultPasswordDlg"; }

    SetDeviceDefaultPasswordSheet(const StringTable& strings, std::u16string title,
                                  std::u16string passwordLabel, std::u16string confirmPasswordLabel,
                                  std::u16string okButtonTitle, std::u16string cancelButtonTitle);

    void showCustomDlg(SheetPort& port, SheetParent parent);
    // OK: the same checks as the encryption sheet, without check boxes.
    void getDeviceDefaultPasswordFromSheet(const PasswordEntry& entry) { take(entry, true); }
    void cancelSetDeviceDeaultPasswordSheet() { cancel(); }

    const char* description() const override { return windowDescription(); }
    std::u16string confirmationLabel() const override { return confirmpasswordTxtFieldValue; }
    void ok(const PasswordEntry& entry) override { getDeviceDefaultPasswordFromSheet(entry); }

    std::u16string confirmpasswordTxtFieldValue;
};

// The delete confirmation: an alert with a title, a text and three buttons (the first is the default).
struct AlertSheet {
    std::u16string title;
    std::u16string text;
    std::vector<std::u16string> buttons;
    int returnCode = -1; // the index of the button pressed
};

// A file chooser: files and/or folders, one or several.
struct OpenPanel {
    std::u16string title;
    std::u16string prompt; // the default button
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    std::vector<std::string> chosen; // paths; empty after Cancel
};

// The checks of a new password (encryption and device default password sheets): the message to show
// when it is refused, none when it passes. The same text stands for every broken rule.
std::optional<std::u16string> newPasswordRefusal(const StringTable& strings, const SecureWString& password,
                                                 const SecureWString& confirmation);

} // namespace ferry::mac
