#include "pipeline.h"

#include "files.h"

#include "platform/types.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ferry::engine::detail {

// Each worker reuses one SecureBuffer of blockSize + slack for every block it takes. The first
// exception is kept under a mutex and sets a flag, and the other workers see that flag before
// their next block. The exception is rethrown on the caller only after every thread has joined.
void BlockStreamer::run() const {
    if (blocks == 0)
        return;
    const std::size_t cap = blockSize + slack; // callers size blockSize to the data for small inputs
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    auto worker = [&] {
        ferry::SecureBuffer buf(cap);
        try {
            for (;;) {
                if (failed.load(std::memory_order_relaxed))
                    return;
                // Cancellation goes through fail, so once thrown it is caught below like any other
                // failure.
                if (cancel != nullptr && cancel->cancelled())
                    fail(Reason::Cancelled, {});
                std::uint64_t i = next.fetch_add(1);
                if (i >= blocks)
                    return;
                process(i, buf.data(), cap);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            // Only the first exception is kept; exceptions from other workers are dropped.
            if (!error)
                error = std::current_exception();
            failed.store(true);
        }
    };

    // blocks is nonzero here, so n is at least 1. For example, threads 4 with blocks 2 starts one
    // extra thread.
    unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(threads == 0 ? 1 : threads, blocks));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < n; ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();
    // Rethrown only after the joins, so no worker still uses the locals the lambda captured by
    // reference.
    if (error)
        std::rethrow_exception(error);
}

} // namespace ferry::engine::detail
