/*
 * Deletes a folder tree depth first through handles relative to each parent folder. Entries whose
 * path keep accepts are skipped. Regular files are wiped when wipeFiles is set, and anything else
 * only loses its name. Each regular file is reported through onFile. A folder is removed only
 * after all its entries are gone. Removal records the first failure, and removeTree turns that
 * into the result, or into Conflict when only kept entries stayed.
 */
#include "engine/tree_removal.h"

#include "files.h"

#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/io_seam.h"
#include "platform/wipe.h"

#include <cerrno>

namespace ferry::engine {

namespace {

namespace pf = ferry::platform;

struct Removal {
    Run& run;
    const TreeRemoval& how;
    // Only the first failure is kept, because failed ignores any later error.
    Outcome first;      // the first failure
    bool kept = false;  // something stayed because the program keeps it

    void failed(int error, const std::string& path) {
        if (first.ok())
            first = detail::errnoOutcome(error, path);
    }

    // Removes the entry `name` of the open folder `dir` (whose path is `folderPath`). True when it is gone.
    bool entry(pf::FileHandle dir, const std::string& folderPath, const std::string& name) {
        // The top-level call passes the source folder's path, so an empty folderPath leaves the
        // bare name.
        const std::string path = folderPath.empty() ? name : folderPath + pf::kPathSeparator + name;
        if (run.cancelled()) {
            // Cancellation is recorded like a failure at this path, so removeTree returns it.
            if (first.ok())
                first.reason = Reason::Cancelled, first.path = path;
            return false;
        }
        // A kept entry counts as not gone, so every folder above it stays too.
        if (how.keep && how.keep(path)) {
            kept = true;
            return false;
        }
        pf::FileStatus st;
        if (!pf::statusAt(dir, name.c_str(), st)) {
            // Already gone, for example removed concurrently, counts as removed.
            if (errno == ENOENT)
                return true;
            failed(errno, path);
            return false;
        }
        if (st.kind == pf::FileKind::Folder)
            return folder(dir, path, name);
        const bool regular = st.kind == pf::FileKind::Regular;
        if (!regular || !how.wipeFiles) {
            // A link, a device, a socket: only its name goes. A file the program does not wipe: the same.
            const bool gone = ferry::io::removeAt(dir, name.c_str()) == 0 || errno == ENOENT;
            // errno is saved before failed and errnoOutcome run, so the report uses the error from
            // the remove.
            const int error = errno;
            if (!gone)
                failed(error, path);
            if (regular && how.onFile) {
                Outcome o = gone ? Outcome{} : detail::errnoOutcome(error, path);
                o.path = path;
                // More than one link means the file's data still lives under its other names.
                o.keptOtherNames = gone && st.links > 1;
                how.onFile(path, st.device, st.fileId, o);
            }
            return gone;
        }
        int error = 0;
        Outcome o;
        o.path = path;
        // Wiped and NameOnly both leave o successful; only Failed turns it into an error outcome.
        switch (pf::wipeFileAt(dir, name.c_str(), &error)) {
        case pf::WipeResult::Wiped:
            break;
        case pf::WipeResult::NameOnly:
            o.keptOtherNames = true;
            break;
        case pf::WipeResult::Failed:
            o = detail::errnoOutcome(error, path);
            failed(error, path);
            break;
        }
        if (how.onFile)
            how.onFile(path, st.device, st.fileId, o);
        return o.ok();
    }

    bool folder(pf::FileHandle parent, const std::string& path, const std::string& name) {
        pf::allowOwnerEntryAt(parent, name.c_str());
        pf::UniqueFd dir(pf::openFolderAt(parent, name.c_str()));
        if (!dir.valid()) {
            failed(errno, path);
            return false;
        }
        std::vector<pf::FolderItem> items;
        int error = 0;
        if (!pf::readFolder(dir.get(), items, error)) {
            failed(error, path);
            return false;
        }
        bool empty = true;
        // entry comes first in the && so every entry is still attempted after an earlier one
        // fails; swapping the operands would short-circuit.
        for (const pf::FolderItem& item : items)
            empty = entry(dir.get(), path, item.name) && empty;
        // The folder's handle is closed before the folder itself is removed.
        dir.reset();
        if (!empty)
            return false;
        if (ferry::io::removeFolderAt(parent, name.c_str()) == 0 || errno == ENOENT)
            return true;
        failed(errno, path);
        return false;
    }
};

} // namespace

Outcome removeTree(Run& run, const Source& folder, const TreeRemoval& how) {
    if (!folder.folder)
        return detail::errnoOutcome(EBADF, folder.name);
    Removal r{run, how, {}, false};
    const bool gone = r.entry(folder.folder->fd(), folder.folder->path(), folder.name);
    // A recorded failure takes precedence over entries that stayed because keep accepted them.
    if (!gone && !r.first.ok())
        return r.first;
    Outcome o;
    if (!gone)
        o.reason = Reason::Conflict; // what stays is what the program keeps
    o.path = folder.path();
    return o;
}

} // namespace ferry::engine
