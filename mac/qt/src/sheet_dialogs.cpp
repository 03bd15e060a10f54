/*
 * Builds Qt dialogs for the platform-neutral sheet handlers and runs them as modal sheets over a
 * chosen parent. Each dialog reads its texts and starting state from the handler it wraps and
 * reports the user's choice back through that handler before closing. It keeps a reference to the
 * handler, so the handler must outlive the dialog. QtSheetPort maps a SheetParent to a window,
 * runs each sheet type through a blocking exec, keeps the progress splash alive between the begin
 * and end calls, and remembers the open panel's last folder.
 */
#include "macqt/sheet_dialogs.h"

#include "macqt/open_panel.h"
#include "macqt/qt_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ferry::macqt {

namespace {

constexpr int kSheetWidth = 440;

// Plain text, so a handler string with < in it is shown as written rather than read as markup.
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
    // Auto-default is off, so focusing a button does not make it the one Return presses; each
    // dialog names its default itself.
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

// The object name is the handler's window description; every sheet is at least 440 pixels wide and
// cannot be resized from a grip.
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
    // Zeroing only after clear() matters: while the field still shared the data, fill would detach
    // and zero a fresh copy and leave the field's text intact.
    typed.fill(QChar(0));
    return out;
}

} // namespace

// With no parent there is no window to block, so the whole application is blocked instead.
void makeSheet(QDialog& dialog) {
    if (dialog.parentWidget() != nullptr) {
#ifdef Q_OS_MACOS
        // A real sheet there; elsewhere a dialog window over its parent, which blocks only that window.
        dialog.setWindowFlags((dialog.windowFlags() & ~Qt::WindowType_Mask) | Qt::Sheet);
#endif
        dialog.setWindowModality(Qt::WindowModal);
    } else {
        dialog.setWindowModality(Qt::ApplicationModal);
    }
}

// Returns the exec result, QDialog::Accepted or QDialog::Rejected.
int runAsSheet(QDialog& dialog) {
    makeSheet(dialog);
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
    // Yes wins when both flags are set, so at most one button is the default.
    no->setDefault(sheet.noIsDefault && !sheet.yesIsDefault);
    // No sits left of Yes, so the affirmative button is rightmost.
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

// Escape and closing the window also count as No, so the handler hears clickNo; the No button
// calls QDialog::reject directly so that clickNo is not reported twice.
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
    // A range of 0 to 0 turns the bar into a busy indicator with no value to report.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    // nameControlsForAccessibility names only buttons, labels and group boxes, so the bar is named
    // from the message here.
    bar->setAccessibleName(withoutMnemonic(qs(sheet.textFieldTitleValue)));
    layout->addWidget(bar);
    nameControlsForAccessibility(this);
    setAccessibleName(qs(sheet.textFieldTitleValue));
}

PasswordDialog::PasswordDialog(mac::PasswordSheet& sheet, QWidget* parent) : QDialog(parent), m_sheet(sheet) {
    prepare(*this, sheet.description());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textLabel(sheet.txtFieldValue, "txtFieldValue", this));

    auto* form = new QFormLayout;
    auto field = [&](const std::u16string& labelText, const char* labelName, const char* fieldName) {
        auto* label = new QLabel(qs(labelText), this);
        label->setObjectName(QString::fromLatin1(labelName));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(fieldName));
        edit->setEchoMode(QLineEdit::Password);
        // The field accepts at most 1024 characters.
        edit->setMaxLength(1024);
        // The buddy link lets nameControlsForAccessibility name the field from its label.
        label->setBuddy(edit);
        form->addRow(label, edit);
        return edit;
    };
    m_password = field(sheet.passwordTxtFieldValue, "passwordTxtFieldValue", "passwordField");
    // Only sheets that give a confirmation label get a second field; without one, takeField
    // returns an empty confirmation for the null field.
    if (const auto confirm = sheet.confirmationLabel(); !confirm.empty())
        m_confirm = field(confirm, "confirmpasswordTxtFieldValue", "confirmpasswordField");
    layout->addLayout(form);

    auto box = [&](const std::u16string& title, const char* name) {
        auto* check = new QCheckBox(qs(title), this);
        check->setObjectName(QString::fromLatin1(name));
        layout->addWidget(check);
        return check;
    };
    // Each check box and the attempts line appears only when the sheet supplies non-empty text for
    // it.
    if (const auto same = sheet.samePasswordBoxTitle(); !same.empty())
        m_same = box(same, "useSamePasswordForAllFiles");
    if (const auto ddp = sheet.deviceDefaultBoxTitle(); !ddp.empty())
        m_ddp = box(ddp, "isDeviceDefaultPassword");
    if (const auto attempts = sheet.attemptsText(); !attempts.empty())
        layout->addWidget(textLabel(attempts, "passAttemptsRemainingFieldValue", this));

    QPushButton* cancel = button(sheet.cancelButtonTitle, "cancelButton", this);
    QPushButton* ok = button(sheet.okButtonTitle, "okButton", this);
    ok->setDefault(true);
    layout->addLayout(buttonRow({cancel, ok}));
    connect(ok, &QPushButton::clicked, this, [this] { okClicked(); });
    // Cancel goes through the overridden reject, which empties the fields and tells the handler.
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    m_password->setFocus();
    nameControlsForAccessibility(this);
    setAccessibleName(qs(sheet.txtFieldValue));
}

// Both fields are emptied as they are read, so a second call gets empty passwords; a check box
// that is absent or unchecked gives false.
mac::PasswordEntry PasswordDialog::takeEntry() {
    mac::PasswordEntry entry;
    entry.password = takeField(m_password);
    entry.confirmation = takeField(m_confirm);
    entry.deviceDefaultBox = m_ddp != nullptr && m_ddp->isChecked();
    entry.samePasswordForAllBox = m_same != nullptr && m_same->isChecked();
    return entry;
}

// The handler judges the entry inside ok(). On a refused password the dialog stays open with its
// fields already emptied and the focus back in the first field.
void PasswordDialog::okClicked() {
    m_sheet.ok(takeEntry());
    if (m_sheet.isValidPassword)
        accept();
    else
        m_password->setFocus();
}

// Also reached by Escape and by closing the window.
void PasswordDialog::reject() {
    takeEntry(); // nothing typed stays in the fields
    m_sheet.cancel();
    QDialog::reject();
}

// ProgressSheet uses the splash only while it is visible; CurrentSheet and Panel stack on any
// active modal dialog. Each case falls back to the main window, which is null when no parent
// source is set.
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

namespace {

// The dialog lives on the stack through exec, so the handler has its result before this returns.
template <class Dialog, class Sheet> void runDialog(Sheet& sheet, QWidget* parent) {
    Dialog dialog(sheet, parent);
    runAsSheet(dialog);
}

} // namespace

void QtSheetPort::runOkButtonDlg(mac::okButtonDlgHandler& sheet, mac::SheetParent parent) {
    runDialog<OkButtonDialog>(sheet, parentWindow(parent));
}

void QtSheetPort::runYesNoDlg(mac::YesNoDlgHandler& sheet, mac::SheetParent parent) {
    runDialog<YesNoDialog>(sheet, parentWindow(parent));
}

void QtSheetPort::runCopyEncryptSheet(mac::CopyEncryptSheet& sheet, mac::SheetParent parent) {
    runDialog<CopyEncryptDialog>(sheet, parentWindow(parent));
}

void QtSheetPort::runEncryptionPasswordSheet(mac::EncryptionPasswordSheet& sheet, mac::SheetParent parent) {
    // The explicit base-class argument lets one PasswordDialog serve all three password sheets.
    runDialog<PasswordDialog, mac::PasswordSheet>(sheet, parentWindow(parent));
}

void QtSheetPort::runDecryptionPasswordSheet(mac::DecryptionPasswordSheet& sheet, mac::SheetParent parent) {
    runDialog<PasswordDialog, mac::PasswordSheet>(sheet, parentWindow(parent));
}

void QtSheetPort::runSetDeviceDefaultPasswordSheet(mac::SetDeviceDefaultPasswordSheet& sheet,
                                                   mac::SheetParent parent) {
    runDialog<PasswordDialog, mac::PasswordSheet>(sheet, parentWindow(parent));
}

// A splash still showing is scheduled for deletion first. The new one deletes itself when closed
// and is shown without exec, so the caller keeps running while it is up.
void QtSheetPort::beginSplashScreen(mac::SplashScreen& sheet, mac::SheetParent parent) {
    if (m_splash)
        m_splash->deleteLater();
    auto* dialog = new SplashDialog(sheet, parentWindow(parent));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    makeSheet(*dialog);
    dialog->show();
    m_splash = dialog;
}

void QtSheetPort::endSplashScreen(mac::SplashScreen&) {
    if (m_splash)
        m_splash->finish();
    // The port forgets the splash here whether or not one was showing.
    m_splash = nullptr;
}

AlertBox::AlertBox(const mac::AlertSheet& alert, QWidget* parent) : QMessageBox(parent) {
    setObjectName(QStringLiteral("AlertSheet"));
    setWindowTitle(qs(alert.title));
    setText(qs(alert.title));
    setInformativeText(qs(alert.text));
    setIcon(QMessageBox::Warning);
    // Buttons keep the order of alert.buttons, named alertButton0, alertButton1 and so on.
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* b = addButton(qs(alert.buttons[i]), QMessageBox::ActionRole);
        b->setObjectName(QStringLiteral("alertButton%1").arg(i));
        m_buttons.push_back(b);
    }
    // The first button is the default and the last answers Escape; with a single button it does
    // both.
    if (!m_buttons.empty()) {
        setDefaultButton(static_cast<QPushButton*>(m_buttons.front()));
        setEscapeButton(m_buttons.back());
    }
    nameControlsForAccessibility(this);
}

// The clicked button's index in alert.buttons, or -1 when clickedButton matches none of them.
int AlertBox::pressed() const {
    for (std::size_t i = 0; i < m_buttons.size(); ++i)
        if (clickedButton() == m_buttons[i])
            return static_cast<int>(i);
    return -1;
}

void QtSheetPort::runAlertSheet(mac::AlertSheet& alert, mac::SheetParent parent) {
    AlertBox box(alert, parentWindow(parent));
    runAsSheet(box);
    alert.returnCode = box.pressed();
}

void QtSheetPort::runOpenPanel(mac::OpenPanel& panel, mac::SheetParent parent) {
    // Cleared first, so a cancelled panel leaves no choice behind. The last folder is kept even on
    // cancel and opens next time; the home folder opens the first time.
    panel.chosen.clear();
    OpenPanelDialog dialog(panel, parentWindow(parent),
                           m_lastFolder.isEmpty() ? QDir::homePath() : m_lastFolder);
    const bool accepted = runAsSheet(dialog) == QDialog::Accepted;
    m_lastFolder = dialog.folder();
    if (accepted)
        panel.chosen = dialog.currentChoice();
}

} // namespace ferry::macqt
