/*
 * Keeps the session's passwords: a device default password that can be suspended into a cached
 * slot and reinstated, a list of passwords accepted so far without duplicates, and the choice of
 * encryption password.
 */
#include "mac/session_passwords.h"

#include <algorithm>

namespace ferry::mac {

void SessionPasswords::set(const SecureWString& password) {
    m_deviceDefaultPassword = password;
    m_suspended = false;
}

void SessionPasswords::suspend() {
    if (!m_deviceDefaultPassword)
        return;
    // The explicit reset leaves the device default empty whatever state the move left it in.
    m_cachedDeviceDefaultPassword = std::move(m_deviceDefaultPassword);
    m_deviceDefaultPassword.reset();
    m_suspended = true;
}

void SessionPasswords::reinstate() {
    if (!m_suspended || !m_cachedDeviceDefaultPassword)
        return;
    m_deviceDefaultPassword = std::move(m_cachedDeviceDefaultPassword);
    m_cachedDeviceDefaultPassword.reset();
    m_suspended = false;
}

void SessionPasswords::capture(const SecureWString& password) {
    // A capture while suspended discards the suspended password, so reinstate has nothing left to
    // restore.
    if (m_suspended)
        m_cachedDeviceDefaultPassword.reset();
    m_suspended = false;
    m_deviceDefaultPassword = password;
}

void SessionPasswords::rememberAccepted(const SecureWString& password) {
    if (std::find(m_cachedPasswordsList.begin(), m_cachedPasswordsList.end(), password) ==
        m_cachedPasswordsList.end())
        m_cachedPasswordsList.push_back(password);
}

std::optional<SecureWString> SessionPasswords::encryptionPassword() const {
    // The device default takes precedence over the same-password-for-all choice.
    if (m_deviceDefaultPassword)
        return m_deviceDefaultPassword;
    return m_samePasswordForAllFiles;
}

} // namespace ferry::mac
