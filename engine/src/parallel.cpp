/*
 * Runs a number of independent jobs by index over a small set of threads. runParallel hands out
 * indexes from one shared atomic counter, so each index runs once, on the caller plus up to
 * threads-1 extra threads. Failures go to onException instead of stopping the loop.
 */
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace ferry::engine {

unsigned workerCount() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when it cannot tell, which yields 2; otherwise the count is
    // capped at 8, so 16 cores give 8 and 4 cores give 4.
    return n == 0 ? 2 : std::min(n, 8u);
}

void runParallel(std::size_t count, unsigned threads, const CancelToken* cancel,
                 const std::function<void(std::size_t)>& work,
                 const std::function<void(std::size_t, const char*)>& onException) {
    std::atomic<std::size_t> next{0};
    auto loop = [&]() noexcept {
        for (;;) {
            // Checked before each index is taken: work already started finishes, and the remaining
            // indexes never run.
            if (cancel != nullptr && cancel->cancelled())
                return;
            const std::size_t i = next.fetch_add(1);
            if (i >= count)
                return;
            try {
                work(i);
            } catch (const std::exception& e) {
                // A throw from onException is swallowed, because loop is noexcept and an escaping
                // exception would terminate the program.
                if (onException)
                    try {
                        onException(i, e.what());
                    } catch (...) {
                    }
            } catch (...) {
                if (onException)
                    try {
                        onException(i, "unknown failure");
                    } catch (...) {
                    }
            }
        }
    };
    // Clamped to between 1 and count. For example, threads 8 with count 3 gives 2 extra threads
    // plus the caller, and count 0 gives no extra threads.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads == 0 ? 1 : threads, count));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(loop);
    loop();
    for (auto& t : pool)
        t.join();
}

} // namespace ferry::engine
