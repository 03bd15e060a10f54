/*
 * Turns failed file operations into thrown Failure values, records what a file was when read,
 * opens sources relative to a folder's handle, and manages outputs written under temporary names.
 * fail, failDamaged and failErrno each throw a Failure whose Outcome carries the reason, path and
 * errno. TempOutput creates a fresh name and takes writes at offsets. It then runs applyMode, sync
 * and close before commitAs renames the file into place. discard, which the destructor also runs,
 * closes the file and removes it unless it was committed.
 */
#include "files.h"

#include "engine/leftovers.h"

#include "crypto/file_cipher.h"
#include "platform/io_seam.h"

#include <cerrno>

namespace ferry::engine::detail {

bool cryptoReady() {
    // Any status other than S_OK counts as not ready.
    return cryptoModuleReady() == S_OK;
}

void fail(Reason reason, const std::string& path, int error) {
    Failure f;
    f.outcome.reason = reason;
    f.outcome.path = path;
    f.outcome.error = error;
    throw f;
}

void failDamaged(Damage damage, const std::string& path) {
    Failure f;
    f.outcome.reason = Reason::Damaged;
    f.outcome.damage = damage;
    f.outcome.path = path;
    throw f;
}

Outcome errnoOutcome(int error, const std::string& path) {
    Outcome o;
#ifdef EDQUOT
    // Where EDQUOT is not defined, only ENOSPC maps to NoSpace.
    const bool quota = error == EDQUOT;
#else
    const bool quota = false;
#endif
    // Example: ENOSPC gives NoSpace, ELOOP gives SymbolicLink, and EACCES falls through to
    // IoError; the errno is kept in every case.
    o.reason = error == ENOSPC || quota           ? Reason::NoSpace
               : error == ELOOP                   ? Reason::SymbolicLink
                                                  : Reason::IoError;
    o.error = error;
    o.path = path;
    return o;
}

void failErrno(int error, const std::string& path) {
    throw Failure{errnoOutcome(error, path)};
}

Identity Identity::of(const ferry::platform::FileStatus& st) {
    Identity id;
    id.device = st.device;
    id.inode = st.fileId;
    id.size = st.size;
    id.modifiedSec = st.modifiedSec;
    id.modifiedNsec = st.modifiedNsec;
    id.changedSec = st.changedSec;
    id.changedNsec = st.changedNsec;
    return id;
}

OpenedFile openForReading(const Folder& folder, const std::string& name) {
    OpenedFile f;
    f.path = folder.pathOf(name);
    // A FIFO put in the file's place opens at once instead of waiting for a writer, and is then refused
    // below.
    f.fd.reset(ferry::io::openAt(folder.fd(), name.c_str(), ferry::io::Open::ReadExisting));
    if (!f.fd.valid()) {
        // errno is read at once, before fail or failErrno can run calls that overwrite it.
        const int e = errno;
        if (e == ELOOP)
            fail(Reason::NotRegularFile, f.path, e); // a symbolic link where the file was
        failErrno(e, f.path);
    }
    // The status is taken from the descriptor rather than the name, so the kind checked is that of
    // the file actually opened.
    if (!ferry::platform::statusOf(f.fd.get(), f.st))
        failErrno(errno, f.path);
    // A folder is reported with EISDIR; any other kind that is not regular, such as a FIFO or a
    // device, with EINVAL.
    if (f.st.kind != ferry::platform::FileKind::Regular)
        fail(Reason::NotRegularFile, f.path, f.st.kind == ferry::platform::FileKind::Folder ? EISDIR : EINVAL);
    f.identity = Identity::of(f.st);
    return f;
}

bool lookUp(const Folder& folder, const std::string& name, Identity* identity,
            ferry::platform::FileStatus* out) {
    ferry::platform::FileStatus st;
    // On failure errno stays as set and neither out-parameter is written.
    if (!ferry::platform::statusAt(folder.fd(), name.c_str(), st))
        return false;
    if (identity != nullptr)
        *identity = Identity::of(st);
    if (out != nullptr)
        *out = st;
    return true;
}

int removeName(const Folder& folder, const std::string& name) {
    // A missing name counts as removed, so a second removal, or one racing another remover,
    // returns 0.
    if (ferry::io::removeAt(folder.fd(), name.c_str()) == 0)
        return 0;
    if (errno == ENOENT)
        return 0;
    // Any other error gets exactly one more attempt, and its result is what the caller sees.
    return ferry::io::removeAt(folder.fd(), name.c_str());
}

TempOutput::TempOutput(std::shared_ptr<Folder> folder, unsigned mode, bool recordIdentity)
    : m_folder(std::move(folder)), m_mode(mode & 0777) {
    const int mask = ferry::platform::creationMask();
    // Nothing to change later when the umask takes nothing away from the bits.
    m_modeApplied = mask >= 0 && (m_mode & static_cast<unsigned>(mask)) == 0;
    // Only EEXIST leads to another of the 16 attempts; any other error ends the item at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = newTemporaryName();
        m_fd = ferry::io::openAt(m_folder->fd(), name.c_str(), ferry::io::Open::CreateNew, m_mode);
        if (ferry::platform::isValidHandle(m_fd)) {
            m_name = std::move(name);
            ferry::platform::FileStatus st;
            // Without the request, or if the status call fails, the identity stays all zeros.
            if (recordIdentity && ferry::platform::statusOf(m_fd, st))
                m_identity = Identity::of(st);
            return;
        }
        if (errno != EEXIST)
            failErrno(errno, m_folder->path().empty() ? "." : m_folder->path());
    }
    failErrno(EEXIST, m_folder->path());
}

TempOutput::~TempOutput() {
    discard();
}

void TempOutput::discard() noexcept {
    // The handle is cleared after closing, so a later discard or the destructor does not close it
    // twice.
    if (ferry::platform::isValidHandle(m_fd)) {
        ferry::io::closeFile(m_fd);
        m_fd = ferry::platform::kNoFile;
    }
    // After commitAs, m_name holds the final name, so the committed flag is what keeps the
    // delivered file from being removed.
    if (!m_committed && !m_name.empty()) {
        removeName(*m_folder, m_name);
        m_name.clear();
    }
}

void TempOutput::writeAt(std::uint64_t offset, const void* data, std::size_t n) {
    // Writes at an explicit offset, not a shared file position. Only writes of at least 1 MiB
    // start writeback early.
    if (ferry::io::pwriteFull(m_fd, data, n, offset) != 0)
        failErrno(errno, path());
    // Let the disk work while the run goes on, so the flush before the rename has little left to wait for.
    if (n >= (1u << 20))
        ferry::io::startWriteback(m_fd, offset, n);
}

void TempOutput::applyMode() {
    if (m_modeApplied)
        return;
    // changeMode works on the open handle, so it must run before close.
    if (ferry::io::changeMode(m_fd, m_mode) != 0)
        failErrno(errno, path());
    m_modeApplied = true;
}

void TempOutput::sync() {
    if (ferry::io::syncData(m_fd) != 0)
        failErrno(errno, path());
    m_synced = true;
}

void TempOutput::close() {
    if (!ferry::platform::isValidHandle(m_fd))
        return;
    // The handle is cleared before closing, so a close that fails and throws is not followed by a
    // second close in discard.
    const ferry::platform::FileHandle fd = m_fd;
    m_fd = ferry::platform::kNoFile;
    if (ferry::io::closeFile(fd) != 0)
        failErrno(errno, path());
}

void TempOutput::commitAs(const std::string& finalName, bool replace) {
    // A close error, which can report delayed write failures, ends the item before the rename
    // makes the file visible.
    close();
    // The last argument forbids replacing an existing name unless replace is set; a forbidden
    // replacement fails with EEXIST.
    if (ferry::io::renameAt(m_folder->fd(), m_name.c_str(), m_folder->fd(), finalName.c_str(), !replace) !=
        0) {
        const int e = errno;
        Outcome o = errnoOutcome(e, m_folder->pathOf(finalName));
        if (e == EEXIST)
            o.reason = Reason::OutputExists;
        o.output = m_folder->pathOf(finalName);
        throw Failure{o};
    }
    m_committed = true;
    // From here on, path() names the delivered output.
    m_name = finalName;
}

} // namespace ferry::engine::detail
