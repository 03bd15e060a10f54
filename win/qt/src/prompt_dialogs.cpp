/*
 * Builds the modal prompt dialogs that collect passwords, encryption options, a default password,
 * a copy-in choice, the items to encrypt on close, and files or folders to add. Each dialog builds
 * all of its controls in its constructor and records the user's choice when a button is pressed;
 * the caller reads it afterwards through answer() or choice(). Password text moves out of
 * QLineEdit fields into SecureWString through readPassword and takePassword, and the fields are
 * cleared on the exit paths and in the destructors. Optional check callbacks can reject an answer,
 * in which case the dialog stays open and shows a message through showMessage. The file picker
 * switches to Qt's widget-based file dialog and adjusts its internal child widgets, which it finds
 * by object name.
 */
#include "winqt/prompt_dialogs.h"

#include "accessible.h"
#include "win/messages.h"
#include "winqt/dialogs.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace ferry::winqt {

namespace {

// The explicit length means the view does not need a terminating null, and an empty view gives an
// empty QString.
QString qs(std::u16string_view s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Names a control for people and for tests: its visible text without "&", or `name` when it shows none.
template <class W> W* named(W* w, const QString& objectName, const QString& accessible = {}) {
    // The object name is what findChild and tests match on. When no accessible text is passed, the
    // accessible name falls back to the object name with its mnemonic marker removed.
    w->setObjectName(objectName);
    w->setAccessibleName(accessible.isEmpty() ? stripMnemonic(objectName) : accessible);
    return w;
}

QLabel* label(std::u16string_view text, const QString& objectName, QWidget* parent) {
    auto* l = new QLabel(qs(text), parent);
    // Plain text stops a "<" in translated text from being read as rich text. The accessible name
    // is the visible text without its mnemonic marker.
    l->setTextFormat(Qt::PlainText);
    return named(l, objectName, stripMnemonic(qs(text)));
}

QLineEdit* passwordField(const QString& objectName, const QString& accessible, int maxLength,
                         QWidget* parent) {
    auto* e = new QLineEdit(parent);
    // Characters are masked, the length is capped at maxLength, and the hints ask input methods
    // not to show, store or predict what is typed.
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(maxLength);
    e->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    return named(e, objectName, accessible);
}

QPushButton* button(std::u16string_view text, const QString& objectName, QWidget* parent) {
    auto* b = new QPushButton(qs(text), parent);
    return named(b, objectName, stripMnemonic(qs(text)));
}

QCheckBox* checkBox(std::u16string_view text, const QString& objectName, QWidget* parent) {
    auto* c = new QCheckBox(qs(text), parent);
    return named(c, objectName, stripMnemonic(qs(text)));
}

void showMessage(const std::function<void(const win::Message&)>& show, QWidget* parent,
                 const win::Message& m) {
    // A supplied display function takes over completely. Without one, a modal CMessagesDialog
    // runs, and this call returns only after it closes.
    if (show) {
        show(m);
        return;
    }
    CMessagesDialog dialog(m, parent);
    dialog.exec();
}

} // namespace

// Copies the field's UTF-16 code units into a SecureWString, using the field's length. The field
// keeps its text.
SecureWString readPassword(const QLineEdit* field) {
    const QString text = field->text();
    return SecureWString(reinterpret_cast<const char16_t*>(text.utf16()),
                         static_cast<std::size_t>(text.size()));
}

// Copies first and then clears, so the text no longer sits in the widget once the caller holds it.
SecureWString takePassword(QLineEdit* field) {
    SecureWString out = readPassword(field);
    field->clear();
    return out;
}

// ---- CLRSUPasswordDlg ---------------------------------------------------------------------------------

CLRSUPasswordDlg::CLRSUPasswordDlg(const win::PasswordPromptRequest& request, QWidget* parent)
    : QDialog(parent), m_request(request) {
    setObjectName(QStringLiteral("CLRSUPasswordDlg"));
    setWindowTitle(qs(win::text::kAppTitle));
    setAccessibleName(windowTitle());
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    // A 32×32 question icon from the current style, aligned to the top of the file-name row.
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    named(icon, QStringLiteral("icon"));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* file = new QLabel(QString::fromStdU16String(request.fileName), this);
    file->setTextFormat(Qt::PlainText); // an "&" in the name shows as it is
    QFont bold = file->font();
    bold.setBold(true);
    file->setFont(bold);
    file->setWordWrap(true);
    // The accessible name is the file name itself, so a screen reader announces which file the
    // prompt is for.
    named(file, QStringLiteral("fileName"), file->text());
    top->addWidget(file, 1);
    layout->addLayout(top);

    auto* row = new QHBoxLayout;
    m_passwordLabel = label(win::text::kPasswordLabel, QStringLiteral("passwordLabel"), this);
    // Input is capped at 1024 characters. The 260-pixel minimum width is set further down, after
    // the layout is fixed.
    m_password = passwordField(QStringLiteral("password"), QStringLiteral("Password"), 1024, this);
    // Makes the label's mnemonic move focus into the password field.
    m_passwordLabel->setBuddy(m_password);
    row->addWidget(m_passwordLabel);
    row->addWidget(m_password, 1);
    layout->addLayout(row);

    // The smart-card box exists only when the request offers it. Otherwise m_smartCard stays null,
    // and setControlsEnabled and the OK handler test for that.
    if (request.offerSmartCard) {
        m_smartCard = checkBox(win::text::kSmartCardChoice, QStringLiteral("smartCard"), this);
        // Ticking the box disables password entry. Unticking re-enables it only if isLocked() does
        // not report true, so toggling the box cannot lift a lockout early.
        connect(m_smartCard, &QCheckBox::toggled, this, [this](bool on) {
            m_password->setEnabled(!on && !isLocked());
            m_passwordLabel->setEnabled(!on && !isLocked());
        });
        layout->addWidget(m_smartCard);
    }
    m_makeDefault = checkBox(win::text::kMakeDefaultPassword, QStringLiteral("makeDefault"), this);
    m_makeDefault->setEnabled(request.allowMakeDefault);
    layout->addWidget(m_makeDefault);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    named(m_status, QStringLiteral("status"), QStringLiteral("Status"));
    layout->addWidget(m_status);

    auto* buttons = new QDialogButtonBox(this);
    named(buttons, QStringLiteral("buttons"), QStringLiteral("Buttons"));
    m_ok = button(win::text::kOk, QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    auto* cancel = button(win::text::kCancel, QStringLiteral("Cancel"), this);
    buttons->addButton(m_ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    // The action is SmartCard only when the box exists and is ticked; otherwise it is Ok.
    // takeAnswer runs before accept, so the answer is complete by the time exec returns.
    connect(m_ok, &QPushButton::clicked, this, [this] {
        takeAnswer(m_smartCard != nullptr && m_smartCard->isChecked() ? win::PasswordPromptAction::SmartCard
                                                                      : win::PasswordPromptAction::Ok);
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        // Cancel also goes through takeAnswer, which empties the password field even though
        // nothing typed is kept.
        takeAnswer(win::PasswordPromptAction::Cancel);
        reject();
    });
    layout->addWidget(buttons);
    // The dialog's size is fixed to the layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_password->setMinimumWidth(260);

    // One tick per second drives the lockout countdown in tick().
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CLRSUPasswordDlg::tick);
    // While locked, every input and the OK button are disabled, and the status line stays blank
    // until the first tick. Cancel stays usable.
    if (request.locked) {
        setControlsEnabled(false);
        m_status->clear();
        m_count = request.lockSeconds;
        m_timer.start();
    } else {
        // When not locked, the status line shows the remaining attempts right away and the
        // password field gets focus.
        m_status->setText(
            qs(win::text::withNumber(win::text::kAttemptsRemaining, request.remainingAttempts)));
        m_password->setFocus();
    }
}

CLRSUPasswordDlg::~CLRSUPasswordDlg() {
    m_password->clear();
}

// Called with false when the lockout starts and with true when it ends. The make-default box comes
// back only if the request allows it, and the smart-card box only if it exists.
void CLRSUPasswordDlg::setControlsEnabled(bool enabled) {
    m_ok->setEnabled(enabled);
    m_password->setEnabled(enabled);
    m_passwordLabel->setEnabled(enabled);
    m_makeDefault->setEnabled(enabled && m_request.allowMakeDefault);
    if (m_smartCard != nullptr)
        m_smartCard->setEnabled(enabled);
}

// Example with lockSeconds 3: the first tick shows "locked for 2", the second shows 1, and the
// third reaches 0 and changes no text. The fourth tick takes the count to −1, stops the timer,
// re-enables the controls and shows the after-lock attempt count. Unlocking therefore takes
// lockSeconds + 1 ticks.
void CLRSUPasswordDlg::tick() {
    --m_count;
    if (m_count > 0) {
        m_status->setText(qs(win::text::withNumber(win::text::kLockedFor, m_count)));
    } else if (m_count < 0) {
        m_timer.stop();
        setControlsEnabled(true);
        m_status->setText(
            qs(win::text::withNumber(win::text::kAttemptsRemainingAfterLock, m_request.remainingAttempts)));
        m_password->setFocus();
    }
    // The accessible name is copied from the status text on every tick, including ticks where the
    // text did not change.
    m_status->setAccessibleName(m_status->text());
}

QString CLRSUPasswordDlg::statusText() const {
    return m_status->text();
}

// The password field is emptied for every action. Only Ok keeps the typed password; SmartCard and
// Cancel throw it away. makeDeviceDefault is true only for Ok with the box ticked.
void CLRSUPasswordDlg::takeAnswer(win::PasswordPromptAction action) {
    m_answer.action = action;
    SecureWString typed = takePassword(m_password);
    if (action == win::PasswordPromptAction::Ok)
        m_answer.password = std::move(typed);
    m_answer.makeDeviceDefault = action == win::PasswordPromptAction::Ok && m_makeDefault->isChecked();
}

// Returns a copy of what the last takeAnswer stored.
win::PasswordPromptAnswer CLRSUPasswordDlg::answer() const {
    return m_answer;
}

// ---- the certificate list -----------------------------------------------------------------------------

CCertificateListModel::CCertificateListModel(std::vector<win::CertificateChoice> rows, QObject* parent)
    : CheckedRowsModel(std::move(rows), ColumnCount, parent) {}

// An invalid index or a row past rowCount yields an empty QVariant. The tick state is reported
// only in the select column, taken from m_ticked at the same row as m_rows.
QVariant CCertificateListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto r = static_cast<std::size_t>(index.row());
    const win::CertificateChoice& c = m_rows[r];
    if (role == Qt::CheckStateRole && index.column() == ColSelect)
        return m_ticked[r] ? Qt::Checked : Qt::Unchecked;
    // Display, tooltip and accessible text share the same values. The select column shows no text
    // but reports the common name for accessibility, so each checkbox is announced by its
    // certificate.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
        switch (index.column()) {
        case ColCommonName:
            return QString::fromStdU16String(c.commonName);
        case ColIssuer:
            return QString::fromStdU16String(c.issuerName);
        case ColExpiration:
            return QString::fromStdU16String(c.expiration);
        case ColSelect:
            return role == Qt::AccessibleTextRole ? QString::fromStdU16String(c.commonName) : QVariant();
        default:
            break;
        }
    }
    return {};
}

// Only horizontal display-role headings are provided. Any section outside the four known columns
// gets none.
QVariant CCertificateListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case ColSelect:
        return qs(win::text::kColumnSelect);
    case ColCommonName:
        return qs(win::text::kColumnCommonName);
    case ColIssuer:
        return qs(win::text::kColumnIssuer);
    case ColExpiration:
        return qs(win::text::kColumnExpiration);
    default:
        return {};
    }
}

// ---- CLRSUEncryptDlg ----------------------------------------------------------------------------------

CLRSUEncryptDlg::CLRSUEncryptDlg(const win::EncryptOptionsRequest& request, win::EncryptOptionsCheck check,
                                 QWidget* parent)
    : QDialog(parent), m_request(request), m_check(std::move(check)) {
    setObjectName(QStringLiteral("CLRSUEncryptDlg"));
    setWindowTitle(qs(win::text::kOptionsTitle));
    setAccessibleName(windowTitle());
    setModal(true);
    // The code treats methods 0 and 1 as password-only and 2 as certificate-only. Any other value
    // enables both the password and the certificate parts.
    const int method = request.encryptionMethod;
    const bool passwordOnly = method == 0 || method == 1;
    const bool certificateOnly = method == 2;

    auto* layout = new QVBoxLayout(this);

    auto* fileGroup = new QGroupBox(qs(win::text::kSelectedFileGroup), this);
    named(fileGroup, QStringLiteral("selectedFile"), qs(win::text::kSelectedFileGroup));
    auto* fileLayout = new QVBoxLayout(fileGroup);
    auto* file = new QLabel(QString::fromStdU16String(request.fileName), fileGroup);
    file->setTextFormat(Qt::PlainText);
    named(file, QStringLiteral("fileName"), file->text());
    fileLayout->addWidget(file);
    layout->addWidget(fileGroup);

    // The explanation text follows the same three-way split as the method.
    auto* explain = label(passwordOnly      ? win::text::kExplainPassword
                          : certificateOnly ? win::text::kExplainCertificate
                                            : win::text::kExplainBoth,
                          QStringLiteral("explanation"), this);
    explain->setWordWrap(true);
    layout->addWidget(explain);

    auto* middle = new QHBoxLayout;
    auto* passwordGroup = new QGroupBox(qs(win::text::kPasswordGroup), this);
    named(passwordGroup, QStringLiteral("passwordGroup"), qs(win::text::kPasswordGroup));
    auto* form = new QFormLayout(passwordGroup);
    // Both fields share the request's maximum password length.
    m_password = passwordField(QStringLiteral("password"), QStringLiteral("Password"),
                               request.maxPasswordLength, passwordGroup);
    m_confirm = passwordField(QStringLiteral("confirm"), QStringLiteral("Confirm"), request.maxPasswordLength,
                              passwordGroup);
    auto* passwordLabel = label(win::text::kPasswordLabel, QStringLiteral("passwordLabel"), passwordGroup);
    auto* confirmLabel = label(win::text::kConfirmLabel, QStringLiteral("confirmLabel"), passwordGroup);
    passwordLabel->setBuddy(m_password);
    confirmLabel->setBuddy(m_confirm);
    form->addRow(passwordLabel, m_password);
    form->addRow(confirmLabel, m_confirm);
    m_blank = checkBox(win::text::kUseBlankPassword, QStringLiteral("useBlankPassword"), passwordGroup);
    form->addRow(m_blank);
    // The blank-password box is hidden and disabled unless the request offers it. Because finish
    // also tests isEnabled, a box that was not offered never produces a blank-password answer.
    m_blank->setVisible(request.offerBlankPassword);
    m_blank->setEnabled(request.offerBlankPassword);
    // updateBlank keeps both password fields in step with the box.
    connect(m_blank, &QCheckBox::toggled, this, &CLRSUEncryptDlg::updateBlank);
    m_makeDefault = checkBox(win::text::kMakeDefaultPassword, QStringLiteral("makeDefault"), passwordGroup);
    m_makeDefault->setEnabled(request.allowMakeDefault);
    form->addRow(m_makeDefault);
    middle->addWidget(passwordGroup, 1);

    auto* strengthGroup = new QGroupBox(qs(win::text::kEncryptionGroup), this);
    named(strengthGroup, QStringLiteral("encryptionGroup"), qs(win::text::kEncryptionGroup));
    auto* strengthLayout = new QVBoxLayout(strengthGroup);
    m_aes128 = named(new QRadioButton(qs(win::text::kAes128), strengthGroup), QStringLiteral("aes128"),
                     qs(win::text::kAes128));
    m_aes256 = named(new QRadioButton(qs(win::text::kAes256), strengthGroup), QStringLiteral("aes256"),
                     qs(win::text::kAes256));
    (request.strength == win::AesStrength::Aes128 ? m_aes128 : m_aes256)->setChecked(true);
    strengthLayout->addWidget(m_aes128);
    strengthLayout->addWidget(m_aes256);
    strengthLayout->addStretch(1);
    middle->addWidget(strengthGroup);
    layout->addLayout(middle);

    auto* certificateGroup = new QGroupBox(qs(win::text::kCertificateGroup), this);
    named(certificateGroup, QStringLiteral("certificateGroup"), qs(win::text::kCertificateGroup));
    auto* certificateLayout = new QVBoxLayout(certificateGroup);
    auto* hint = label(win::text::kCertificateHint, QStringLiteral("certificateHint"), certificateGroup);
    hint->setWordWrap(true);
    certificateLayout->addWidget(hint);
    // In password-only mode the model gets no rows, even when the request lists certificates.
    m_model = new CCertificateListModel(
        passwordOnly ? std::vector<win::CertificateChoice>{} : request.certificates, this);
    m_list = new QTreeView(certificateGroup);
    named(m_list, QStringLiteral("certificates"), QStringLiteral("Certificates"));
    m_list->setModel(m_model);
    m_list->setRootIsDecorated(false);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Selection picks the current row that View Details uses. Which certificates are chosen comes
    // from the ticks in the model, not from the selection.
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setAllColumnsShowFocus(true);
    m_list->header()->setSectionsClickable(false);
    m_list->header()->setStretchLastSection(false);
    // The columns' widths, never narrower than their headings.
    int total = 4;
    const int widths[] = {45, 145, 160, 90};
    for (int c = 0; c < CCertificateListModel::ColumnCount; ++c) {
        const QString heading = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        // Each column takes the larger of its default width and its heading's text width plus two
        // header margins plus 8. Example: a 30-pixel heading with a 4-pixel margin gives 30 + 8 +
        // 8 = 46, which beats the default 45.
        const int w = std::max(widths[c], m_list->header()->fontMetrics().horizontalAdvance(heading) +
                                              2 * style()->pixelMetric(QStyle::PM_HeaderMargin) + 8);
        m_list->setColumnWidth(c, w);
        total += w;
    }
    // The list is at least as wide as 4 plus the sum of the column widths. With the defaults alone
    // that is 4 + 45 + 145 + 160 + 90 = 444.
    m_list->setMinimumWidth(total);
    m_list->setMinimumHeight(110);
    certificateLayout->addWidget(m_list);
    m_details = button(win::text::kViewDetails, QStringLiteral("viewDetails"), certificateGroup);
    connect(m_details, &QPushButton::clicked, this, &CLRSUEncryptDlg::viewDetails);
    certificateLayout->addWidget(m_details, 0, Qt::AlignRight);
    layout->addWidget(certificateGroup, 1);

    // The wording of "same for all" matches the mode, as the explanation text does.
    m_sameForAll = checkBox(passwordOnly      ? win::text::kSameForAllPassword
                            : certificateOnly ? win::text::kSameForAllCertificate
                                              : win::text::kSameForAll,
                            QStringLiteral("sameForAll"), this);
    layout->addWidget(m_sameForAll);

    auto* buttons = new QHBoxLayout;
    auto* ok = button(win::text::kOk, QStringLiteral("OK"), this);
    auto* cancel = button(win::text::kCancel, QStringLiteral("Cancel"), this);
    auto* cancelAll = button(win::text::kCancelAll, QStringLiteral("Cancel All"), this);
    ok->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(cancelAll);
    // All three buttons go through finish, which decides the close code and whether the dialog
    // closes at all.
    connect(ok, &QPushButton::clicked, this, [this] { finish(win::EncryptOptionsAction::Ok); });
    connect(cancel, &QPushButton::clicked, this, [this] { finish(win::EncryptOptionsAction::Cancel); });
    connect(cancelAll, &QPushButton::clicked, this, [this] { finish(win::EncryptOptionsAction::CancelAll); });
    layout->addLayout(buttons);

    // The policy's unlock methods.
    if (passwordOnly) {
        // Password-only mode disables the whole certificate group, including its empty list.
        certificateGroup->setEnabled(false);
        m_details->setEnabled(false);
        m_password->setFocus();
    } else {
        // Making the first row current lets View Details work without a click first.
        if (m_model->rowCount() > 0)
            m_list->setCurrentIndex(m_model->index(0, 0));
        // Certificate-only mode keeps View Details enabled even when the list is empty;
        // viewDetails then returns without doing anything.
        m_details->setEnabled(certificateOnly ? true : m_model->rowCount() > 0);
        if (certificateOnly) {
            m_password->setEnabled(false);
            m_confirm->setEnabled(false);
            passwordLabel->setEnabled(false);
            confirmLabel->setEnabled(false);
            // The make-default box is hidden and disabled here, so finish reports
            // makeDeviceDefault as false in certificate-only mode.
            m_makeDefault->setVisible(false);
            m_makeDefault->setEnabled(false);
            m_list->setFocus();
        } else {
            m_password->setFocus();
        }
    }
}

// Clears both password fields when the dialog is destroyed.
CLRSUEncryptDlg::~CLRSUEncryptDlg() {
    m_password->clear();
    m_confirm->clear();
}

// Ticking the box disables and empties both fields. Unticking only re-enables them, and they stay
// empty.
void CLRSUEncryptDlg::updateBlank() {
    const bool blank = m_blank->isChecked();
    m_password->setEnabled(!blank);
    m_confirm->setEnabled(!blank);
    if (blank) {
        m_password->clear();
        m_confirm->clear();
    }
}

// Does nothing without a current row. Otherwise it shows the certificate's details with its common
// name as the caption, through showMessage.
void CLRSUEncryptDlg::viewDetails() {
    const QModelIndex current = m_list->currentIndex();
    if (!current.isValid())
        return;
    win::Message m;
    m.caption = m_model->row(current.row()).commonName;
    m.text = m_model->row(current.row()).details;
    m.icon = win::MessageIcon::Information;
    showMessage(m_show, this, m);
}

void CLRSUEncryptDlg::finish(win::EncryptOptionsAction action) {
    win::EncryptOptionsAnswer a;
    a.action = action;
    // Cancel and Cancel All clear both fields and store an answer that holds only the action.
    // Cancel All closes with result code 2 and Cancel with Rejected, so the caller can tell them
    // apart from exec's return value.
    if (action != win::EncryptOptionsAction::Ok) {
        m_password->clear();
        m_confirm->clear();
        m_answer = a;
        done(action == win::EncryptOptionsAction::CancelAll ? 2 : Rejected);
        return;
    }
    // Testing isEnabled means options that the request or the mode turned off always report false,
    // whatever their checked state.
    a.useBlankPassword = m_blank->isEnabled() && m_blank->isChecked();
    a.sameForAll = m_sameForAll->isChecked();
    a.makeDeviceDefault = m_makeDefault->isEnabled() && m_makeDefault->isChecked();
    a.strength = m_aes128->isChecked() ? win::AesStrength::Aes128 : win::AesStrength::Aes256;
    a.selectedCertificates = m_model->ticked();
    // The passwords are copied here, but the fields keep their text until the check passes.
    a.password = readPassword(m_password);
    a.confirmation = readPassword(m_confirm);
    // A rejection keeps the dialog open. It shows the message, clears the fields only if the
    // rejection asks for that, and returns focus to the password field.
    if (m_check) {
        if (const auto rejection = m_check(a)) {
            showMessage(m_show, this, rejection->message);
            if (rejection->clearPasswordFields) {
                m_password->clear();
                m_confirm->clear();
            }
            m_password->setFocus();
            return;
        }
    }
    // On success both fields are cleared before accept, so only m_answer holds the passwords.
    m_password->clear();
    m_confirm->clear();
    m_answer = std::move(a);
    accept();
}

win::EncryptOptionsAnswer CLRSUEncryptDlg::answer() const {
    return m_answer;
}

// ---- CDefaultPassword ---------------------------------------------------------------------------------

CDefaultPassword::CDefaultPassword(const win::DefaultPasswordRequest& request,
                                   win::DefaultPasswordCheck check, QWidget* parent)
    : QDialog(parent), m_check(std::move(check)) {
    setObjectName(QStringLiteral("CDefaultPassword"));
    setWindowTitle(qs(win::text::kDefaultPasswordTitle));
    setAccessibleName(windowTitle());
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* explain = new QLabel(messageText(request.ruleSummary), this);
    explain->setTextFormat(Qt::PlainText);
    // Wide enough for each rule on a line of its own.
    int widest = 360;
    // The width starts at 360 and grows to the widest line plus 8, skipping lines that begin with
    // "Please", and is capped at 680. Example: a 500-pixel line gives 508, and a 720-pixel line is
    // held to 680.
    for (const QString& line : explain->text().split(QLatin1Char('\n')))
        if (!line.startsWith(QStringLiteral("Please")))
            widest = std::max(widest, explain->fontMetrics().horizontalAdvance(line) + 8);
    explain->setWordWrap(true);
    explain->setFixedWidth(std::min(widest, 680));
    named(explain, QStringLiteral("explanation"), QStringLiteral("Password requirements"));
    layout->addWidget(explain);
    auto* form = new QFormLayout;
    m_password = passwordField(QStringLiteral("password"), qs(win::text::kDefaultPasswordField),
                               request.maxPasswordLength, this);
    m_confirm = passwordField(QStringLiteral("confirm"), qs(win::text::kDefaultPasswordConfirmField),
                              request.maxPasswordLength, this);
    auto* passwordLabel = label(win::text::kDefaultPasswordField, QStringLiteral("passwordLabel"), this);
    auto* confirmLabel = label(win::text::kDefaultPasswordConfirmField, QStringLiteral("confirmLabel"), this);
    passwordLabel->setBuddy(m_password);
    confirmLabel->setBuddy(m_confirm);
    form->addRow(passwordLabel, m_password);
    form->addRow(confirmLabel, m_confirm);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(this);
    named(buttons, QStringLiteral("buttons"), QStringLiteral("Buttons"));
    auto* ok = button(win::text::kDefaultPasswordOk, QStringLiteral("OK"), this);
    auto* cancel = button(win::text::kCancel, QStringLiteral("Cancel"), this);
    ok->setDefault(true);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    // OK goes through tryAccept, which can refuse to close.
    connect(ok, &QPushButton::clicked, this, &CDefaultPassword::tryAccept);
    // Cancel clears both fields before rejecting. m_answer is left untouched, so accepted is not
    // set.
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_password->clear();
        m_confirm->clear();
        reject();
    });
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_password->setFocus();
}

CDefaultPassword::~CDefaultPassword() {
    m_password->clear();
    m_confirm->clear();
}

void CDefaultPassword::tryAccept() {
    // takePassword empties both fields before the check runs.
    SecureWString password = takePassword(m_password);
    const SecureWString confirmation = takePassword(m_confirm);
    if (m_check) {
        if (const auto rejection = m_check(password, confirmation)) {
            showMessage(m_show, this, rejection->message);
            m_password->setFocus(); // both fields stay empty
            return;
        }
    }
    // accepted and the password are set only once the check passes, or when no check is supplied.
    m_answer.accepted = true;
    m_answer.password = std::move(password);
    accept();
}

win::DefaultPasswordAnswer CDefaultPassword::answer() const {
    return m_answer;
}

// ---- CKVOptions ---------------------------------------------------------------------------------------

CKVOptions::CKVOptions(win::CopyInChoice previous, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CKVOptions"));
    setWindowTitle(qs(win::text::kCopyInOptionsTitle));
    setAccessibleName(windowTitle());
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* question = label(win::text::kCopyInQuestion, QStringLiteral("question"), this);
    question->setWordWrap(true);
    question->setMinimumWidth(380);
    layout->addWidget(question);
    // Both radio buttons have the dialog as their parent, so they are mutually exclusive. The
    // previous choice selects "don't encrypt" only when it was DontEncrypt; any other previous
    // value, Cancel included, selects "encrypt".
    m_encrypt = named(new QRadioButton(qs(win::text::kCopyInEncrypt), this), QStringLiteral("encrypt"),
                      stripMnemonic(qs(win::text::kCopyInEncrypt)));
    m_dontEncrypt = named(new QRadioButton(qs(win::text::kCopyInDontEncrypt), this),
                          QStringLiteral("dontEncrypt"), stripMnemonic(qs(win::text::kCopyInDontEncrypt)));
    (previous == win::CopyInChoice::DontEncrypt ? m_dontEncrypt : m_encrypt)->setChecked(true);
    layout->addWidget(m_encrypt);
    layout->addWidget(m_dontEncrypt);
    auto* buttons = new QDialogButtonBox(this);
    named(buttons, QStringLiteral("buttons"), QStringLiteral("Buttons"));
    auto* ok = button(win::text::kOk, QStringLiteral("OK"), this);
    auto* cancel = button(win::text::kCancel, QStringLiteral("Cancel"), this);
    ok->setDefault(true);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Any result other than Accepted reports Cancel, whichever radio button is selected.
win::CopyInChoice CKVOptions::choice() const {
    if (result() != Accepted)
        return win::CopyInChoice::Cancel;
    return m_dontEncrypt->isChecked() ? win::CopyInChoice::DontEncrypt : win::CopyInChoice::Encrypt;
}

// ---- CEncryptOnClose ---------------------------------------------------------------------------------

CUnencryptedListModel::CUnencryptedListModel(std::vector<win::UnencryptedItem> rows, QObject* parent)
    : CheckedRowsModel(std::move(rows), ColumnCount, parent) {}

// The name column shows the byte path decoded with QFile::decodeName, which uses the local
// file-name encoding, and it also carries the checkbox. The type column shows only display text.
QVariant CUnencryptedListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto r = static_cast<std::size_t>(index.row());
    const win::UnencryptedItem& item = m_rows[r];
    if (index.column() == ColName) {
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return QFile::decodeName(QByteArray::fromStdString(item.path));
        if (role == Qt::CheckStateRole)
            return m_ticked[r] ? Qt::Checked : Qt::Unchecked;
    }
    if (index.column() == ColType && role == Qt::DisplayRole)
        return qs(item.isFolder ? win::text::kTypeFolder : win::text::kTypeFile);
    return {};
}

QVariant CUnencryptedListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Every section other than ColName gets the type heading.
    return section == ColName ? qs(win::text::kColumnUnencrypted) : qs(win::text::kColumnType);
}

// dataChanged is emitted only when rows exist, because index(rowCount() - 1, …) would be invalid
// for an empty list. tickedChanged is always emitted, so the select-all box resyncs.
void CUnencryptedListModel::tickAll(bool ticked) {
    std::fill(m_ticked.begin(), m_ticked.end(), ticked);
    if (!m_rows.empty())
        emit dataChanged(index(0, ColName), index(rowCount() - 1, ColName), {Qt::CheckStateRole});
    emit tickedChanged();
}

bool CUnencryptedListModel::allTicked() const {
    // An empty list counts as not all ticked, so the select-all box stays unchecked when there is
    // nothing to tick.
    return !m_ticked.empty() && std::all_of(m_ticked.begin(), m_ticked.end(), [](bool t) { return t; });
}

CEncryptOnClose::CEncryptOnClose(const std::vector<win::UnencryptedItem>& items, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("CEncryptOnClose"));
    setWindowTitle(qs(win::text::kEncryptOnCloseTitle));
    setAccessibleName(windowTitle());
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_model = new CUnencryptedListModel(items, this);
    auto* list =
        named(new QTreeView(this), QStringLiteral("unencryptedList"), qs(win::text::kColumnUnencrypted));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setModel(m_model);
    // The name column takes all the spare width, and the type column keeps its own width.
    list->header()->setSectionResizeMode(CUnencryptedListModel::ColName, QHeaderView::Stretch);
    list->header()->setStretchLastSection(false);
    list->setMinimumSize(520, 220);
    layout->addWidget(list);
    m_selectAll = checkBox(win::text::kSelectAllFiles, QStringLiteral("selectAll"), this);
    layout->addWidget(m_selectAll);
    // This uses clicked rather than toggled. The setChecked call in the tickedChanged handler
    // below does not emit clicked, so syncing the box never calls tickAll again.
    connect(m_selectAll, &QCheckBox::clicked, this, [this](bool on) { m_model->tickAll(on); });
    // After each tickedChanged, select-all shows whether every row is ticked.
    connect(m_model, &CUnencryptedListModel::tickedChanged, this,
            [this] { m_selectAll->setChecked(m_model->allTicked()); });
    auto* buttons = named(new QDialogButtonBox(this), QStringLiteral("buttons"), QStringLiteral("Buttons"));
    auto* ok = button(win::text::kOk, QStringLiteral("OK"), this);
    auto* cancel = button(win::text::kCancel, QStringLiteral("Cancel"), this);
    ok->setDefault(true);
    buttons->addButton(ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(cancel, QDialogButtonBox::RejectRole);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// selected is filled only when the dialog was accepted; otherwise it stays empty.
win::EncryptOnCloseAnswer CEncryptOnClose::answer() const {
    win::EncryptOnCloseAnswer a;
    a.accepted = result() == Accepted;
    if (a.accepted)
        a.selected = m_model->ticked();
    return a;
}

// ---- CSelectDialog ------------------------------------------------------------------------------------

CSelectDialog::CSelectDialog(const QString& startFolder, QWidget* parent)
    : QFileDialog(parent, qs(win::text::kAddTitle), startFolder) {
    setObjectName(QStringLiteral("CSelectDialog"));
    setAccessibleName(windowTitle());
    // The widget-based dialog is required for the findChild lookups below to find the internal
    // views, buttons and edit. Any lookup that finds nothing simply skips its step.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setOption(QFileDialog::ReadOnly, false);
    // Only existing items can be chosen. Folders are collected in accept from the view's
    // selection.
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    // "All files and folders(*.*)": every name, with or without a dot.
    setNameFilter(QStringLiteral("All files and folders(*)"));
    setLabelText(QFileDialog::Accept, qs(win::text::kAddButton));
    setLabelText(QFileDialog::FileName, qs(win::text::kAddNameLabel));
    // Files and folders are selected together in the file view; the type controls are not shown.
    for (auto* view : findChildren<QAbstractItemView*>(QStringLiteral("listView")))
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (auto* view : findChildren<QAbstractItemView*>(QStringLiteral("treeView")))
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Hides the file-type combo and its label, when they exist.
    for (const char* name : {"fileTypeCombo", "fileTypeLabel"})
        if (auto* w = findChild<QWidget*>(QString::fromLatin1(name)))
            w->hide();
    // The toolkit's dialog names its button "Open" while a folder is selected (it would enter it); here a
    // folder is an item to add like a file, and the button always reads "&Add".
    auto relabel = [this] {
        // Finds the button that has the Open role and gives it the Add text and a matching
        // accessible name.
        if (auto* box = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox")))
            if (QPushButton* add = box->button(QDialogButtonBox::Open)) {
                add->setText(qs(win::text::kAddButton));
                add->setAccessibleName(stripMnemonic(add->text()));
            }
    };
    // Deferring with singleShot(0) runs relabel after the dialog's own handling of the same
    // change, which would otherwise set the button text back.
    connect(this, &QFileDialog::currentChanged, this, [relabel] { QTimer::singleShot(0, relabel); });
    if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        connect(edit, &QLineEdit::textChanged, this, [relabel] { QTimer::singleShot(0, relabel); });
    // Runs once at construction so the button reads Add before anything is selected.
    relabel();
    // Every control of the toolkit's dialog is named for people as it reads.
    for (auto* b : findChildren<QAbstractButton*>()) {
        // Buttons with no accessible name get their text without the mnemonic, or their tooltip
        // when they show no text.
        if (b->accessibleName().isEmpty())
            b->setAccessibleName(b->text().isEmpty() ? b->toolTip() : stripMnemonic(b->text()));
    }
    for (auto* w : findChildren<QWidget*>()) {
        // Other widgets with no accessible name get their object name, except Qt's internal "qt_"
        // names. The file-name edit gets the name-label text instead.
        if (w->accessibleName().isEmpty() && !w->objectName().isEmpty() && !w->objectName().startsWith("qt_"))
            w->setAccessibleName(w->objectName() == QStringLiteral("fileNameEdit")
                                     ? qs(win::text::kAddNameLabel)
                                     : w->objectName());
    }
}

// Text without any quote counts as one name after trimming, and blank text gives an empty list.
// Quoted text yields only what is inside the quotes.
QStringList CSelectDialog::splitTypedNames(const QString& typed) {
    QStringList names;
    if (!typed.contains(QLatin1Char('"'))) {
        const QString one = typed.trimmed();
        if (!one.isEmpty())
            names << one;
        return names;
    }
    // Example: "\"a.txt\" \"b c\"" splits into "", "a.txt", " ", "b c", "", and the odd indices
    // give "a.txt" and "b c". Text outside quotes is dropped, and the names kept are not trimmed.
    const QStringList parts = typed.split(QLatin1Char('"'));
    for (int i = 1; i < parts.size(); i += 2) // the text between each pair of quotes
        if (!parts[i].trimmed().isEmpty())
            names << parts[i];
    return names;
}

void CSelectDialog::accept() {
    QStringList chosen;
    const QDir folder = directory();
    // The items selected in the file view, files and folders alike.
    QAbstractItemView* view = nullptr;
    // The last visible view in the order tree, then list, wins. When neither is visible, the list
    // view is used.
    for (const char* name : {"treeView", "listView"}) {
        auto* v = findChild<QAbstractItemView*>(QString::fromLatin1(name));
        if (v != nullptr && v->isVisible())
            view = v;
    }
    if (view == nullptr)
        view = findChild<QAbstractItemView*>(QStringLiteral("listView"));
    if (view != nullptr && view->selectionModel() != nullptr) {
        // Each selected row's display name in column 0 is joined to the current directory.
        // Selected items are not checked for existence.
        for (const QModelIndex& index : view->selectionModel()->selectedRows()) {
            const QString name = index.data(Qt::DisplayRole).toString();
            if (!name.isEmpty())
                chosen << folder.absoluteFilePath(name);
        }
    }
    // Names typed into the name field that are not selected already.
    if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        for (const QString& name : splitTypedNames(edit->text())) {
            const QString path =
                QDir::isAbsolutePath(name) ? QDir::cleanPath(name) : folder.absoluteFilePath(name);
            if (!chosen.contains(path) && QFileInfo::exists(path))
                chosen << path;
        }
    }
    // Also removes duplicates that came from the selection itself.
    chosen.removeDuplicates();
    if (chosen.isEmpty())
        return; // nothing to add: the dialog stays
    m_chosen = chosen;
    // The base class's accept is not called. The result is the list built here and kept in
    // m_chosen.
    done(QDialog::Accepted);
}

} // namespace ferry::winqt
