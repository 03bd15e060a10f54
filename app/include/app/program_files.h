// The drive's own program files are not user data: the programs at its top ("ferrywin", "ferry",
// "ferrymac" and their launchers), the folders that carry what they need ("FerryFiles", "Ferrymac"), every
// file the bundle's manifest ("FerryFiles/manifest.sha256") lists, the manifest itself, and the running
// program's own executable and the libraries it has loaded, by identity, wherever they are and under
// whatever name. A folder walk passes them by without a word; a command that names one is refused; a
// file is never copied over one.
#pragma once

#include "platform/file_identity.h"

#include <optional>
#include <set>
#include <string>

namespace ferry::app {

class ProgramFiles {
public:
    // Knows only the running program's own files.
    ProgramFiles();

    // What protects the drive (or folder) whose top is `root`, the running program's own files, and the
    // program file `executable` (the program as it knows itself; may be empty).
    static ProgramFiles forDrive(const std::string& root, const std::string& executable = {});

    // The top of the drive that carries `path`: the nearest folder at or above it (within its file system)
    // that holds the bundle's manifest; nothing when there is none.
    static std::optional<std::string> driveTopOf(const std::string& path);

    // Whether `path` is one of them: a program file, a support folder or anything in one.
    bool contains(const std::string& path) const;
    // The same for a file whose identity is known already (a walk read it).
    bool contains(const std::string& path, const platform::FileIdentity& identity) const;

    // Whether `path` is one of them, or a folder that holds one (the running program among them): what may
    // not be deleted as a whole.
    bool containsOrHolds(const std::string& path) const;

    const std::string& root() const { return m_root; }

private:
    bool containsByName(const std::string& path) const;

    std::string m_root;
    std::string m_executable; // the program as it knows itself, without links
    std::set<std::string> m_paths;   // below the root, relative: files and support folders
    std::set<std::string> m_folders; // support folders, relative: all they hold is theirs
    std::set<platform::FileIdentity> m_identities;       // program files, the running program's own
    std::set<platform::FileIdentity> m_folderIdentities; // support folders
};

} // namespace ferry::app
