/*
 * Sets, suspends and reinstates the device default password through the app object. setOrModify
 * shows the dialog with the policy's rule summary and a validator that rejects input failing the
 * rules, then stores the accepted password. toggle and menuState defer to the app for the current
 * state.
 */
#include "win/default_password.h"

#include "policy/password_rules.h"
#include "win/messages.h"

namespace ferry::win {

DefaultPasswordWorkflow::DefaultPasswordWorkflow(CKVExplorerApp& app, UiPort& ui) : m_app(app), m_ui(ui) {}

bool DefaultPasswordWorkflow::setOrModify() {
    const policy::PasswordRules rules = m_app.policy().passwordRules();
    DefaultPasswordRequest request;
    request.ruleSummary = policy::passwordRuleSummary(rules);
    request.maxPasswordLength = policy::kMaxPasswordLength;
    // The validator runs on each OK in the dialog. Returning a rejection keeps the dialog open
    // with an error and cleared password fields. Passing false as the blank-password choice means
    // a blank password is never accepted here.
    const DefaultPasswordAnswer answer = m_ui.askDeviceDefaultPassword(
        request,
        [rules](const SecureWString& password,
                const SecureWString& confirmation) -> std::optional<DialogRejection> {
            const policy::PasswordCheck c = policy::checkPassword(rules, password, confirmation, false);
            if (c.hr == S_OK)
                return std::nullopt;
            DialogRejection r;
            r.message.text = c.message;
            r.message.caption = std::u16string(policy::kInvalidPasswordCaption);
            r.message.icon = MessageIcon::Error;
            r.clearPasswordFields = true;
            return r;
        });
    if (!answer.accepted) {
        // Cancelling reports that no default was set and changes nothing.
        tell(m_ui, text::kDefaultPasswordNotSet);
        return false;
    }
    // The dialog accepted only what passes the rules; checked once more here, where it is stored.
    if (policy::checkPassword(rules, answer.password, answer.password, false).hr != S_OK)
        return false;
    m_app.setDeviceDefaultPassword(answer.password);
    tell(m_ui, text::kDefaultPasswordSet);
    return true;
}

void DefaultPasswordWorkflow::toggle() {
    // Suspending is tried first. Reinstating is tried only when suspending does nothing, and if
    // neither applies, no message is shown.
    if (m_app.suspendDeviceDefaultPassword()) {
        tell(m_ui, text::kDefaultPasswordSuspended);
        return;
    }
    if (m_app.reinstateDeviceDefaultPassword())
        tell(m_ui, text::kDefaultPasswordSet);
}

DefaultPasswordMenuState DefaultPasswordWorkflow::menuState() const {
    return defaultPasswordMenuState(m_app.policy().encryptionMethod, m_app.boundDeviceIsOptical(),
                                    m_app.deviceDefaultPasswordSet(), m_app.deviceDefaultPasswordEverSet());
}

} // namespace ferry::win
