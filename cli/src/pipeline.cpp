/*
 * Runs a BlockStreamer as three stages: a reader thread, a transform thread and the calling thread
 * as writer. Slot numbers pass between them through three blocking queues, so four fixed buffers
 * are reused and blocks are written in order. Each slot carries its block index and current
 * length. The first failure in any stage is recorded and closes every queue, which wakes and stops
 * the other stages. run joins both threads before rethrowing.
 */
#include "pipeline.h"

#include "platform/types.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ferry::cli {

namespace {

struct Slot {
    ferry::SecureBuffer buffer;
    std::uint64_t index = 0;
    // Holds the bytes read, then the transform's output length.
    std::size_t length = 0;
};

// A small blocking queue of slot numbers that can be closed when a stage fails.
class SlotQueue {
public:
    void push(int slot) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(slot);
        }
        m_cv.notify_one();
    }
    // -1 when closed.
    int pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_closed || !m_items.empty(); });
        // A closed queue still hands out items it holds; -1 comes only once it is both closed and
        // empty.
        if (m_items.empty())
            return -1;
        int s = m_items.front();
        m_items.pop_front();
        return s;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<int> m_items;
    bool m_closed = false;
};

// A null flag means the run can never be cancelled.
bool cancelled(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_relaxed); }

} // namespace

void BlockStreamer::run() const {
    if (blocks == 0)
        return;
    // Each buffer gets slack bytes beyond blockSize so the transform can grow a block, by padding
    // for example.
    const std::size_t cap = blockSize + slack;

    // A single block runs on the calling thread, with no threads or queues.
    if (blocks == 1) {
        ferry::SecureBuffer buf(cap);
        if (cancelled(cancel))
            throw Cancelled{};
        std::size_t n = read(0, buf.data(), blockSize);
        n = transform(0, buf.data(), n, cap);
        write(0, buf.data(), n);
        return;
    }

    // Four slots bound memory at 4 × (4 MiB + 16) bytes with the default sizes, whatever the
    // number of blocks.
    constexpr int kSlots = 4;
    std::vector<Slot> slots(kSlots);
    for (auto& s : slots)
        s.buffer.resize(cap);

    SlotQueue freeSlots, readSlots, doneSlots;
    for (int i = 0; i < kSlots; ++i)
        freeSlots.push(i);

    std::mutex errorMutex;
    std::exception_ptr error;
    auto fail = [&](std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            // Only the first exception is kept; later ones, often caused by the closed queues, are
            // dropped.
            if (!error)
                error = e;
        }
        // Closing all three queues wakes every pop that is waiting, so no stage blocks forever
        // after another fails.
        freeSlots.close();
        readSlots.close();
        doneSlots.close();
    };

    std::thread reader([&] {
        try {
            for (std::uint64_t i = 0; i < blocks; ++i) {
                int s = freeSlots.pop();
                if (s < 0)
                    return;
                if (cancelled(cancel))
                    throw Cancelled{};
                slots[s].index = i;
                slots[s].length = read(i, slots[s].buffer.data(), blockSize);
                readSlots.push(s);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });
    std::thread cipher([&] {
        try {
            for (std::uint64_t i = 0; i < blocks; ++i) {
                int s = readSlots.pop();
                if (s < 0)
                    return;
                slots[s].length = transform(slots[s].index, slots[s].buffer.data(), slots[s].length, cap);
                doneSlots.push(s);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });
    try {
        for (std::uint64_t i = 0; i < blocks; ++i) {
            int s = doneSlots.pop();
            if (s < 0)
                break;
            write(slots[s].index, slots[s].buffer.data(), slots[s].length);
            // Handing the slot back is what lets the reader continue, keeping it at most four
            // blocks ahead of the writer.
            freeSlots.push(s);
        }
    } catch (...) {
        fail(std::current_exception());
    }
    // Both threads capture locals by reference, so they are joined before any of them goes out of
    // scope or the error is rethrown.
    reader.join();
    cipher.join();
    if (error)
        std::rethrow_exception(error);
}

} // namespace ferry::cli
