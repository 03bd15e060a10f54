// CKVExplorerApp: the explorer program's session. It decides at start-up whether the program may run
// (one instance per user, no encryption client on the computer, started from or for a removable drive),
// prepares the private temporary folder and the policy, binds the session to its drive, and reacts to
// drives coming and going while it runs. It owns the session's state for the life of the process: the
// bound drive, the policy values, the device default password and the passwords learnt in the session.
//
// Everything the session needs from the computer comes in through StartupPlatform, so tests drive it with
// fakes; it talks to the user only through the UI port.
#pragma once

#include "app/program_files.h"
#include "platform/drives.h"
#include "platform/hresult.h"
#include "platform/private_folder.h"
#include "platform/registry.h"
#include "platform/types.h"
#include "policy/policy_block.h"
#include "win/tracked_files.h"
#include "win/ui_port.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferry::engine {
class CancelToken;
}

namespace ferry::win {

// What the session is bound to.
enum class BindMode {
    Executable, // the drive that holds the running program (the normal case)
    Drive,      // a mounted drive named on the command line (a copy installed on the computer)
    Folder,     // any folder (demonstrations and tests): the removable-drive rules are not applied
};

struct BindRequest {
    BindMode mode = BindMode::Executable;
    std::string path; // Drive and Folder: the path given
};

// The computer as start-up sees it.
struct StartupPlatform {
    platform::InstanceLock& instanceLock;
    const platform::DriveFacts& drives;
    std::shared_ptr<platform::Registry> registry; // the machine hive holds the client's service key
    std::string executablePath;                   // the running program (policy block, default binding)
    std::string runtimeFolder;                    // the user's private runtime folder ("" when none)
};

enum class StartupResult { Run, Refused };

// The answers that hold for every file of one encryption run, and the run's bookkeeping. Reset at the
// start of each run.
struct EncryptionRunState {
    bool sameForAll = false;                    // "Use same password and/or certificate for all the files"
    std::optional<SecureWString> savedPassword; // the password to reuse (a blank one counts)
    std::optional<AesStrength> savedStrength;   // as chosen in the dialog
    std::vector<CertificateIdentity> savedCertificates;
    bool firstFile = true;                   // cleared once the dialog's answers were taken over
    std::vector<std::string> encryptedFiles; // outputs of this run, for the closing message
};

// What a change of the mount table meant for the session.
enum class DeviceEvent {
    None,
    NewDevice,          // an acceptable drive arrived: the new-device message was shown
    BoundDeviceRemoved, // the bound drive went away: the session is over, the program ends with code 0
};

class CKVExplorerApp {
public:
    // Sets the policy defaults and sets up and self-tests the crypto module.
    CKVExplorerApp();
    ~CKVExplorerApp();
    CKVExplorerApp(const CKVExplorerApp&) = delete;
    CKVExplorerApp& operator=(const CKVExplorerApp&) = delete;

    // The start-up checks and the binding, in order; every refusal has shown its message (or none, where
    // the drive kind is silently refused). On Run the session is bound and the window may open.
    StartupResult startup(const StartupPlatform& platform, const BindRequest& bind, UiPort& ui);

    // The mount table changed; `volumes` is the new list. The arrival of another acceptable drive shows
    // the new-device message; the removal of the bound drive ends the session (see endSession).
    DeviceEvent onVolumesChanged(const std::vector<platform::MountedVolume>& volumes, UiPort& ui);

    // The bound drive is gone or the user leaves: clears the session's secrets and cleans the temporary
    // folder (see cleanTemporaryFolder).
    void endSession(UiPort& ui, const std::function<void()>& lastPass = {});

    // Empties the temporary folder (working copies overwritten, then removed), except what must stay: a
    // working copy that holds a save the drive does not have, a folder the person chose to keep, and a
    // working copy that another program still holds open, for which the person is asked to close it
    // (Retry, which runs `lastPass` again first, so that a copy just let go is written back) or to leave it
    // (Cancel). `lastPass` runs before the first try too. Whatever stays is kept on disk for the next
    // start, and the person is told where.
    void cleanTemporaryFolder(UiPort& ui, const std::function<void()>& lastPass = {});

    // A working folder of the temporary folder and its record: wiped and removed.
    void discardWorkingFolder(const std::string& folder);
    // A working folder left by an earlier run that the person chose to keep: never wiped in this session.
    void keepWorkingFolder(const std::string& folder);
    bool workingFolderKept(const std::string& folder) const;
    std::vector<std::string> keptWorkingFolders() const;

    // ---- the session's state --------------------------------------------------------------------------
    const std::string& boundRoot() const { return m_strBoundRoot; } // empty until bound
    BindMode bindMode() const { return m_bindMode; }
    const std::optional<platform::MountedVolume>& boundVolume() const { return m_boundVolume; }
    int deviceCount() const { return m_nDeviceCount; }
    bool boundDeviceIsOptical() const { return m_bBoundDeviceIsOptical; }
    int operatingSystemClass() const { return m_nOSClass; }
    // The private temporary folder ("KVTemp"); empty when it could not be made.
    std::filesystem::path temporaryFolder() const;
    // A new private working folder in the temporary folder, named by a GUID; empty when none can be made.
    std::string newWorkingFolder();
    const policy::PolicyValues& policy() const { return m_policy; }
    HRESULT cryptoSetupResult() const { return m_hrCryptoSetup; }

    // The running program.
    const std::string& executablePath() const { return m_executablePath; }
    // The drive's own program files (the running program among them): walks pass them by, commands that
    // name one are refused. Known once the session is bound.
    const app::ProgramFiles& programFiles() const { return m_programFiles; }

    // ---- secrets and run state, shared by the window's thread and the workflows' workers ------------------

    // The device default password: in force (set), suspended (kept, not set), or never set.
    bool deviceDefaultPasswordSet() const;
    bool deviceDefaultPasswordEverSet() const;
    // Its value while it is in force.
    std::optional<SecureWString> deviceDefaultPasswordInForce() const;
    // Stores a new value, puts it in force and adds it to the session's passwords.
    void setDeviceDefaultPassword(const SecureWString& password);
    // In force -> suspended (the value is kept); suspended -> in force. False when there is nothing to
    // suspend or reinstate.
    bool suspendDeviceDefaultPassword();
    bool reinstateDeviceDefaultPassword();
    void clearDeviceDefaultPassword();
    // Passwords that opened files in this session (and every device default password set), in the order
    // learnt; a copy.
    std::vector<SecureWString> sessionPasswords() const;
    void addSessionPassword(const SecureWString& password);

    // The password prompt's lock-out: after the attempts ran out the prompt opens locked until a password
    // is next given after a lock-out ran down.
    bool promptLocked() const;
    void setPromptLocked(bool locked);

    // One encryption run at a time: false when one is under way.
    bool beginEncryptionRun();
    void endEncryptionRun();
    bool encryptionRunning() const;
    // The run state, read and changed under the session's lock.
    template <class F> auto withRunState(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_runState);
    }

    // The run under way, cancelled when the bound drive goes away (nullptr when none).
    void setActiveRun(engine::CancelToken* cancel);
    // Cancels the run under way, if any (the program is asked to end).
    void cancelActiveRun();
    // True once the bound drive has gone away.
    bool deviceGone() const;

    // The items copied onto the drive without encryption in this session (offered for encryption at exit).
    std::vector<std::string> unencryptedCopies() const;
    void addUnencryptedCopy(const std::string& path);

    // The working copies opened from the drive and tracked for changes.
    TrackedFiles& trackedFiles() { return m_trackedFiles; }

    // The copy-in choice last made (encrypt, at first); also whether opened files are encrypted back.
    CopyInChoice copyInChoice() const;
    void setCopyInChoice(CopyInChoice choice);

private:
    bool clientInstalled(platform::Registry& registry) const;
    bool bind(const StartupPlatform& platform, const BindRequest& request, UiPort& ui);

    policy::PolicyValues m_policy;
    HRESULT m_hrCryptoSetup = E_FAIL;
    std::string m_strBoundRoot;
    BindMode m_bindMode = BindMode::Executable;
    std::optional<platform::MountedVolume> m_boundVolume;
    std::vector<platform::MountedVolume> m_vKnownVolumes;
    int m_nDeviceCount = 0;
    bool m_bBoundDeviceIsOptical = false;
    int m_nOSClass = 0;
    std::unique_ptr<platform::PrivateFolder> m_temporaryFolder;
    std::string m_executablePath;
    app::ProgramFiles m_programFiles;

    mutable std::mutex m_mutex; // guards everything below
    SecureWString m_wstrDefaultPassword;
    bool m_bDefaultPasswordSet = false;
    bool m_bDefaultPasswordEverSet = false;
    std::vector<SecureWString> m_vSessionPasswords;
    bool m_bPromptLocked = false;
    bool m_bEncryptionRunning = false;
    EncryptionRunState m_runState;
    engine::CancelToken* m_activeRun = nullptr;
    bool m_bDeviceGone = false;
    CopyInChoice m_copyInChoice = CopyInChoice::Encrypt;
    std::vector<std::string> m_vUnencryptedCopies;
    std::vector<std::string> m_vKeptFolders;
    TrackedFiles m_trackedFiles; // has its own lock
};

} // namespace ferry::win
