// The flows run on the GUI thread and ask the user through sheets; their file work can take minutes on
// a slow drive. This wraps the file work so each call runs on a worker thread while the GUI thread keeps
// its event loop turning: the window repaints, the progress sheet moves, drive notifications arrive, and
// the user's input to the main window is held off until the call returns. Passwords the work asks for
// are asked on the GUI thread, through the flow's own password source.
#pragma once

#include "mac/file_work.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>

class QWidget;

namespace ferry::macqt {

class BackgroundFileWork : public QObject, public mac::MacFileWork {
    Q_OBJECT
public:
    // `window` finds the main window whose input is held off during a call (none: no window yet).
    BackgroundFileWork(mac::MacFileWork& inner, std::function<QWidget*()> window);

    bool isEncryptedFile(const std::string& path) override;
    mac::EncryptedFileFacts inspect(const std::string& path) override;
    mac::FolderContents walk(const std::string& folder) override;
    mac::WorkOutcome decrypt(const std::string& source, const std::string& destinationFolder,
                             mac::PasswordSource& passwords, bool replace) override;
    mac::WorkOutcome copy(const std::string& source, const std::string& destinationFolder,
                          bool replace) override;
    mac::WorkOutcome encryptInto(const std::string& source, const std::string& destinationFolder,
                                 const SecureWString& password, bool replace) override;
    mac::WorkOutcome encryptInPlace(const std::string& path, const SecureWString& password,
                                    bool replace) override;
    mac::WorkOutcome decryptToWorkingFolder(const std::string& source, const std::string& workingFolder,
                                            mac::PasswordSource& passwords) override;
    mac::WorkOutcome makeFolder(const std::string& path) override;
    std::optional<std::string> makeUniqueFolder(const std::string& parent, const std::string& prefix,
                                                bool privateToUser) override;
    mac::WorkOutcome rename(const std::string& from, const std::string& to) override;
    mac::WorkOutcome remove(const std::string& path) override;
    mac::WorkOutcome removeExcept(const std::string& path,
                                  const std::function<bool(const std::string&)>& keep) override;
    void allowOwnerWrite(const std::string& path) override;

    // Whether a call is running now (tests).
    bool busy() const { return m_busy; }

private:
    class GuiPasswords;

    // Runs `work` on a worker thread and returns when it has ended, the event loop turning meanwhile.
    void runInBackground(const std::function<void()>& work);
    template <class Result, class Call> Result background(Call call) {
        Result result{};
        runInBackground([&] { result = call(); });
        return result;
    }

    mac::MacFileWork& m_inner;
    std::function<QWidget*()> m_window;
    std::atomic<bool> m_busy{false};
};

} // namespace ferry::macqt
