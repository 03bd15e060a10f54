/*
 * Supplies candidate passwords for a locked file in a fixed order: the device default password,
 * then each remembered password that differs from it, then the user through a decryption sheet.
 * The caller reports each outcome through tried, which reacts only to passwords the user typed. On
 * success it saves them; on failure it either stops at the attempt limit or asks whether to try
 * again. Once stopped, nextPassword returns nothing.
 */
#include "mac/password_finder.h"

#include "mac/kvrs_policies.h"
#include "mac/path_text.h"

#include "platform/text.h"

namespace ferry::mac {

std::u16string displayName(const std::string& path) {
    return text::fromUtf8(lastPathComponent(path));
}

DecryptionPasswordFinder::DecryptionPasswordFinder(const StringTable& strings, SheetPort& sheets,
                                                   SessionPasswords& passwords)
    : m_strings(strings), m_sheets(sheets), m_passwords(passwords),
      m_maxAttempts(KVRSPolicies().getMaxIncorrectPwdAttempts()) {}

std::optional<SecureWString> DecryptionPasswordFinder::nextPassword(const LockedFile& file) {
    // Cleared on every call, so tried ignores any outcome whose password the sheet did not supply
    // in this very call.
    m_lastFromUser = false;
    if (m_stopped)
        return std::nullopt;
    if (m_stage == Stage::DeviceDefault) {
        // The stage advances even when there is no device default password, so the cached list is
        // tried next.
        m_stage = Stage::Cached;
        if (const auto& ddp = m_passwords.deviceDefaultPassword())
            return *ddp;
    }
    if (m_stage == Stage::Cached) {
        const auto& cached = m_passwords.cachedPasswordsList();
        const auto& ddp = m_passwords.deviceDefaultPassword();
        while (m_nextCached < cached.size()) {
            const SecureWString& next = cached[m_nextCached++];
            if (!ddp || next != *ddp) // the device default password was tried already
                return next;
        }
        m_stage = Stage::User;
    }
    return ask(file);
}

std::optional<SecureWString> DecryptionPasswordFinder::ask(const LockedFile& file) {
    // Remaining attempts shown to the user: with m_maxAttempts 3 and m_attempt 2, the sheet shows
    // 2.
    const std::vector<FormatArgument> remaining{std::int64_t{m_maxAttempts + 1 - m_attempt}};
    DecryptionPasswordSheet sheet(
        m_strings,
        m_strings.localizedString("MESSAGE_DECRYPTION_DLG_DECRYPT_FILE_FOLDER") + u"\"" +
            displayName(file.path) + u"\"",
        m_strings.localizedString("MESSAGE_DECRYPTION_DLG_PASSWORD"),
        m_strings.localizedString("MESSAGE_DECRYPTION_DLG_SET_DDP"),
        formatMessage(m_strings.localizedString("MESSAGE_PASSWORD_ATTEMPTS"), remaining),
        m_strings.localizedString("OK_BUTTON", u"Ok"), m_strings.localizedString("CANCEL_BUTTON", u"Cancel"));
    sheet.showCustomDlg(m_sheets, SheetParent::MainWindow);
    // A cancelled sheet leaves no password, which stops the search for good.
    if (!sheet.password) {
        m_stopped = true;
        return std::nullopt;
    }
    m_lastFromUser = true;
    // The device-default box is recorded so tried can act on it only if this password opens the
    // file.
    m_deviceDefaultBox = sheet.isDeviceDefaultPasswordSet;
    return std::move(*sheet.password);
}

void DecryptionPasswordFinder::tried(const LockedFile& file, const SecureWString& password, bool opened) {
    if (!m_lastFromUser)
        return; // the device default password and the remembered ones are tried without a word
    m_lastFromUser = false;
    // An accepted typed password is remembered for later files, and becomes the device default
    // when the box was ticked.
    if (opened) {
        if (m_deviceDefaultBox)
            m_passwords.capture(password);
        m_passwords.rememberAccepted(password);
        return;
    }
    const std::u16string ok = m_strings.localizedString("OK_BUTTON", u"ok");
    // The limit check comes before the retry question, so after the last allowed wrong password
    // the user sees the limit message instead of being asked again.
    if (m_attempt >= m_maxAttempts) {
        okButtonDlgHandler limit(m_strings.localizedString("MESSAGE_EXCEED_LIMIT_PASSWORD_ATTEMPTS"), ok);
        limit.showCustomDlg(m_sheets, SheetParent::MainWindow);
        m_stopped = true;
        return;
    }
    const std::vector<FormatArgument> path{text::fromUtf8(file.path)};
    YesNoDlgHandler again(formatMessage(m_strings.localizedString("MESSAGE_TRY_AGAIN_YES_NO"), path),
                          m_strings.localizedString("YES_BUTTON", u"Yes"),
                          m_strings.localizedString("NO_BUTTON", u"No"), true, false);
    again.showCustomDlg(m_sheets, SheetParent::MainWindow);
    if (!again.isValueReturnedYes) {
        m_stopped = true;
        return;
    }
    // The count rises only when the user agrees to try again.
    ++m_attempt;
}

} // namespace ferry::mac
