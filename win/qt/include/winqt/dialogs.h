// The explorer program's own windows besides the main frame: the message box through which every message
// is shown (CMessagesDialog, also in its yes/no form LRSUYesNoDlg), the wait window (CWaitDialog) and the
// About box (CAboutDlg).
#pragma once

#include "win/ui_port.h"

#include <QDialog>

class QLabel;
class QDialogButtonBox;
class QProgressBar;
class QPushButton;

namespace ferry::winqt {

// Turns the program's texts into what a label shows: "\t\r", "\r\n" and "\r" are line breaks.
QString messageText(std::u16string_view text);

class CMessagesDialog : public QDialog {
    Q_OBJECT
public:
    explicit CMessagesDialog(const win::Message& message, QWidget* parent = nullptr);
    // The button pressed (Cancel / No when the window was closed).
    win::MessageAnswer answer() const { return m_answer; }
    QString text() const;

private:
    QLabel* m_text = nullptr;
    win::MessageAnswer m_answer = win::MessageAnswer::Cancel;
};

// The question about a working copy that an earlier run left: "&Encrypt Back" (only when it came from the
// drive served now), "&Discard", "&Keep for Later".
class CLeftoverCopyDlg : public QDialog {
    Q_OBJECT
public:
    explicit CLeftoverCopyDlg(const win::LeftoverCopy& copy, QWidget* parent = nullptr);
    win::LeftoverAnswer answer() const { return m_answer; }
    QString text() const;

private:
    QLabel* m_text = nullptr;
    win::LeftoverAnswer m_answer = win::LeftoverAnswer::Keep;
};

// The wait window. A long run adds its progress (bytes done, rate, time left) and a Cancel button.
class CWaitDialog : public QDialog {
    Q_OBJECT
public:
    explicit CWaitDialog(const QString& text, QWidget* parent = nullptr);
    QString text() const;

    void showProgress(const win::ProgressReport& report);
    QString progressText() const;
    bool cancelRequested() const { return m_cancelRequested; }

signals:
    void cancelClicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* m_text = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_details = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_cancelRequested = false;
};

// What a wait window says for its kind.
QString waitText(win::WaitKind kind);
// The notice of the background write-back of one opened file.
QString writeBackNoticeText(const QString& fileName);

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

} // namespace ferry::winqt
