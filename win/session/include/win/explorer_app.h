// CKVExplorerApp: the explorer program's session. It decides at start-up whether the program may run
// (one instance per user, no encryption client on the computer, started from or for a removable drive),
// prepares the private temporary folder and the policy, binds the session to its drive, and reacts to
// drives coming and going while it runs. It owns the session's state for the life of the process: the
// bound drive, the policy values, the device default password and the passwords learnt in the session.
//
// Everything the session needs from the computer comes in through StartupPlatform, so tests drive it with
// fakes; it talks to the user only through the UI port.
#pragma once

#include "platform/drives.h"
#include "platform/hresult.h"
#include "platform/private_folder.h"
#include "platform/registry.h"
#include "platform/types.h"
#include "policy/policy_block.h"
#include "win/ui_port.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // folder (asking to retry while something in it cannot be removed).
    void endSession(UiPort& ui);

    // Empties the temporary folder; while something is left, asks Retry/Cancel.
    void cleanTemporaryFolder(UiPort& ui);

    // ---- the session's state --------------------------------------------------------------------------
    const std::string& boundRoot() const { return m_wstrBoundRoot; } // empty until bound
    BindMode bindMode() const { return m_bindMode; }
    const std::optional<platform::MountedVolume>& boundVolume() const { return m_boundVolume; }
    int deviceCount() const { return m_nDeviceCount; }
    bool boundDeviceIsOptical() const { return m_bBoundDeviceIsOptical; }
    int operatingSystemClass() const { return m_nOSClass; }
    // The private temporary folder ("KVTemp"); empty when it could not be made.
    std::filesystem::path temporaryFolder() const;
    const policy::PolicyValues& policy() const { return m_policy; }
    HRESULT cryptoSetupResult() const { return m_hrCryptoSetup; }

    // The device default password: in force (set), suspended (kept, not set), or never set.
    bool deviceDefaultPasswordSet() const { return m_bDefaultPasswordSet; }
    bool deviceDefaultPasswordEverSet() const { return !m_wstrDefaultPassword.empty(); }
    void setDeviceDefaultPassword(const SecureWString& password);
    void clearDeviceDefaultPassword();
    // Passwords that opened files in this session, in the order learnt.
    const std::vector<SecureWString>& sessionPasswords() const { return m_vSessionPasswords; }
    void addSessionPassword(const SecureWString& password);

private:
    bool clientInstalled(platform::Registry& registry) const;
    bool bind(const StartupPlatform& platform, const BindRequest& request, UiPort& ui);

    policy::PolicyValues m_policy;
    HRESULT m_hrCryptoSetup = E_FAIL;
    std::string m_wstrBoundRoot;
    BindMode m_bindMode = BindMode::Executable;
    std::optional<platform::MountedVolume> m_boundVolume;
    std::vector<platform::MountedVolume> m_vKnownVolumes;
    int m_nDeviceCount = 0;
    bool m_bBoundDeviceIsOptical = false;
    int m_nOSClass = 0;
    std::unique_ptr<platform::PrivateFolder> m_temporaryFolder;
    SecureWString m_wstrDefaultPassword;
    bool m_bDefaultPasswordSet = false;
    std::vector<SecureWString> m_vSessionPasswords;
};

} // namespace ferry::win
