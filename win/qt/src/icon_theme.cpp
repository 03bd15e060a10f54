#include "winqt/icon_theme.h"

#include <QIcon>
#include <QStandardPaths>

namespace ferry::winqt {

void useIconTheme() {
    // Platforms without a desktop theme (offscreen, a bare X server) look for themes only in the
    // program's resources: add the system's icon folders.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir : QStandardPaths::locateAll(
             QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!paths.contains(dir))
            paths << dir;
    QIcon::setThemeSearchPaths(paths);

    static const QString ours = QStringLiteral("breeze");
    QIcon::setFallbackThemeName(ours);
    const QString current = QIcon::themeName();
    if (current.isEmpty() || current == QLatin1String("hicolor"))
        QIcon::setThemeName(ours);
}

} // namespace ferry::winqt
