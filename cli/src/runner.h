// Running many items: per-item reports, a small pool of workers (file-level parallelism), Ctrl-C that
// lets every item end either as it was or finished, and batched commits that make outputs durable with
// one file-system flush per batch instead of one per file.
#pragma once

#include "options.h"
#include "safe_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferry::cli {

class Reporter {
public:
    Reporter(std::string command, const Output& out) : m_command(std::move(command)), m_out(out) {}
    void failed(const std::string& item, const std::string& reason);
    void succeeded(const std::string& line); // printed with --verbose
    void note(const std::string& line);      // printed unless --quiet
    int failures() const { return m_failures.load(); }
    int successes() const { return m_successes.load(); }
    void countSuccess() { m_successes.fetch_add(1); }

private:
    std::string m_command;
    Output m_out;
    std::mutex m_mutex;
    std::atomic<int> m_failures{0};
    std::atomic<int> m_successes{0};
};

// Set by SIGINT/SIGTERM; the first signal asks for a clean stop, a second one ends the process at once
// (still safe: nothing stands under a final name until it is complete).
const std::atomic<bool>& interruptFlag();
void installInterruptHandler();

// Runs `work(i)` for i in [0, count) on `threads` workers; stops taking new items once interrupted.
void runParallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// Outputs waiting to be renamed to their final names. add() takes a complete, closed temporary file;
// flush() makes every pending temporary durable (one syncfs per file system, falling back to one flush
// per file), renames them, makes the renames durable, then wipes and deletes the originals that were
// waiting for their encrypted copies (moved aside, overwritten with '0', flushed, deleted). Thread-safe.
class CommitBatch {
public:
    struct Entry {
        std::unique_ptr<TempFile> temp; // none: finalPath already holds the output (left by an
                                        // interrupted run and checked); only flush and wipe remain
        std::filesystem::path finalPath;
        bool overwrite = false;
        std::string item;                // for reports
        std::filesystem::path wipeAfter; // an original to wipe once the output is durable, or empty
        std::function<void()> onSuccess; // reporting
    };
    // Batches are committed by a thread of their own while the workers go on producing.
    explicit CommitBatch(Reporter& reporter, std::size_t maxEntries = 1024,
                         std::uint64_t maxBytes = 256ull << 20);
    ~CommitBatch();
    CommitBatch(const CommitBatch&) = delete;
    CommitBatch& operator=(const CommitBatch&) = delete;
    void add(Entry entry, std::uint64_t bytes);
    // Commits what is pending and makes every rename of the run durable. Call once at the end.
    void flush();

private:
    void committerLoop();
    void commit(std::vector<Entry>& batch, bool last);
    Reporter& m_reporter;
    std::size_t m_maxEntries;
    std::uint64_t m_maxBytes;
    std::uint64_t m_bytes = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake; // the committer: a batch is ready, or the run ends
    std::condition_variable m_room; // producers: the backlog went down
    bool m_stopping = false;
    std::vector<Entry> m_pending;
    std::set<std::filesystem::path> m_renamedFolders; // renames not yet made durable (committer only)
    std::thread m_committer;
};

unsigned workerCount();

} // namespace ferry::cli
