// Streams a large file through a transform in fixed-size blocks: one thread reads block i+1 while
// another transforms block i and the caller writes block i-1. Memory stays bounded (a few blocks),
// whatever the file size. Small inputs run on the calling thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ferry::cli {

struct BlockStreamer {
    // Reads block `index` into buf (capacity `cap`); returns the bytes read. Throws on failure.
    std::function<std::size_t(std::uint64_t index, std::uint8_t* buf, std::size_t cap)> read;
    // Transforms `len` bytes in place (buffer capacity `cap`); returns the output length. Throws.
    std::function<std::size_t(std::uint64_t index, std::uint8_t* buf, std::size_t len, std::size_t cap)> transform;
    // Consumes the output of block `index`. Throws on failure.
    std::function<void(std::uint64_t index, const std::uint8_t* buf, std::size_t len)> write;

    std::size_t blockSize = 4u << 20;
    std::size_t slack = 16;      // extra capacity per block for the transform's output
    std::uint64_t blocks = 0;    // number of blocks to process
    const std::atomic<bool>* cancel = nullptr;

    // Runs all blocks in order; rethrows the first failure of any stage. Buffers are wiped afterwards.
    void run() const;
};

// Thrown when a run stops because `cancel` was set.
struct Cancelled {};

} // namespace ferry::cli
