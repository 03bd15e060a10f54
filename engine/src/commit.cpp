#include "run_state.h"

#include "engine/leftovers.h"

#include "platform/io_seam.h"
#include "platform/wipe.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace ferry::engine::detail {

namespace {

// At most this many files (or folders) are flushed one by one; more share one flush of their file system.
constexpr std::size_t kFlushEach = 8;

// Flushes a file in a folder by name (its own data only). errno on failure.
bool flushNamed(const Folder& folder, const std::string& name) {
    ferry::platform::UniqueFd fd(ferry::io::openAt(folder.fd(), name.c_str(), ferry::io::Open::ReadExisting));
    if (!fd.valid())
        return false;
    return ferry::io::syncData(fd.get()) == 0;
}

// One flush per file system of the given folders; the devices whose flush failed.
std::set<std::uint64_t> flushFileSystems(const std::vector<const Folder*>& folders, int& error) {
    std::map<std::uint64_t, bool> done;
    std::set<std::uint64_t> failed;
    for (const Folder* folder : folders) {
        if (done.count(folder->device()))
            continue;
        const bool ok = ferry::io::syncFileSystem(folder->fd()) == 0;
        if (!ok) {
            error = errno;
            failed.insert(folder->device());
        }
        done[folder->device()] = ok;
    }
    return failed;
}

Outcome failedOutcome(const Failure& f, const Pending& p) {
    Outcome o = f.outcome;
    if (o.output.empty())
        o.output = p.folder->pathOf(p.finalName);
    return o;
}

// An original moved aside for its wipe.
struct Aside {
    std::size_t entry;
    std::string hidden;
    ferry::platform::UniqueFd fd; // open while its overwrite is flushed one by one
};

} // namespace

AsideResult moveAsideIfStill(const Wipe& w, std::string& hidden, Identity& now, ferry::platform::FileStatus& st,
                             int& error) {
    // Still the file that was read? (device, inode, size, modification and change times)
    if (!lookUp(*w.folder, w.name, &now) || !(now == w.identity))
        return AsideResult::Changed;
    hidden = newTemporaryName();
    if (ferry::io::renameAt(w.folder->fd(), w.name.c_str(), w.folder->fd(), hidden.c_str(), true) != 0) {
        error = errno;
        return AsideResult::Failed;
    }
    // And after the move (which changes the change time, nothing else): else it goes back.
    if (!lookUp(*w.folder, hidden, &now, &st) || !now.sameContentStamp(w.identity)) {
        if (ferry::io::renameAt(w.folder->fd(), hidden.c_str(), w.folder->fd(), w.name.c_str(), true) != 0)
            ferry::io::renameAt(w.folder->fd(), hidden.c_str(), w.folder->fd(), w.name.c_str(), true);
        return AsideResult::Changed;
    }
    return AsideResult::Moved;
}

WipeCheck wipeIfStill(const Wipe& w, int& error) {
    std::string hidden;
    Identity now;
    ferry::platform::FileStatus st;
    switch (moveAsideIfStill(w, hidden, now, st, error)) {
    case AsideResult::Changed:
        return WipeCheck::Changed;
    case AsideResult::Failed:
        return WipeCheck::Failed;
    case AsideResult::Moved:
        break;
    }
    // Never overwrite through a file that has other names: they would show the zeros.
    if (st.links > 1) {
        if (removeName(*w.folder, hidden) == 0)
            return WipeCheck::NameOnly;
        error = errno;
        ferry::io::renameAt(w.folder->fd(), hidden.c_str(), w.folder->fd(), w.name.c_str(), true);
        return WipeCheck::Failed;
    }
    ferry::platform::UniqueFd fd(ferry::platform::openForWipeAt(w.folder->fd(), hidden.c_str()));
    ferry::platform::FileStatus opened;
    if (!fd.valid() || !ferry::platform::statusOf(fd.get(), opened))
        error = errno;
    else if (opened.fileId != now.inode)
        error = EAGAIN;
    else if (ferry::platform::overwriteWithZeroCharacters(fd.get(), opened.size) != 0 ||
             ferry::io::syncData(fd.get()) != 0)
        error = errno;
    if (error != 0) {
        // Its bytes are on the drive, encrypted: no plaintext stays under a temporary name.
        fd.reset();
        removeName(*w.folder, hidden);
        return WipeCheck::Failed;
    }
    const int raw = fd.release();
    if (ferry::io::closeFile(raw) != 0 || removeName(*w.folder, hidden) != 0) {
        error = errno;
        return WipeCheck::Failed;
    }
    return WipeCheck::Wiped;
}

// The committing thread starts with the first full batch: a run smaller than one batch (a single file,
// a small folder) commits everything on the caller of finish() and never starts a thread.
Committer::Committer(Run::State& state) : m_state(state), m_batched(state.options.batchedCommits) {}

Committer::~Committer() {
    finish();
}

Outcome Committer::submit(Pending pending) {
    try {
        if (!m_batched) {
            if (pending.temp && !pending.temp->synced())
                pending.temp->sync();
            if (pending.temp)
                pending.temp->close();
            std::vector<Pending> one;
            one.push_back(std::move(pending));
            return commit(one, true).front();
        }
        // Closed before it waits in the queue: a batch of a thousand outputs holds no descriptors.
        if (pending.temp)
            pending.temp->close();
    } catch (const Failure& f) {
        return failedOutcome(f, pending);
    }
    Outcome queued = pending.done;
    queued.pending = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    // A bounded backlog: producers wait while several batches still wait for the committer.
    m_room.wait(lock, [&] { return m_queue.size() < 4 * m_state.options.maxBatchEntries || m_stopping; });
    const bool full = m_queue.size() + 1 >= m_state.options.maxBatchEntries ||
                      m_queuedBytes + pending.bytes >= m_state.options.maxBatchBytes;
    // Started before the output is queued: should it fail, the item fails and its output goes with it.
    if (full && !m_thread.joinable() && !m_stopping)
        m_thread = std::thread([this] { loop(); });
    m_queuedBytes += pending.bytes;
    m_queue.push_back(std::move(pending));
    if (full)
        m_wake.notify_one();
    return queued;
}

void Committer::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] {
            return m_stopping || m_queue.size() >= m_state.options.maxBatchEntries ||
                   m_queuedBytes >= m_state.options.maxBatchBytes;
        });
        if (m_stopping)
            return;
        std::vector<Pending> batch;
        batch.swap(m_queue);
        m_queuedBytes = 0;
        lock.unlock();
        m_room.notify_all();
        commitGuarded(batch, false);
        lock.lock();
    }
}

void Committer::finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finished)
            return;
        m_finished = true;
        m_stopping = true;
    }
    m_wake.notify_all();
    m_room.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (!m_batched)
        return;
    std::vector<Pending> batch;
    batch.swap(m_queue);
    commitGuarded(batch, true);
}

void Committer::commitGuarded(std::vector<Pending>& batch, bool last) noexcept {
    try {
        commit(batch, last);
    } catch (...) {
        // Out of memory in the middle of a batch: what was not renamed is removed with its Pending, and
        // every item of the batch is reported as failed (an output renamed already stays complete).
        for (const Pending& p : batch)
            if (m_state.options.onCommitted)
                try {
                    m_state.options.onCommitted(p.item, errnoOutcome(ENOMEM, p.item));
                } catch (...) {
                }
    }
}

std::vector<Outcome> Committer::commit(std::vector<Pending>& batch, bool last) {
    std::vector<Outcome> outcomes(batch.size());
    std::vector<bool> ok(batch.size(), true);
    auto failEntry = [&](std::size_t i, Outcome o) {
        ok[i] = false;
        outcomes[i] = std::move(o);
    };

    // 1. The outputs' bytes reach the device before any of them gets its final name.
    std::vector<std::size_t> unsynced;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i].temp && !batch[i].temp->synced())
            unsynced.push_back(i);
    std::set<std::uint64_t> unflushedDevices;
    const bool flushAsWhole = unsynced.size() > kFlushEach && ferry::io::syncFileSystemAvailable();
    if (flushAsWhole) {
        std::vector<const Folder*> folders;
        for (std::size_t i : unsynced)
            folders.push_back(batch[i].folder.get());
        int error = 0;
        unflushedDevices = flushFileSystems(folders, error);
    }
    for (std::size_t i : unsynced) {
        Pending& p = batch[i];
        const bool viaFileSystem = flushAsWhole && !unflushedDevices.count(p.folder->device());
        if (!viaFileSystem && !flushNamed(*p.folder, p.temp->name())) {
            Outcome o = errnoOutcome(errno, p.item);
            o.output = p.folder->pathOf(p.finalName);
            failEntry(i, o);
            p.temp.reset(); // removed: no half-durable output is ever named
        }
    }

    // 2. Final names. An output never replaces a source or another output of the run.
    std::vector<const Folder*> renamedIn;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& p = batch[i];
        if (!ok[i])
            continue;
        if (p.temp) {
            try {
                Identity existing;
                if (p.replace && lookUp(*p.folder, p.finalName, &existing) &&
                    m_state.isSourceOrOutput(existing))
                    fail(Reason::Conflict, p.item);
                p.temp->commitAs(p.finalName, p.replace);
                if (p.temp->identity().inode != 0)
                    m_state.addOutput(p.temp->identity());
            } catch (const Failure& f) {
                Outcome o = failedOutcome(f, p);
                // An existing output the rename found: another item of the run, or the user's file.
                Identity existing;
                if (o.reason == Reason::OutputExists && lookUp(*p.folder, p.finalName, &existing) &&
                    m_state.isSourceOrOutput(existing))
                    o.reason = Reason::Conflict;
                failEntry(i, o);
                p.temp.reset();
                continue;
            }
        }
        renamedIn.push_back(p.folder.get());
    }

    // 3. The renames reach the device before any original is wiped, and by the end of the run (or of the
    //    operation, without batches). Outputs alone need not wait: their bytes are durable before their
    //    names exist, and until the renames are, the sources are untouched.
    bool wipes = false;
    for (std::size_t i = 0; i < batch.size(); ++i)
        wipes = wipes || (ok[i] && batch[i].wipe);
    // Batched runs gather the folders until a batch with wipes, or the last one; one operation's are its own.
    std::vector<std::shared_ptr<Folder>> ownFolders;
    std::vector<std::shared_ptr<Folder>>& renamedFolders = m_batched ? m_renamedFolders : ownFolders;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (ok[i])
            renamedFolders.push_back(batch[i].folder);
    int renameError = 0;
    bool renamesDurable = true;
    if (wipes || last) {
        std::vector<const Folder*> folders;
        std::set<const Folder*> seen;
        for (const auto& f : renamedFolders)
            if (seen.insert(f.get()).second)
                folders.push_back(f.get());
        // Where the file systems cannot be flushed as a whole, each folder is.
        const bool shared = folders.size() > kFlushEach && ferry::io::syncFileSystemAvailable();
        if (shared)
            renamesDurable = flushFileSystems(folders, renameError).empty();
        if (!shared)
            for (const Folder* f : folders)
                if (ferry::io::syncFile(f->fd()) != 0) {
                    renameError = errno;
                    renamesDurable = false;
                }
        renamedFolders.clear();
    }

    // 4. Originals whose encrypted copies are durable under their names: checked to be the file that was
    //    read, moved aside, overwritten, flushed and removed.
    auto sourceChanged = [&](std::size_t i) {
        Pending& p = batch[i];
        Outcome o;
        o.reason = Reason::SourceChanged;
        o.path = p.item;
        // The new encrypted file holds the text as it was read: it is not the file's copy any more.
        if (p.temp)
            removeName(*p.folder, p.finalName);
        failEntry(i, o);
    };
    auto notWiped = [&](std::size_t i, int error) {
        Outcome o = errnoOutcome(error, batch[i].item);
        o.originalNotWiped = true;
        o.output = batch[i].folder->pathOf(batch[i].finalName);
        failEntry(i, o);
    };
    std::vector<Aside> asides;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!ok[i] || !batch[i].wipe)
            continue;
        const Wipe& w = *batch[i].wipe;
        if (!renamesDurable) {
            notWiped(i, renameError);
            continue;
        }
        std::string hidden;
        Identity now;
        ferry::platform::FileStatus st;
        int asideError = 0;
        const AsideResult moved = moveAsideIfStill(w, hidden, now, st, asideError);
        if (moved == AsideResult::Changed) {
            sourceChanged(i);
            continue;
        }
        if (moved == AsideResult::Failed) {
            notWiped(i, asideError);
            continue;
        }
        // Never overwrite through a file that has other names: they would show the zeros.
        if (st.links > 1) {
            if (removeName(*w.folder, hidden) != 0) {
                const int e = errno;
                ferry::io::renameAt(w.folder->fd(), hidden.c_str(), w.folder->fd(), w.name.c_str(), true);
                notWiped(i, e);
                continue;
            }
            batch[i].done.keptOtherNames = true;
            continue;
        }
        ferry::platform::UniqueFd fd(ferry::platform::openForWipeAt(w.folder->fd(), hidden.c_str()));
        ferry::platform::FileStatus opened;
        int error = 0;
        if (!fd.valid() || !ferry::platform::statusOf(fd.get(), opened))
            error = errno;
        else if (opened.fileId != now.inode)
            error = EAGAIN;
        else if (ferry::platform::overwriteWithZeroCharacters(fd.get(), opened.size) != 0)
            error = errno;
        if (error != 0) {
            fd.reset();
            // Never a plaintext left under a temporary name: its encrypted copy is complete.
            removeName(*w.folder, hidden);
            notWiped(i, error);
            continue;
        }
        Aside aside{i, std::move(hidden), ferry::platform::UniqueFd()};
        if (m_batched && ferry::io::syncFileSystemAvailable())
            fd.reset(); // many at once share one flush of the file system below
        else
            aside.fd = std::move(fd);
        asides.push_back(std::move(aside));
    }
    std::set<std::uint64_t> unflushedWipes;
    int wipeError = 0;
    const bool shareFlush = ferry::io::syncFileSystemAvailable() &&
                            (asides.size() > kFlushEach || (m_batched && !asides.empty()));
    if (shareFlush) {
        std::vector<const Folder*> folders;
        for (const Aside& a : asides)
            folders.push_back(batch[a.entry].wipe->folder.get());
        unflushedWipes = flushFileSystems(folders, wipeError);
    }
    for (Aside& a : asides) {
        const Wipe& w = *batch[a.entry].wipe;
        bool flushed = !unflushedWipes.count(w.folder->device());
        int error = wipeError;
        if (a.fd.valid()) {
            flushed = ferry::io::syncData(a.fd.get()) == 0;
            error = errno;
            const int raw = a.fd.release();
            if (ferry::io::closeFile(raw) != 0 && flushed) {
                flushed = false;
                error = errno;
            }
        }
        if (removeName(*w.folder, a.hidden) != 0 && flushed) {
            flushed = false;
            error = errno;
        }
        if (!flushed)
            notWiped(a.entry, error);
    }

    // 5. What became of each.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (ok[i])
            outcomes[i] = batch[i].done;
        if (m_batched && m_state.options.onCommitted)
            m_state.options.onCommitted(batch[i].item, outcomes[i]);
    }
    return outcomes;
}

} // namespace ferry::engine::detail
