// Start-up and drive binding of the explorer program's session, on fakes of the computer's drives, lock
// and registry; the folders and the program file are real.
#include "win_fakes.h"

#include "platform/registry.h"
#include "policy/policy_block.h"
#include "win/explorer_app.h"
#include "win/messages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ferry;
using namespace win_test;
namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test {
protected:
    // Each test starts from a fresh folder tree: the drive folder holding the program file, and a
    // runtime folder left readable and writable only by its owner.
    StartupTest() {
        fs::create_directories(drive);
        fs::create_directories(runtime);
        // The program file holds plain text and no block written by writePolicyBlock, so every
        // test except PolicyComesFromTheRunningProgram starts with no policy block in it.
        writeText(exe, "not a real program, and no policy block");
        ::chmod(runtime.c_str(), 0700);
    }

    // A fresh lock on the shared table is made for this one start. Its destructor erases every
    // name it acquired, so the lock is released when this returns and a later start in the same
    // test is not refused as a second instance.
    win::StartupResult start(win::CKVExplorerApp& app, FakeUiPort& ui, const win::BindRequest& bind = {},
                             std::string runtimeFolder = "") {
        FakeInstanceLock lock(locks);
        return start(app, ui, lock, bind, std::move(runtimeFolder));
    }
    win::StartupResult start(win::CKVExplorerApp& app, FakeUiPort& ui, FakeInstanceLock& lock,
                             const win::BindRequest& bind = {}, std::string runtimeFolder = "") {
        // The registry member is read at each call, so a test that replaces the pointer between
        // starts gives the next start the new registry. An empty runtimeFolder means the fixture's
        // own runtime folder.
        const win::StartupPlatform computer{lock, drives, registry, exe.string(),
                                            runtimeFolder.empty() ? runtime.string() : runtimeFolder};
        return app.startup(computer, bind, ui);
    }
    // The computer gets two volumes: an internal disk at "/" (device 1) and the drive folder with
    // the given kind and bus (device 2). FakeDrives picks the longest matching mount point, so
    // drive/ferrywin resolves to the drive folder's volume, while any path outside it falls back
    // to "/".
    void setDrive(DriveKind kind, BusType bus = BusType::Unknown) {
        drives.volumes = {volume("/", DriveKind::Fixed, BusType::Other, 1),
                          volume(drive.string(), kind, bus, 2)};
    }
    // The key is created first so the value can be set on a fresh registry; the value is stored as
    // a string under LocalMachine.
    void setImagePath(std::u16string_view text) {
        registry->createKey(platform::RegHive::LocalMachine, win::text::kClientServiceKey,
                            platform::RegAccessReadWrite);
        registry->setValue(platform::RegHive::LocalMachine, win::text::kClientServiceKey,
                           win::text::kClientImagePathValue, platform::RegValue::string(text));
    }

    // Declared first so it exists before the paths built from it, and is removed only after every
    // other member is destroyed.
    TempDir dir;
    fs::path drive = dir / "STICK";
    fs::path runtime = dir / "run";
    fs::path exe = drive / "ferrywin";
    FakeDrives drives;
    FakeLockTable locks;
    std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
};

// One row of the drive-kind table: the start result, whether the bound device counts as optical,
// and whether the only message shown is kNotRemovable.
struct KindCase {
    const char* name;
    DriveKind kind;
    BusType bus;
    bool runs;
    bool optical;
    bool toldNotRemovable;
};

// Failure output names a case by its label rather than dumping the struct's bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupKindTest : public StartupTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(StartupKindTest, DriveKindDecidesAsTheRulesSay) {
    const KindCase& c = GetParam();
    setDrive(c.kind, c.bus);
    win::CKVExplorerApp app;
    FakeUiPort ui;
    EXPECT_EQ(start(app, ui), c.runs ? win::StartupResult::Run : win::StartupResult::Refused);
    // A refused start that is not told kNotRemovable must show no message at all; for example,
    // Floppy is refused silently.
    if (c.toldNotRemovable)
        EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kNotRemovable)});
    else
        EXPECT_TRUE(ui.messages().empty()) << "refused without a message";
    EXPECT_EQ(app.boundDeviceIsOptical(), c.optical);
    // On a refused start nothing is bound, so the bound root stays empty.
    if (c.runs) {
        EXPECT_EQ(app.boundRoot(), drive.string());
        EXPECT_EQ(app.deviceCount(), 1);
        EXPECT_EQ(app.operatingSystemClass(), 6);
    } else {
        EXPECT_TRUE(app.boundRoot().empty());
    }
}

// A fixed drive runs only on a USB or FireWire bus. On an internal or unknown bus it is refused
// with kNotRemovable. Optical runs and is flagged optical. Floppy, network, RAM disk and unknown
// kinds are refused silently. The case label becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StartupKindTest,
    ::testing::Values(KindCase{"Removable", DriveKind::Removable, BusType::Usb, true, false, false},
                      KindCase{"UsbDiskReportedFixed", DriveKind::Fixed, BusType::Usb, true, false, false},
                      KindCase{"FirewireDisk", DriveKind::Fixed, BusType::Ieee1394, true, false, false},
                      KindCase{"InternalDisk", DriveKind::Fixed, BusType::Other, false, false, true},
                      KindCase{"FixedUnknownBus", DriveKind::Fixed, BusType::Unknown, false, false, true},
                      KindCase{"Optical", DriveKind::Optical, BusType::Usb, true, true, false},
                      KindCase{"Floppy", DriveKind::Floppy, BusType::Unknown, false, false, false},
                      KindCase{"NetworkShare", DriveKind::Network, BusType::Unknown, false, false, false},
                      KindCase{"RamDisk", DriveKind::RamDisk, BusType::Unknown, false, false, false},
                      KindCase{"Unknown", DriveKind::Unknown, BusType::Unknown, false, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(StartupTest, ProgramOnNoVolumeIsRefusedSilently) {
    // With no volumes at all, volumeOf finds no match for the program's path, and the refusal
    // shows no message.
    drives.volumes.clear();
    win::CKVExplorerApp app;
    FakeUiPort ui;
    EXPECT_EQ(start(app, ui), win::StartupResult::Refused);
    EXPECT_TRUE(ui.messages().empty());
}

TEST_F(StartupTest, SecondInstanceIsRefusedAndTheFirstGoesOn) {
    setDrive(DriveKind::Removable);
    // Both locks share one table, and firstLock lives to the end of the test, so the second
    // acquire of the same name fails.
    FakeInstanceLock firstLock(locks), secondLock(locks);
    win::CKVExplorerApp first, second;
    FakeUiPort firstUi, secondUi;
    ASSERT_EQ(start(first, firstUi, firstLock), win::StartupResult::Run);
    const fs::path temp = first.temporaryFolder();
    // A file is written in the first instance's temporary folder so the test can show the refused
    // second start never touches it.
    writeText(temp / "working-copy.txt", "plaintext");

    EXPECT_EQ(start(second, secondUi, secondLock), win::StartupResult::Refused);
    EXPECT_EQ(secondUi.messages(), std::vector<std::u16string>{std::u16string(win::text::kAlreadyRunning)});
    EXPECT_TRUE(second.temporaryFolder().empty()) << "refused before touching the temporary folder";
    EXPECT_TRUE(fs::exists(temp / "working-copy.txt")) << "the first instance's files stay";
    EXPECT_EQ(first.boundRoot(), drive.string());
}

// According to the table, an image path of fewer than two characters (no value, empty, or one
// character) lets the program run. Two characters or more refuse it with kClientInstalled.
TEST_F(StartupTest, ClientCheckReadsImagePath) {
    setDrive(DriveKind::Removable);
    struct Case {
        const char* imagePath; // nullptr: the key without the value
        bool refused;
    } cases[] = {{nullptr, false},
                 {"", false},
                 {"x", false},
                 {"xy", true},
                 {"C:\\Program Files\\Removable Storage\\service.exe", true}};
    for (const auto& c : cases) {
        // Each case gets a new registry so a value left by the previous case cannot leak into this
        // one.
        registry = std::make_shared<platform::MemoryRegistry>();
        // The key exists in every case, so the first case checks a key that has no image path
        // value.
        registry->createKey(platform::RegHive::LocalMachine, win::text::kClientServiceKey,
                            platform::RegAccessReadWrite);
        if (c.imagePath != nullptr)
            setImagePath(text::fromUtf8(c.imagePath));
        win::CKVExplorerApp app;
        FakeUiPort ui;
        // Failures are labelled with the image path under test.
        SCOPED_TRACE(c.imagePath == nullptr ? "(no value)" : c.imagePath);
        EXPECT_EQ(start(app, ui), c.refused ? win::StartupResult::Refused : win::StartupResult::Run);
        if (c.refused)
            EXPECT_EQ(ui.messages(),
                      std::vector<std::u16string>{std::u16string(win::text::kClientInstalled)});
        else
            EXPECT_TRUE(ui.messages().empty());
    }
}

TEST_F(StartupTest, TemporaryFolderIsPrivateAndItsFailureOnlyTold) {
    setDrive(DriveKind::Removable);
    {
        win::CKVExplorerApp app;
        FakeUiPort ui;
        ASSERT_EQ(start(app, ui), win::StartupResult::Run);
        const fs::path temp = app.temporaryFolder();
        // The temporary folder is the fixed name KVTemp inside the runtime folder that start
        // passes in.
        EXPECT_EQ(temp, runtime / "KVTemp");
        struct stat st {};
        // lstat does not follow links, so S_ISDIR here proves a real directory, and the mode check
        // proves it is open to its owner alone.
        ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A link planted where the folder goes is not followed: the internal error, and start-up goes on.
    // (Only a session's clean-up removes the folder; this one had none.)
    fs::remove(runtime / "KVTemp");
    fs::create_directories(dir / "elsewhere");
    // A symlink to a folder elsewhere now sits where the temporary folder would be made.
    fs::create_directory_symlink(dir / "elsewhere", runtime / "KVTemp");
    win::CKVExplorerApp app;
    FakeUiPort ui;
    // Start-up still runs. It reports one kInternalError and leaves the temporary folder unset, so
    // no working copies can land through the link.
    EXPECT_EQ(start(app, ui), win::StartupResult::Run);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kInternalError)});
    EXPECT_TRUE(app.temporaryFolder().empty());
}

TEST_F(StartupTest, PolicyComesFromTheRunningProgram) {
    setDrive(DriveKind::Removable);
    policy::PolicyBlock block;
    block.maxIncorrectPasswordAttempts = 5;
    block.minPasswordLength = 12;
    block.encryptionMethod = 2;
    // The block is written into the program file itself, and start reads it back from the program
    // path given in the platform.
    ASSERT_EQ(policy::writePolicyBlock(exe.string(), block), S_OK);
    win::CKVExplorerApp app;
    FakeUiPort ui;
    ASSERT_EQ(start(app, ui), win::StartupResult::Run);
    EXPECT_EQ(app.policy().maxIncorrectPasswordAttempts, 5);
    EXPECT_EQ(app.policy().minPasswordLength, 12);
    EXPECT_EQ(app.policy().encryptionMethod, 2);
    EXPECT_EQ(app.cryptoSetupResult(), S_OK) << "the crypto module passed its self test";
}

// Drive mode compares against drive.string() unchanged, while folder mode compares against
// fs::canonical of the folder, so a folder binding stores the resolved absolute path.
TEST_F(StartupTest, DriveAndFolderBindings) {
    // --drive: any path on a removable drive binds the drive's root.
    setDrive(DriveKind::Removable, BusType::Usb);
    fs::create_directories(drive / "Reports");
    {
        win::CKVExplorerApp app;
        FakeUiPort ui;
        ASSERT_EQ(start(app, ui, {win::BindMode::Drive, (drive / "Reports").string()}),
                  win::StartupResult::Run);
        EXPECT_EQ(app.boundRoot(), drive.string());
        EXPECT_EQ(app.bindMode(), win::BindMode::Drive);
    }
    // --drive on an internal disk: refused like a start from it.
    setDrive(DriveKind::Fixed, BusType::Other);
    {
        win::CKVExplorerApp app;
        FakeUiPort ui;
        // A fixed drive on an internal bus refuses a --drive bind just as it refuses a start from
        // that drive, with the same kNotRemovable message.
        EXPECT_EQ(start(app, ui, {win::BindMode::Drive, drive.string()}), win::StartupResult::Refused);
        EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kNotRemovable)});
    }
    // --bind-folder: the folder itself, whatever holds it; an optical volume still counts as optical.
    for (DriveKind kind : {DriveKind::Fixed, DriveKind::RamDisk, DriveKind::Optical}) {
        // BusType::Other makes the Fixed case one that a start or --drive bind would refuse, so a
        // successful run here shows that folder binding skips the removable check.
        setDrive(kind, BusType::Other);
        win::CKVExplorerApp app;
        FakeUiPort ui;
        ASSERT_EQ(start(app, ui, {win::BindMode::Folder, (drive / "Reports").string()}),
                  win::StartupResult::Run);
        EXPECT_EQ(app.boundRoot(), fs::canonical(drive / "Reports").string());
        EXPECT_EQ(app.bindMode(), win::BindMode::Folder);
        EXPECT_EQ(app.boundDeviceIsOptical(), kind == DriveKind::Optical);
        EXPECT_TRUE(ui.messages().empty());
    }
}

// ---- drives coming and going ------------------------------------------------------------------------------

TEST_F(StartupTest, AnotherDriveIsAnnouncedAndItsRemovalChangesNothing) {
    setDrive(DriveKind::Removable, BusType::Usb);
    win::CKVExplorerApp app;
    FakeUiPort ui;
    ASSERT_EQ(start(app, ui), win::StartupResult::Run);
    // A copy is taken so the test can add and remove volumes without changing what the fake
    // reports to anything else.
    auto volumes = drives.volumes;

    // The new stick has device 7, distinct from the bound stick's device 2, so it counts as
    // another device.
    volumes.push_back(volume("/media/other", DriveKind::Removable, BusType::Usb, 7));
    EXPECT_EQ(app.onVolumesChanged(volumes, ui), win::DeviceEvent::NewDevice);
    EXPECT_EQ(ui.messages(), std::vector<std::u16string>{std::u16string(win::text::kNewDevice)});
    // The internal "/" disk was never counted: one at start, two now.
    EXPECT_EQ(app.deviceCount(), 2);

    // An internal disk or a network share coming is counted, not announced.
    volumes.push_back(volume("/mnt/data", DriveKind::Fixed, BusType::Other, 8));
    volumes.push_back(volume("/mnt/share", DriveKind::Network, BusType::Unknown, 9));
    EXPECT_EQ(app.onVolumesChanged(volumes, ui), win::DeviceEvent::None);
    EXPECT_EQ(ui.messages().size(), 1u);

    // The second stick goes: nothing changes.
    volumes.erase(volumes.begin() + 2);
    EXPECT_EQ(app.onVolumesChanged(volumes, ui), win::DeviceEvent::None);
    EXPECT_EQ(ui.messages().size(), 1u);
    EXPECT_EQ(app.boundRoot(), drive.string());
}

TEST_F(StartupTest, RemovingTheBoundDriveEndsTheSessionAfterTheCleanUp) {
    setDrive(DriveKind::Removable, BusType::Usb);
    win::CKVExplorerApp app;
    FakeUiPort ui;
    ASSERT_EQ(start(app, ui), win::StartupResult::Run);
    const fs::path temp = app.temporaryFolder();
    // A working-copy folder and file are placed in the temporary folder so endSession has
    // something to overwrite and remove.
    fs::create_directories(temp / "0f1e2d3c-aaaa-bbbb-cccc-000000000000");
    writeText(temp / "0f1e2d3c-aaaa-bbbb-cccc-000000000000" / "report.pdf", "plaintext working copy");
    const SecureWString password(u"Device-Passw0rd");
    app.setDeviceDefaultPassword(password);
    ASSERT_TRUE(app.deviceDefaultPasswordSet());

    auto volumes = drives.volumes;
    // The bound stick is the last of the two volumes setDrive made, so popping it leaves only "/".
    volumes.pop_back(); // the stick is gone
    EXPECT_EQ(app.onVolumesChanged(volumes, ui), win::DeviceEvent::BoundDeviceRemoved);
    EXPECT_FALSE(app.deviceDefaultPasswordSet());
    EXPECT_FALSE(app.deviceDefaultPasswordEverSet()) << "the value itself is gone, not only suspended";
    EXPECT_EQ(app.deviceCount(), 0);
    // endSession is called only after the removal event. The removal itself cleared the device's
    // default password and its count, but the files go only in this call.
    app.endSession(ui);
    EXPECT_FALSE(fs::exists(temp)) << "working copies overwritten and removed";
    EXPECT_TRUE(app.sessionPasswords().empty());
    EXPECT_TRUE(ui.messages().empty()) << "nothing was left, so no retry question";
}

} // namespace
