#include "winqt/dialogs.h"

#include "accessible.h"
#include "win/command_line.h"
#include "win/messages.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace ferry::winqt {

QString messageText(std::u16string_view text) {
    QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\t\r"), QStringLiteral("\n"));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    s.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return s;
}

namespace {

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
    setObjectName(yesNo ? QStringLiteral("LRSUYesNoDlg") : QStringLiteral("CMessagesDialog"));
    const QString caption =
        message.caption.empty() ? messageText(win::text::kAppTitle) : messageText(message.caption);
    setWindowTitle(caption);
    setAccessibleName(caption);
    setModal(true);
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
    struct B {
        QDialogButtonBox::StandardButton standard;
        win::MessageAnswer answer;
    };
    std::vector<B> list;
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
        connect(button, &QPushButton::clicked, this, [this, answer] {
            m_answer = answer;
            done(answer == win::MessageAnswer::Cancel || answer == win::MessageAnswer::No ? Rejected
                                                                                          : Accepted);
        });
    }
    if (!list.empty())
        buttons->button(list.front().standard)->setDefault(true);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString CMessagesDialog::text() const {
    return m_text->text();
}

CWaitDialog::CWaitDialog(win::WaitKind kind, const QString& fileName, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CWaitDialog"));
    setWindowTitle(messageText(win::text::kAppTitle));
    setAccessibleName(windowTitle());
    setModal(false);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    setPalette(p);
    QString text;
    switch (kind) {
    case win::WaitKind::Loading:
        text = messageText(win::text::kWaitLoading);
        break;
    case win::WaitKind::Encrypting:
        text = messageText(win::text::kWaitEncrypting);
        break;
    case win::WaitKind::PerFile:
        text = messageText(win::text::kWaitEncrypting).trimmed() + QStringLiteral("\n") + fileName;
        break;
    }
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
    layout->setContentsMargins(28, 22, 28, 22);
}

QString CWaitDialog::text() const {
    return m_text->text();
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
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace ferry::winqt
