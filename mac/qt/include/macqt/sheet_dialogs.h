// The sheets as Qt dialogs: window-modal on their parent window (real sheets on macOS), application-modal
// and stand-alone when they have none. Each dialog is built from its controller's texts, carries the
// controller's window-description name as its object name, gives its default button Return, and hands
// its buttons to the controller's actions. Password fields are read into zeroing buffers and cleared at
// once.
#pragma once

#include "mac/sheet_port.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ferry::macqt {

class OkButtonDialog : public QDialog {
    Q_OBJECT
public:
    OkButtonDialog(mac::okButtonDlgHandler& sheet, QWidget* parent);

private:
    mac::okButtonDlgHandler& m_sheet;
};

class YesNoDialog : public QDialog {
    Q_OBJECT
public:
    YesNoDialog(mac::YesNoDlgHandler& sheet, QWidget* parent);
    void reject() override; // Escape answers No

private:
    mac::YesNoDlgHandler& m_sheet;
};

class CopyEncryptDialog : public QDialog {
    Q_OBJECT
public:
    CopyEncryptDialog(mac::CopyEncryptSheet& sheet, QWidget* parent);
    void reject() override {} // no cancel: only OK ends it

private:
    mac::CopyEncryptSheet& m_sheet;
    QRadioButton* m_encrypt;
    QRadioButton* m_copy;
};

class SplashDialog : public QDialog {
    Q_OBJECT
public:
    SplashDialog(const mac::SplashScreen& sheet, QWidget* parent);
    void reject() override {} // Escape and the close button leave it up: it ends with its run
    // Ends the sheet when its run is over, whatever the result (close() would ask reject()).
    void finish() { QDialog::done(QDialog::Accepted); }
};

// The three password sheets share one dialog: a title, password (and confirmation) fields, check boxes,
// an attempts line, OK and Cancel; the controls a sheet has no text for are left out. OK hands the typed
// text to the controller, which decides whether the sheet ends (and shows its own message when not).
class PasswordDialog : public QDialog {
    Q_OBJECT
public:
    PasswordDialog(mac::PasswordSheet& sheet, QWidget* parent);
    void reject() override; // Escape is Cancel

private:
    void okClicked();
    mac::PasswordEntry takeEntry();

    mac::PasswordSheet& m_sheet;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_confirm = nullptr;
    QCheckBox* m_same = nullptr;
    QCheckBox* m_ddp = nullptr;
};

// The delete confirmation: an alert with its title, text and buttons, the first the default and the last
// answering Escape.
class AlertBox : public QMessageBox {
    Q_OBJECT
public:
    AlertBox(const mac::AlertSheet& alert, QWidget* parent);
    // The index of the button pressed; -1 when none was.
    int pressed() const;

private:
    std::vector<QAbstractButton*> m_buttons;
};

// Finds the window a sheet goes on.
class SheetParents {
public:
    virtual ~SheetParents() = default;
    virtual QWidget* mainWindow() const = 0;
};

class QtSheetPort : public mac::SheetPort {
public:
    explicit QtSheetPort(const SheetParents* parents = nullptr) : m_parents(parents) {}
    void setParents(const SheetParents* parents) { m_parents = parents; }

    void runOkButtonDlg(mac::okButtonDlgHandler& sheet, mac::SheetParent parent) override;
    void runYesNoDlg(mac::YesNoDlgHandler& sheet, mac::SheetParent parent) override;
    void runCopyEncryptSheet(mac::CopyEncryptSheet& sheet, mac::SheetParent parent) override;
    void runEncryptionPasswordSheet(mac::EncryptionPasswordSheet& sheet, mac::SheetParent parent) override;
    void runDecryptionPasswordSheet(mac::DecryptionPasswordSheet& sheet, mac::SheetParent parent) override;
    void runSetDeviceDefaultPasswordSheet(mac::SetDeviceDefaultPasswordSheet& sheet,
                                          mac::SheetParent parent) override;
    void beginSplashScreen(mac::SplashScreen& sheet, mac::SheetParent parent) override;
    void endSplashScreen(mac::SplashScreen& sheet) override;
    void runAlertSheet(mac::AlertSheet& alert, mac::SheetParent parent) override;
    void runOpenPanel(mac::OpenPanel& panel, mac::SheetParent parent) override;

    // The window a sheet with this parent goes on (nullptr: stand-alone).
    QWidget* parentWindow(mac::SheetParent parent) const;

private:
    const SheetParents* m_parents;
    QPointer<SplashDialog> m_splash;
    QString m_lastFolder; // where the next open panel starts
};

// Makes a dialog a sheet of its parent (window-modal) or, without one, a stand-alone application-modal
// window.
void makeSheet(QDialog& dialog);
// Shows it so and runs its own event loop until it ends.
int runAsSheet(QDialog& dialog);

} // namespace ferry::macqt
