/*
 * Builds the dialogs the Qt UI port shows: message boxes, the leftover-copy question, the wait and
 * progress window, and the About box. Text from the shared message tables goes through
 * messageText, which turns the tables' line breaks and tabs into newlines and spaces that a
 * plain-text QLabel can show. The modal dialogs store the answer of the button pressed in
 * m_answer, which the caller reads after the dialog has run. The wait window is modeless: it shows
 * progress through showProgress and reports Cancel with a flag and the cancelClicked signal.
 * Controls take object and accessible names from their visible text with the mnemonic "&" removed.
 */
#include "winqt/dialogs.h"

#include "accessible.h"
#include "win/command_line.h"
#include "win/messages.h"
#include "win/progress_meter.h"
#include "platform/text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace ferry::winqt {

// The order of the replacements matters: the "\t\r" pair must become a single newline before lone
// tabs and carriage returns are handled. Worked example: "A\t\rB\r\nC\rD\tE" becomes "A\nB\nC\nD
// E". If tabs were replaced first, "\t\r" would turn into " \n" and leave a stray space at the end
// of the line.
QString messageText(std::u16string_view text) {
    // The explicit length means the view does not need a terminating zero, and embedded characters
    // are copied as they are.
    QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\t\r"), QStringLiteral("\n"));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    s.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return s;
}

namespace {

// Gives a null QIcon for None and for any value not listed here, and the dialog then leaves out
// the icon label altogether.
QIcon iconFor(win::MessageIcon icon, const QStyle* style) {
    switch (icon) {
    case win::MessageIcon::Information:
        return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case win::MessageIcon::Warning:
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case win::MessageIcon::Error:
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case win::MessageIcon::Question:
        return style->standardIcon(QStyle::SP_MessageBoxQuestion);
    case win::MessageIcon::None:
        break;
    }
    return {};
}

} // namespace

CMessagesDialog::CMessagesDialog(const win::Message& message, QWidget* parent) : QDialog(parent) {
    const bool yesNo = message.buttons == win::MessageButtons::YesNo;
    // Yes/No boxes get their own object name, so a dialog hook can tell the two kinds apart.
    setObjectName(yesNo ? QStringLiteral("LRSUYesNoDlg") : QStringLiteral("CMessagesDialog"));
    // An empty caption falls back to the application title.
    const QString caption =
        message.caption.empty() ? messageText(win::text::kAppTitle) : messageText(message.caption);
    setWindowTitle(caption);
    setAccessibleName(caption);
    setModal(true);
    // Stays-on-top is the only difference for a system-modal message; modality is the same
    // application-modal setting as for the others.
    if (message.systemModal)
        setWindowFlag(Qt::WindowStaysOnTopHint);

    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    const QIcon icon = iconFor(message.icon, style());
    if (!icon.isNull()) {
        auto* iconLabel = new QLabel(this);
        iconLabel->setObjectName(QStringLiteral("icon"));
        iconLabel->setPixmap(icon.pixmap(32, 32));
        iconLabel->setAlignment(Qt::AlignTop);
        iconLabel->setAccessibleName(QStringLiteral("icon"));
        row->addWidget(iconLabel);
    }
    m_text = new QLabel(messageText(message.text), this);
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setMinimumWidth(360);
    m_text->setMaximumWidth(480);
    m_text->setAccessibleName(m_text->text());
    row->addWidget(m_text, 1);
    layout->addLayout(row);

    auto* buttons = new QDialogButtonBox(this);
    buttons->setObjectName(QStringLiteral("buttons"));
    buttons->setCenterButtons(true);
    // Pairs each standard Qt button with the answer it records, so one loop can create and connect
    // every button kind.
    struct B {
        QDialogButtonBox::StandardButton standard;
        win::MessageAnswer answer;
    };
    std::vector<B> list;
    // The answer set in a case, before any click, is what the caller reads if the window is closed
    // without pressing a button: Ok for Ok-only boxes and No for Yes/No boxes; OkCancel and
    // RetryCancel keep the member's initial value.
    switch (message.buttons) {
    case win::MessageButtons::Ok:
        list = {{QDialogButtonBox::Ok, win::MessageAnswer::Ok}};
        m_answer = win::MessageAnswer::Ok;
        break;
    case win::MessageButtons::OkCancel:
        list = {{QDialogButtonBox::Ok, win::MessageAnswer::Ok},
                {QDialogButtonBox::Cancel, win::MessageAnswer::Cancel}};
        break;
    case win::MessageButtons::YesNo:
        list = {{QDialogButtonBox::Yes, win::MessageAnswer::Yes},
                {QDialogButtonBox::No, win::MessageAnswer::No}};
        m_answer = win::MessageAnswer::No;
        break;
    case win::MessageButtons::RetryCancel:
        list = {{QDialogButtonBox::Retry, win::MessageAnswer::Retry},
                {QDialogButtonBox::Cancel, win::MessageAnswer::Cancel}};
        break;
    }
    for (const B& b : list) {
        QPushButton* button = buttons->addButton(b.standard);
        const win::MessageAnswer answer = b.answer;
        button->setObjectName(stripMnemonic(button->text()));
        button->setAccessibleName(stripMnemonic(button->text()));
        // Cancel and No end the dialog as Rejected, while Ok, Yes and Retry end it as Accepted;
        // the exact button pressed is kept in m_answer.
        connect(button, &QPushButton::clicked, this, [this, answer] {
            m_answer = answer;
            done(answer == win::MessageAnswer::Cancel || answer == win::MessageAnswer::No ? Rejected
                                                                                          : Accepted);
        });
    }
    // The first button of the list (Ok, Yes or Retry) becomes the default, so Enter picks it.
    if (!list.empty())
        buttons->button(list.front().standard)->setDefault(true);
    layout->addWidget(buttons);
    // A fixed size makes the dialog exactly the layout's size hint. With the text label limited to
    // 360–480 pixels, long text wraps inside that width.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString CMessagesDialog::text() const {
    return m_text->text();
}

// The body is built from parts: the found text with the copy's path, then the original's path only
// if one is known, then the note for copies that cannot be encrypted back.
CLeftoverCopyDlg::CLeftoverCopyDlg(const win::LeftoverCopy& copy, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CLeftoverCopyDlg"));
    const QString caption = messageText(win::text::kLeftoverCopyTitle);
    setWindowTitle(caption);
    setAccessibleName(caption);
    setModal(true);
    std::u16string body = std::u16string(win::text::kLeftoverCopyFound) + ferry::text::fromUtf8(copy.path);
    if (!copy.original.empty())
        body += std::u16string(win::text::kLeftoverCopyFrom) + ferry::text::fromUtf8(copy.original);
    if (!copy.canEncryptBack)
        body += win::text::kLeftoverCopyElsewhere;
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setAccessibleName(QStringLiteral("icon"));
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    m_text = new QLabel(messageText(body), this);
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setMinimumWidth(420);
    m_text->setMaximumWidth(560);
    m_text->setAccessibleName(m_text->text());
    row->addWidget(m_text, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(this);
    buttons->setObjectName(QStringLiteral("buttons"));
    // Every button calls accept() and records its own answer. The role only decides where
    // QDialogButtonBox places the button.
    auto add = [&](std::u16string_view label, win::LeftoverAnswer answer, QDialogButtonBox::ButtonRole role) {
        QPushButton* button = buttons->addButton(messageText(label), role);
        button->setObjectName(stripMnemonic(button->text()));
        button->setAccessibleName(stripMnemonic(button->text()));
        connect(button, &QPushButton::clicked, this, [this, answer] {
            m_answer = answer;
            accept();
        });
        return button;
    };
    QPushButton* first = nullptr;
    // The encrypt-back choice exists only when the copy can be encrypted back; Discard and Keep
    // are always offered.
    if (copy.canEncryptBack)
        first = add(win::text::kLeftoverEncryptBack, win::LeftoverAnswer::EncryptBack,
                    QDialogButtonBox::AcceptRole);
    add(win::text::kLeftoverDiscard, win::LeftoverAnswer::Discard, QDialogButtonBox::DestructiveRole);
    QPushButton* keep = add(win::text::kLeftoverKeep, win::LeftoverAnswer::Keep, QDialogButtonBox::RejectRole);
    (first != nullptr ? first : keep)->setDefault(true);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString CLeftoverCopyDlg::text() const {
    return m_text->text();
}

// A kind not listed gives an empty string.
QString waitText(win::WaitKind kind) {
    switch (kind) {
    case win::WaitKind::Loading:
        return messageText(win::text::kWaitLoading);
    case win::WaitKind::Encrypting:
        return messageText(win::text::kWaitEncrypting);
    case win::WaitKind::Decrypting:
        return messageText(win::text::kWaitDecrypting);
    case win::WaitKind::Copying:
        return messageText(win::text::kWaitCopying);
    }
    return {};
}

QString writeBackNoticeText(const QString& fileName) {
    // Example: for the file name "report.txt" the result is the trimmed encrypting text, a
    // newline, then "report.txt".
    return messageText(win::text::kWaitEncrypting).trimmed() + QStringLiteral("\n") + fileName;
}

// The progress bar, the details line and Cancel stay hidden until the first showProgress call.
// Until then the window shows only its text.
CWaitDialog::CWaitDialog(const QString& text, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CWaitDialog"));
    setWindowTitle(messageText(win::text::kAppTitle));
    setAccessibleName(windowTitle());
    setModal(false);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    setPalette(p);
    auto* layout = new QVBoxLayout(this);
    m_text = new QLabel(text, this);
    m_text->setObjectName(QStringLiteral("text"));
    m_text->setAccessibleName(text);
    QFont font(QStringLiteral("Times New Roman"));
    font.setPixelSize(17);
    font.setBold(true);
    m_text->setFont(font);
    m_text->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_text);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("progress"));
    m_bar->setAccessibleName(QStringLiteral("Progress"));
    // A range of 0–1000 gives the bar per-mille steps, finer than a percentage.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setMinimumWidth(360);
    m_details = new QLabel(this);
    m_details->setObjectName(QStringLiteral("details"));
    m_details->setAccessibleName(QStringLiteral("Progress details"));
    m_details->setAlignment(Qt::AlignCenter);
    m_cancel = new QPushButton(messageText(win::text::kCancel), this);
    m_cancel->setObjectName(QStringLiteral("Cancel"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    // After the first click the flag is set and the button is disabled, so cancelClicked is
    // emitted only once. showProgress then returns early, which keeps the stopping message in
    // place.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        m_cancelRequested = true;
        m_cancel->setEnabled(false);
        m_details->setText(QStringLiteral("Stopping after the file in hand..."));
        emit cancelClicked();
    });
    layout->addWidget(m_bar);
    layout->addWidget(m_details);
    layout->addWidget(m_cancel, 0, Qt::AlignCenter);
    m_bar->hide();
    m_details->hide();
    m_cancel->hide();
    layout->setContentsMargins(28, 22, 28, 22);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString CWaitDialog::text() const {
    return m_text->text();
}

void CWaitDialog::showProgress(const win::ProgressReport& report) {
    // Once Cancel has been pressed, later reports change nothing.
    if (m_cancelRequested)
        return;
    m_bar->show();
    m_details->show();
    m_cancel->show();
    // A total of zero shows an empty bar and avoids a division by zero. Otherwise done is scaled
    // to 0–1000 in double, so large byte counts cannot overflow. Example: 3 of 8 bytes gives 375.
    m_bar->setValue(report.total == 0 ? 0
                                      : static_cast<int>(1000.0 * static_cast<double>(report.done) /
                                                         static_cast<double>(report.total)));
    QString details = QStringLiteral("%1 of %2")
                          .arg(QString::fromStdU16String(win::byteCountText(report.done)),
                               QString::fromStdU16String(win::byteCountText(report.total)));
    // The rate is added only when it is positive. The time left is added only when timeLeftText
    // returns something, and the item name, when there is one, goes on its own line above the
    // figures.
    if (report.bytesPerSecond > 0)
        details += QStringLiteral(", %1/s").arg(
            QString::fromStdU16String(win::byteCountText(static_cast<std::uint64_t>(report.bytesPerSecond))));
    const std::u16string left = win::timeLeftText(report.secondsLeft);
    if (!left.empty())
        details += QStringLiteral(", ") + QString::fromStdU16String(left);
    if (!report.item.empty())
        details = QString::fromStdU16String(report.item) + QStringLiteral("\n") + details;
    m_details->setText(details);
    m_details->setAccessibleName(details);
}

QString CWaitDialog::progressText() const {
    // Empty until the first report makes the details visible.
    return m_details->isHidden() ? QString() : m_details->text();
}

// The window goes when its run is over, not when someone closes it; Escape is its Cancel.
void CWaitDialog::closeEvent(QCloseEvent* event) {
    // The close request is refused, so closing the window does nothing while its owner still shows
    // it.
    event->ignore();
}

void CWaitDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape presses Cancel only while Cancel is visible and enabled. Either way the key is
        // consumed, so QDialog's own Escape handling, which would reject and hide the window,
        // never runs.
        if (!m_cancel->isHidden() && m_cancel->isEnabled())
            m_cancel->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CAboutDlg"));
    const QString caption = messageText(win::text::kAboutCaption);
    setWindowTitle(caption);
    setAccessibleName(caption);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setAccessibleName(QStringLiteral("icon"));
    // The theme's removable-drive icon is used when the theme has one, otherwise the style's
    // hard-drive icon.
    icon->setPixmap(QIcon::fromTheme(QStringLiteral("drive-removable-media-usb"),
                                     style()->standardIcon(QStyle::SP_DriveHDIcon))
                        .pixmap(48, 48));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(messageText(win::text::kAppTitle), this);
    title->setObjectName(QStringLiteral("title"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    title->setAccessibleName(title->text());
    // section(' ', 1) drops the first space-separated word of the version text and keeps the rest.
    // For example, "name 2.1 beta" gives "2.1 beta".
    auto* version =
        new QLabel(QStringLiteral("Version %1")
                       .arg(QString::fromStdString(win::versionText()).section(QLatin1Char(' '), 1)),
                   this);
    version->setObjectName(QStringLiteral("version"));
    version->setAccessibleName(version->text());
    texts->addWidget(title);
    texts->addWidget(version);
    row->addLayout(texts, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("OK"));
    ok->setAccessibleName(QStringLiteral("OK"));
    // The single OK button accepts the dialog, so exec() returns Accepted.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace ferry::winqt
