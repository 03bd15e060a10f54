// Running many items on a few threads.
#pragma once

#include "engine/seams.h"

#include <cstddef>
#include <functional>

namespace ferry::engine {

// Runs work(i) for every i in [0, count) on up to `threads` threads (the calling one included); stops
// taking new items once `cancel` is set. An exception thrown by `work` never leaves a worker: it is
// handed to `onException` (when given) with the item's index, and the run goes on.
void runParallel(std::size_t count, unsigned threads, const CancelToken* cancel,
                 const std::function<void(std::size_t)>& work,
                 const std::function<void(std::size_t, const char* what)>& onException = {});

// A sensible number of workers for file-level parallelism on this machine.
unsigned workerCount();

} // namespace ferry::engine
