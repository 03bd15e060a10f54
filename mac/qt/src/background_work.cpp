/*
 * Runs the longer calls of an inner MacFileWork on a std::thread while the GUI thread turns a
 * nested QEventLoop, and passes the short calls straight through on the caller's thread. InputHold
 * filters input application-wide so that only the main window ignores clicks, keys and close
 * requests during a call. Sheets on other windows still get their input. GuiPasswords sends each
 * password question from the worker back to the GUI thread with a blocking queued call.
 * runInBackground keeps m_busy and runs the work inline when a call is already running or the
 * caller is off the GUI thread.
 */
#include "macqt/background_work.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>
#include <QWidget>

#include <exception>
#include <thread>

namespace ferry::macqt {

namespace {

// Holds off the user's input to one window (its menus and close button included) while it lives.
class InputHold : public QObject {
public:
    // The filter goes on the whole application only when there is a window; with none, no input is
    // held.
    explicit InputHold(QWidget* window) : m_window(window) {
        if (m_window != nullptr)
            qApp->installEventFilter(this);
    }
    ~InputHold() override {
        if (m_window != nullptr)
            qApp->removeEventFilter(this);
    }

    // Only the listed input events can be held; paints, timers and queued calls always pass, so
    // the loop keeps doing its work.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::Close:
            break;
        default:
            return false;
        }
        // Each event is judged by its widget's top-level window, so any child of the main window
        // is held while a sheet's controls are not.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || m_window == nullptr)
            return false;
        if (widget->window() != m_window.data())
            return false; // a sheet or message of the flow: the user answers it
        // For Close, ignoring the event as well as returning true keeps the window open.
        if (event->type() == QEvent::Close)
            event->ignore();
        return true;
    }

private:
    // A QPointer: if the window is destroyed during a call, this reads null and the check above
    // lets every event pass.
    QPointer<QWidget> m_window;
};

} // namespace

// The flow's password source, reached from the worker thread: every question is asked on the GUI thread.
class BackgroundFileWork::GuiPasswords : public mac::PasswordSource {
public:
    GuiPasswords(QObject& gui, mac::PasswordSource& inner) : m_gui(gui), m_inner(inner) {}

    // The worker waits until the GUI thread has run the inner source, so `out` and `file` on its
    // stack stay valid throughout.
    std::optional<SecureWString> nextPassword(const mac::LockedFile& file) override {
        std::optional<SecureWString> out;
        onGui([&] { out = m_inner.nextPassword(file); });
        return out;
    }
    void tried(const mac::LockedFile& file, const SecureWString& password, bool opened) override {
        onGui([&] { m_inner.tried(file, password, opened); });
    }

private:
    // On the GUI thread itself (an inline run), a blocking queued call would deadlock, so the call
    // runs directly.
    void onGui(const std::function<void()>& call) {
        if (QThread::currentThread() == m_gui.thread())
            call();
        else
            QMetaObject::invokeMethod(&m_gui, call, Qt::BlockingQueuedConnection);
    }

    QObject& m_gui;
    mac::PasswordSource& m_inner;
};

BackgroundFileWork::BackgroundFileWork(mac::MacFileWork& inner, std::function<QWidget*()> window)
    : m_inner(inner), m_window(std::move(window)) {}

void BackgroundFileWork::runInBackground(const std::function<void()>& work) {
    // When a call comes in while one is running, or comes from the worker thread (a password
    // callback, say), it runs inline and blocks its caller.
    if (m_busy || QThread::currentThread() != thread()) {
        work();
        return;
    }
    m_busy = true;
    InputHold hold(m_window ? m_window() : nullptr);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // Atomic because the worker writes it and the GUI thread reads it.
    std::atomic<bool> done{false};
    // Written only by the worker before `done` is set, and read only after the join.
    std::exception_ptr error;
    QEventLoop loop;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        // Queued, so a quit posted before exec() starts is still delivered once the loop runs.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (!done)
        loop.exec();
    // The loop also ends when the program is ending; the work is let finish (a password it asks for now
    // is refused at once, as every sheet is), so nothing stops half-written.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // The worker may still be inside invokeMethod after setting `done`; join waits for it.
    worker.join();
    QApplication::restoreOverrideCursor();
    m_busy = false;
    // The rethrow comes after the cursor and the busy flag are restored, so a failing call leaves
    // neither behind.
    if (error)
        std::rethrow_exception(error);
}

bool BackgroundFileWork::isEncryptedFile(const std::string& path) {
    return m_inner.isEncryptedFile(path); // a short read of the file's start
}

// Runs inline, like the other calls that do not go through background().
mac::EncryptedFileFacts BackgroundFileWork::inspect(const std::string& path) {
    return m_inner.inspect(path);
}

mac::FolderContents BackgroundFileWork::walk(const std::string& folder) {
    // background() value-initialises the result and assigns it, so the result type must be
    // default-constructible and assignable.
    return background<mac::FolderContents>([&] { return m_inner.walk(folder); });
}

mac::WorkOutcome BackgroundFileWork::decrypt(const std::string& source, const std::string& destinationFolder,
                                             mac::PasswordSource& passwords, bool replace) {
    // Lives on this stack for the whole background call, which is as long as the worker can reach
    // it.
    GuiPasswords gui(*this, passwords);
    return background<mac::WorkOutcome>(
        [&] { return m_inner.decrypt(source, destinationFolder, gui, replace); });
}

mac::WorkOutcome BackgroundFileWork::copy(const std::string& source, const std::string& destinationFolder,
                                          bool replace) {
    return background<mac::WorkOutcome>([&] { return m_inner.copy(source, destinationFolder, replace); });
}

mac::WorkOutcome BackgroundFileWork::encryptInto(const std::string& source,
                                                 const std::string& destinationFolder,
                                                 const SecureWString& password, bool replace) {
    return background<mac::WorkOutcome>(
        [&] { return m_inner.encryptInto(source, destinationFolder, password, replace); });
}

mac::WorkOutcome BackgroundFileWork::encryptInPlace(const std::string& path, const SecureWString& password,
                                                    bool replace) {
    return background<mac::WorkOutcome>([&] { return m_inner.encryptInPlace(path, password, replace); });
}

mac::WorkOutcome BackgroundFileWork::decryptToWorkingFolder(const std::string& source,
                                                            const std::string& workingFolder,
                                                            mac::PasswordSource& passwords) {
    GuiPasswords gui(*this, passwords);
    return background<mac::WorkOutcome>(
        [&] { return m_inner.decryptToWorkingFolder(source, workingFolder, gui); });
}

// Folder creation, renames and permission changes run inline, without the busy cursor or input
// hold.
mac::WorkOutcome BackgroundFileWork::makeFolder(const std::string& path) {
    return m_inner.makeFolder(path);
}

std::optional<std::string> BackgroundFileWork::makeUniqueFolder(const std::string& parent,
                                                                const std::string& prefix,
                                                                bool privateToUser) {
    return m_inner.makeUniqueFolder(parent, prefix, privateToUser);
}

mac::WorkOutcome BackgroundFileWork::rename(const std::string& from, const std::string& to) {
    return m_inner.rename(from, to);
}

mac::WorkOutcome BackgroundFileWork::remove(const std::string& path) {
    return background<mac::WorkOutcome>([&] { return m_inner.remove(path); });
}

mac::WorkOutcome BackgroundFileWork::removeExcept(const std::string& path,
                                                  const std::function<bool(const std::string&)>& keep) {
    // `keep` is then called on the worker thread, not the GUI thread.
    return background<mac::WorkOutcome>([&] { return m_inner.removeExcept(path, keep); });
}

void BackgroundFileWork::allowOwnerWrite(const std::string& path) {
    m_inner.allowOwnerWrite(path);
}

} // namespace ferry::macqt
