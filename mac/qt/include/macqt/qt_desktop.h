// The desktop as Qt knows it: file kinds and icons from the shared MIME database, opening a file with
// the desktop's default application, and the locale's case-insensitive comparison of names.
#pragma once

#include "mac/workspace.h"

#include <QCollator>
#include <QHash>
#include <QIcon>
#include <QMimeDatabase>

namespace ferry::macqt {

class QtDesktop : public mac::Desktop {
public:
    QtDesktop();

    mac::FileKind kindOf(const std::string& path, bool isFolder) const override;
    bool openWithDefaultApplication(const std::string& path) override;
    int compareLocalizedCaseInsensitive(std::u16string_view a, std::u16string_view b) const override;

    // The icon of a kind (FileKind::kindId), from the icon theme; cached.
    QIcon iconForKind(const std::string& kindId) const;

private:
    QMimeDatabase m_mime;
    QCollator m_collator;
    mutable QHash<QString, QIcon> m_icons;
};

// Chooses an icon theme when the platform names none (the offscreen platform, bare window managers).
void ensureIconTheme();

} // namespace ferry::macqt
