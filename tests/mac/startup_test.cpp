// Start-up on fake drives: finding the bound drive, refusals, the device properties, the temporary
// folder, volume notifications and the quit paths; and the command line.
#include "mac/command_line.h"
#include "mac/rs_util.h"
#include "mac_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace mactest;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A second process that holds the lock of a folder until `release` is called: a running instance.
class LockHolder {
public:
    explicit LockHolder(const std::string& folder) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
            char wait = 0;
            [[maybe_unused]] auto got = ::read(hold[0], &wait, 1); // until the test lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_release = hold[1];
        char byte = 0;
        m_holding = ::read(ready[0], &byte, 1) == 1 && byte == 1;
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool holding() const { return m_holding; }
    void release() {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_holding = false;
};

// Whether another process could take the lock of the folder now.
bool lockableByAnotherProcess(const std::string& folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Startup, OneMediumIsChosenWithoutComparingDates) {
    Harness h;
    const std::string stick = h.medium("STICK");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.session.applicationRootPath, stick);
    EXPECT_EQ(h.app.lines.front(), "correct app path");
    EXPECT_TRUE(h.sheets.shown.empty());
    // The tree selected the drive's root, and the table shows it.
    EXPECT_EQ(h.outlineView.selectedRow(), 0);
    ASSERT_TRUE(h.session.selectedItem);
    EXPECT_EQ(h.session.selectedItem->fullPath(), stick);
    EXPECT_EQ(h.names(), std::vector<std::u16string>{u"Ferrymac"});
    EXPECT_EQ(h.table.cryptoSetup(), RSCryptoLib::SetupResult::Ok);
}

// Two media carry the program: the one whose image was made within 5 seconds of the running image
// wins; else the last match; a medium whose image date cannot be read is passed over.
TEST(Startup, TwoMediaAreToldApartByTheImageDate) {
    const struct {
        std::optional<double> a, b; // creation dates of the images on A and B (the running image: 1000)
        const char* chosen;
    } cases[] = {
        {1010.0, 1003.0, "B"},       // B within 5 s
        {1004.9, 1003.0, "A"},       // both within: the first found
        {995.5, 1100.0, "A"},        // earlier by 4.5 s is within too
        {1010.0, 993.0, "B"},        // none within: the last match
        {1005.0, 1200.0, "B"},       // exactly 5.0 s is not within
        {1010.0, std::nullopt, "A"}, // B unreadable: passed over
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        Harness h;
        const std::string a = h.medium("A");
        const std::string b = h.medium("B");
        h.dates.dates[h.programFolder] = at(1000);
        if (c.a)
            h.dates.dates[a + "/Ferrymac/Ferrymac.dmg"] = at(*c.a);
        if (c.b)
            h.dates.dates[b + "/Ferrymac/Ferrymac.dmg"] = at(*c.b);
        const bool started = h.start();
        if (c.chosen == nullptr) {
            EXPECT_FALSE(started);
            continue;
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(h.session.applicationRootPath, std::string(c.chosen) == "A" ? a : b) << c.chosen;
    }
}

TEST(Startup, WithoutTheRunningImagesDateTheFirstMatchIsTaken) {
    Harness h;
    h.medium("plain", false);
    const std::string a = h.medium("A");
    h.medium("B");
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.session.applicationRootPath, a);
}

TEST(Startup, NoMediumWithTheProgramEndsBeforeAnyWindowIsUsed) {
    Harness h;
    h.medium("plain", false);
    const std::string wrongCase = h.medium("lower", false);
    writeText(fs::path(wrongCase) / "ferrymac" / "Ferrymac.dmg", "x"); // names compare exactly
    const std::string top = h.medium("top", false);
    writeText(fs::path(top) / "Ferrymac.dmg", "x");
    h.drives.volumes.push_back(
        volume((h.dir / "internal").string(), "ext4", DriveKind::Fixed, BusType::Other));
    fs::create_directories(h.dir / "internal" / "Ferrymac");
    writeText(h.dir / "internal" / "Ferrymac" / "Ferrymac.dmg", "x"); // not a removable medium

    EXPECT_FALSE(h.start());
    ASSERT_EQ(h.sheets.shown.size(), 1u);
    EXPECT_EQ(h.sheets.shown[0].description, "okButtonDlg");
    EXPECT_EQ(h.sheets.shown[0].text, shippedStrings().localizedString("MESSAGE_CANNOT_FIND_ACCESS_UTILITY"));
    EXPECT_EQ(h.sheets.shown[0].parent, SheetParent::None);
    EXPECT_EQ(h.app.terminatedWith, 1);
    EXPECT_FALSE(contains(h.app.lines, "correct app path"));
    EXPECT_TRUE(fs::is_empty(h.runtime)); // no temporary folder was made
    EXPECT_EQ(h.outlineView.numberOfRows(), 0);
}

TEST(Startup, ADriveThatIsNotARemovableMediumIsRefused) {
    Harness h;
    fs::create_directories(h.dir / "disk");
    h.drives.volumes.push_back(volume((h.dir / "disk").string(), "ext4", DriveKind::Fixed, BusType::Other));
    bool tempExistedAtEnd = true;
    h.app.onTerminate = [&] { tempExistedAtEnd = !fs::is_empty(h.runtime); };
    EXPECT_FALSE(h.start(drive((h.dir / "disk").string())));
    ASSERT_EQ(h.sheets.shown.size(), 1u);
    EXPECT_EQ(h.sheets.shown[0].text,
              shippedStrings().localizedString("MESSAGE_INCORRECT_PATH_FOR_APP_LAUNCH"));
    EXPECT_EQ(h.sheets.shown[0].parent, SheetParent::None);
    EXPECT_EQ(h.app.terminatedWith, 1);
    EXPECT_FALSE(tempExistedAtEnd);
}

TEST(Startup, DriveAndBindFolderOptions) {
    {
        Harness h;
        h.medium("A");
        const std::string b = h.medium("B", false);
        ASSERT_TRUE(h.start(drive(b)));
        EXPECT_EQ(h.session.applicationRootPath, b);
        EXPECT_FALSE(h.session.boundToFolder);
    }
    {
        Harness h; // no removable media at all
        const fs::path folder = h.dir / "demo";
        writeText(folder / "a.txt", "a");
        h.drives.volumes.push_back(volume("/", "ext4", DriveKind::Fixed, BusType::Other));
        ASSERT_TRUE(h.start(bindFolder(folder.string())));
        EXPECT_TRUE(h.session.boundToFolder);
        EXPECT_EQ(h.names(), std::vector<std::u16string>{u"a.txt"});
    }
}

TEST(Startup, FileSystemTypeDecidesReadOnlyAndBlockSize) {
    const struct {
        const char* type;
        const char* subtype;
        DriveKind kind;
        const char* name;
        bool ntfs, optical;
        int sector;
    } cases[] = {
        {"vfat", "", DriveKind::Removable, "msdos", false, false, 512},
        {"exfat", "", DriveKind::Removable, "exfat", false, false, 512},
        {"udf", "", DriveKind::Optical, "udf", false, true, 2048},
        {"iso9660", "", DriveKind::Optical, "cd9660", false, true, 2048},
        {"ntfs3", "", DriveKind::Removable, "ntfs", true, false, 512},
        {"ntfs", "", DriveKind::Removable, "ntfs", true, false, 512},
        {"fuseblk", "ntfs-3g", DriveKind::Removable, "ntfs", true, false, 512},
        {"fuseblk.ntfs-3g", "ntfs-3g", DriveKind::Removable, "ntfs", true, false, 512},
        {"fuseblk.exfat", "exfat", DriveKind::Removable, "fuseblk.exfat", false, false, 512},
    };
    for (const auto& c : cases) {
        Harness h;
        h.medium("D", true, c.type, c.kind);
        h.drives.volumes.back().fileSystemSubtype = c.subtype;
        ASSERT_TRUE(h.start()) << c.type;
        const DeviceProperties& d = h.table.device();
        EXPECT_EQ(d.fileSystemTypeOfRS, c.name) << c.type;
        EXPECT_EQ(d.isNTFSDrive, c.ntfs) << c.type;
        EXPECT_EQ(d.isCDDVDMedia, c.optical) << c.type;
        EXPECT_EQ(d.sectorSizeForRsDevice, c.sector) << c.type;
        EXPECT_EQ(d.isReadOnly(), c.ntfs || c.optical) << c.type;
        // The NTFS notice, once, on the main window after launch.
        const auto notices =
            std::count_if(h.sheets.shown.begin(), h.sheets.shown.end(), [](const ShownSheet& s) {
                return s.text == shippedStrings().localizedString("MESSAGE_NTFS_DRIVE") &&
                       s.parent == SheetParent::MainWindow;
            });
        EXPECT_EQ(notices, c.ntfs ? 1 : 0) << c.type;
        h.outline.applicationDidFinishLaunching();
        EXPECT_EQ(h.sheets.shown.size(), static_cast<std::size_t>(notices)) << c.type;
    }
}

TEST(Startup, VolumesComingAndGoing) {
    Harness h;
    const std::string stick = h.medium("STICK");
    const std::string other = h.medium("OTHER", false);
    ASSERT_TRUE(h.start());
    const std::string temp = h.session.tempLocation;
    ASSERT_TRUE(fs::is_directory(temp));
    auto& notifier = h.outline.volumeNotifier();

    // Another volume goes away: a console line, nothing else.
    auto table = h.drives.volumes;
    table.erase(table.begin() + 1);
    notifier.mountTableChanged(table);
    EXPECT_EQ(h.app.lines.back(), "new volume has been unmounted notification received");
    EXPECT_FALSE(h.app.terminatedWith);
    EXPECT_TRUE(h.sheets.shown.empty());

    // A new drive: the notice on the main window; a RAM disk is no drive to the user.
    table.push_back(volume((h.dir / "media" / "NEW").string()));
    table.push_back(volume("/run/user/1000/tmp", "tmpfs", DriveKind::RamDisk, BusType::Unknown));
    notifier.mountTableChanged(table);
    ASSERT_EQ(h.sheets.shown.size(), 1u);
    EXPECT_EQ(h.sheets.shown[0].text, shippedStrings().localizedString("MESSAGE_NEW_RS_DEVICE_DETECTED"));
    EXPECT_EQ(h.sheets.shown[0].parent, SheetParent::MainWindow);
    EXPECT_EQ(h.app.lines.back(), "new volume has been mounted notification received");
    EXPECT_EQ(h.session.applicationRootPath, stick); // the bound drive does not change

    // The bound drive goes away: the temporary folder is deleted, then the program ends.
    bool tempExisted = true;
    h.app.onTerminate = [&] { tempExisted = fs::exists(temp); };
    table.erase(table.begin());
    notifier.mountTableChanged(table);
    EXPECT_EQ(h.app.terminatedWith, 0);
    EXPECT_FALSE(tempExisted);
    const std::vector<std::string> tail(h.app.lines.end() - 2, h.app.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"new volume has been unmounted notification received",
                                              "terminating the app"}));
    const auto shownBefore = h.sheets.shown.size();
    table.push_back(volume((h.dir / "media" / "LATE").string()));
    notifier.mountTableChanged(table);
    EXPECT_EQ(h.sheets.shown.size(), shownBefore);
    (void)other;
}

TEST(Startup, UnmountComparesWholePathComponents) {
    Harness h;
    h.medium("STICK");
    ASSERT_TRUE(h.start());
    auto& notifier = h.outline.volumeNotifier();
    EXPECT_FALSE(notifier.volumeDidUnmount((h.dir / "media" / "STIC").string()));
    EXPECT_FALSE(notifier.volumeDidUnmount((h.dir / "media" / "STICK2").string()));
    EXPECT_FALSE(h.app.terminatedWith);
    EXPECT_EQ(notifier.getRSPath(), (h.dir / "media" / "STICK").string() + "/");
    EXPECT_TRUE(notifier.volumeDidUnmount((h.dir / "media" / "STICK").string()));
}

// A running instance is told by the lock it holds on its folder, not by a process id (which another
// process id namespace does not see, or sees as another process).
TEST(Startup, TheTemporaryFolderIsPrivateAndOnlyLeftoversOfEndedRunsAreWiped) {
    Harness h;
    h.medium("STICK");
    const std::string running = h.runtime + "/Ferrymac-999999999"; // no such process id here
    const std::string dead = h.runtime + "/Ferrymac-1";             // a process id that does run
    const std::string foreign = h.runtime + "/Ferrymac-999999998";
    const std::string linked = h.runtime + "/Ferrymac-999999997";
    for (const auto& folder : {running, dead, foreign})
        writeText(fs::path(folder) / "left.txt", "plaintext of another run");
    fs::permissions(running, fs::perms::owner_all);
    fs::permissions(dead, fs::perms::owner_all);
    fs::permissions(foreign, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const fs::path outside = h.dir / "outside";
    writeText(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, linked);
    LockHolder instance(running);
    ASSERT_TRUE(instance.holding());

    ASSERT_TRUE(h.start());
    const std::string own = h.session.tempLocation;
    EXPECT_TRUE(own.starts_with(h.runtime + "/Ferrymac-")) << own;
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_TRUE(fs::is_empty(own));
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(lockableByAnotherProcess(own));             // held while the program runs
    EXPECT_TRUE(fs::exists(fs::path(running) / "left.txt")); // a running instance's folder is kept
    EXPECT_FALSE(fs::exists(dead));                          // an ended run's folder is wiped
    EXPECT_TRUE(fs::exists(fs::path(foreign) / "left.txt")); // not a private folder: not ours to remove
    EXPECT_TRUE(fs::is_symlink(linked));                     // a link is never followed
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // That instance ends: the next start-up wipes its folder, and leaves this one's alone.
    instance.release();
    writeText(fs::path(own) / "opened.txt", "a decrypted copy");
    RSUtil::removeStaleTempFolders(h.runtime);
    EXPECT_FALSE(fs::exists(running));
    EXPECT_TRUE(fs::exists(fs::path(own) / "opened.txt"));
}

TEST(Startup, EveryQuitPathDeletesTheTemporaryFolderFirst) {
    using Quit = void (*)(OutlineViewController&);
    const Quit paths[] = {
        [](OutlineViewController& c) { c.quitApplication(); },
        [](OutlineViewController& c) { c.handleQuitEvent(); },
        [](OutlineViewController& c) { c.windowWillClose(); },
        [](OutlineViewController& c) { EXPECT_TRUE(c.applicationShouldTerminateAfterLastWindowClosed()); },
    };
    for (const Quit quit : paths) {
        Harness h;
        h.medium("STICK");
        ASSERT_TRUE(h.start());
        writeText(fs::path(h.session.tempLocation) / "opened.txt", "a decrypted copy");
        std::optional<bool> tempExisted; // when termination was asked for
        h.app.onTerminate = [&] { tempExisted = fs::exists(h.session.tempLocation); };
        quit(h.outline);
        EXPECT_FALSE(fs::exists(h.session.tempLocation));
        EXPECT_NE(tempExisted, true);
    }
}

TEST(CommandLine, OptionsAndErrors) {
    test_support::TempDir dir;
    fs::create_directories(dir / "d");
    const std::string v = "1.0.0.0";
    const auto ok = parseCommandLine({"ferrymac", "--bind-folder", (dir / "d" / ".." / "d").string()}, v);
    ASSERT_TRUE(ok.proceed);
    EXPECT_EQ(ok.options.bind.bindFolder, fs::canonical(dir / "d").string());

    const struct {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{"ferrymac", "--version"}, 0, "ferrymac 1.0.0.0"},
        {{"ferrymac", "--help"}, 0, "--bind-folder"},
        {{"ferrymac", "--drive", (dir / "d").string(), "--bind-folder", (dir / "d").string()}, 2, "excludes"},
        {{"ferrymac", "--drive", (dir / "missing").string()}, 2, "not a folder"},
        {{"ferrymac", "--frobnicate"}, 2, "frobnicate"},
        {{"ferrymac", "--screenshots", (dir / "shots").string()}, 2, "--bind-folder"},
    };
    for (const auto& c : cases) {
        const auto r = parseCommandLine(c.args, v);
        EXPECT_FALSE(r.proceed) << c.args[1];
        EXPECT_EQ(r.exitStatus, c.status) << c.args[1];
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
        EXPECT_EQ(r.toStandardError, c.status != 0);
    }
}

} // namespace
