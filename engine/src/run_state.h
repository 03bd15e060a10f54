// The inside of a run: its seams and options, the facts it keeps about its items, and the committer that
// gives outputs their final names (at once, or in batches on a thread of its own).
#pragma once

#include "files.h"

#include "engine/run.h"

#include "crypto/key_derivation.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace ferry::engine::detail {

// An original to wipe once its encrypted copy's name is durable, and what it was when it was read.
struct Wipe {
    std::shared_ptr<Folder> folder;
    std::string name;
    Identity identity;
};

// Moves the file `w` names aside under a new temporary name, when it is still the file that was read
// (checked before and after the move, which alone changes its change time; a file that changed in between
// goes back). Moved: `hidden` names it, `now` and `st` describe it. Failed: `error` tells why.
enum class AsideResult { Moved, Changed, Failed };
AsideResult moveAsideIfStill(const Wipe& w, std::string& hidden, Identity& now, ferry::platform::FileStatus& st,
                             int& error);

// Wipes the file `w` names, flushed, now, but only when it is still the file that was read. Changed: it
// is left as it is. A file with other names only loses this one (NameOnly). Failed: `error` tells why (the
// file may still be there, or may be gone without its overwrite reaching the device).
enum class WipeCheck { Wiped, NameOnly, Changed, Failed };
WipeCheck wipeIfStill(const Wipe& w, int& error);

// An output waiting for its final name.
struct Pending {
    std::string item; // the source's path, for the report
    std::shared_ptr<Folder> folder;
    std::unique_ptr<TempOutput>
        temp; // none: the output stands under its final name already (an earlier run's)
    std::string finalName;
    bool replace = false;
    std::optional<Wipe> wipe;
    Outcome done; // the outcome when all goes well
    std::uint64_t bytes = 0;
};

class Committer {
public:
    explicit Committer(Run::State& state);
    ~Committer();
    // Without batches: commits now and returns the final outcome. With batches: queues the output and
    // returns a pending outcome.
    Outcome submit(Pending pending);
    // Commits what is queued and stops the committing thread.
    void finish();

private:
    void loop();
    std::vector<Outcome> commit(std::vector<Pending>& batch, bool last);
    void commitGuarded(std::vector<Pending>& batch, bool last) noexcept;

    Run::State& m_state;
    bool m_batched;
    std::mutex m_mutex;
    std::condition_variable m_wake; // the committer: a batch is ready, or the run ends
    std::condition_variable m_room; // producers: the backlog went down
    bool m_stopping = false;
    bool m_finished = false;
    std::vector<Pending> m_queue;
    std::uint64_t m_queuedBytes = 0;
    std::vector<std::shared_ptr<Folder>> m_renamedFolders; // renames not yet made durable (committer only)
    std::thread m_thread;
};

} // namespace ferry::engine::detail

namespace ferry::engine {

struct Run::State {
    State(Seams s, RunOptions o)
        : seams(s), options(std::move(o)),
          volumes(options.volumes != nullptr ? *options.volumes : ferry::platform::systemVolumeInfo()) {}

    Seams seams;
    RunOptions options;
    ferry::platform::FolderVolumeCache volumes;
    // Each password's key derived once for the run (per hash choice), wiped when the run ends. The codec
    // puts it in use on the thread while it unlocks, wraps or checks keys.
    ferry::crypto::DerivedKeyCache passwordKeys;

    // Sources and outputs of the run by (device, inode); outputs claimed by (folder, name).
    std::mutex mutex;
    std::set<std::pair<std::uint64_t, std::uint64_t>> sources;
    std::set<std::pair<std::uint64_t, std::uint64_t>> outputs;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::string> claims;

    std::unique_ptr<detail::Committer> committer;

    void addSource(std::uint64_t device, std::uint64_t inode);
    void addOutput(const detail::Identity& identity);
    bool isSourceOrOutput(const detail::Identity& identity);
    // False when another item of the run has claimed that output already.
    bool claim(const Folder& folder, const std::string& name, const std::string& item);
};

} // namespace ferry::engine
