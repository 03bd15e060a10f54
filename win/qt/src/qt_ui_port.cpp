/*
 * Implements the program's UI port in Qt, so that code that may run on a worker thread can ask
 * questions and show windows. Each dialog method moves its body onto the GUI thread with
 * onGuiThread, and the caller is blocked until the dialog closes; every dialog passes through
 * runDialog, so a set hook can act on it first. runWorker runs work on its own thread while the
 * GUI thread keeps handling events under an InputBlocker. Meanwhile reportProgress queues the
 * newest figures for applyProgress, which draws them into the shared m_wait window and turns its
 * cancel button into m_cancelRequested. showWait, hideWait and applyProgress all replace or delete
 * that one m_wait window.
 */
#include "winqt/qt_ui_port.h"

#include "winqt/dialogs.h"
#include "winqt/prompt_dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <exception>
#include <system_error>
#include <thread>

namespace ferry::winqt {

namespace {

// Runs `f` on the GUI thread and returns its result; directly when already there.
template <class F> auto onGuiThread(F&& f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    // With no application object, or when the caller is already on the GUI thread, `f` runs in
    // place; a blocking queued call from the GUI thread to itself would deadlock.
    if (app == nullptr || QThread::currentThread() == app->thread())
        return f();
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        // BlockingQueuedConnection keeps this thread waiting until `f` has run on the
        // application's thread.
        QMetaObject::invokeMethod(app, std::forward<F>(f), Qt::BlockingQueuedConnection);
    } else {
        // R must be default-constructible; the lambda writes it through a reference while this
        // thread is blocked, so the local outlives the write.
        R result{};
        QMetaObject::invokeMethod(
            app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

// While a worker runs, the main window is painted but takes no input: no command can start beside the run,
// and closing it waits for the run. The dialogs the worker asks for, and the wait window, work as usual.
class InputBlocker : public QObject {
public:
    // The filter is installed on the whole application, so every event of every object passes
    // eventFilter while the blocker lives.
    explicit InputBlocker(QWidget* window) : m_window(window) {
        qApp->installEventFilter(this);
        if (m_window)
            m_window->setCursor(Qt::BusyCursor);
    }
    ~InputBlocker() override {
        qApp->removeEventFilter(this);
        if (m_window)
            m_window->unsetCursor();
    }
    InputBlocker(const InputBlocker&) = delete;
    InputBlocker& operator=(const InputBlocker&) = delete;

    // Input is swallowed only when its target belongs to the main window; dialogs are their own
    // windows and so still take input. A Close aimed at the main window is ignored and consumed,
    // which keeps the window open until the run ends.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return inWindow(watched);
        case QEvent::Close:
            if (watched == m_window) {
                event->ignore();
                return true;
            }
            return false;
        default:
            return false;
        }
    }

private:
    // A widget is matched by its top-level window, so a child of a separate dialog does not match.
    // Other objects are matched by walking their parent chain. A null window blocks nothing.
    bool inWindow(QObject* o) const {
        if (!m_window)
            return false;
        if (auto* w = qobject_cast<QWidget*>(o))
            return w->window() == m_window;
        for (; o != nullptr; o = o->parent())
            if (o == m_window)
                return true;
        return false;
    }
    // A guarded pointer becomes null if the window is destroyed while the blocker still lives.
    QPointer<QWidget> m_window;
};

} // namespace

QtUiPort::QtUiPort(QObject* parent) : QObject(parent) {}

// The guarded pointer is null once the window is gone by other means, so a wait window is never
// deleted twice.
QtUiPort::~QtUiPort() {
    if (m_wait)
        delete m_wait.data();
}

win::MessageAnswer QtUiPort::showMessage(const win::Message& message) {
    return onGuiThread([&] {
        CMessagesDialog dialog(message, m_parentWindow);
        // The exec result is not used; the dialog itself holds the answer.
        runDialog(dialog);
        return dialog.answer();
    });
}

bool QtUiPort::askYesNo(const std::u16string& caption, const std::u16string& text) {
    win::Message m;
    m.caption = caption;
    m.text = text;
    m.buttons = win::MessageButtons::YesNo;
    m.icon = win::MessageIcon::Question;
    // Only Yes gives true; No, or closing the box in any other way, gives false.
    return showMessage(m) == win::MessageAnswer::Yes;
}

int QtUiPort::runDialog(QDialog& dialog) {
    // An installed hook sees each dialog before its modal loop starts.
    if (m_dialogHook)
        m_dialogHook(&dialog);
    return dialog.exec();
}

win::PasswordPromptAnswer QtUiPort::askPassword(const win::PasswordPromptRequest& request) {
    return onGuiThread([&] {
        CLRSUPasswordDlg dialog(request, m_parentWindow);
        runDialog(dialog);
        return dialog.answer();
    });
}

win::EncryptOptionsAnswer QtUiPort::askEncryptionOptions(const win::EncryptOptionsRequest& request,
                                                         const win::EncryptOptionsCheck& check) {
    return onGuiThread([&] {
        CLRSUEncryptDlg dialog(request, check, m_parentWindow);
        runDialog(dialog);
        return dialog.answer();
    });
}

win::DefaultPasswordAnswer QtUiPort::askDeviceDefaultPassword(const win::DefaultPasswordRequest& request,
                                                              const win::DefaultPasswordCheck& check) {
    return onGuiThread([&] {
        CDefaultPassword dialog(request, check, m_parentWindow);
        runDialog(dialog);
        return dialog.answer();
    });
}

win::CopyInChoice QtUiPort::askCopyInOptions(win::CopyInChoice previous) {
    return onGuiThread([&] {
        CKVOptions dialog(previous, m_parentWindow);
        runDialog(dialog);
        return dialog.choice();
    });
}

win::EncryptOnCloseAnswer QtUiPort::askEncryptOnClose(const std::vector<win::UnencryptedItem>& items) {
    return onGuiThread([&] {
        CEncryptOnClose dialog(items, m_parentWindow);
        runDialog(dialog);
        return dialog.answer();
    });
}

std::optional<std::string> QtUiPort::chooseFolder(const std::u16string& title) {
    return onGuiThread([&]() -> std::optional<std::string> {
        QFileDialog dialog(m_parentWindow, messageText(title));
        dialog.setObjectName(QStringLiteral("FolderBrowser"));
        dialog.setAccessibleName(dialog.windowTitle());
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // A rejected dialog, or one accepted with nothing chosen, gives nullopt.
        if (runDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        // encodeName turns the path into the local 8-bit file-name encoding, the same one
        // decodeName reverses elsewhere in this file.
        return QFile::encodeName(dialog.selectedFiles().front()).toStdString();
    });
}

std::vector<std::string> QtUiPort::chooseFilesAndFolders(const std::string& startFolder) {
    return onGuiThread([&] {
        std::vector<std::string> out;
        CSelectDialog dialog(QFile::decodeName(QByteArray::fromStdString(startFolder)), m_parentWindow);
        // A cancelled dialog returns an empty vector, the same result as an accepted dialog with
        // nothing chosen.
        if (runDialog(dialog) != QDialog::Accepted)
            return out;
        for (const QString& path : dialog.chosen())
            out.push_back(QFile::encodeName(path).toStdString());
        return out;
    });
}

namespace {

// Whether the desktop names an application for the file's type (or one of the types it belongs to), as
// xdg-mime tells; true when that cannot be asked (the desktop's opener is then left to decide).
bool hasDefaultApplication(const QString& file) {
    const QString query = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    // Without xdg-mime nothing can be asked, so the desktop opener is left to decide.
    if (query.isEmpty())
        return true;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(file);
    // The exact type is asked first, then each ancestor. A subtype with no handler of its own
    // still counts when one of its ancestor types has a handler.
    QStringList names{type.name()};
    names << type.allAncestors();
    for (const QString& name : names) {
        QProcess process;
        process.start(query, {QStringLiteral("query"), QStringLiteral("default"), name});
        // A query that has not finished within 5 seconds counts as a yes.
        if (!process.waitForFinished(5000))
            return true;
        // An answer counts only when the exit code is 0 and the output is not blank.
        if (process.exitCode() == 0 && !process.readAllStandardOutput().trimmed().isEmpty())
            return true;
    }
    return false;
}

} // namespace

bool QtUiPort::openWithDefaultApplication(const std::string& path) {
    return onGuiThread([&] {
        const QString file = QFile::decodeName(QByteArray::fromStdString(path));
        // A set opener replaces the desktop launch, including the default-application check.
        if (m_opener)
            return m_opener(file);
        // Because of the short-circuit, openUrl is not tried at all when no handler is found, and
        // the result is false.
        return hasDefaultApplication(file) && QDesktopServices::openUrl(QUrl::fromLocalFile(file));
    });
}

void QtUiPort::showWait(win::WaitKind kind) {
    onGuiThread([&] {
        // Only one wait window exists at a time. This also replaces a window that applyProgress
        // made for progress figures.
        if (m_wait)
            delete m_wait.data();
        m_wait = new CWaitDialog(waitText(kind), m_parentWindow);
        m_wait->show();
        m_wait->raise();
        // Painted before the work that it announces starts.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });
}

void QtUiPort::hideWait() {
    onGuiThread([&] {
        // Deletes whatever m_wait holds, including a window that applyProgress created.
        if (m_wait)
            delete m_wait.data();
    });
}

void QtUiPort::showWriteBackNotice(const std::u16string& fileName) {
    onGuiThread([&] {
        if (m_writeBackNotice)
            delete m_writeBackNotice.data();
        // Kept in its own pointer, apart from m_wait, so the notice and a wait window can be shown
        // together.
        m_writeBackNotice = new CWaitDialog(writeBackNoticeText(QString::fromStdU16String(fileName)), m_parentWindow);
        m_writeBackNotice->setObjectName(QStringLiteral("WriteBackNotice"));
        m_writeBackNotice->show();
    });
}

void QtUiPort::hideWriteBackNotice() {
    onGuiThread([&] {
        if (m_writeBackNotice)
            delete m_writeBackNotice.data();
    });
}

win::LeftoverAnswer QtUiPort::askAboutLeftoverCopy(const win::LeftoverCopy& copy) {
    return onGuiThread([&] {
        CLeftoverCopyDlg dialog(copy, m_parentWindow);
        runDialog(dialog); // closed any other way: kept, and asked again at the next start
        return dialog.answer();
    });
}

bool QtUiPort::reportProgress(const win::ProgressReport& report) {
    // This runs on the worker thread. Only the newest report is kept, and a call is posted only
    // when none is already pending. For example, three reports made before the GUI thread gets to
    // it cause one post, which shows the third report.
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        m_progress = report;
        post = !m_progressPending;
        m_progressPending = true;
    }
    if (post)
        QMetaObject::invokeMethod(
            this, [this] { applyProgress(); }, Qt::QueuedConnection);
    // Becomes false once the wait window's cancel button has been clicked; the flag is atomic
    // because the GUI thread writes it.
    return !m_cancelRequested.load();
}

// On the GUI thread: the latest figures into the wait window (made for them when none is shown).
void QtUiPort::applyProgress() {
    win::ProgressReport report;
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        // An earlier call, either queued or the one runWorker makes at the end, has already taken
        // these figures.
        if (!m_progressPending)
            return;
        report = m_progress;
        m_progressPending = false;
    }
    if (report.finished) {
        // Only a window made for progress is removed; a window from showWait stays until hideWait.
        if (m_wait && m_wait->property("forProgress").toBool())
            delete m_wait.data();
        return;
    }
    if (!m_wait) {
        // Tagged forProgress so that a finished report removes only windows made here.
        m_wait = new CWaitDialog(waitText(report.kind), m_parentWindow);
        m_wait->setProperty("forProgress", true);
        m_wait->show();
    }
    // The property keeps cancelClicked from being connected twice to the same window, even though
    // a window from showWait may be reused here.
    if (!m_wait->property("cancelHooked").toBool()) {
        connect(m_wait, &CWaitDialog::cancelClicked, this, [this] { m_cancelRequested = true; });
        m_wait->setProperty("cancelHooked", true);
    }
    m_wait->showProgress(report);
}

bool QtUiPort::runWorker(const std::function<void()>& work) {
    QCoreApplication* app = QCoreApplication::instance();
    // Off the GUI thread, the work runs inline, with no blocker and no wait for events.
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        work(); // already away from the windows
        return true;
    }
    std::atomic<bool> done{false};
    // Shared with the worker by reference. It is written before the atomic `done` is set, and the
    // join also orders it.
    std::exception_ptr failure;
    // Lives on the GUI thread; the empty queued call posts it an event, which wakes
    // processEvents(WaitForMoreEvents) so the loop checks `done` again.
    QObject waker;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
            QMetaObject::invokeMethod(&waker, [] {}, Qt::QueuedConnection); // wakes the loop below
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_cancelRequested = false;
    m_workerRunning = true;
    {
        // Events are handled until the worker is done, even once the program has been asked to quit (an
        // event loop's exec() would then return at once, and this would spin).
        InputBlocker blocker(m_parentWindow);
        // Each wake-up handles pending events and checks `done` again.
        while (!done.load())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The join comes after `done` is set, so it waits at most for the wake-up call to finish.
        worker.join();
        // A wake event still queued is dropped here, so nothing is delivered to `waker` after it
        // goes out of scope.
        QCoreApplication::removePostedEvents(&waker);
    }
    m_workerRunning = false;
    applyProgress(); // the last figures, and a finished run's window taken away
    // The worker's exception is rethrown on the GUI thread after the input block is lifted;
    // workerFinished is emitted only after a run without failure.
    if (failure)
        std::rethrow_exception(failure);
    emit workerFinished();
    return true;
}

} // namespace ferry::winqt
