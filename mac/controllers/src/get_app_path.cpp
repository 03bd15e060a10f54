/*
 * Finds which mounted removable medium carries the program: one with a folder holding the disk
 * image, both named by localized strings. When several media are mounted and the running image's
 * creation date is known, an image created within five seconds of it decides; otherwise the first
 * match does. The result goes to session.applicationRootPath, which the constructor clears, so a
 * failed search leaves it empty.
 */
#include "mac/get_app_path.h"

#include "platform/text.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace ferry::mac {

namespace {

// The names of a folder's entries in directory order; empty when it cannot be listed.
std::vector<std::string> entryNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // A listing error ends the loop quietly, so an unreadable folder is treated as empty.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

} // namespace

GetAppPath::GetAppPath(Session& session, const Workspace& workspace, const StringTable& strings,
                       std::string mountedImagePath)
    : m_session(session), m_workspace(workspace), m_strings(strings),
      m_mountedImagePath(std::move(mountedImagePath)) {
    m_session.applicationRootPath.clear();
}

bool GetAppPath::getApplicationLaunchPath() {
    const std::string folderName = text::toUtf8(m_strings.localizedString("MAC_ACCESS_UTILITY_FOLDER_NAME"));
    const std::string imageName = text::toUtf8(m_strings.localizedString("MAC_ACCESS_UTILITY_DMG_FILE_NAME"));
    const std::vector<std::string> media = m_workspace.mountedRemovableMedia();
    const std::optional<TimePoint> reference = m_workspace.creationDate(m_mountedImagePath);

    std::string candidate;
    for (const std::string& medium : media) {
        for (const std::string& entry : entryNames(medium)) {
            if (entry != folderName)
                continue;
            const std::string folder = medium + "/" + folderName + "/";
            for (const std::string& inner : entryNames(folder)) {
                if (inner != imageName)
                    continue;
                if (media.size() < 2 || !reference) {
                    m_session.applicationRootPath = medium;
                    return true;
                }
                const std::optional<TimePoint> created = m_workspace.creationDate(folder + imageName);
                // An image whose date cannot be read is neither chosen nor kept as the fallback.
                if (!created)
                    continue; // passed over
                const std::chrono::duration<double> apart = *created - *reference;
                // Example: an image created 3.2 seconds before the reference gives apart = -3.2,
                // within 5, and is chosen at once. One 12 seconds off only becomes the candidate,
                // and any later match replaces it.
                if (std::abs(apart.count()) < 5.0) {
                    m_session.applicationRootPath = medium;
                    return true;
                }
                candidate = medium;
            }
        }
    }
    if (candidate.empty())
        return false;
    m_session.applicationRootPath = candidate;
    return true;
}

} // namespace ferry::mac
