#include "winqt/qt_ui_port.h"

#include "winqt/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QThread>

namespace ferry::winqt {

namespace {

// Runs `f` on the GUI thread and returns its result; directly when already there.
template <class F> auto onGuiThread(F&& f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread())
        return f();
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::BlockingQueuedConnection);
    } else {
        R result{};
        QMetaObject::invokeMethod(
            app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

} // namespace

QtUiPort::QtUiPort(QObject* parent) : QObject(parent) {}

QtUiPort::~QtUiPort() {
    if (m_wait)
        delete m_wait.data();
}

win::MessageAnswer QtUiPort::showMessage(const win::Message& message) {
    return onGuiThread([&] {
        CMessagesDialog dialog(message, m_parentWindow);
        dialog.exec();
        return dialog.answer();
    });
}

bool QtUiPort::askYesNo(const std::u16string& caption, const std::u16string& text) {
    win::Message m;
    m.caption = caption;
    m.text = text;
    m.buttons = win::MessageButtons::YesNo;
    m.icon = win::MessageIcon::Question;
    return showMessage(m) == win::MessageAnswer::Yes;
}

void QtUiPort::notAvailableYet() {
    win::Message m;
    m.text = u"This part of the Access Utility is not available in this version yet.";
    m.icon = win::MessageIcon::Information;
    showMessage(m);
}

win::PasswordPromptAnswer QtUiPort::askPassword(const win::PasswordPromptRequest&) {
    notAvailableYet();
    return {};
}

win::EncryptOptionsAnswer QtUiPort::askEncryptionOptions(const win::EncryptOptionsRequest&,
                                                         const win::EncryptOptionsCheck&) {
    notAvailableYet();
    return {};
}

win::DefaultPasswordAnswer QtUiPort::askDeviceDefaultPassword(const win::DefaultPasswordRequest&,
                                                              const win::DefaultPasswordCheck&) {
    notAvailableYet();
    return {};
}

win::CopyInChoice QtUiPort::askCopyInOptions(win::CopyInChoice) {
    notAvailableYet();
    return win::CopyInChoice::Cancel;
}

win::EncryptOnCloseAnswer QtUiPort::askEncryptOnClose(const std::vector<win::UnencryptedItem>&) {
    notAvailableYet();
    return {};
}

std::optional<std::string> QtUiPort::chooseFolder(const std::u16string& title) {
    return onGuiThread([&]() -> std::optional<std::string> {
        const QString dir = QFileDialog::getExistingDirectory(m_parentWindow, messageText(title));
        if (dir.isEmpty())
            return std::nullopt;
        return QFile::encodeName(dir).toStdString();
    });
}

std::vector<std::string> QtUiPort::chooseFilesAndFolders(const std::string&) {
    notAvailableYet();
    return {};
}

void QtUiPort::showWait(win::WaitKind kind, const std::u16string& fileName) {
    onGuiThread([&] {
        if (m_wait)
            delete m_wait.data();
        m_wait = new CWaitDialog(kind, QString::fromStdU16String(fileName), m_parentWindow);
        m_wait->show();
        m_wait->raise();
        // Painted before the work that it announces starts.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });
}

void QtUiPort::hideWait() {
    onGuiThread([&] {
        if (m_wait)
            delete m_wait.data();
    });
}

bool QtUiPort::reportProgress(const win::ProgressReport&) {
    // Runs show their progress in the wait window; nothing asks to stop them yet.
    return true;
}

} // namespace ferry::winqt
