// How decryption obtains the key of a file, try by try: first the keys that need no typing (certificates
// with their private keys in the personal stores), then, for a file without a password-wrapped key, the
// smart-card message and one more such try; else the device default password, the passwords that opened
// files earlier in the session (newest first), and finally the password prompt with its attempts, its
// "try again" question and its one-minute lock-out. Passwords that open a file are remembered for the
// session; the prompt's check box makes one the device default password.
//
// One source serves one run (a decryption, an "Open"); the file engine asks it again after every try that
// did not open the file. The lock-out is timed with the run clock, so tests need not wait a minute.
#pragma once

#include "win/explorer_app.h"
#include "win/file_work.h"
#include "win/run_clock.h"
#include "win/ui_port.h"

#include <string>

namespace ferry::win {

class DecryptionKeySource final : public engine::KeyProvider {
public:
    // Cancelling the prompt sets `cancel`: the file fails, and the folder walks of the run do no further
    // file (the run's other items still go ahead).
    DecryptionKeySource(CKVExplorerApp& app, UiPort& ui, CancelFlag& cancel,
                        const RunClock& clock = systemRunClock());

    engine::KeyOffer nextKey(const engine::FileToUnlock& file) override;
    void tried(const engine::FileToUnlock& file, const engine::KeyOffer& offer,
               const engine::KeyTry& result) override;

    // Attempts left for the file in hand (tests).
    int remainingAttempts() const { return m_remainingAttempts; }

    static constexpr int kLockSeconds = 60;

private:
    enum class Step {
        DefaultKeys,      // the keys that need no typing
        CertificateRetry, // the same again after the smart-card message
        DeviceDefault,    // the device default password
        SessionPasswords, // the passwords learnt in this session
        Typed,            // a password from the prompt
        SmartCard,        // the keys that need no typing, after the prompt's smart-card choice
    };

    void startFile(const engine::FileToUnlock& file);
    engine::KeyOffer afterFailure(const engine::FileToUnlock& file);
    engine::KeyOffer prompt(const engine::FileToUnlock& file);

    CKVExplorerApp& m_app;
    UiPort& m_ui;
    CancelFlag& m_cancel;
    const RunClock& m_clock;

    std::string m_file; // the file in hand
    Step m_step = Step::DefaultKeys;
    int m_remainingAttempts = 0;
    bool m_certificateKey = false;
    bool m_makeDefault = false;
    SecureWString m_typed;
};

} // namespace ferry::win
