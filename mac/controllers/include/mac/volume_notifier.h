// What the program does when volumes come and go: a new volume shows a notice; the bound drive going
// away deletes the temporary folder and ends the program; anything else is ignored.
#pragma once

#include "mac/session.h"
#include "mac/sheet_port.h"
#include "mac/string_table.h"

#include "platform/drives.h"

#include <functional>
#include <string>
#include <vector>

namespace ferry::mac {

class VolumeNotifier {
public:
    // `deleteTempFolder` is called before the program is ended.
    VolumeNotifier(Session& session, AppPort& app, SheetPort& sheets, const StringTable& strings,
                   std::function<void()> deleteTempFolder);

    void volumeWillUnmount();
    // `devicePath`: the mount path that went away. True when it was the bound drive (the program ends).
    bool volumeDidUnmount(const std::string& devicePath);
    void volumeDidMount(const std::string& path);

    // The bound drive's path with one "/" at its end.
    std::string getRSPath() const;

    // Starts watching: remembers the volumes mounted now.
    void startWatching(std::vector<platform::MountedVolume> mountedNow);
    bool isWatching() const { return m_watching; }
    // The mount table changed: compares it with the last one seen and reports each volume that went
    // away, then each new one the user would see. Nothing happens before startWatching or after the
    // bound drive went away.
    void mountTableChanged(const std::vector<platform::MountedVolume>& mountedNow);

private:
    Session& m_session;
    AppPort& m_app;
    SheetPort& m_sheets;
    const StringTable& m_strings;
    std::function<void()> m_deleteTempFolder;
    std::vector<platform::MountedVolume> m_known;
    bool m_watching = false;
    bool m_ended = false;
};

} // namespace ferry::mac
