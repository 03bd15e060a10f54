#include "macqt/sheet_dialogs.h"

#include "macqt/qt_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ferry::macqt {

namespace {

constexpr int kSheetWidth = 440;

QLabel* textLabel(const std::u16string& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(qs(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton* button(const std::u16string& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(qs(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

// Buttons in a row at the right, the last one rightmost.
QHBoxLayout* buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton* b : buttons)
        row->addWidget(b);
    return row;
}

void prepare(QDialog& dialog, const char* description) {
    dialog.setObjectName(QString::fromLatin1(description));
    dialog.setWindowTitle(QStringLiteral("Ferrymac"));
    dialog.setMinimumWidth(kSheetWidth);
    dialog.setSizeGripEnabled(false);
}

// Copies a field's text into a zeroing buffer and clears the field; the copy Qt handed out is
// overwritten once the field no longer shares it.
SecureWString takeField(QLineEdit* field) {
    SecureWString out;
    if (field == nullptr)
        return out;
    QString typed = field->text();
    field->clear();
    out.assign(reinterpret_cast<const char16_t*>(typed.utf16()), static_cast<std::size_t>(typed.size()));
    typed.fill(QChar(0));
    return out;
}

} // namespace

int runAsSheet(QDialog& dialog) {
    if (dialog.parentWidget() != nullptr) {
        dialog.setWindowFlag(Qt::Sheet, true);
        dialog.setWindowModality(Qt::WindowModal);
    } else {
        dialog.setWindowModality(Qt::ApplicationModal);
    }
    return dialog.exec();
}

OkButtonDialog::OkButtonDialog(mac::okButtonDlgHandler& sheet, QWidget* parent)
    : QDialog(parent), m_sheet(sheet) {
    prepare(*this, mac::okButtonDlgHandler::windowDescription());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(sheet.textFieldTitleValue, "textFieldTitleValue", this));
    QPushButton* ok = button(sheet.buttonTitleValue, "buttonTitleValue", this);
    ok->setDefault(true);
    layout->addLayout(buttonRow({ok}));
    connect(ok, &QPushButton::clicked, this, [this] {
        m_sheet.clickOK();
        accept();
    });
    nameControlsForAccessibility(this);
    setAccessibleName(QStringLiteral("Message"));
}

YesNoDialog::YesNoDialog(mac::YesNoDlgHandler& sheet, QWidget* parent) : QDialog(parent), m_sheet(sheet) {
    prepare(*this, mac::YesNoDlgHandler::windowDescription());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(sheet.textFieldTitleValue, "textFieldTitleValue", this));
    QPushButton* yes = button(sheet.firstButtonTitleValue, "firstButtonTitleValue", this);
    QPushButton* no = button(sheet.secondButtonTitleValue, "secondButtonTitleValue", this);
    yes->setDefault(sheet.yesIsDefault);
    no->setDefault(sheet.noIsDefault && !sheet.yesIsDefault);
    layout->addLayout(buttonRow({no, yes}));
    connect(yes, &QPushButton::clicked, this, [this] {
        m_sheet.clickYes();
        accept();
    });
    connect(no, &QPushButton::clicked, this, [this] {
        m_sheet.clickNo();
        QDialog::reject();
    });
    // The default button also takes the focus, so Return and the space bar agree.
    (sheet.yesIsDefault ? yes : no)->setFocus();
    nameControlsForAccessibility(this);
    setAccessibleName(QStringLiteral("Question"));
}

void YesNoDialog::reject() {
    m_sheet.clickNo();
    QDialog::reject();
}

CopyEncryptDialog::CopyEncryptDialog(mac::CopyEncryptSheet& sheet, QWidget* parent)
    : QDialog(parent), m_sheet(sheet) {
    prepare(*this, mac::CopyEncryptSheet::windowDescription());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(sheet.txtValue, "txtValue", this));
    auto* group = new QGroupBox(qs(sheet.txtOptionsValue), this);
    group->setObjectName(QStringLiteral("copyWithEncryption"));
    auto* options = new QVBoxLayout(group);
    m_encrypt = new QRadioButton(qs(sheet.firstOption), group);
    m_encrypt->setObjectName(QStringLiteral("firstOption"));
    m_copy = new QRadioButton(qs(sheet.secondOption), group);
    m_copy->setObjectName(QStringLiteral("secondOption"));
    (sheet.selectedRow == 0 ? m_encrypt : m_copy)->setChecked(true);
    options->addWidget(m_encrypt);
    options->addWidget(m_copy);
    layout->addWidget(group);
    QPushButton* ok = button(sheet.okButtonTitle, "okButton", this);
    ok->setDefault(true);
    layout->addLayout(buttonRow({ok}));
    connect(ok, &QPushButton::clicked, this, [this] {
        m_sheet.clickOK(m_encrypt->isChecked() ? 0 : 1);
        accept();
    });
    nameControlsForAccessibility(this);
    setAccessibleName(qs(sheet.txtValue));
}

SplashDialog::SplashDialog(const mac::SplashScreen& sheet, QWidget* parent) : QDialog(parent) {
    prepare(*this, mac::SplashScreen::windowDescription());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(sheet.textFieldTitleValue, "textFieldTitleValue", this));
    auto* bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("progress"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setAccessibleName(withoutMnemonic(qs(sheet.textFieldTitleValue)));
    layout->addWidget(bar);
    nameControlsForAccessibility(this);
    setAccessibleName(qs(sheet.textFieldTitleValue));
}

PasswordDialog::PasswordDialog(mac::EncryptionPasswordSheet& sheet, QWidget* parent)
    : QDialog(parent), m_encryption(&sheet) {
    build(mac::EncryptionPasswordSheet::windowDescription(), {sheet.txtFieldValue,
                                                              sheet.passwordTxtFieldValue,
                                                              sheet.confirmpasswordTxtFieldValue,
                                                              sheet.useSamePasswordTitle,
                                                              sheet.deviceDefaultPasswordTitle,
                                                              {},
                                                              sheet.okButtonTitle,
                                                              sheet.cancelButtonTitle});
}

PasswordDialog::PasswordDialog(mac::DecryptionPasswordSheet& sheet, QWidget* parent)
    : QDialog(parent), m_decryption(&sheet) {
    build(mac::DecryptionPasswordSheet::windowDescription(), {sheet.txtFieldValue,
                                                              sheet.passwordTxtFieldValue,
                                                              {},
                                                              {},
                                                              sheet.deviceDefaultPasswordTitle,
                                                              sheet.passAttemptsRemainingFieldValue,
                                                              sheet.okButtonTitle,
                                                              sheet.cancelButtonTitle});
}

PasswordDialog::PasswordDialog(mac::SetDeviceDefaultPasswordSheet& sheet, QWidget* parent)
    : QDialog(parent), m_setDdp(&sheet) {
    build(mac::SetDeviceDefaultPasswordSheet::windowDescription(), {sheet.txtFieldValue,
                                                                    sheet.passwordTxtFieldValue,
                                                                    sheet.confirmpasswordTxtFieldValue,
                                                                    {},
                                                                    {},
                                                                    {},
                                                                    sheet.okButtonTitle,
                                                                    sheet.cancelButtonTitle});
}

void PasswordDialog::build(const char* description, const Texts& texts) {
    prepare(*this, description);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(texts.title, "txtFieldValue", this));

    auto* form = new QFormLayout;
    auto field = [&](const std::u16string& labelText, const char* labelName, const char* fieldName) {
        auto* label = new QLabel(qs(labelText), this);
        label->setObjectName(QString::fromLatin1(labelName));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(fieldName));
        edit->setEchoMode(QLineEdit::Password);
        edit->setMaxLength(1024);
        label->setBuddy(edit);
        form->addRow(label, edit);
        return edit;
    };
    m_password = field(texts.passwordLabel, "passwordTxtFieldValue", "passwordField");
    if (m_encryption != nullptr || m_setDdp != nullptr)
        m_confirm = field(texts.confirmLabel, "confirmpasswordTxtFieldValue", "confirmpasswordField");
    layout->addLayout(form);

    if (m_encryption != nullptr) {
        m_same = new QCheckBox(qs(texts.sameTitle), this);
        m_same->setObjectName(QStringLiteral("useSamePasswordForAllFiles"));
        layout->addWidget(m_same);
    }
    if (m_encryption != nullptr || m_decryption != nullptr) {
        m_ddp = new QCheckBox(qs(texts.ddpTitle), this);
        m_ddp->setObjectName(QStringLiteral("isDeviceDefaultPassword"));
        layout->addWidget(m_ddp);
    }
    if (m_decryption != nullptr)
        layout->addWidget(textLabel(texts.attempts, "passAttemptsRemainingFieldValue", this));

    QPushButton* cancel = button(texts.cancel, "cancelButton", this);
    QPushButton* ok = button(texts.ok, "okButton", this);
    ok->setDefault(true);
    layout->addLayout(buttonRow({cancel, ok}));
    connect(ok, &QPushButton::clicked, this, [this] { okClicked(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    m_password->setFocus();
    nameControlsForAccessibility(this);
    setAccessibleName(qs(texts.title));
}

mac::PasswordEntry PasswordDialog::takeEntry() {
    mac::PasswordEntry entry;
    entry.password = takeField(m_password);
    entry.confirmation = takeField(m_confirm);
    entry.deviceDefaultBox = m_ddp != nullptr && m_ddp->isChecked();
    entry.samePasswordForAllBox = m_same != nullptr && m_same->isChecked();
    return entry;
}

void PasswordDialog::okClicked() {
    const mac::PasswordEntry entry = takeEntry();
    bool valid = false;
    if (m_encryption != nullptr) {
        m_encryption->getPasswordFromSheet(entry);
        valid = m_encryption->isValidPassword;
    } else if (m_decryption != nullptr) {
        m_decryption->getPasswordFromSheet(entry);
        valid = m_decryption->isValidPassword;
    } else if (m_setDdp != nullptr) {
        m_setDdp->getDeviceDefaultPasswordFromSheet(entry);
        valid = m_setDdp->isValidPassword;
    }
    if (valid)
        accept();
    else
        m_password->setFocus();
}

void PasswordDialog::reject() {
    takeEntry(); // nothing typed stays in the fields
    if (m_encryption != nullptr)
        m_encryption->cancelEncPasswordSheet();
    else if (m_decryption != nullptr)
        m_decryption->cancelDecPasswordSheet();
    else if (m_setDdp != nullptr)
        m_setDdp->cancelSetDeviceDeaultPasswordSheet();
    QDialog::reject();
}

QWidget* QtSheetPort::parentWindow(mac::SheetParent parent) const {
    QWidget* main = m_parents != nullptr ? m_parents->mainWindow() : nullptr;
    switch (parent) {
    case mac::SheetParent::None:
        return nullptr;
    case mac::SheetParent::MainWindow:
        return main;
    case mac::SheetParent::ProgressSheet:
        return (m_splash && m_splash->isVisible()) ? m_splash.data() : main;
    case mac::SheetParent::CurrentSheet:
    case mac::SheetParent::Panel:
        if (QWidget* modal = QApplication::activeModalWidget())
            return modal;
        return main;
    }
    return main;
}

void QtSheetPort::runOkButtonDlg(mac::okButtonDlgHandler& sheet, mac::SheetParent parent) {
    OkButtonDialog dialog(sheet, parentWindow(parent));
    runAsSheet(dialog);
}

void QtSheetPort::runYesNoDlg(mac::YesNoDlgHandler& sheet, mac::SheetParent parent) {
    YesNoDialog dialog(sheet, parentWindow(parent));
    runAsSheet(dialog);
}

void QtSheetPort::runCopyEncryptSheet(mac::CopyEncryptSheet& sheet, mac::SheetParent parent) {
    CopyEncryptDialog dialog(sheet, parentWindow(parent));
    runAsSheet(dialog);
}

void QtSheetPort::runEncryptionPasswordSheet(mac::EncryptionPasswordSheet& sheet, mac::SheetParent parent) {
    PasswordDialog dialog(sheet, parentWindow(parent));
    runAsSheet(dialog);
}

void QtSheetPort::runDecryptionPasswordSheet(mac::DecryptionPasswordSheet& sheet, mac::SheetParent parent) {
    PasswordDialog dialog(sheet, parentWindow(parent));
    runAsSheet(dialog);
}

void QtSheetPort::runSetDeviceDefaultPasswordSheet(mac::SetDeviceDefaultPasswordSheet& sheet,
                                                   mac::SheetParent parent) {
    PasswordDialog dialog(sheet, parentWindow(parent));
    runAsSheet(dialog);
}

void QtSheetPort::beginSplashScreen(mac::SplashScreen& sheet, mac::SheetParent parent) {
    if (m_splash)
        m_splash->deleteLater();
    auto* dialog = new SplashDialog(sheet, parentWindow(parent));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (dialog->parentWidget() != nullptr) {
        dialog->setWindowFlag(Qt::Sheet, true);
        dialog->setWindowModality(Qt::WindowModal);
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
    }
    dialog->show();
    m_splash = dialog;
}

void QtSheetPort::endSplashScreen(mac::SplashScreen&) {
    if (m_splash)
        m_splash->close();
    m_splash = nullptr;
}

void QtSheetPort::runAlertSheet(mac::AlertSheet& alert, mac::SheetParent parent) {
    QMessageBox box(parentWindow(parent));
    box.setObjectName(QStringLiteral("AlertSheet"));
    box.setWindowTitle(qs(alert.title));
    box.setText(qs(alert.title));
    box.setInformativeText(qs(alert.text));
    box.setIcon(QMessageBox::Warning);
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* b = box.addButton(qs(alert.buttons[i]), QMessageBox::ActionRole);
        b->setObjectName(QStringLiteral("alertButton%1").arg(i));
        buttons.push_back(b);
    }
    if (!buttons.empty()) {
        box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
        box.setEscapeButton(buttons.back());
    }
    nameControlsForAccessibility(&box);
    if (box.parentWidget() != nullptr)
        box.setWindowModality(Qt::WindowModal);
    box.exec();
    alert.returnCode = -1;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            alert.returnCode = static_cast<int>(i);
}

void QtSheetPort::runOpenPanel(mac::OpenPanel& panel, mac::SheetParent parent) {
    QFileDialog dialog(parentWindow(parent), qs(panel.title));
    dialog.setObjectName(QStringLiteral("OpenPanel"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, qs(panel.prompt));
    if (panel.canChooseDirectories && !panel.canChooseFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(panel.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                         : QFileDialog::ExistingFile);
    }
    nameControlsForAccessibility(&dialog);
    panel.chosen.clear();
    if (dialog.exec() != QDialog::Accepted)
        return;
    for (const QString& path : dialog.selectedFiles())
        panel.chosen.push_back(toPath(path));
}

} // namespace ferry::macqt
