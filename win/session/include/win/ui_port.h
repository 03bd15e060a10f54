// The one way the program's session and workflows talk to the user. Each method asks one question of
// the explorer program and waits for the answer; data goes in and out as plain values, and secrets come
// back in wiping buffers. The Qt program answers with real dialogs; tests answer from a script.
//
// Any thread may call: an implementation that needs its own thread (the Qt one) hands the question over
// and waits for the answer.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferry::win {

// ---- messages (CMessagesDialog) -------------------------------------------------------------------

enum class MessageIcon { None, Information, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, RetryCancel };
enum class MessageAnswer { Ok, Cancel, Yes, No, Retry };

struct Message {
    std::u16string text;
    std::u16string caption; // empty: the program's title
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::Information;
    bool systemModal = false; // stays in front of every window (failures of the background re-encryption)
};

// ---- the password prompt of decryption (CLRSUPasswordDlg) -----------------------------------------

struct PasswordPromptRequest {
    std::u16string fileName;      // the file's name without ".xml", shown as it is
    int remainingAttempts = 3;    // for "%d password attempts remaining."
    bool offerSmartCard = false;  // the file also carries a certificate-wrapped key
    bool allowMakeDefault = true; // "Make this password the device default password" (off on optical media)
    // Opens locked out: OK, the password field, the check boxes and the "Password:" label are disabled
    // while a count of lockSeconds runs down one second at a time. The session ignores an answer given
    // before the lock-out is over and asks again.
    bool locked = false;
    int lockSeconds = 60;
};

enum class PasswordPromptAction { Ok, Cancel, SmartCard };

struct PasswordPromptAnswer {
    PasswordPromptAction action = PasswordPromptAction::Cancel;
    SecureWString password;
    bool makeDeviceDefault = false;
};

// ---- the encryption options (CLRSUEncryptDlg) -----------------------------------------------------

enum class AesStrength { Aes128 = 1, Aes256 = 2 };

// A certificate as a key request names it: its serial number text (upper-case hexadecimal, least
// significant byte first) in a named store of the user's or the computer's location.
struct CertificateIdentity {
    std::u16string issuer;
    std::u16string serialNumber;
    std::u16string storeName;
    bool currentUser = true;
    bool operator==(const CertificateIdentity&) const = default;
};

// One row of the dialog's certificate list.
struct CertificateChoice {
    std::u16string commonName;
    std::u16string issuerName; // the issuer's common name
    std::u16string expiration; // month/day/year
    std::u16string details;    // what "View Details" shows: subject, issuer, serial number, validity, store
    CertificateIdentity identity;
};

struct EncryptOptionsRequest {
    std::u16string fileName;
    int encryptionMethod = 0;        // the policy's value: 0/1 password, 2 certificate, other both
    bool offerBlankPassword = false; // the policy's minimum length is 0
    bool allowMakeDefault = true;
    std::vector<CertificateChoice> certificates;
    AesStrength strength = AesStrength::Aes256;
    int maxPasswordLength = 127;
};

enum class EncryptOptionsAction { Ok, Cancel, CancelAll };

struct EncryptOptionsAnswer {
    EncryptOptionsAction action = EncryptOptionsAction::Cancel;
    SecureWString password;
    SecureWString confirmation;
    bool useBlankPassword = false;
    bool sameForAll = false;
    bool makeDeviceDefault = false;
    AesStrength strength = AesStrength::Aes256;
    std::vector<std::size_t> selectedCertificates; // indexes into the request's list
};

// Why a dialog refuses its answer: the message to show while it stays open, and whether its password
// fields are emptied (with the focus back in the first).
struct DialogRejection {
    Message message;
    bool clearPasswordFields = false;
};

// Consulted when the user presses OK: a rejection, or nothing to accept the answer. Called on the thread
// that shows the dialog.
using EncryptOptionsCheck = std::function<std::optional<DialogRejection>(const EncryptOptionsAnswer&)>;

// ---- the device default password (CDefaultPassword) -----------------------------------------------

struct DefaultPasswordRequest {
    std::u16string ruleSummary; // the explanation field
    int maxPasswordLength = 127;
};

struct DefaultPasswordAnswer {
    bool accepted = false; // false: Cancel
    SecureWString password;
};

// Consulted on OK with the password and its confirmation: a rejection, or nothing to accept.
using DefaultPasswordCheck = std::function<std::optional<DialogRejection>(const SecureWString& password,
                                                                          const SecureWString& confirmation)>;

// ---- copying onto the drive, and leaving it (CKVOptions, CEncryptOnClose, CSelectDialog) -----------

enum class CopyInChoice { Encrypt, DontEncrypt, Cancel };

struct UnencryptedItem {
    std::string path; // full path on the drive
    bool isFolder = false;
};

struct EncryptOnCloseAnswer {
    bool accepted = false;             // OK (false: Cancel)
    std::vector<std::size_t> selected; // indexes of the ticked items
};

// ---- working copies left by an earlier run -----------------------------------------------------------

struct LeftoverCopy {
    std::string path;     // the working copy
    std::string original; // the encrypted file it was opened from ("" when not known)
    bool canEncryptBack = false; // that file is on the drive this session serves
};

enum class LeftoverAnswer { EncryptBack, Discard, Keep };

// ---- waiting and progress (CWaitDialog) -----------------------------------------------------------

enum class WaitKind {
    Loading,    // "Please wait while Access Utility is being loaded"
    Encrypting, // "Please wait while file(s) are being encrypted "
    Decrypting, // "Please wait while file(s) are being decrypted" (a long decryption)
    Copying,    // "Please wait while file(s) are being copied" (a long copy without encryption)
};

struct ProgressReport {
    WaitKind kind = WaitKind::Encrypting; // the window that shows it, when none is shown yet
    std::uint64_t done = 0;               // bytes done in the current run
    std::uint64_t total = 0;              // bytes in the run (0: unknown)
    std::u16string item;                  // the item being worked on (its name)
    double bytesPerSecond = 0;            // the recent rate (0: not known yet)
    double secondsLeft = -1;              // the estimated time left (negative: not known)
    bool finished = false;                // the run is over: take the progress away
};

class UiPort {
public:
    virtual ~UiPort() = default;

    // The program's own message box; returns the button pressed.
    virtual MessageAnswer showMessage(const Message& message) = 0;

    // LRSUYesNoDlg: true for "Yes".
    virtual bool askYesNo(const std::u16string& caption, const std::u16string& text) = 0;

    virtual PasswordPromptAnswer askPassword(const PasswordPromptRequest& request) = 0;

    virtual EncryptOptionsAnswer askEncryptionOptions(const EncryptOptionsRequest& request,
                                                      const EncryptOptionsCheck& check) = 0;

    virtual DefaultPasswordAnswer askDeviceDefaultPassword(const DefaultPasswordRequest& request,
                                                           const DefaultPasswordCheck& check) = 0;

    // Whether files brought onto the drive are encrypted; `previous` is the answer given last time.
    virtual CopyInChoice askCopyInOptions(CopyInChoice previous) = 0;

    // The files copied onto the drive without encryption, offered for encryption at exit.
    virtual EncryptOnCloseAnswer askEncryptOnClose(const std::vector<UnencryptedItem>& items) = 0;

    // The folder browser; nothing when the user cancels. The title may hold "\t\r" line breaks.
    virtual std::optional<std::string> chooseFolder(const std::u16string& title) = 0;

    // "Add Files and Folders": the chosen paths, empty when the user cancels.
    virtual std::vector<std::string> chooseFilesAndFolders(const std::string& startFolder) = 0;

    // Hands a file to the desktop's default application for its type (the working copy of an opened
    // encrypted file, or a plain file of the drive). False when no application is associated with it or it
    // could not be started. Returns once the application was started, not when it ends.
    virtual bool openWithDefaultApplication(const std::string& path) = 0;

    // The wait window of the run under way: at most one at a time; showing another replaces it.
    virtual void showWait(WaitKind kind) = 0;
    virtual void hideWait() = 0;

    // The notice of the background write-back of one opened file, naming it. A window of its own: it never
    // replaces or hides a run's wait window or progress.
    virtual void showWriteBackNotice(const std::u16string& fileName) = 0;
    virtual void hideWriteBackNotice() = 0;

    // A working copy an earlier run left behind: encrypt it back (offered only when `canEncryptBack`),
    // discard it (wiped), or keep it and ask again at the next start.
    virtual LeftoverAnswer askAboutLeftoverCopy(const LeftoverCopy& copy) = 0;

    // Progress of a long run; false when the user asked to stop it. Called often (it must return quickly)
    // and from the thread that does the work.
    virtual bool reportProgress(const ProgressReport& report) = 0;

    // Runs `work` on a worker thread and returns once it has finished. Meanwhile the windows stay painted
    // and the questions the worker asks through this port are answered; the user cannot start anything
    // else. False, with `work` not run, when no thread could be made.
    virtual bool runWorker(const std::function<void()>& work) = 0;
};

// Shows one of the program's texts in its message window, with an OK button.
inline MessageAnswer tell(UiPort& ui, std::u16string_view text, MessageIcon icon = MessageIcon::Information) {
    Message m;
    m.text = std::u16string(text);
    m.icon = icon;
    return ui.showMessage(m);
}

} // namespace ferry::win
