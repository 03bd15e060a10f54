// Ferrymac's file table on a folder of 10,000 files (half of them encrypted): building the rows (a
// directory read, the status, recognition and the MIME kind of every file, then the order by name) and
// sorting by each column, the way a click on its header does. The target: shown and sorted by any column
// within 1 s.
#include "mac/outline_view_node.h"
#include "mac/table_view_controller.h"
#include "macqt/qt_desktop.h"

#include "macformat/mac_file_reader.h"
#include "platform/text.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace ferry::mac;

constexpr int kFiles = 10000;

// The bytes of an encrypted file as the Mac reader recognises it: a UTF-16 header whose size field
// gives its length, filler and trailer to the 512-byte boundary, 4 KiB of content.
std::string encryptedFileBytes() {
    std::u16string text =
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--KVTRSFileHeaderSize=0x00000000-->"
        u"<KVTEncryptedDataFile version=\"3.4.0\"><FileInformation><filename><![CDATA[doc.txt]]>"
        u"</filename><created>Mon, 10 Jul 2009 16:11:20 UT-0800</created></FileInformation>"
        u"<AlignmentLength>512</AlignmentLength><WrappedKeys iv=\"oKGio6SlpqeoqaqrrK2urw==\" "
        u"hash=\"QwPkEGWu+P87fbZSlZ7hSWguwgB44vmRLkrvIWENjvo=\"><Password hashmethod=\"kdf2\">"
        u"<wrappedkey>9xlEbrCDKHeziZgMWxzuXA==</wrappedkey></Password></WrappedKeys>\r\n"
        u"</KVTEncryptedDataFile>\r\n";
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(text.size() * 2));
    for (int i = 0; i < 8; ++i)
        text[65 + static_cast<std::size_t>(i)] = static_cast<char16_t>(digits[i]);
    std::string bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    bytes.resize((bytes.size() + 8 + 511) / 512 * 512, '\0');
    bytes.append(4096, '\x5A');
    return bytes;
}

// The folder, made once: 5,000 encrypted files and 5,000 plain ones of several kinds and sizes, with
// modification times spread over three years.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "ferrymac-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_path = pattern;
        const std::string encrypted = encryptedFileBytes();
        const char* extensions[] = {".txt", ".pdf", ".jpg", ".docx", ".png", ".ods", ".mp3", ""};
        for (int i = 0; i < kFiles; ++i) {
            std::string name;
            std::string bytes;
            if (i % 2 == 0) {
                name = "Report " + std::to_string(i) + ".txt.xml";
                bytes = encrypted;
            } else {
                name = "file-" + std::to_string(i * 7919 % kFiles) + extensions[i % 8];
                bytes.assign(static_cast<std::size_t>(i * 37 % 5000), 'p');
            }
            const fs::path path = m_path / name;
            std::ofstream(path, std::ios::binary) << bytes;
            const timespec times[2] = {{1600000000 + i * 9461, 0},
                                       {1600000000 + (i * 7919 % kFiles) * 9461, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        m_ok = MacFileReader::validateKVRSFileEncryption(
            ferry::text::fromUtf8((m_path / "Report 0.txt.xml").string()));
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    bool ok() const { return m_ok; }

private:
    fs::path m_path;
    bool m_ok = false;
};

const Folder& folder() {
    static const Folder f;
    return f;
}

class NoDrives final : public ferry::platform::DriveFacts {
public:
    std::vector<ferry::platform::MountedVolume> mountedVolumes() const override { return {}; }
    std::optional<ferry::platform::MountedVolume> volumeOf(const std::string&) const override { return {}; }
};

class NoDates final : public FileDates {
public:
    std::optional<TimePoint> creationDate(const std::string&) const override { return {}; }
};

class NoSheets final : public SheetPort {
public:
    void runOkButtonDlg(okButtonDlgHandler&, SheetParent) override {}
    void runYesNoDlg(YesNoDlgHandler&, SheetParent) override {}
    void runCopyEncryptSheet(CopyEncryptSheet&, SheetParent) override {}
    void runEncryptionPasswordSheet(EncryptionPasswordSheet&, SheetParent) override {}
    void runDecryptionPasswordSheet(DecryptionPasswordSheet&, SheetParent) override {}
    void runSetDeviceDefaultPasswordSheet(SetDeviceDefaultPasswordSheet&, SheetParent) override {}
    void beginSplashScreen(SplashScreen&, SheetParent) override {}
    void endSplashScreen(SplashScreen&) override {}
    void runAlertSheet(AlertSheet&, SheetParent) override {}
    void runOpenPanel(OpenPanel&, SheetParent) override {}
};

class QuietApp final : public AppPort {
public:
    void consoleLine(std::string_view) override {}
    void terminate(int) override {}
};

class NoView final : public TableViewPort {
public:
    void rowsWillChange() override {}
    void reloadData() override {}
    std::vector<int> selectedRowIndexes() const override { return {}; }
    int selectedRow() const override { return -1; }
    void selectRowIndexes(const std::vector<int>&) override {}
    void deselectAll() override {}
    void makeFirstResponder() override {}
    void showSortColumn(std::string_view, bool) override {}
};

// The table controller showing the folder, with the real MIME database and collation.
struct Table {
    NoDrives drives;
    NoDates dates;
    ferry::macqt::QtDesktop desktop;
    NoSheets sheets;
    QuietApp app;
    StringTable strings;
    Session session;
    Workspace workspace{drives, dates};
    NoView view;
    TableViewController controller{session, workspace, desktop, strings, sheets, app};

    Table() {
        const fs::path& p = folder().path();
        session.selectedItem =
            std::make_shared<OutlineViewNode>(session, p.string(), nullptr, p.parent_path().string());
        controller.viewDidLoad(view); // builds the rows once
    }
};

void BM_MacRowsFor10000Files(benchmark::State& state) {
    if (!folder().ok()) {
        state.SkipWithError("the bench folder could not be made");
        return;
    }
    Table table;
    for (auto _ : state) {
        table.controller.setFilesForTableView();
        benchmark::DoNotOptimize(table.controller.numberOfRowsInTableView());
    }
    if (table.controller.numberOfRowsInTableView() != kFiles)
        state.SkipWithError("not every file got a row");
    state.counters["rows"] = table.controller.numberOfRowsInTableView();
}
BENCHMARK(BM_MacRowsFor10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows with a kind from the name's extension only: what the MIME database costs of the above.
class ExtensionKinds final : public Desktop {
public:
    FileKind kindOf(const std::string& path, bool isFolder) const override {
        if (isFolder)
            return {u"Folder", "inode/directory"};
        const auto dot = path.rfind('.');
        return dot == std::string::npos ? FileKind{}
                                        : FileKind{ferry::text::fromUtf8(path.substr(dot + 1)), {}};
    }
    bool openWithDefaultApplication(const std::string&) override { return false; }
    int compareLocalizedCaseInsensitive(std::u16string_view a, std::u16string_view b) const override {
        return compareCaseInsensitive(a, b);
    }
};

void BM_MacRowsWithoutMimeKinds(benchmark::State& state) {
    if (!folder().ok()) {
        state.SkipWithError("the bench folder could not be made");
        return;
    }
    const ExtensionKinds kinds;
    for (auto _ : state)
        benchmark::DoNotOptimize(makeFolderRows(folder().path().string(), kinds).size());
}
BENCHMARK(BM_MacRowsWithoutMimeKinds)->Unit(benchmark::kMillisecond)->UseRealTime();

// One click on a column header after a click on another column (so each sort starts from another order).
void BM_MacSortBy(benchmark::State& state, std::string_view column, std::string_view before) {
    if (!folder().ok()) {
        state.SkipWithError("the bench folder could not be made");
        return;
    }
    Table table;
    for (auto _ : state) {
        state.PauseTiming();
        table.controller.didClickTableColumn(before);
        state.ResumeTiming();
        table.controller.didClickTableColumn(column);
    }
}
BENCHMARK_CAPTURE(BM_MacSortBy, Name, "Name", "Size")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MacSortBy, Size, "Size", "Name")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MacSortBy, DateModified, "Date Modified", "Name")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MacSortBy, Type, "Type", "Name")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MacSortBy, Encrypted, "Encrypted", "Name")->Unit(benchmark::kMillisecond)->UseRealTime();

// A second click on the same header: the order reversed.
void BM_MacReverse(benchmark::State& state) {
    if (!folder().ok()) {
        state.SkipWithError("the bench folder could not be made");
        return;
    }
    Table table;
    for (auto _ : state)
        table.controller.didClickTableColumn("Name");
}
BENCHMARK(BM_MacReverse)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
