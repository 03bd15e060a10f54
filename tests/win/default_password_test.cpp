// The device default password: setting it through its dialog with the rule summary, suspending and
// reinstating it, the menu items' rules, and its end when the drive goes away.
#include "session_fixture.h"

#include "policy/password_rules.h"
#include "win/default_password.h"
#include "win/messages.h"

using namespace ferry;
using namespace win_test;

namespace {

win::DefaultPasswordAnswer entered(const std::u16string& password) {
    win::DefaultPasswordAnswer a;
    a.accepted = true;
    a.password = password;
    return a;
}

struct DefaultPassword : SessionFixture {
    win::DefaultPasswordWorkflow flow() { return win::DefaultPasswordWorkflow(app, ui); }
};

TEST_F(DefaultPassword, SetSuspendReinstateAndTheMenuItemsAlongTheWay) {
    start();
    auto wf = flow();
    // Before a first set the toggle cannot be used.
    auto menu = wf.menuState();
    EXPECT_TRUE(menu.setEnabled);
    EXPECT_FALSE(menu.toggleEnabled);
    wf.toggle();
    EXPECT_TRUE(ui.messages().empty());
    EXPECT_FALSE(app.deviceDefaultPasswordSet());

    // Set: a rejected password first (the dialog stays open), then a good one.
    ui.defaultAnswers = {entered(u"short"), entered(u"Long-enough")};
    EXPECT_TRUE(wf.setOrModify());
    ASSERT_EQ(ui.defaultRequests.size(), 1u);
    EXPECT_EQ(ui.defaultRequests[0].ruleSummary, policy::passwordRuleSummary(app.policy().passwordRules()));
    EXPECT_EQ(ui.defaultRequests[0].maxPasswordLength, 127);
    ASSERT_EQ(ui.rejections.size(), 1u);
    EXPECT_TRUE(ui.rejections[0].clearPasswordFields);
    EXPECT_EQ(ui.rejections[0].message.caption, policy::kInvalidPasswordCaption);
    EXPECT_EQ(ui.messages().back(), win::text::kDefaultPasswordSet);
    EXPECT_EQ(app.deviceDefaultPasswordInForce(), SecureWString(u"Long-enough"));
    EXPECT_EQ(app.sessionPasswords(), std::vector<SecureWString>{u"Long-enough"});
    menu = wf.menuState();
    EXPECT_TRUE(menu.toggleEnabled);
    EXPECT_EQ(menu.toggleText, win::kSuspendDefaultText);

    // Suspend: kept, not in force.
    wf.toggle();
    EXPECT_EQ(ui.messages().back(), win::text::kDefaultPasswordSuspended);
    EXPECT_FALSE(app.deviceDefaultPasswordInForce());
    menu = wf.menuState();
    EXPECT_TRUE(menu.toggleEnabled);
    EXPECT_EQ(menu.toggleText, win::kReinstateDefaultText);

    // Reinstate: the same password, without asking for it.
    const auto dialogs = ui.count("default");
    wf.toggle();
    EXPECT_EQ(ui.messages().back(), win::text::kDefaultPasswordSet);
    EXPECT_EQ(app.deviceDefaultPasswordInForce(), SecureWString(u"Long-enough"));
    EXPECT_EQ(ui.count("default"), dialogs);

    // Set while suspended: the new value is in force at once.
    wf.toggle();
    ui.defaultAnswers = {entered(u"Another-one")};
    wf.setOrModify();
    EXPECT_EQ(app.deviceDefaultPasswordInForce(), SecureWString(u"Another-one"));
    EXPECT_EQ(app.sessionPasswords().size(), 2u);

    // Cancel changes nothing.
    wf.setOrModify();
    EXPECT_EQ(ui.messages().back(), win::text::kDefaultPasswordNotSet);
    EXPECT_EQ(app.deviceDefaultPasswordInForce(), SecureWString(u"Another-one"));
}

TEST_F(DefaultPassword, ARejectedPasswordLeavesTheEarlierOneInForce) {
    start();
    app.setDeviceDefaultPassword(u"Long-enough");
    ui.defaultAnswers = {entered(u"bad one with blanks")};
    EXPECT_FALSE(flow().setOrModify());
    EXPECT_EQ(ui.messages().back(), win::text::kDefaultPasswordNotSet);
    EXPECT_EQ(app.deviceDefaultPasswordInForce(), SecureWString(u"Long-enough"));
}

TEST_F(DefaultPassword, SetModifyIsGreyedForCertificateOnlyPoliciesAndOpticalMedia) {
    start(policyWith([](auto& b) { b.encryptionMethod = 2; }));
    EXPECT_FALSE(flow().menuState().setEnabled);
}

TEST_F(DefaultPassword, SetModifyIsGreyedOnOpticalMedia) {
    start(std::nullopt, DriveKind::Optical);
    EXPECT_FALSE(flow().menuState().setEnabled);
}

TEST_F(DefaultPassword, TheDriveGoingAwayClearsItAndTheSessionsPasswords) {
    start();
    app.setDeviceDefaultPassword(u"Long-enough");
    app.addSessionPassword(u"learnt");
    EXPECT_EQ(app.onVolumesChanged({drives.volumes[0]}, ui), win::DeviceEvent::BoundDeviceRemoved);
    EXPECT_FALSE(app.deviceDefaultPasswordSet());
    EXPECT_FALSE(app.deviceDefaultPasswordEverSet());
    EXPECT_TRUE(app.sessionPasswords().empty());
    EXPECT_TRUE(app.deviceGone());
}

} // namespace
