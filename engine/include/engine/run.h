// One run of item operations: the program's seams, what the items of the run must not do to each other
// (share an output, replace another item's source), how outputs are committed, and the facts of the
// volumes remembered per folder. A GUI workflow makes one per user action and calls the operations one
// item at a time; the command-line tool makes one per command and calls them from several threads.
#pragma once

#include "engine/seams.h"
#include "engine/walk.h"

#include "platform/volume.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ferry::engine {

struct Seams {
    KeyProvider* keys = nullptr;            // none: every encrypted file gives up (NoKeyGiven, ...)
    OverwriteDecision* overwrite = nullptr; // none: an existing output is never replaced
    ProgressSink* progress = nullptr;       // none: no progress
    CancelToken* cancel = nullptr;          // none: the run cannot be cancelled
    StepObserver* steps = nullptr;          // none: nobody is told
};

struct RunOptions {
    // Without batches (the default) every operation's output is flushed to the device and has its final
    // name (and an original is wiped) before the operation returns its outcome.
    //
    // With batches, outputs are committed by a thread of the run in batches, one flush per batch instead
    // of one per file: an operation then returns a pending outcome, and the final one goes to
    // `onCommitted` (called on the committing thread, or on the caller of finish()). The same guarantees
    // hold per item: nothing stands under a final name before it is complete and durable, no original is
    // wiped before its encrypted copy's name is durable.
    bool batchedCommits = false;
    std::function<void(const std::string& item, const Outcome& outcome)> onCommitted;
    std::size_t maxBatchEntries = 1024;
    std::uint64_t maxBatchBytes = 256ull << 20;

    // Where the facts of the volumes come from (sector sizes, file system types): the system's unless a
    // test or a fuzzer hands a fake of the platform seam. Remembered per folder for the run.
    const ferry::platform::VolumeInfo* volumes = nullptr;
};

class Run {
public:
    explicit Run(Seams seams = {}, RunOptions options = {});
    ~Run(); // finishes the run
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Makes the files the sources of this run: no output of the run ever replaces one of them, whatever
    // name leads to it (a second name, or another spelling on a file system that ignores case). Every
    // file an operation reads becomes a source of the run as well.
    void addSources(const std::vector<WalkedFile>& files);

    // Commits what is pending and waits for it (batched runs); afterwards every queued item has had its
    // onCommitted call. Also called by the destructor.
    void finish();

    const Seams& seams() const;
    bool cancelled() const;
    const ferry::platform::VolumeInfo& volumes() const;

    struct State; // the engine's own
    State& state() const { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

} // namespace ferry::engine
