/*
 * Runs many items on a small worker pool and makes their outputs durable in batches. A signal
 * handler sets a shared flag, and runParallel checks it before taking each item. Workers hand
 * finished temporaries to CommitBatch::add. A committer thread takes the whole backlog whenever
 * the entry or byte threshold is reached, and flush() at the end stops that thread and commits the
 * rest. Each commit flushes the data, renames, flushes the folders that hold the renames, and only
 * then wipes originals, so an original disappears only after its encrypted copy is durable under
 * its name.
 */
#include "runner.h"

#include "codec.h"

#include "platform/io_seam.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::cli {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void onInterrupt(int sig) {
    // The first signal only sets the flag. exchange returns true on a repeat, so a second signal
    // restores the default action and raises it again to end the process at once.
    if (g_interrupted.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
}

std::string reasonOf(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
        // Disk full and quota exceeded both get the same no-space wording; any other exception
        // reports its own text.
        if (se->code().value() == ENOSPC || se->code().value() == EDQUOT)
            return "no space left on the destination";
    }
    return e.what();
}

} // namespace

void Reporter::failed(const std::string& item, const std::string& reason) {
    m_failures.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cerr << "ferry " << m_command << ": " << item << ": " << reason << "\n";
}

void Reporter::succeeded(const std::string& line) {
    if (!m_out.verbose || m_out.quiet)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cout << line << "\n";
}

void Reporter::note(const std::string& line) {
    if (m_out.quiet)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cout << line << "\n";
}

const std::atomic<bool>& interruptFlag() {
    return g_interrupted;
}

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

unsigned workerCount() {
    unsigned n = std::thread::hardware_concurrency();
    // An unknown core count gives 2 workers; otherwise the count is capped at 8, so a 16-core
    // machine runs 8.
    return n == 0 ? 2 : std::min(n, 8u);
}

void runParallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    // Each worker claims the next index atomically, so every index runs exactly once. The
    // interrupt check comes before the claim, so items already started finish and no new ones
    // begin.
    auto loop = [&] {
        for (;;) {
            if (g_interrupted.load())
                return;
            std::size_t i = next.fetch_add(1);
            if (i >= count)
                return;
            work(i);
        }
    };
    // There are never more threads than items. The calling thread is itself a worker, so 3 threads
    // spawn only 2 more.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    if (threads <= 1) {
        loop();
        return;
    }
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(loop);
    loop();
    for (auto& t : pool)
        t.join();
}

CommitBatch::CommitBatch(Reporter& reporter, std::size_t maxEntries, std::uint64_t maxBytes)
    : m_reporter(reporter), m_maxEntries(maxEntries), m_maxBytes(maxBytes),
      m_committer([this] { committerLoop(); }) {}

CommitBatch::~CommitBatch() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The destructor only stops and joins the committer; it commits nothing still pending.
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_committer.joinable())
        m_committer.join();
    // Entries never committed are discarded by their TempFile destructors: no partial output remains.
}

void CommitBatch::add(Entry entry, std::uint64_t bytes) {
    if (entry.temp)
        entry.temp->close(); // throws before the entry is queued: the caller reports the item
    std::unique_lock<std::mutex> lock(m_mutex);
    // Bounded backlog: producers wait while several batches are still waiting for the committer.
    m_room.wait(lock, [&] { return m_pending.size() < 4 * m_maxEntries || m_stopping; });
    m_pending.push_back(std::move(entry));
    m_bytes += bytes;
    // The committer is woken only once a threshold is met. Below both thresholds, entries wait for
    // a later add() or for flush().
    if (m_pending.size() >= m_maxEntries || m_bytes >= m_maxBytes)
        m_wake.notify_one();
}

void CommitBatch::committerLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock,
                    [&] { return m_stopping || m_pending.size() >= m_maxEntries || m_bytes >= m_maxBytes; });
        // Stopping takes priority over a full batch. Whatever is pending is left for flush() to
        // commit on the caller's thread with last set.
        if (m_stopping)
            return;
        std::vector<Entry> batch;
        batch.swap(m_pending);
        m_bytes = 0;
        // The lock is released during commit so that producers can keep queuing. m_renamedFolders
        // is touched only by this thread, or by flush() after the join.
        lock.unlock();
        m_room.notify_all();
        commit(batch, false);
        lock.lock();
    }
}

void CommitBatch::flush() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_room.notify_all();
    if (m_committer.joinable())
        m_committer.join();
    // The committer has been joined, so m_pending is taken here without the lock; flush() is meant
    // to run after producers are done.
    std::vector<Entry> batch;
    batch.swap(m_pending);
    m_bytes = 0;
    commit(batch, true);
}

namespace {

std::string flushReason(int e) {
    return e == ENOSPC || e == EDQUOT ? "no space left on the destination"
                                      : std::string("flush failed: ") + std::strerror(e);
}

// Flushes one file (or folder) on its own; errno on failure.
bool syncOne(const fs::path& p) {
    // O_NOFOLLOW makes a symbolic link at the path fail instead of flushing its target. errno is
    // saved around the close so callers can read the sync error.
    int fd = ferry::io::openFile(p.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    int r = ferry::io::syncData(fd);
    int saved = errno;
    ferry::io::closeFile(fd);
    errno = saved;
    return r == 0;
}

// Makes the given paths durable. A few are flushed one by one (which waits for their own data only);
// many share one syncfs per file system. The indexes of the paths that could not be flushed are returned.
std::vector<std::size_t> syncFileSystems(const std::vector<fs::path>& paths) {
    std::vector<std::size_t> failed;
    // Eight or fewer paths each get their own fsync. Above that, one syncfs per device covers
    // every path on it, so 20 paths on 2 file systems cost 2 calls.
    if (paths.size() <= 8) {
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (!syncOne(paths[i]))
                failed.push_back(i);
        return failed;
    }
    std::map<dev_t, bool> done;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::lstat(paths[i].c_str(), &st) != 0) {
            failed.push_back(i);
            continue;
        }
        auto it = done.find(st.st_dev);
        if (it == done.end()) {
            bool ok = true;
            try {
                syncFileSystemOf(paths[i]);
            } catch (const std::system_error&) {
                ok = false;
            }
            // The result per device is cached, so a failed syncfs marks every later path on that
            // device as failed.
            it = done.emplace(st.st_dev, ok).first;
        }
        if (!it->second)
            failed.push_back(i);
    }
    return failed;
}

} // namespace

void CommitBatch::commit(std::vector<Entry>& batch, bool last) {
    std::vector<bool> ok(batch.size(), true);
    auto fail = [&](std::size_t i, const std::string& reason) {
        ok[i] = false;
        m_reporter.failed(batch[i].item, reason);
    };

    // 1. The outputs' bytes reach the disk before any of them gets its final name.
    std::vector<fs::path> temps;
    for (const auto& e : batch)
        temps.push_back(e.temp ? e.temp->path() : e.finalPath);
    // Paths that a syncfs could not cover are retried one at a time, and only those that still
    // fail are reported.
    for (std::size_t i : syncFileSystems(temps))
        if (!syncOne(temps[i]))
            fail(i, flushReason(errno));

    // 2. Final names.
    std::vector<fs::path> renamed;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!ok[i])
            continue;
        if (!batch[i].temp) {
            renamed.push_back(batch[i].finalPath); // already under its name, from an interrupted run
            continue;
        }
        try {
            batch[i].temp->commit(batch[i].finalPath, batch[i].overwrite);
            renamed.push_back(batch[i].finalPath);
        } catch (const std::system_error& e) {
            // Without overwrite, an existing final file becomes the "output exists" message; other
            // errors go through reasonOf.
            fail(i, e.code() == std::errc::file_exists ? "the output exists: " + batch[i].finalPath.string()
                                                       : reasonOf(e));
        }
    }
    // 3. The renames reach the disk before any original is wiped, and by the end of the run. (Outputs
    //    alone need not wait: their bytes are durable before their names exist, and until the renames are,
    //    the sources are untouched.)
    std::set<fs::path> folderSet;
    bool wipes = false;
    for (std::size_t i = 0; i < batch.size(); ++i)
        wipes = wipes || (ok[i] && !batch[i].wipeAfter.empty());
    // Folder flushes are deferred. Folders gather across batches in m_renamedFolders and are
    // flushed only when this batch wipes an original or is the last one, so a batch with no wipes
    // costs no folder flush.
    if (wipes || last) {
        for (const auto& r : renamed)
            m_renamedFolders.insert(r.parent_path().empty() ? fs::path(".") : r.parent_path());
        folderSet.swap(m_renamedFolders);
    } else {
        for (const auto& r : renamed)
            m_renamedFolders.insert(r.parent_path().empty() ? fs::path(".") : r.parent_path());
    }
    // An empty folderSet yields no failures, so renamesDurable is true for a batch whose folder
    // flush was deferred.
    bool renamesDurable = syncFileSystems(std::vector<fs::path>(folderSet.begin(), folderSet.end())).empty();

    // 4. Originals whose encrypted copies are now durable: move aside, overwrite, flush, delete.
    std::vector<std::pair<std::size_t, fs::path>> wiping;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!ok[i] || batch[i].wipeAfter.empty())
            continue;
        // One failed folder flush keeps every original of the batch, since any copy's name might
        // not survive a crash.
        if (!renamesDurable) {
            fail(i, "the encrypted file could not be flushed to disk; the original was kept");
            continue;
        }
        fs::path hidden;
        try {
            hidden = moveAside(batch[i].wipeAfter);
            overwriteWithZeros(hidden);
            wiping.emplace_back(i, hidden);
        } catch (const std::system_error& e) {
            // moveAside may have succeeded before the overwrite threw, and the hidden name may
            // still hold the original's bytes.
            if (!hidden.empty())
                ::unlink(hidden.c_str()); // never leave a plaintext under a temporary name
            fail(i, std::string("the original could not be wiped: ") + e.what());
        }
    }
    std::vector<fs::path> hiddenPaths;
    for (const auto& w : wiping)
        hiddenPaths.push_back(w.second);
    std::vector<std::size_t> unflushed = syncFileSystems(hiddenPaths);
    for (std::size_t k = 0; k < wiping.size(); ++k) {
        auto [i, hidden] = wiping[k];
        // As in step 1, a path that a syncfs failed on gets one direct flush before it is judged
        // unflushed.
        bool flushed = std::find(unflushed.begin(), unflushed.end(), k) == unflushed.end() || syncOne(hidden);
        // The hidden file is deleted even when its overwrite was not flushed. A failed unlink
        // through the seam is tried again with the direct call.
        if (ferry::io::unlinkFile(hidden.c_str()) != 0) {
            ::unlink(hidden.c_str());
        }
        if (!flushed)
            fail(i, "the original was deleted, but its overwrite could not be flushed");
    }

    // Only items that passed every step are counted as successes and get their callback, and only
    // after all wipes of the batch.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!ok[i])
            continue;
        m_reporter.countSuccess();
        if (batch[i].onSuccess)
            batch[i].onSuccess();
    }
}

} // namespace ferry::cli
