/*
 * Adapts the file engine to the session's file-work interfaces. EngineFileWork hands out one
 * EngineRun per run. That EngineRun owns an engine::Run built from the run's seams plus an
 * ItemOverwrite that the engine consults. Each operation first turns the path into an
 * engine::Source with sourceAt, then (for output-tree work) resolves the target folder through an
 * EngineTree's FolderTree. It then sets the overwrite answer, calls the engine and converts the
 * engine::Outcome with outcomeOf. Within one run, m_overwrite carries the answer for the item in
 * hand, and m_cleaned remembers which folders have already had their leftovers removed.
 */
#include "win/engine_file_work.h"

#include "engine/tree_removal.h"

#include "engine/folder.h"
#include "engine/leftovers.h"
#include "engine/operations.h"
#include "engine/run.h"
#include "platform/io_seam.h"
#include "win/in_use.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>

namespace ferry::win {

namespace {

// Collapses the engine's reasons onto the smaller WorkReason set: NeedsWorkstationKey reports as
// NeedsCertificate, SymbolicLink as NotRegularFile, and ReservedName as Conflict.
WorkReason reasonOf(engine::Reason reason) {
    using R = engine::Reason;
    switch (reason) {
    case R::None:
        return WorkReason::None;
    case R::WrongKey:
        return WorkReason::WrongKey;
    case R::NoKeyGiven:
        return WorkReason::NoKeyGiven;
    case R::NeedsCertificate:
    case R::NeedsWorkstationKey:
        return WorkReason::NeedsCertificate;
    case R::Damaged:
        return WorkReason::Damaged;
    case R::AlreadyEncrypted:
        return WorkReason::AlreadyEncrypted;
    case R::EmptyFile:
        return WorkReason::EmptyFile;
    case R::NotEncrypted:
        return WorkReason::NotEncrypted;
    case R::NotRegularFile:
    case R::SymbolicLink:
        return WorkReason::NotRegularFile;
    case R::IoError:
        return WorkReason::IoError;
    case R::NoSpace:
        return WorkReason::NoSpace;
    case R::OutputExists:
        return WorkReason::OutputExists;
    case R::Conflict:
    case R::ReservedName:
        return WorkReason::Conflict;
    case R::SourceChanged:
        return WorkReason::SourceChanged;
    case R::VerifyFailed:
        return WorkReason::VerifyFailed;
    case R::NoUsableRecipient:
        return WorkReason::NoUsableRecipient;
    case R::CryptoFailed:
        return WorkReason::CryptoFailed;
    case R::Cancelled:
        return WorkReason::Cancelled;
    }
    // Reached only when the value matches none of the listed enumerators, which is then reported
    // as an I/O error.
    return WorkReason::IoError;
}

// Copies the engine outcome field by field; only the reason is translated.
WorkOutcome outcomeOf(const engine::Outcome& o) {
    WorkOutcome w;
    w.reason = reasonOf(o.reason);
    w.error = o.error;
    w.output = o.output;
    w.copiedPlain = o.copiedPlain;
    w.originalNotWiped = o.originalNotWiped;
    w.sourceRead = o.sourceRead;
    w.workingCopyChanged = o.workingCopyChanged;
    w.keptOtherNames = o.keptOtherNames;
    return w;
}

// Replace or keep, as the workflow decided for the item in hand (it asked the user before).
class ItemOverwrite final : public engine::OverwriteDecision {
public:
    // Both names are ignored: every existing output gets the one answer last given to set().
    engine::OverwriteAnswer existing(const std::string&, const std::string&) override {
        return m_replace ? engine::OverwriteAnswer::Replace : engine::OverwriteAnswer::Keep;
    }
    // Lets the engine know in advance that no existing output will be replaced while the answer is
    // Keep.
    bool alwaysKeeps() const override { return !m_replace; }
    void set(bool replace) { m_replace = replace; }

private:
    bool m_replace = false;
};

class EngineTree final : public OutputTree {
public:
    // Members start in declaration order, so m_folder copies the pointer before m_tree takes the
    // moved one; both then share the same opened folder.
    EngineTree(std::string root, std::shared_ptr<engine::Folder> folder)
        : m_root(std::move(root)), m_folder(folder), m_tree(std::move(folder), true) {}
    const std::string& root() const override { return m_root; }
    engine::FolderTree& tree() { return m_tree; }
    const engine::Folder& rootFolder() const { return *m_folder; }

private:
    std::string m_root;
    std::shared_ptr<engine::Folder> m_folder;
    engine::FolderTree m_tree;
};

// Only the volume information is filled in; all other run options keep their defaults.
engine::RunOptions optionsWith(const platform::VolumeInfo* volumes) {
    engine::RunOptions options;
    options.volumes = volumes;
    return options; // every output durable under its name before its operation returns
}

class EngineRun final : public FileRun {
public:
    // The engine's seams get the address of this run's ItemOverwrite, so every set() below changes
    // what the engine answers for existing outputs.
    EngineRun(const RunSeams& seams, const platform::VolumeInfo* volumes)
        : m_run(engine::Seams{seams.keys, &m_overwrite, seams.progress, seams.cancel, seams.steps},
                optionsWith(volumes)) {
    }

    // lstat does not follow links, so a symbolic link lands in Other. ENOENT or ENOTDIR means
    // Missing, and any other failure means Unreadable. Size, device and inode are filled for every
    // kind that lstat reached.
    FileFacts examine(const std::string& path) override {
        FileFacts f;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            f.kind = errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Unreadable;
            return f;
        }
        f.size = static_cast<std::uint64_t>(st.st_size);
        f.device = static_cast<std::uint64_t>(st.st_dev);
        f.inode = static_cast<std::uint64_t>(st.st_ino);
        if (S_ISDIR(st.st_mode)) {
            f.kind = FileKind::Folder;
            return f;
        }
        if (!S_ISREG(st.st_mode)) {
            f.kind = FileKind::Other;
            return f;
        }
        // Only regular files are opened. If the engine cannot open or inspect one, it reads as
        // Unreadable, even though its size and identity are already set.
        engine::Outcome failure;
        const std::optional<engine::Source> source = engine::sourceAt(path, failure);
        engine::FileFacts facts;
        if (!source || !engine::inspect(m_run, *source, facts).ok()) {
            f.kind = FileKind::Unreadable;
            return f;
        }
        f.kind = facts.encrypted ? FileKind::Encrypted : FileKind::Plain;
        return f;
    }

    // If the root cannot be opened, the caller gets IoError with the error number from
    // Folder::open.
    std::unique_ptr<OutputTree> openOutputTree(const std::string& root, WorkOutcome& failure) override {
        int error = 0;
        std::shared_ptr<engine::Folder> folder = engine::Folder::open(root, error);
        if (!folder) {
            failure = WorkOutcome::failed(WorkReason::IoError, error);
            return nullptr;
        }
        return std::make_unique<EngineTree>(root, std::move(folder));
    }

    WorkOutcome makeFolder(OutputTree& tree, const std::vector<std::string>& relative) override {
        engine::Outcome failure;
        // Success is a default WorkOutcome; otherwise the FolderTree's failure is converted.
        return folderAt(tree, relative, failure) ? WorkOutcome{} : outcomeOf(failure);
    }

    void removeFolderIfEmpty(OutputTree& tree, const std::vector<std::string>& relative) override {
        if (relative.empty())
            return; // never the folder the user chose
        // Reached name by name without making anything; rmdir refuses a folder that is not empty.
        const engine::Folder* parent = &static_cast<EngineTree&>(tree).rootFolder();
        // Holds the folder opened last alive, since parent is a raw pointer into it.
        std::shared_ptr<engine::Folder> opened;
        // Every name but the last is opened as a parent; for example {"a","b","c"} opens a, then
        // b, then removes c inside b. A parent that fails to open ends the call silently.
        for (std::size_t i = 0; i + 1 < relative.size(); ++i) {
            int error = 0;
            opened = parent->child(relative[i], false, error);
            if (!opened)
                return;
            parent = opened.get();
        }
        // The result is not checked: a folder that is missing or still holds entries stays without
        // any report.
        ferry::io::unlinkAt(parent->fd(), relative.back().c_str(), AT_REMOVEDIR);
    }

    WorkOutcome decrypt(const std::string& source, OutputTree& tree, const std::vector<std::string>& relative,
                        bool replaceExisting) override {
        // Decrypting, plain copying and encrypting into a tree share intoFolder's steps; only the
        // engine call differs.
        return intoFolder(source, tree, relative, replaceExisting,
                          [this](const engine::Source& s, const std::shared_ptr<engine::Folder>& folder) {
                              return engine::decryptItem(m_run, s, folder);
                          });
    }

    WorkOutcome copyPlain(const std::string& source, OutputTree& tree,
                          const std::vector<std::string>& relative, bool replaceExisting) override {
        return intoFolder(source, tree, relative, replaceExisting,
                          [this](const engine::Source& s, const std::shared_ptr<engine::Folder>& folder) {
                              return engine::copyPlainItem(m_run, s, folder);
                          });
    }

    WorkOutcome encryptInto(const std::string& source, OutputTree& tree,
                            const std::vector<std::string>& relative, bool replaceExisting,
                            const engine::EncryptSettings& settings) override {
        return intoFolder(source, tree, relative, replaceExisting,
                          [&](const engine::Source& s, const std::shared_ptr<engine::Folder>& folder) {
                              return engine::encryptItem(m_run, s, folder, settings);
                          });
    }

    WorkOutcome encryptInPlace(const std::string& source, const engine::EncryptSettings& settings) override {
        engine::Outcome failure;
        // A source that cannot be resolved returns the failure that sourceAt filled.
        const std::optional<engine::Source> s = engine::sourceAt(source, failure);
        if (!s)
            return outcomeOf(failure);
        // What killed runs left beside the originals may hold plaintext: gone before this folder is worked
        // in.
        if (m_cleaned.emplace(s->folder->device(), s->folder->inode()).second)
            engine::removeLeftovers(*s->folder);
        // An existing NAME.xml gives way to the new encrypted copy of NAME.
        m_overwrite.set(true);
        // Encrypts beside the original with full verification.
        return outcomeOf(engine::encryptInPlace(m_run, *s, settings, engine::Verification::Full));
    }

    // Both files must resolve first; the first failure is returned and nothing is re-encrypted.
    WorkOutcome writeBack(const std::string& workingCopy, const std::string& encryptedFile,
                          const engine::KeptKeys& keys) override {
        engine::Outcome failure;
        const std::optional<engine::Source> working = engine::sourceAt(workingCopy, failure);
        if (!working)
            return outcomeOf(failure);
        const std::optional<engine::Source> target = engine::sourceAt(encryptedFile, failure);
        if (!target)
            return outcomeOf(failure);
        return outcomeOf(engine::reencryptOnto(m_run, *working, *target, keys, true));
    }

    WorkOutcome decryptToWorkingFolder(const std::string& source, const std::string& workingFolder,
                                       engine::KeptKeys& keys) override {
        engine::Outcome failure;
        const std::optional<engine::Source> s = engine::sourceAt(source, failure);
        if (!s)
            return outcomeOf(failure);
        // The engine fills keys, the caller's KeptKeys, for a later writeBack to reuse.
        return outcomeOf(engine::decryptToWorkingFolder(m_run, *s, workingFolder, {}, &keys));
    }

    WorkOutcome readKeys(const std::string& source, engine::KeptKeys& keys) override {
        engine::Outcome failure;
        const std::optional<engine::Source> s = engine::sourceAt(source, failure);
        // An unresolved source returns the failure from sourceAt rather than calling the engine.
        return outcomeOf(s ? engine::readKeys(m_run, *s, keys) : failure);
    }

    WorkOutcome secureDelete(const std::string& path) override {
        engine::Outcome failure;
        const std::optional<engine::Source> s = engine::sourceAt(path, failure);
        return outcomeOf(s ? engine::secureDelete(m_run, *s) : failure);
    }

    WorkOutcome removeTree(const std::string& path, const std::function<bool(const std::string&)>& keep,
                           const RemovedFile& onFile) override {
        engine::Outcome failure;
        const std::optional<engine::Source> s = engine::sourceAt(path, failure);
        if (!s)
            return outcomeOf(failure);
        engine::TreeRemoval how;
        how.keep = keep;
        // The wrapper converts each file's engine outcome; it captures onFile by reference, which
        // is sound because `how` lives only for this call.
        if (onFile)
            how.onFile = [&](const std::string& file, std::uint64_t device, std::uint64_t inode,
                             const engine::Outcome& o) { onFile(file, device, inode, outcomeOf(o)); };
        return outcomeOf(engine::removeTree(m_run, *s, how));
    }

private:
    // Precondition: tree came from this class's openOutputTree, since the cast assumes an
    // EngineTree.
    std::shared_ptr<engine::Folder> folderAt(OutputTree& tree, const std::vector<std::string>& relative,
                                             engine::Outcome& failure) {
        return static_cast<EngineTree&>(tree).tree().at(relative, failure);
    }

    // Order matters: the source is resolved, then the folder, and only when both succeed is the
    // overwrite answer set for this item, just before the engine runs.
    template <class Operation>
    WorkOutcome intoFolder(const std::string& source, OutputTree& tree,
                           const std::vector<std::string>& relative, bool replaceExisting,
                           Operation&& operation) {
        engine::Outcome failure;
        const std::optional<engine::Source> s = engine::sourceAt(source, failure);
        if (!s)
            return outcomeOf(failure);
        const std::shared_ptr<engine::Folder> folder = folderAt(tree, relative, failure);
        if (!folder)
            return outcomeOf(failure);
        m_overwrite.set(replaceExisting);
        return outcomeOf(operation(*s, folder));
    }

    ItemOverwrite m_overwrite; // before m_run, which refers to it
    engine::Run m_run;
    // Pairs of device and inode of the folders already cleared in this run.
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_cleaned; // folders cleared of leftovers
};

} // namespace

std::unique_ptr<FileRun> EngineFileWork::beginRun(const RunSeams& seams) {
    // A fresh EngineRun per run means the overwrite answer and the cleaned-folder set never carry
    // over between runs.
    return std::make_unique<EngineRun>(seams, m_volumes);
}

std::optional<std::uint64_t> EngineFileWork::freeSpace(const std::string& folder) {
    struct statvfs vfs {};
    // If statvfs fails, no figure is returned.
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return std::nullopt;
    // Blocks available to unprivileged users times fragment size; for example 1000 blocks of 4096
    // bytes give 4,096,000 bytes.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool EngineFileWork::inUseElsewhere(const std::string& path) {
    // True when some process holds the file open for writing.
    return heldOpenForWriting(path);
}

} // namespace ferry::win
