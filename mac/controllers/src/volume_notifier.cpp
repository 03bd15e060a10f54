/*
 * Watches the mount table. startWatching stores a baseline, and each later mountTableChanged
 * compares against it, handling unmounts before mounts. An unmount that holds the application root
 * runs the temp-folder cleanup and ends the program, and m_ended then stops any further handling.
 * Each user-visible new volume raises a notice sheet. Nothing is handled before startWatching.
 */
#include "mac/volume_notifier.h"

#include "mac/path_text.h"
#include "mac/workspace.h"

namespace ferry::mac {

VolumeNotifier::VolumeNotifier(Session& session, AppPort& app, SheetPort& sheets, const StringTable& strings,
                               std::function<void()> deleteTempFolder)
    : m_session(session), m_app(app), m_sheets(sheets), m_strings(strings),
      m_deleteTempFolder(std::move(deleteTempFolder)) {}

void VolumeNotifier::volumeWillUnmount() {
    m_app.consoleLine("new volume will unmount notification received");
}

bool VolumeNotifier::volumeDidUnmount(const std::string& devicePath) {
    m_app.consoleLine("new volume has been unmounted notification received");
    // Both paths end in a slash, so a volume at "/Volumes/A" does not match a root under
    // "/Volumes/AB".
    const std::string gone = withTrailingSlash(devicePath);
    // The bound drive itself, or (with a bound folder) the volume that holds it.
    if (!getRSPath().starts_with(gone))
        return false;
    m_app.consoleLine("terminating the app");
    // Set before cleanup and termination, so a re-entrant mountTableChanged returns at once.
    m_ended = true;
    if (m_deleteTempFolder)
        m_deleteTempFolder();
    m_app.terminate(0);
    return true;
}

void VolumeNotifier::volumeDidMount(const std::string& /*path*/) {
    m_app.consoleLine("new volume has been mounted notification received");
    okButtonDlgHandler notice(m_strings.localizedString("MESSAGE_NEW_RS_DEVICE_DETECTED"),
                              m_strings.localizedString("OK_BUTTON", u"ok"));
    notice.showCustomDlg(m_sheets, SheetParent::MainWindow);
}

std::string VolumeNotifier::getRSPath() const {
    return withTrailingSlash(m_session.applicationRootPath);
}

void VolumeNotifier::startWatching(std::vector<platform::MountedVolume> mountedNow) {
    m_known = std::move(mountedNow);
    m_watching = true;
}

void VolumeNotifier::mountTableChanged(const std::vector<platform::MountedVolume>& mountedNow) {
    if (!m_watching || m_ended)
        return;
    // Remember the new table before anything is shown: a notice runs a nested event loop in which the
    // next change may already arrive.
    const platform::VolumeChanges changes = platform::diffVolumes(m_known, mountedNow);
    m_known = mountedNow;
    // The first unmount that ends the program stops handling, and the remaining changes are
    // dropped.
    for (const platform::MountedVolume& v : changes.unmounted)
        if (volumeDidUnmount(v.mountPoint))
            return;
    for (const platform::MountedVolume& v : changes.mounted) {
        // Checked again on each mount, since a notice's nested event loop may have ended the
        // program.
        if (m_ended)
            return;
        if (isUserVisibleVolume(v))
            volumeDidMount(v.mountPoint);
    }
}

} // namespace ferry::mac
