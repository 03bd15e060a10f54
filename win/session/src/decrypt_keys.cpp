/*
 * Supplies keys to the decryption engine one attempt at a time for the file being unlocked. For
 * each file it follows a fixed order. The first try carries no explicit keys, then comes the
 * device default password, then the passwords learnt earlier in the session, then the password
 * prompt. A smart-card or certificate route is added where the file allows it. m_step records
 * which offer was made last, so afterFailure can pick the next one. tried() stores a password that
 * opened the file as a session password and, when asked, as the device default. The prompt
 * lock-out and the learnt passwords are kept on the app object, so startFile does not reset them
 * between files.
 */
#include "win/decrypt_keys.h"

#include "platform/text.h"
#include "win/messages.h"

#include <algorithm>
#include <cmath>

namespace ferry::win {

DecryptionKeySource::DecryptionKeySource(CKVExplorerApp& app, UiPort& ui, CancelFlag& cancel,
                                         const RunClock& clock)
    : m_app(app), m_ui(ui), m_cancel(cancel), m_clock(clock) {}

// Resets the per-file state. The attempt budget is refilled from policy for every new file.
void DecryptionKeySource::startFile(const engine::FileToUnlock& file) {
    m_file = file.path();
    m_step = Step::DefaultKeys;
    m_remainingAttempts = m_app.policy().maxIncorrectPasswordAttempts;
    m_certificateKey = false;
    m_makeDefault = false;
    m_typed = SecureWString();
}

engine::KeyOffer DecryptionKeySource::nextKey(const engine::FileToUnlock& file) {
    // Attempt 1, or a path that differs from the current one, starts a new file even if state from
    // an unfinished file is left over. The first offer carries no keys.
    if (file.attempt <= 1 || file.path() != m_file) {
        startFile(file);
        return engine::KeyOffer::tryKeys({}, true);
    }
    return afterFailure(file);
}

// The try of m_step did not open the file: the next step.
engine::KeyOffer DecryptionKeySource::afterFailure(const engine::FileToUnlock& file) {
    switch (m_step) {
    case Step::DefaultKeys:
        // A file with no password recipients can only be opened by certificate. It gets one more
        // key-less try, and if that fails, CertificateRetry gives up.
        if (file.methods().passwords == 0) {
            tell(m_ui, text::kCertificateNeeded, MessageIcon::Information);
            m_step = Step::CertificateRetry;
            return engine::KeyOffer::tryKeys({}, true);
        }
        // Remembered so that the prompt offers the smart-card choice only for files that have
        // certificate recipients.
        m_certificateKey = file.methods().certificates > 0;
        if (auto password = m_app.deviceDefaultPasswordInForce()) {
            m_step = Step::DeviceDefault;
            tlv::KeyRequest keys;
            keys.passwords.push_back(std::move(*password));
            return engine::KeyOffer::tryKeys(std::move(keys));
        }
        // When no default password is in force, the session passwords are offered straight away.
        [[fallthrough]];
    case Step::DeviceDefault: {
        // Newest first; the device default password was just tried.
        std::vector<SecureWString> learnt = m_app.sessionPasswords();
        const auto inForce = m_app.deviceDefaultPasswordInForce();
        tlv::KeyRequest keys;
        // The device default password was offered already, so it is skipped here rather than tried
        // twice.
        for (auto it = learnt.rbegin(); it != learnt.rend(); ++it)
            if (!inForce || *it != *inForce)
                keys.passwords.push_back(std::move(*it));
        if (!keys.passwords.empty()) {
            m_step = Step::SessionPasswords;
            return engine::KeyOffer::tryKeys(std::move(keys));
        }
        return prompt(file);
    }
    case Step::CertificateRetry:
        return engine::KeyOffer::giveUp();
    case Step::SessionPasswords:
        return prompt(file);
    case Step::SmartCard:
        tell(m_ui, text::kNoToken, MessageIcon::Error);
        return engine::KeyOffer::giveUp();
    case Step::Typed:
        m_typed = SecureWString();
        // Each wrong typed password uses one attempt. With a budget of 3, the first two wrong
        // answers leave 2 and then 1, and each is followed by a retry question. The third leaves
        // 0. That shows the limit message, refills the budget and locks the prompt before asking
        // again.
        --m_remainingAttempts;
        if (m_remainingAttempts > 0) {
            const std::u16string name = ferry::text::fromUtf8(file.plainName());
            if (!m_ui.askYesNo(std::u16string(text::kIncorrectPasswordCaption),
                               text::withArgument(text::kIncorrectPassword, name)))
                return engine::KeyOffer::giveUp();
        } else {
            tell(m_ui, text::kAttemptsExceeded, MessageIcon::Error);
            m_remainingAttempts = m_app.policy().maxIncorrectPasswordAttempts;
            m_app.setPromptLocked(true);
        }
        return prompt(file);
    }
    // Reached only if m_step holds a value that the switch does not name.
    return engine::KeyOffer::giveUp();
}

// The password prompt, until it gives something to try or the user cancels.
engine::KeyOffer DecryptionKeySource::prompt(const engine::FileToUnlock& file) {
    PasswordPromptRequest request;
    request.fileName = ferry::text::fromUtf8(file.plainName());
    request.offerSmartCard = m_certificateKey;
    request.allowMakeDefault = !m_app.boundDeviceIsOptical();
    // Loops again only when a locked prompt was answered too early. Every other answer returns.
    for (;;) {
        request.remainingAttempts = m_remainingAttempts;
        request.locked = m_app.promptLocked();
        // A locked prompt is not answered before its lock-out has run down.
        const double lockedUntil = m_clock.now() + (request.locked ? request.lockSeconds : 0);
        PasswordPromptAnswer answer = m_ui.askPassword(request);
        if (answer.action == PasswordPromptAction::Cancel) {
            // A cancel sets the flag this source was given, which stops the whole unlock, not only
            // this file.
            m_cancel.cancel();
            return engine::KeyOffer::cancel();
        }
        if (request.locked) {
            // When answered early, the prompt is shown again with the time left rounded up. For
            // example, a 30-second lock with 12.4 seconds gone leaves 17.6, shown as 18.
            const double left = lockedUntil - m_clock.now();
            if (left > 0) {
                request.lockSeconds = static_cast<int>(std::ceil(left));
                continue;
            }
            request.lockSeconds = kLockSeconds;
        }
        if (answer.action == PasswordPromptAction::SmartCard) {
            m_step = Step::SmartCard;
            return engine::KeyOffer::tryKeys({}, true);
        }
        // Checked after the smart-card choice, so only a typed password is refused once the drive
        // has gone.
        if (m_app.deviceGone()) {
            tell(m_ui, text::kDriveDisconnected, MessageIcon::Error);
            m_cancel.cancel();
            return engine::KeyOffer::cancel();
        }
        m_step = Step::Typed;
        // A request to make the password the default is ignored when the dialog did not allow it,
        // as on an optical device.
        m_makeDefault = answer.makeDeviceDefault && request.allowMakeDefault;
        // Kept because the engine may report the file opened without naming the password that
        // opened it.
        m_typed = answer.password;
        tlv::KeyRequest keys;
        keys.passwords.push_back(std::move(answer.password));
        return engine::KeyOffer::tryKeys(std::move(keys));
    }
}

void DecryptionKeySource::tried(const engine::FileToUnlock& file, const engine::KeyOffer&,
                                const engine::KeyTry& result) {
    const SecureWString& openedWith = result.openedWith;
    // A failed try, or a result for a file other than the current one, changes nothing.
    if (!result.opened || file.path() != m_file)
        return;
    if (m_step == Step::Typed)
        m_app.setPromptLocked(false); // the lock-out ends with a password that opens the file, not any
    if (m_step == Step::Typed) {
        // The typed password is used when the engine did not return the password that opened the
        // file.
        const SecureWString& password = openedWith.empty() ? m_typed : openedWith;
        m_app.addSessionPassword(password);
        if (m_makeDefault)
            m_app.setDeviceDefaultPassword(password);
    } else if (!openedWith.empty()) {
        m_app.addSessionPassword(openedWith);
    }
    // Cleared after each success, so the typed password is not held beyond the try that used it.
    m_typed = SecureWString();
    m_makeDefault = false;
}

} // namespace ferry::win
