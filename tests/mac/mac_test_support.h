// Fakes at the program's seams (drives, creation dates, the desktop, the sheets, the application, the
// tree and table views) and helpers that write real files, real encrypted ones included.
#pragma once

#include "mac/outline_view_controller.h"
#include "mac/outline_view_node.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"
#include "mac/table_view_controller.h"
#include "mac/workspace.h"

#include "fake_file_work.h"

#include "container/container_support.h"
#include "macformat/rs_file_parser.h"
#include "platform/text.h"
#include "tlv/key_request_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <set>

namespace mactest {

using namespace ferry::mac;
namespace fs = std::filesystem;
using ferry::platform::BusType;
using ferry::platform::DriveKind;
using ferry::platform::MountedVolume;

// Builds a fake mounted volume with a fixed source of /dev/fake; by default it is a removable USB
// vfat drive.
inline MountedVolume volume(const std::string& mountPoint, const std::string& type = "vfat",
                            DriveKind kind = DriveKind::Removable, BusType bus = BusType::Usb,
                            std::uint64_t device = 0) {
    MountedVolume v;
    v.mountPoint = mountPoint;
    v.source = "/dev/fake";
    v.fileSystemType = type;
    v.kind = kind;
    v.bus = bus;
    // A zero device means none was given, so the id is hashed from the mount point: the same path
    // gives the same id on every call, and different paths usually give different ids.
    v.deviceId = device != 0 ? device : std::hash<std::string>{}(mountPoint);
    return v;
}

// Tests fill volumes directly; both lookups read only that list.
class FakeDrives final : public ferry::platform::DriveFacts {
public:
    std::vector<MountedVolume> volumes;

    std::vector<MountedVolume> mountedVolumes() const override { return volumes; }
    // Finds the deepest mount point holding the path. The root "/" matches every path, and other
    // mount points match only whole path components. With volumes "/" and "/media/STICK", the path
    // "/media/STICK/a" matches both and the longer STICK wins, while "/media/STICKS" matches only
    // "/". On equal lengths the first listed is kept, because the comparison is strict.
    std::optional<MountedVolume> volumeOf(const std::string& path) const override {
        const MountedVolume* best = nullptr;
        for (const auto& v : volumes)
            if ((path == v.mountPoint || v.mountPoint == "/" || path.starts_with(v.mountPoint + "/")) &&
                (best == nullptr || v.mountPoint.size() > best->mountPoint.size()))
                best = &v;
        return best == nullptr ? std::nullopt : std::optional<MountedVolume>(*best);
    }
};

// Lookups are by exact path string with no normalising, so a path with no entry has no creation
// date.
class FakeDates final : public FileDates {
public:
    std::map<std::string, TimePoint> dates;
    std::optional<TimePoint> creationDate(const std::string& path) const override {
        const auto it = dates.find(path);
        return it == dates.end() ? std::nullopt : std::optional<TimePoint>(it->second);
    }
};

// Turns seconds since the clock's epoch into a TimePoint; duration_cast truncates any fraction
// finer than TimePoint's tick.
inline TimePoint at(double seconds) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

// Kinds by extension, the plain case-insensitive comparison.
class FakeDesktop final : public Desktop {
public:
    std::vector<std::string> opened;
    // A folder always gets the same kind. A path with no dot gets an empty kind. Otherwise the
    // text after the last dot is used as is for both the type and the "<ext> file" name, so
    // "a.TXT" gives "TXT file" with type "TXT".
    FileKind kindOf(const std::string& path, bool isFolder) const override {
        if (isFolder)
            return {u"Folder", "inode/directory"};
        const auto dot = path.rfind('.');
        if (dot == std::string::npos)
            return {};
        const std::string ext = path.substr(dot + 1);
        return {ferry::text::fromUtf8(ext + " file"), ext};
    }
    // Records each path in opened and always reports success, with nothing actually opened.
    bool openWithDefaultApplication(const std::string& path) override {
        opened.push_back(path);
        return true;
    }
    // Uses the plain case-insensitive comparison rather than a locale-aware one, so sort orders in
    // tests do not depend on the machine.
    int compareLocalizedCaseInsensitive(std::u16string_view a, std::u16string_view b) const override {
        return compareCaseInsensitive(a, b);
    }
};

class RecordingApp final : public AppPort {
public:
    // Every console line, in the order written.
    std::vector<std::string> lines;
    std::optional<int> terminatedWith;
    // What was at the temporary folder's path when termination was asked for.
    std::function<void()> onTerminate;
    void consoleLine(std::string_view line) override { lines.emplace_back(line); }
    // The hook runs on each call, before the status is stored; only the first status is kept, so a
    // later terminate cannot overwrite it.
    void terminate(int status) override {
        if (onTerminate)
            onTerminate();
        if (!terminatedWith)
            terminatedWith = status;
    }
};

// One record per sheet, alert or panel shown, in the order they appeared.
struct ShownSheet {
    std::string description; // the window description ("okButtonDlg", ...)
    std::u16string text;
    SheetParent parent;
};

// A password sheet's answer: what is typed and the boxes ticked, or Cancel (none).
using PasswordTry = std::optional<PasswordEntry>;

// Builds a typed answer; the password and confirmation are copied character by character into the
// entry's own storage.
inline PasswordTry typed(std::u16string password, std::u16string confirmation = {}, bool ddp = false,
                         bool same = false) {
    PasswordEntry e;
    e.password.assign(password.begin(), password.end());
    e.confirmation.assign(confirmation.begin(), confirmation.end());
    e.deviceDefaultBox = ddp;
    e.samePasswordForAllBox = same;
    return e;
}

// Plays the user from a script. A yes/no question without a scripted answer gets Return, which
// presses its default button.
class ScriptedSheets : public SheetPort {
public:
    std::vector<ShownSheet> shown;
    // Each script queue below is consumed from the front, one item per matching sheet.
    std::deque<bool> yesNoAnswers;
    std::deque<PasswordTry> passwordTries;
    std::deque<int> copyEncryptRows;
    std::deque<int> alertButtons;
    std::deque<std::vector<std::string>> panelChoices;
    // Counts splash screens begun minus those ended, so a nonzero value after a flow means a
    // splash was left open.
    int splashOpen = 0;

    // An OK-only dialog is recorded and then dismissed at once.
    void runOkButtonDlg(okButtonDlgHandler& sheet, SheetParent parent) override {
        shown.push_back({sheet.windowDescription(), sheet.textFieldTitleValue, parent});
        sheet.clickOK();
    }
    void runYesNoDlg(YesNoDlgHandler& sheet, SheetParent parent) override {
        shown.push_back({sheet.windowDescription(), sheet.textFieldTitleValue, parent});
        bool yes = sheet.yesIsDefault; // Return
        if (!yesNoAnswers.empty()) {
            yes = yesNoAnswers.front();
            yesNoAnswers.pop_front();
        }
        yes ? sheet.clickYes() : sheet.clickNo();
    }
    // With no scripted row, row 0 is chosen.
    void runCopyEncryptSheet(CopyEncryptSheet& sheet, SheetParent parent) override {
        shown.push_back({sheet.windowDescription(), sheet.txtValue, parent});
        int row = 0;
        if (!copyEncryptRows.empty()) {
            row = copyEncryptRows.front();
            copyEncryptRows.pop_front();
        }
        sheet.clickOK(row);
    }
    // Types each scripted try and presses OK until the sheet ends; a scripted Cancel, or the end of the
    // script, presses Cancel.
    void passwordLoop(PasswordSheet& sheet, SheetParent parent) {
        shown.push_back({sheet.description(), sheet.txtFieldValue, parent});
        while (!sheet.isValidPassword) {
            // A scripted nullopt is Cancel and is consumed; an empty script is also Cancel but
            // consumes nothing. For the script {wrong, nullopt} the sheet first gets ok(wrong) and
            // then cancel().
            const bool cancel = passwordTries.empty() || !passwordTries.front();
            // Copied before pop_front, which destroys the front element.
            const PasswordTry attempt = cancel ? std::nullopt : passwordTries.front();
            if (!passwordTries.empty())
                passwordTries.pop_front();
            if (cancel)
                sheet.cancel();
            else
                sheet.ok(*attempt);
        }
    }
    // All three password sheets share the same scripted loop.
    void runEncryptionPasswordSheet(EncryptionPasswordSheet& sheet, SheetParent parent) override {
        passwordLoop(sheet, parent);
    }
    void runDecryptionPasswordSheet(DecryptionPasswordSheet& sheet, SheetParent parent) override {
        passwordLoop(sheet, parent);
    }
    void runSetDeviceDefaultPasswordSheet(SetDeviceDefaultPasswordSheet& sheet, SheetParent parent) override {
        passwordLoop(sheet, parent);
    }
    // A splash screen is not dismissed here; it stays counted until endSplashScreen.
    void beginSplashScreen(SplashScreen& sheet, SheetParent parent) override {
        shown.push_back({sheet.windowDescription(), sheet.textFieldTitleValue, parent});
        ++splashOpen;
    }
    void endSplashScreen(SplashScreen&) override { --splashOpen; }
    // Alerts are recorded as "alert"; with no scripted button the return code is 0.
    void runAlertSheet(AlertSheet& alert, SheetParent parent) override {
        shown.push_back({"alert", alert.text, parent});
        alert.returnCode = 0;
        if (!alertButtons.empty()) {
            alert.returnCode = alertButtons.front();
            alertButtons.pop_front();
        }
    }
    // Each scripted choice is offered in turn; one the panel refuses leaves it up for the next. The end
    // of the script presses Cancel.
    void runOpenPanel(OpenPanel& panel, SheetParent parent) override {
        shown.push_back({"panel", panel.title, parent});
        // Cleared first, so an empty chosen list is what Cancel looks like to the caller.
        panel.chosen.clear();
        while (!panelChoices.empty()) {
            std::vector<std::string> choice = panelChoices.front();
            panelChoices.pop_front();
            // The refuses check applies only to single-path choices; a choice of several paths is
            // accepted without it.
            if (panel.refuses && choice.size() == 1 && panel.refuses(choice.front()))
                continue;
            panel.chosen = std::move(choice);
            return;
        }
    }

    // The text of every shown sheet, in order, for assertions on messages.
    std::vector<std::u16string> texts() const {
        std::vector<std::u16string> out;
        for (const auto& s : shown)
            out.push_back(s.text);
        return out;
    }
};

// The tree as a list of visible rows over the controller's data source. Reloading forgets which nodes
// were expanded (the nodes are new), as a real tree does.
class FakeOutlineView final : public OutlineViewPort {
public:
    // Holds the controller by reference, so the controller must outlive this view.
    explicit FakeOutlineView(OutlineViewController& controller) : m_controller(controller) {}

    // Takes a fresh root from the controller and drops expansion and selection without notifying
    // the controller.
    void reloadData() override {
        m_root = m_controller.rootItem();
        m_expanded.clear();
        m_selected = -1;
    }
    // Rows are recomputed from the controller on every call, so they reflect the latest expansion
    // state.
    int numberOfRows() const override { return static_cast<int>(rows().size()); }
    // Rows out of range give nullptr instead of failing.
    OutlineViewNode* itemAtRow(int row) const override {
        const auto r = rows();
        return row >= 0 && row < static_cast<int>(r.size()) ? r[static_cast<std::size_t>(row)] : nullptr;
    }
    // Gives -1 for a node that is unknown or hidden under a collapsed ancestor.
    int rowForItem(const OutlineViewNode* node) const override {
        const auto r = rows();
        const auto it = std::find(r.begin(), r.end(), node);
        return it == r.end() ? -1 : static_cast<int>(it - r.begin());
    }
    bool isItemExpanded(const OutlineViewNode* node) const override { return m_expanded.count(node) > 0; }
    // Nodes the controller calls unexpandable are ignored. Expanding a node inside a collapsed
    // parent is remembered, but its children appear only once the parent is expanded.
    void expandItem(OutlineViewNode* node) override {
        if (m_controller.isItemExpandable(node))
            m_expanded.insert(node);
    }
    int selectedRow() const override { return m_selected; }
    // Loads the tree lazily if it was never loaded. The row is not range-checked, and the
    // controller is notified even when the same row is selected again.
    void selectRow(int row) override {
        if (m_root == nullptr)
            reloadData();
        m_selected = row;
        m_controller.outlineViewSelectionDidChange();
    }
    // Deselecting when nothing is selected sends no notification.
    void deselectAll() override {
        if (m_selected == -1)
            return;
        m_selected = -1;
        m_controller.outlineViewSelectionDidChange();
    }
    // Only this node is collapsed; its descendants keep their expanded state and reappear with it
    // when it is expanded again.
    void collapse(OutlineViewNode* node) { m_expanded.erase(node); }
    // The relative path of each visible row, top to bottom.
    std::vector<std::string> visibleNames() const {
        std::vector<std::string> out;
        for (auto* n : rows())
            out.push_back(n->relativePath());
        return out;
    }

private:
    // A depth-first preorder walk over an explicit stack, with the root as row 0. Children are
    // pushed last to first, so child 0 is popped first. With the root expanded over A and B, and A
    // expanded over a1, the rows are root, A, a1, B.
    std::vector<OutlineViewNode*> rows() const {
        std::vector<OutlineViewNode*> out;
        if (m_root == nullptr)
            return out;
        std::vector<OutlineViewNode*> pending{m_root.get()};
        while (!pending.empty()) {
            OutlineViewNode* n = pending.back();
            pending.pop_back();
            out.push_back(n);
            if (!isItemExpanded(n))
                continue;
            for (int i = m_controller.numberOfChildrenOfItem(n) - 1; i >= 0; --i)
                pending.push_back(m_controller.childOfItem(i, n));
        }
        return out;
    }

    OutlineViewController& m_controller;
    // Owning the root keeps the tree's nodes alive between reloads.
    std::shared_ptr<OutlineViewNode> m_root;
    // Nodes are compared by address, which is why a reload, bringing new nodes, must clear this
    // set.
    std::set<const OutlineViewNode*> m_expanded;
    int m_selected = -1;
};

// Its public fields let tests read what the controller asked of the table and set the user's
// selection.
class FakeTableView final : public TableViewPort {
public:
    std::vector<int> selection;
    int recent = -1;
    int reloads = 0;
    bool changing = false;
    bool focused = false;
    std::string sortColumn;
    bool reversed = false;

    // The flag is set before rows change and cleared by the next reload, which is also counted.
    void rowsWillChange() override { changing = true; }
    void reloadData() override {
        changing = false;
        ++reloads;
    }
    // Returns a sorted copy; selection itself keeps the click order so that recent stays
    // meaningful.
    std::vector<int> selectedRowIndexes() const override {
        auto s = selection;
        std::sort(s.begin(), s.end());
        return s;
    }
    // The most recently selected row if it is still selected, otherwise the highest one, otherwise
    // -1. For example, select({5, 2}) gives selectedRow 2 and selectedRowIndexes {2, 5}.
    int selectedRow() const override {
        if (std::find(selection.begin(), selection.end(), recent) != selection.end())
            return recent;
        return selection.empty() ? -1 : *std::max_element(selection.begin(), selection.end());
    }
    void selectRowIndexes(const std::vector<int>& rows) override {
        selection = rows;
        recent = rows.empty() ? -1 : rows.back();
    }
    void deselectAll() override {
        selection.clear();
        recent = -1;
    }
    void makeFirstResponder() override { focused = true; }
    void showSortColumn(std::string_view column, bool rev) override {
        sortColumn = std::string(column);
        reversed = rev;
    }
    // The user selects these rows, the last one most recently.
    void select(std::vector<int> rows) { selectRowIndexes(rows); }
};

// The string table the program ships.
inline const StringTable& shippedStrings() {
    // Loaded once, on the first call. A failed load is reported as a non-fatal test failure
    // carrying the error text, and the table is still returned.
    static const StringTable table = [] {
        StringTable t;
        std::string error;
        const fs::path path = fs::path(FERRY_DEFAULT_BIN_DIR) / "en.lproj" / "Localizable.strings";
        EXPECT_TRUE(t.load(path, &error)) << error;
        return t;
    }();
    return table;
}

// Creates missing parent folders and overwrites any existing file; binary mode writes the bytes
// with no newline translation.
inline void writeText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline BindOptions drive(const std::string& path) {
    BindOptions o;
    o.drive = path;
    return o;
}

inline BindOptions bindFolder(const std::string& path) {
    BindOptions o;
    o.bindFolder = path;
    return o;
}

// The program on fake drives: the controllers, a scripted user, the tree and the table as lists, started
// in the program's order.
struct Harness {
    // Members are initialised in this order, and later ones use earlier ones: the paths come from
    // dir, the controllers use session, workspace and the folders, and work is bound before table
    // takes it.
    test_support::TempDir dir;
    FakeDrives drives;
    FakeDates dates;
    FakeDesktop desktop;
    ScriptedSheets sheets;
    RecordingApp app;
    Session session;
    Workspace workspace{drives, dates};
    std::string runtime = (dir / "run").string();
    std::string programFolder = (dir / "app").string();
    OutlineViewController outline{session, workspace, shippedStrings(),
                                  sheets,  app,       StartupFacts{programFolder, runtime}};
    FakeFileWork files;
    MacFileWork& work; // the flows' file work: the stand-in unless another is given
    TableViewController table{session, workspace, desktop, shippedStrings(), sheets, app, work};
    FakeOutlineView outlineView{outline};
    FakeTableView tableView;

    // The given file work is not owned and must outlive the harness. The folders are created here,
    // after the controllers are built, and the runtime folder is limited to its owner.
    explicit Harness(MacFileWork* fileWork = nullptr) : work(fileWork != nullptr ? *fileWork : files) {
        fs::create_directories(programFolder);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }

    // A removable medium mounted at dir/media/<name>, optionally carrying the program's folder and image.
    std::string medium(const std::string& name, bool withProgram = true, const std::string& type = "vfat",
                       DriveKind kind = DriveKind::Removable) {
        // The program image written here is a small text file named Ferrymac.dmg; the volume gets
        // an id hashed from its mount point.
        const fs::path mount = dir / "media" / name;
        fs::create_directories(mount);
        if (withProgram)
            writeText(mount / "Ferrymac" / "Ferrymac.dmg", "image");
        drives.volumes.push_back(volume(mount.string(), type, kind));
        return mount.string();
    }

    // Start-up as the program runs it; false when it ended.
    bool start(const BindOptions& options = {}) {
        if (!outline.init(options))
            return false;
        table.viewDidLoad(tableView);
        if (!outline.awakeFromNib(outlineView))
            return false;
        outline.applicationDidFinishLaunching();
        return !app.terminatedWith.has_value();
    }

    // Names in the table's current row order.
    std::vector<std::u16string> names() const {
        std::vector<std::u16string> out;
        for (const auto& r : table.fileRecords())
            out.push_back(r.name);
        return out;
    }
};

// The flows' tests: a drive "STICK" (without the program's files) and a folder "out" off it.
class FlowTest : public ::testing::Test {
protected:
    explicit FlowTest(MacFileWork* fileWork = nullptr) : h(fileWork) {
        // STICK carries no program files, and out is outside its mount point.
        root = fs::path(h.medium("STICK", false));
        out = h.dir / "out";
        fs::create_directories(out);
    }

    // A failed start aborts only this helper; the calling test must stop itself if it should not
    // go on.
    void start() { ASSERT_TRUE(h.start(drive(root.string()))); }

    // The drive as `ferry drive prepare` leaves it: programs at the top, their support folders, and the
    // manifest that lists them. Returns the files with their contents.
    std::map<fs::path, std::string> prepareDrive() {
        // Here Ferrymac.dmg is a folder holding the Mac program, unlike the file written by
        // medium().
        std::map<fs::path, std::string> files = {
            {root / "ferrywin", "the explorer program"},
            {root / "ferrymac.sh", "#!/bin/sh launcher"},
            {root / "FerryFiles" / "lib" / "libQt6Core.so.6", "a library"},
            {root / "Ferrymac" / "Ferrymac.dmg" / "ferrymac", "the Mac program"},
        };
        std::string manifest;
        for (const auto& [path, content] : files) {
            fs::create_directories(path.parent_path());
            std::ofstream(path) << content;
            // Each manifest line is a 64-zero digest, two spaces and the path relative to the
            // drive, for example "000…0  ferrywin". Lines follow the map's path order.
            manifest += std::string(64, '0') + "  " + path.lexically_relative(root).string() + "\n";
        }
        std::ofstream(root / "FerryFiles" / "manifest.sha256") << manifest;
        // The manifest is added to the returned map only after it is written, so it never lists
        // itself.
        files[root / "FerryFiles" / "manifest.sha256"] = manifest;
        return files;
    }

    // Selects the rows with these names (the table is sorted by name).
    void select(const std::vector<std::u16string>& names) {
        std::vector<int> rows;
        const auto& recs = h.table.fileRecords();
        for (const auto& name : names) {
            // With duplicate names the first matching row is used.
            const auto it =
                std::find_if(recs.begin(), recs.end(), [&](const FileRow& r) { return r.name == name; });
            // A missing name leaves this helper early, so the table's selection is left unchanged.
            ASSERT_NE(it, recs.end()) << ferry::text::toUtf8(name);
            rows.push_back(static_cast<int>(it - recs.begin()));
        }
        // Rows are selected in the order the names were given, so the last name becomes the most
        // recent selection.
        h.tableView.select(rows);
    }

    Harness h;
    fs::path root, out;
};

} // namespace mactest
