/*
 * Builds a flat, depth-first list of what lies under a folder, giving each entry its full source
 * path and its chain of folder names relative to the start, and skipping links. Small path helpers
 * join, split and compare paths, and drop a ".xml" ending from names.
 */
#include "win/walk_plan.h"

#include "platform/folder_listing.h"

#include <sys/stat.h>

namespace ferry::win {

namespace {

// Each folder's entry is added before its contents, so a folder always comes before its children.
// Only the first listing error is kept, and whatever entries a failed listing returned are still
// used.
void plan(const std::string& folder, const std::vector<std::string>& base, FolderPlan& out) {
    platform::FolderListing listing = platform::listFolder(folder);
    if (listing.error != 0 && out.error == 0)
        out.error = listing.error;
    for (auto& e : listing.entries) {
        // Links are skipped, never recursed into.
        if (e.isLink)
            continue;
        PlannedEntry entry;
        entry.source = joinPath(folder, {}, e.name);
        entry.isFolder = e.isFolder;
        entry.size = e.size;
        entry.relative = base;
        if (e.isFolder) {
            entry.relative.push_back(e.name);
            // Copies are taken before entry is moved into the list, since the move empties it.
            std::vector<std::string> inner = entry.relative;
            const std::string source = entry.source;
            out.entries.push_back(std::move(entry));
            plan(source, inner, out);
        } else {
            out.entries.push_back(std::move(entry));
        }
    }
}

} // namespace

FolderPlan planFolder(const std::string& folder, const std::vector<std::string>& base) {
    FolderPlan out;
    plan(folder, base, out);
    return out;
}

// Drops a ".xml" ending in any letter case, so "Notes.XML" gives "Notes"; a name of exactly ".xml"
// stays as it is.
std::string plainNameOf(const std::string& name) {
    if (name.size() > 4) {
        const std::string tail = name.substr(name.size() - 4);
        // OR with 0x20 lowercases ASCII letters.
        if (tail[0] == '.' && (tail[1] | 0x20) == 'x' && (tail[2] | 0x20) == 'm' && (tail[3] | 0x20) == 'l')
            return name.substr(0, name.size() - 4);
    }
    return name;
}

// Trailing slashes are ignored: "/a/b/" gives "b", while "/" stays "/".
std::string lastNameOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A '/' is added only where out does not already end with one: ("/a/", {"b"}, "c") gives "/a/b/c",
// and an empty name adds nothing.
std::string joinPath(const std::string& folder, const std::vector<std::string>& relative,
                     const std::string& name) {
    std::string out = folder;
    auto add = [&out](const std::string& part) {
        if (out.empty() || out.back() != '/')
            out += '/';
        out += part;
    };
    for (const auto& r : relative)
        add(r);
    if (!name.empty())
        add(name);
    return out;
}

bool isSameFile(const std::string& a, const std::string& b) {
    struct stat x {
    }, y{};
    // If either path cannot be read, plain string equality decides; stat follows links, so a link
    // and its target compare equal.
    if (::stat(a.c_str(), &x) != 0 || ::stat(b.c_str(), &y) != 0)
        return a == b;
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

} // namespace ferry::win
