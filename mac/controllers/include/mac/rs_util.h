// The program's temporary folder, where decrypted copies are opened and files are prepared. It is
// private to the user and to this process: a folder "Ferrymac-<random>" (0700, created and opened without
// following links) inside the user's private runtime folder, locked by the process for as long as it
// runs. What earlier runs left behind (folders whose lock can be taken: their process is gone) is wiped at
// start-up; a folder another running instance holds is never touched, whatever process id namespace that
// instance runs in, and nothing that is not a private folder of this user is ever removed. The operations
// ignore errors, as the program goes on without its folder.
#pragma once

#include "macformat/rs_util.h"

#include <memory>
#include <string>

namespace ferry::platform {
class PrivateFolder;
}

namespace ferry::mac {

class RSUtil : public ferry::macformat::RSUtil {
public:
    RSUtil();
    ~RSUtil();
    RSUtil(const RSUtil&) = delete;
    RSUtil& operator=(const RSUtil&) = delete;

    // A fresh path for this process's temporary folder inside `root`.
    static std::string tempFolderPath(const std::string& root);

    // Wipes what an earlier run left at `path` (only a private folder of this user that no process
    // holds), then creates the folder anew and holds it (its lock) while this object lives. False when it
    // could not be made or held.
    bool CreateTempFolder(const std::string& path);
    // Wipes and removes the folder at `path` when it is a private folder of this user; lets it go when
    // this object held it.
    void DeleteTempFolder(const std::string& path);
    // Wipes the temporary folders in `root` that no running instance holds.
    static void removeStaleTempFolders(const std::string& root);

private:
    std::unique_ptr<platform::PrivateFolder> m_held;
};

} // namespace ferry::mac
