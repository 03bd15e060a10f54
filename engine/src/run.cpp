/*
 * Implements Run by forwarding to State. State keeps sources and outputs keyed by (device, inode)
 * and claims keyed by (folder device, folder inode, name), all guarded by one mutex so workers can
 * call in concurrently. The committer is built after State because it holds a reference to it, and
 * the destructor commits whatever is still queued.
 */
#include "engine/run.h"

#include "run_state.h"

namespace ferry::engine {

void Run::State::addSource(std::uint64_t device, std::uint64_t inode) {
    std::lock_guard<std::mutex> lock(mutex);
    sources.emplace(device, inode);
}

void Run::State::addOutput(const detail::Identity& identity) {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.emplace(identity.device, identity.inode);
}

bool Run::State::isSourceOrOutput(const detail::Identity& identity) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::pair key(identity.device, identity.inode);
    return sources.count(key) > 0 || outputs.count(key) > 0;
}

bool Run::State::claim(const Folder& folder, const std::string& name, const std::string& item) {
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] = claims.emplace(std::tuple(folder.device(), folder.inode(), name), item);
    // emplace never overwrites, so a repeat claim by the same item succeeds and a claim by a
    // different item fails. For example, item A claims (1, 7, "x"), A again gets true, and B gets
    // false.
    return added || it->second == item;
}

Run::Run(Seams seams, RunOptions options) : m_state(std::make_unique<State>(seams, std::move(options))) {
    // Created only after State is built, since the Committer keeps a reference to it.
    m_state->committer = std::make_unique<detail::Committer>(*m_state);
}

Run::~Run() {
    finish();
}

void Run::addSources(const std::vector<WalkedFile>& files) {
    // Takes the lock once for the whole list rather than once per file.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (const WalkedFile& f : files)
        m_state->sources.emplace(f.device, f.inode);
}

void Run::finish() {
    m_state->committer->finish();
}

const Seams& Run::seams() const {
    return m_state->seams;
}

bool Run::cancelled() const {
    // With no cancel token, the run never counts as cancelled.
    return m_state->seams.cancel != nullptr && m_state->seams.cancel->cancelled();
}

const ferry::platform::VolumeInfo& Run::volumes() const {
    return m_state->volumes;
}

} // namespace ferry::engine
