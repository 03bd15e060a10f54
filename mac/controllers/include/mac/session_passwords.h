// The passwords the program remembers for the life of the process, so that the user need not type them
// for every file: the device default password (tried first when decrypting, used without asking when
// encrypting), the passwords that have opened files, and the same-password-for-all-files choice of one
// encryption or add run. Nothing of it is ever written anywhere; every password lives in zeroing memory.
//
// States of the device default password:
//   None      - not set, not suspended
//   Active    - set: deviceDefaultPassword() holds it
//   Suspended - not set; the password is kept aside (cachedDeviceDefaultPassword()) for a reinstate
// set: None/Active/Suspended -> Active (a kept password stays kept); capture: -> Active (a kept one is
// forgotten); suspend: Active -> Suspended; reinstate: Suspended -> Active with the kept password.
#pragma once

#include "platform/types.h"

#include <optional>
#include <vector>

namespace ferry::mac {

class SessionPasswords {
public:
    bool isDeviceDefaultPasswordSet() const { return m_deviceDefaultPassword.has_value(); }
    bool isDeviceDefaultPasswordSuspended() const { return m_suspended; }
    const std::optional<SecureWString>& deviceDefaultPassword() const { return m_deviceDefaultPassword; }
    const std::optional<SecureWString>& cachedDeviceDefaultPassword() const {
        return m_cachedDeviceDefaultPassword;
    }
    bool useSamePasswordForAllFilesSet() const { return m_samePasswordForAllFiles.has_value(); }
    const std::optional<SecureWString>& samePasswordForAllFiles() const { return m_samePasswordForAllFiles; }
    const std::vector<SecureWString>& cachedPasswordsList() const { return m_cachedPasswordsList; }

    // The set command: `password` becomes the device default password; a suspension ends, but the
    // suspended password stays kept.
    void set(const SecureWString& password);
    // The suspend command: the active password is kept aside. Nothing happens when none is active.
    void suspend();
    // The reinstate command: the kept password becomes active again. Nothing happens unless suspended.
    void reinstate();
    // A password sheet's "device default password" box was ticked and its password accepted: it becomes
    // the device default password and a suspended one is forgotten.
    void capture(const SecureWString& password);

    // The same-password-for-all-files choice of the current encryption or add run.
    void chooseSamePassword(const SecureWString& password) { m_samePasswordForAllFiles = password; }
    void resetSamePassword() { m_samePasswordForAllFiles.reset(); }

    // A password opened a file: it is tried for the files that follow (once in the list).
    void rememberAccepted(const SecureWString& password);

    // The password for a file to encrypt without asking: the device default password, else the
    // same-password choice; none when the user must be asked.
    std::optional<SecureWString> encryptionPassword() const;

private:
    std::optional<SecureWString> m_deviceDefaultPassword;
    std::optional<SecureWString> m_cachedDeviceDefaultPassword;
    bool m_suspended = false;
    std::optional<SecureWString> m_samePasswordForAllFiles;
    std::vector<SecureWString> m_cachedPasswordsList;
};

} // namespace ferry::mac
