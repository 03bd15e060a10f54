// The UI port answered with the program's Qt windows. Questions asked from a worker thread are handed to
// the GUI thread, which shows the window while the worker waits for the answer. Progress reports only
// leave the latest figures for the wait window, which picks them up on the GUI thread.
#pragma once

#include "win/ui_port.h"
#include "winqt/dialogs.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <mutex>

namespace ferry::winqt {

class CWaitDialog;

class QtUiPort : public QObject, public win::UiPort {
    Q_OBJECT
public:
    explicit QtUiPort(QObject* parent = nullptr);
    ~QtUiPort() override;

    // The window the dialogs belong to (the main frame, once it exists).
    void setParentWindow(QWidget* window) { m_parentWindow = window; }

    win::MessageAnswer showMessage(const win::Message& message) override;
    bool askYesNo(const std::u16string& caption, const std::u16string& text) override;
    win::PasswordPromptAnswer askPassword(const win::PasswordPromptRequest& request) override;
    win::EncryptOptionsAnswer askEncryptionOptions(const win::EncryptOptionsRequest& request,
                                                   const win::EncryptOptionsCheck& check) override;
    win::DefaultPasswordAnswer askDeviceDefaultPassword(const win::DefaultPasswordRequest& request,
                                                        const win::DefaultPasswordCheck& check) override;
    win::CopyInChoice askCopyInOptions(win::CopyInChoice previous) override;
    win::EncryptOnCloseAnswer askEncryptOnClose(const std::vector<win::UnencryptedItem>& items) override;
    std::optional<std::string> chooseFolder(const std::u16string& title) override;
    std::vector<std::string> chooseFilesAndFolders(const std::string& startFolder) override;
    bool openWithDefaultApplication(const std::string& path) override;
    void showWait(win::WaitKind kind) override;
    void hideWait() override;
    void showWriteBackNotice(const std::u16string& fileName) override;
    void hideWriteBackNotice() override;
    win::LeftoverAnswer askAboutLeftoverCopy(const win::LeftoverCopy& copy) override;
    bool reportProgress(const win::ProgressReport& report) override;
    bool runWorker(const std::function<void()>& work) override;

    // The wait window shown now, if any, and the write-back notice (tests).
    CWaitDialog* waitWindow() const { return m_wait; }
    CWaitDialog* writeBackNotice() const { return m_writeBackNotice; }
    // True while a worker runs (the window takes no commands then).
    bool workerRunning() const { return m_workerRunning; }

    // Lets a test answer the dialogs as they open: called on the GUI thread with each dialog before it runs
    // (the dialog is then shown and run as usual).
    void setDialogHook(std::function<void(QDialog*)> hook) { m_dialogHook = std::move(hook); }

    // Replaces the desktop's "open" (tests: a simulated application; false: none is associated).
    void setOpener(std::function<bool(const QString&)> opener) { m_opener = std::move(opener); }

signals:
    // The worker of a run has finished (queued to the GUI thread).
    void workerFinished();

private:
    int runDialog(QDialog& dialog);
    void applyProgress();

    QPointer<QWidget> m_parentWindow;
    QPointer<CWaitDialog> m_wait;
    QPointer<CWaitDialog> m_writeBackNotice;
    std::function<void(QDialog*)> m_dialogHook;
    std::function<bool(const QString&)> m_opener;
    bool m_workerRunning = false;

    std::mutex m_progressMutex;
    win::ProgressReport m_progress;
    bool m_progressPending = false;
    std::atomic<bool> m_cancelRequested{false};
};

} // namespace ferry::winqt
