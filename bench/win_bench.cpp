// The explorer window's list fill: a folder of 10,000 entries, half of them encrypted files. Measured:
// listing the rows (what the window shows at once), recognising the files, and the whole fill of the Qt
// model until every row has its "Encrypted" cell, type and icon (the offscreen platform).
#include "win/explorer_doc.h"
#include "winqt/icon_theme.h"
#include "winqt/models.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 10000;

// Made once per run: 5,000 encrypted files (copies of the container tests' golden file, under names of
// several types) and 5,000 plain ones.
const std::string& bigFolder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "ferrywin-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        const fs::path golden = fs::path(FERRY_SOURCE_DIR) / "tests/data/container/windows_golden.bin";
        static const char* types[] = {"pdf", "docx", "jpg", "txt", "xlsx", "mp3", "png", "zip"};
        for (int i = 0; i < kEntries / 2; ++i) {
            const std::string type = types[i % 8];
            fs::copy_file(golden, fs::path(pattern) / ("report " + std::to_string(i) + "." + type + ".xml"));
            std::ofstream(fs::path(pattern) / ("notes " + std::to_string(i) + "." + type))
                << "plain text " << i;
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder, ec);
        });
        return pattern;
    }();
    return folder;
}

QApplication& app() {
    static int argc = 1;
    static char name[] = "ferry_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* a = new QApplication(argc, argv);
        ferry::winqt::useIconTheme();
        return a;
    }();
    return *instance;
}

void BM_WinListRows(benchmark::State& state) {
    const std::string& folder = bigFolder();
    for (auto _ : state) {
        ferry::win::FolderRows rows = ferry::win::CKVExplorerDoc::listRows(folder);
        benchmark::DoNotOptimize(rows.rows.data());
        if (rows.rows.size() != kEntries)
            state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_WinListRows)->Unit(benchmark::kMillisecond);

void BM_WinRecogniseRows(benchmark::State& state) {
    const std::string& folder = bigFolder();
    const ferry::win::FolderRows listed = ferry::win::CKVExplorerDoc::listRows(folder);
    for (auto _ : state) {
        std::vector<ferry::win::FileRow> rows = listed.rows;
        ferry::win::recogniseRows(rows, 512);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_WinRecogniseRows)->Unit(benchmark::kMillisecond);

// The model as the window uses it: the rows at once (counter "rows_ms"), then every fact from the worker
// threads (the whole iteration).
void BM_WinListModelFill(benchmark::State& state) {
    const std::string& folder = bigFolder();
    QApplication& a = app();
    ferry::winqt::CFileListModel model;
    double rowsMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        model.setFolder(folder);
        rowsMs += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        while (!model.isComplete())
            a.processEvents(QEventLoop::WaitForMoreEvents, 50);
        int encrypted = 0;
        for (int r = 0; r < model.rowCount(); ++r)
            encrypted += model.row(r).recognition == ferry::win::Recognition::Encrypted;
        if (encrypted != kEntries / 2)
            state.SkipWithError("wrong recognition");
    }
    state.counters["rows_ms"] = benchmark::Counter(rowsMs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_WinListModelFill)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
