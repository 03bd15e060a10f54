#include "runner.h"

#include "codec.h"

#include "platform/io_seam.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::cli {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void onInterrupt(int sig) {
    if (g_interrupted.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
}

std::string reasonOf(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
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

const std::atomic<bool>& interruptFlag() { return g_interrupted; }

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
    return n == 0 ? 2 : std::min(n, 8u);
}

void runParallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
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

CommitBatch::~CommitBatch() {
    // Entries never flushed are discarded by their TempFile destructors: no partial output remains.
}

void CommitBatch::add(Entry entry, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.push_back(std::move(entry));
    m_bytes += bytes;
    if (m_pending.size() >= m_maxEntries || m_bytes >= m_maxBytes)
        flushLocked();
}

void CommitBatch::flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    flushLocked();
}

void CommitBatch::flushLocked() {
    if (m_pending.empty())
        return;
    std::vector<Entry> batch;
    batch.swap(m_pending);
    m_bytes = 0;

    // 1. Make every temporary durable: one flush per file system, or per file where that fails.
    std::set<dev_t> synced;
    std::vector<bool> ok(batch.size(), true);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        struct stat st {};
        int fd = batch[i].temp->fd();
        bool done = ::fstat(fd, &st) == 0 && synced.count(st.st_dev) > 0;
        if (!done && ::fstat(fd, &st) == 0 && ferry::io::syncFileSystem(fd) == 0) {
            synced.insert(st.st_dev);
            done = true;
        }
        if (!done && ferry::io::syncData(fd) != 0) {
            ok[i] = false;
            m_reporter.failed(batch[i].item, errno == ENOSPC || errno == EDQUOT
                                                 ? "no space left on the destination"
                                                 : std::string("flush failed: ") + std::strerror(errno));
        }
    }
    // 2. Rename to the final names.
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!ok[i])
            continue;
        try {
            batch[i].temp->commit(batch[i].finalPath, batch[i].overwrite, /*syncFirst=*/false);
            folders.insert(batch[i].finalPath.parent_path());
        } catch (const std::system_error& e) {
            ok[i] = false;
            m_reporter.failed(batch[i].item, e.code() == std::errc::file_exists
                                                 ? "the output exists: " + batch[i].finalPath.string()
                                                 : reasonOf(e));
        }
    }
    // 3. Make the renames durable, then run what had to wait for them.
    for (const auto& folder : folders) {
        try {
            syncFolder(folder.empty() ? fs::path(".") : folder);
        } catch (const std::exception&) {
            // The files are complete under their names; only the folder flush failed.
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!ok[i])
            continue;
        try {
            if (batch[i].after)
                batch[i].after();
            m_reporter.countSuccess();
            if (batch[i].onSuccess)
                batch[i].onSuccess();
        } catch (const std::exception& e) {
            m_reporter.failed(batch[i].item, reasonOf(e));
        }
    }
}

} // namespace ferry::cli
