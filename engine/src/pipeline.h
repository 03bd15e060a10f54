// Streams a large file through a transform in fixed-size blocks on several threads at once: each worker
// reads, transforms and writes whole blocks at their own offsets (positional I/O), so the cores overlap
// reading, ciphering and writing with no hand-over between threads. Memory stays bounded (one block
// per worker) whatever the file size. A single block runs on the calling thread.
#pragma once

#include "engine/seams.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ferry::engine::detail {

struct BlockStreamer {
    // Processes block `index` using `buf` (capacity blockSize + slack). Throws on failure.
    std::function<void(std::uint64_t index, std::uint8_t* buf, std::size_t cap)> process;

    std::size_t blockSize = 4u << 20;
    std::size_t slack = 16;   // extra capacity per block for the transform's output
    std::uint64_t blocks = 0; // number of blocks to process
    unsigned threads = 2;
    const CancelToken* cancel = nullptr;

    // Runs every block; rethrows the first failure (the other workers stop at their next block), and
    // fails with Reason::Cancelled when `cancel` is set. Buffers are wiped afterwards.
    void run() const;
};

} // namespace ferry::engine::detail
