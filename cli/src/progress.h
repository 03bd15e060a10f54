// Progress line on stderr for long runs: bytes done, rate and time left. Shown only when stderr is a
// terminal and the run has lasted about a second; cleared when the run ends.
#pragma once

#include "engine/seams.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ferry::cli {

class Progress final : public ferry::engine::ProgressSink {
public:
    // enabled=false gives a silent counter (output not a terminal, or --quiet).
    Progress(std::uint64_t totalBytes, bool enabled);
    ~Progress() override;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add(std::uint64_t bytes) { m_done.fetch_add(bytes, std::memory_order_relaxed); }
    void bytesDone(std::uint64_t bytes) override { add(bytes); }
    void addTotal(std::uint64_t bytes) { m_total.fetch_add(bytes, std::memory_order_relaxed); }
    std::uint64_t done() const { return m_done.load(std::memory_order_relaxed); }
    void finish();

    static bool stderrIsTerminal();

private:
    void run();
    void draw();

    std::atomic<std::uint64_t> m_total;
    std::atomic<std::uint64_t> m_done{0};
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace ferry::cli
