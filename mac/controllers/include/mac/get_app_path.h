// Finds the drive the program belongs to: the removable medium that carries the program's folder with
// the program's image in it. The image the program runs from is its own folder here; when several media
// carry the folder and image, the one whose image was created within 5 seconds of the running image is
// taken, else the last one that matched.
#pragma once

#include "mac/session.h"
#include "mac/string_table.h"
#include "mac/workspace.h"

#include <string>

namespace ferry::mac {

class GetAppPath {
public:
    // `mountedImagePath`: the folder the program runs from.
    GetAppPath(Session& session, const Workspace& workspace, const StringTable& strings,
               std::string mountedImagePath);

    // Locates the bound drive and sets applicationRootPath; false when no medium carries the program.
    bool getApplicationLaunchPath();
    const std::string& getAppLaunchPath() const { return m_session.applicationRootPath; }

private:
    Session& m_session;
    const Workspace& m_workspace;
    const StringTable& m_strings;
    std::string m_mountedImagePath;
};

} // namespace ferry::mac
