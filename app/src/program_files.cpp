#include "app/program_files.h"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace ferry::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifest = "FerryFiles/manifest.sha256";
// The drive layout's own names, also on a drive that carries no manifest.
const char* const kLayoutFiles[] = {"Ferrywin.exe", "Ferrymac/Ferrymac.dmg", kManifest};

// `path` below `root`, as plain names; nothing when it is not below it (or is the root itself).
std::optional<fs::path> below(const fs::path& root, const std::string& path) {
    if (root.empty())
        return std::nullopt;
    std::error_code ec;
    const fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec)
        return std::nullopt;
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..")
        return std::nullopt;
    return rel;
}

// A manifest line: the hash, two blanks, a relative path of plain names.
std::optional<std::string> manifestPath(const std::string& line) {
    const std::size_t gap = line.find("  ");
    if (gap == std::string::npos || gap + 2 >= line.size())
        return std::nullopt;
    const fs::path rel = fs::path(line.substr(gap + 2)).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == ".." || *rel.begin() == ".")
        return std::nullopt;
    return rel.generic_string();
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool isRegular(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

} // namespace

ProgramFiles::ProgramFiles() {
    for (const platform::FileIdentity& id : platform::loadedProgramFiles())
        m_identities.insert(id);
}

ProgramFiles ProgramFiles::forDrive(const std::string& root, const std::string& executable) {
    ProgramFiles p;
    if (const auto id = platform::identityOf(executable))
        p.m_identities.insert(*id);
    if (!executable.empty()) {
        std::error_code ec;
        p.m_executable = fs::weakly_canonical(fs::path(executable), ec).string();
    }
    if (root.empty())
        return p;
    std::error_code ec;
    p.m_root = fs::absolute(fs::path(root), ec).lexically_normal().string();
    if (ec)
        p.m_root = fs::path(root).lexically_normal().string();
    while (p.m_root.size() > 1 && p.m_root.back() == '/')
        p.m_root.pop_back();
    const fs::path top(p.m_root);
    for (const char* name : kLayoutFiles)
        p.m_paths.insert(name);
    if (isRegular(top / kManifest)) {
        std::ifstream manifest(top / kManifest);
        std::string line;
        while (std::getline(manifest, line))
            if (const auto rel = manifestPath(line)) {
                p.m_paths.insert(*rel);
                const std::string first = fs::path(*rel).begin()->string();
                if (first != *rel)
                    p.m_folders.insert(first); // a support folder: all it holds is the programs'
            }
    }
    // Known by identity too, so that another name or another spelling of a name leads to them as well.
    for (const std::string& rel : p.m_paths)
        if (const auto id = platform::identityOf((top / rel).string()))
            p.m_identities.insert(*id);
    for (const std::string& rel : p.m_folders)
        if (const auto id = platform::identityOf((top / rel).string()))
            p.m_folderIdentities.insert(*id);
    return p;
}

std::optional<std::string> ProgramFiles::driveTopOf(const std::string& path) {
    std::error_code ec;
    fs::path at = fs::absolute(fs::path(path), ec).lexically_normal();
    if (ec)
        return std::nullopt;
    const auto device = platform::identityOf(at.string());
    for (; !at.empty(); at = at.parent_path()) {
        const auto here = platform::identityOf(at.string());
        if (here && device && here->device != device->device)
            break; // another file system: the drive's top is below
        if (isRegular(at / kManifest))
            return at.string();
        if (at == at.root_path())
            break;
    }
    return std::nullopt;
}

bool ProgramFiles::contains(const std::string& path) const {
    const auto id = platform::identityOf(path);
    return id ? contains(path, *id) : containsByName(path);
}

bool ProgramFiles::contains(const std::string& path, const platform::FileIdentity& identity) const {
    return m_identities.count(identity) != 0 || containsByName(path);
}

bool ProgramFiles::containsOrHolds(const std::string& path) const {
    if (contains(path))
        return true;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory)
        return false;
    // The folder that holds the running program.
    const fs::path folder = fs::canonical(path, ec);
    if (!ec && !m_executable.empty()) {
        const std::string prefix = folder.string() + (folder.string().ends_with('/') ? "" : "/");
        if (m_executable.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    // A folder on the drive that holds one of the bundle's files.
    const auto rel = below(fs::path(m_root), path);
    if (!rel)
        return false;
    const std::string inside = rel->generic_string() + "/";
    for (const std::string& program : m_paths)
        if (program.compare(0, inside.size(), inside) == 0)
            return true;
    return false;
}

bool ProgramFiles::containsByName(const std::string& path) const {
    const auto rel = below(fs::path(m_root), path);
    if (!rel)
        return false;
    const std::string first = rel->begin()->string();
    if (m_paths.count(rel->generic_string()) != 0 || m_folders.count(first) != 0)
        return true;
    // A support folder under another spelling of its name (a file system that ignores case).
    for (const std::string& folder : m_folders)
        if (sameIgnoringCase(folder, first)) {
            const auto id = platform::identityOf((fs::path(m_root) / first).string());
            return id && m_folderIdentities.count(*id) != 0;
        }
    return false;
}

} // namespace ferry::app
