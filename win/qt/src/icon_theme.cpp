#include "winqt/icon_theme.h"

#include <QIcon>

namespace ferry::winqt {

void useIconTheme() {
    static const QString ours = QStringLiteral("breeze");
    QIcon::setFallbackThemeName(ours);
    const QString current = QIcon::themeName();
    if (current.isEmpty() || current == QLatin1String("hicolor"))
        QIcon::setThemeName(ours);
}

} // namespace ferry::winqt
