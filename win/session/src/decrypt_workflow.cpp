/*
 * Runs a decrypt-to-location operation, either for selected rows or for a whole folder. The user
 * first picks a destination. It is refused if it cannot be resolved, lies on an optical volume,
 * lies inside the bound root, or is on the bound drive. The work then runs on a worker, or inline
 * when no worker starts, under a progress meter. A RunContext owned by decrypt() holds the cancel
 * flags, key source, meter, file run and output tree for one run. decryptItems sizes everything
 * first, then handles each item and asks before replacing existing output. decryptFolderItem walks
 * a folder plan entry by entry through decryptOneFile.
 */
#include "win/decrypt_workflow.h"

#include "win/decrypt_keys.h"
#include "win/messages.h"
#include "win/progress_meter.h"
#include "win/walk_plan.h"

#include <filesystem>
#include <sys/stat.h>

namespace ferry::win {

namespace fs = std::filesystem;

namespace {

// `path` is `root` or lies below it, compared name by name.
bool inside(const fs::path& path, const fs::path& root) {
    // Walks both component lists together. The root "/a/b/" yields "/", "a", "b" and an empty last
    // name, so "/a/b/c" matches it. The path "/a" runs out of names first and does not match.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue; // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    // Uses lstat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

struct DecryptionWorkflow::RunContext {
    CancelFlag cancel;     // stops the run (the progress window's Cancel, the drive going away)
    // Set by the key source when its prompt is cancelled. Only folder walks and the run's
    // cancelled result read it, so single selected files still go ahead.
    CancelFlag walkCancel; // a cancelled password prompt: folder walks do no further file
    bool walkStopped() const { return cancel.cancelled() || walkCancel.cancelled(); }
    std::unique_ptr<DecryptionKeySource> keys;
    std::unique_ptr<ProgressMeter> meter;
    std::unique_ptr<FileRun> run;
    std::unique_ptr<OutputTree> tree;
    std::string destination;
};

DecryptionWorkflow::DecryptionWorkflow(CKVExplorerApp& app, FileWork& work, UiPort& ui,
                                       const platform::DriveFacts& drives, const RunClock& clock)
    : m_app(app), m_work(work), m_ui(ui), m_drives(drives), m_clock(clock) {}

bool DecryptionWorkflow::destinationAllowed(const std::string& destination) const {
    std::error_code ec;
    // canonical fails for a path that does not exist, and such a destination is refused.
    const fs::path canonical = fs::canonical(destination, ec);
    if (ec)
        return false;
    const std::optional<platform::MountedVolume> volume = m_drives.volumeOf(canonical.string());
    if (volume && volume->kind == platform::DriveKind::Optical)
        return false;
    // If the bound root cannot be resolved, this containment check is skipped. The remaining
    // checks still apply.
    const fs::path root = fs::canonical(m_app.boundRoot(), ec);
    if (!ec && inside(canonical, root))
        return false;
    // On the bound drive, whichever way it is reached (unless only a folder was bound).
    const auto& bound = m_app.boundVolume();
    if (m_app.bindMode() != BindMode::Folder && bound && volume && volume->deviceId == bound->deviceId &&
        volume->mountPoint == bound->mountPoint)
        return false;
    return true;
}

DecryptionResult DecryptionWorkflow::decryptSelection(const std::vector<FileRow>& rows) {
    std::vector<Item> items;
    // Link rows are dropped before the run.
    for (const FileRow& row : rows)
        if (!row.isLink)
            items.push_back({row.path, row.name, row.isFolder});
    return decrypt(items, text::kDecryptFilesBrowseTitle, text::kDestinationOnDevice);
}

DecryptionResult DecryptionWorkflow::decryptFolder(const std::string& folder) {
    return decrypt({{folder, lastNameOf(folder), true}}, text::kDecryptFolderBrowseTitle,
                   text::kFolderDestinationInvalid);
}

DecryptionResult DecryptionWorkflow::decrypt(const std::vector<Item>& items, std::u16string_view browseTitle,
                                             std::u16string_view invalidDestination) {
    DecryptionResult result;
    if (items.empty())
        return result;
    // Nothing counts as started until a folder is chosen and accepted. Returning earlier leaves
    // started false and shows no result message.
    const std::optional<std::string> destination = m_ui.chooseFolder(std::u16string(browseTitle));
    if (!destination)
        return result;
    if (!destinationAllowed(*destination)) {
        tell(m_ui, invalidDestination, MessageIcon::Error);
        return result;
    }
    result.started = true;

    RunContext run;
    run.destination = *destination;
    // The key source gets walkCancel rather than cancel, so a cancelled prompt ends folder walks
    // without cancelling the run itself.
    run.keys = std::make_unique<DecryptionKeySource>(m_app, m_ui, run.walkCancel, m_clock);
    run.meter = std::make_unique<ProgressMeter>(m_ui, WaitKind::Decrypting, run.cancel, m_clock);
    m_app.setActiveRun(&run.cancel);
    auto work = [&] { decryptItems(run, items, result); };
    // When runWorker returns false, no worker ran, so the same work is done on this thread.
    if (!m_ui.runWorker(work))
        work();
    // The app points at run.cancel only while the work runs. It must be cleared before run goes
    // out of scope at the end of this method.
    m_app.setActiveRun(nullptr);
    run.meter->finish();
    m_ui.hideWait();
    result.cancelled = run.walkStopped();
    // The closing message depends only on the outcome of the last item handled, not on all of
    // them.
    tell(m_ui, result.lastSucceeded ? text::kDecryptSucceeded : text::kOperationFailed,
         result.lastSucceeded ? MessageIcon::Information : MessageIcon::Error);
    return result;
}

void DecryptionWorkflow::decryptItems(RunContext& run, const std::vector<Item>& items,
                                      DecryptionResult& result) {
    RunSeams seams;
    seams.keys = run.keys.get();
    seams.progress = run.meter.get();
    seams.cancel = &run.cancel;
    run.run = m_work.beginRun(seams);
    WorkOutcome failure;
    // Without an output tree nothing is decrypted, and no message is given here.
    run.tree = run.run->openOutputTree(run.destination, failure);
    if (!run.tree)
        return;

    // The sizes of everything to do, so that the time left covers the whole run.
    for (const Item& item : items) {
        if (!item.isFolder) {
            struct stat st {};
            // A file that cannot be stat'ed is left out of the plan rather than failing the run.
            if (::stat(item.path.c_str(), &st) == 0)
                run.meter->plan(item.path, static_cast<std::uint64_t>(st.st_size));
            continue;
        }
        for (const PlannedEntry& e : planFolder(item.path, {}).entries)
            if (!e.isFolder)
                run.meter->plan(e.source, e.size);
    }

    for (const Item& item : items) {
        const fs::path source(item.path);
        const fs::path target = fs::path(run.destination) / item.name;
        // A file's output carries its plain name, while a folder keeps its own name.
        const fs::path output = item.isFolder ? target : fs::path(run.destination) / plainNameOf(item.name);
        std::error_code ec;
        // Also catches a destination inside the folder being decrypted, where the walk would reach
        // its own output.
        if (output == source || fs::equivalent(output, source, ec) ||
            (item.isFolder &&
             inside(fs::weakly_canonical(run.destination, ec), fs::weakly_canonical(source, ec)))) {
            tell(m_ui, text::kSourceIsDestination, MessageIcon::Error);
            break; // this item and all after it are skipped
        }
        bool replace = false;
        if (item.isFolder) {
            // Declining the overwrite question skips the item without adding it to processed or
            // changing lastSucceeded.
            if (exists(target.string())) {
                if (!m_ui.askYesNo(std::u16string(text::kOverwriteCaption),
                                   std::u16string(text::kFolderExists)))
                    continue;
                replace = true;
            }
        } else {
            const FileFacts facts = run.run->examine(item.path);
            // Only an encrypted file's output loses its encrypted name, so the overwrite check
            // looks for the name that will actually be written.
            const std::string name = facts.kind == FileKind::Encrypted ? plainNameOf(item.name) : item.name;
            if (exists(joinPath(run.destination, {}, name))) {
                if (!m_ui.askYesNo(std::u16string(text::kOverwriteCaption),
                                   std::u16string(text::kFileExists)))
                    continue;
                replace = true;
            }
        }
        const bool ok = item.isFolder ? decryptFolderItem(run, item, replace)
                                      : decryptOneFile(run, item.path, {}, replace);
        result.processed.push_back(item.path);
        result.lastSucceeded = ok;
    }
}

bool DecryptionWorkflow::decryptFolderItem(RunContext& run, const Item& item, bool replace) {
    if (run.walkStopped())
        return false;
    if (!run.run->makeFolder(*run.tree, {item.name}).ok())
        return false;
    const FolderPlan plan = planFolder(item.path, {item.name});
    // A plan error marks the folder as failed, but the entries the plan did list are still
    // processed.
    bool ok = plan.error == 0;
    for (const PlannedEntry& e : plan.entries) {
        // Once stopped, no more files are decrypted. The folder made for each remaining file is
        // removed if it stayed empty.
        if (run.walkStopped()) {
            ok = false;
            if (!e.isFolder)
                run.run->removeFolderIfEmpty(*run.tree, e.relative);
            continue;
        }
        if (e.isFolder) {
            // The call comes before "&& ok", so an earlier failure does not short-circuit and skip
            // the later entries.
            ok = run.run->makeFolder(*run.tree, e.relative).ok() && ok;
            continue;
        }
        ok = decryptOneFile(run, e.source, e.relative, replace) && ok;
    }
    if (run.walkStopped()) {
        run.run->removeFolderIfEmpty(*run.tree, {item.name});
        ok = false;
    }
    return ok;
}

bool DecryptionWorkflow::decryptOneFile(RunContext& run, const std::string& source,
                                        const std::vector<std::string>& relative, bool replace) {
    // Only the run's own cancel is checked here. The prompt's walkCancel is checked by the callers
    // that walk folders.
    if (run.cancel.cancelled())
        return false;
    // An output that another program holds open is not replaced.
    const std::string name = lastNameOf(source);
    const std::string plain = plainNameOf(name);
    std::string output = joinPath(run.tree->root(), relative, name);
    // If a plain-named file already sits in the output folder and the source is encrypted, that
    // plain file is the one the decryption replaces. So it is the one tested for use by another
    // program.
    if (plain != name && exists(joinPath(run.tree->root(), relative, plain)) &&
        run.run->examine(source).kind == FileKind::Encrypted)
        output = joinPath(run.tree->root(), relative, plain);
    if (exists(output) && m_work.inUseElsewhere(output)) {
        tell(m_ui, text::kFileInUse, MessageIcon::Error);
        return false;
    }
    return run.run->decrypt(source, *run.tree, relative, replace).ok();
}

} // namespace ferry::win
