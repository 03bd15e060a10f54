/*
 * Answers desktop questions for the Qt front end: a file's kind and its description from the MIME
 * database, opening a file with its default application, localized comparison that ignores letter
 * case, and a themed icon for each kind. kindOf yields the kind id that iconForKind later looks
 * up. iconForKind caches every result in m_icons, a null icon included, so the theme is searched
 * once per id. ensureIconTheme widens the icon search paths and picks a theme, so it should run
 * before icons are first asked for, or the cached misses stay.
 */
#include "macqt/qt_desktop.h"

#include "macqt/qt_support.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

namespace ferry::macqt {

namespace {

// Upper-cases only the first character, so the MIME comment "plain text document" becomes "Plain
// text document"; an empty comment comes back unchanged.
QString capitalised(QString text) {
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

} // namespace

QtDesktop::QtDesktop() {
    // Set once here, so every comparison through m_collator ignores letter case.
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}

mac::FileKind QtDesktop::kindOf(const std::string& path, bool isFolder) const {
    // Folders always get inode/directory without the path being looked at; files are matched by
    // the MIME database from their path.
    const QMimeType type = isFolder ? m_mime.mimeTypeForName(QStringLiteral("inode/directory"))
                                    : m_mime.mimeTypeForFile(fromPath(path));
    mac::FileKind kind;
    // An unknown type leaves both kindText and kindId at the FileKind defaults.
    if (!type.isValid())
        return kind;
    kind.kindText = capitalised(type.comment()).toStdU16String();
    kind.kindId = type.name().toStdString();
    return kind;
}

bool QtDesktop::openWithDefaultApplication(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(fromPath(path)));
}

int QtDesktop::compareLocalizedCaseInsensitive(std::u16string_view a, std::u16string_view b) const {
    return m_collator.compare(QStringView(a.data(), static_cast<qsizetype>(a.size())),
                              QStringView(b.data(), static_cast<qsizetype>(b.size())));
}

// Tries, in order, the cached entry, the MIME type's own theme icon, its generic icon, then a
// folder or plain-text fallback; whatever comes out is cached.
QIcon QtDesktop::iconForKind(const std::string& kindId) const {
    const QString name = QString::fromStdString(kindId);
    if (auto it = m_icons.constFind(name); it != m_icons.constEnd())
        return *it;
    QIcon icon;
    if (const QMimeType type = m_mime.mimeTypeForName(name); type.isValid()) {
        icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull())
            icon = QIcon::fromTheme(type.genericIconName());
    }
    // Also reached when kindId names no known MIME type; an empty id, for example, ends at
    // text-x-generic.
    if (icon.isNull())
        icon = QIcon::fromTheme(name == QLatin1String("inode/directory") ? QStringLiteral("folder")
                                                                         : QStringLiteral("text-x-generic"));
    m_icons.insert(name, icon);
    return icon;
}

void ensureIconTheme() {
    // Platforms without a desktop theme (offscreen, minimal) search no system folders for icons.
    QStringList paths = QIcon::themeSearchPaths();
    // Takes the data folders from XDG_DATA_DIRS, falling back to /usr/local/share and /usr/share,
    // then puts the user's writable data location first; each one's icons subfolder is added only
    // if it exists and is not already listed.
    QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dataDirs.isEmpty())
        dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    dataDirs.prepend(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    for (const QString& dir : dataDirs) {
        const QString icons = dir + QStringLiteral("/icons");
        if (!paths.contains(icons) && QFileInfo(icons).isDir())
            paths.append(icons);
    }
    QIcon::setThemeSearchPaths(paths);

    const QString current = QIcon::themeName();
    // A theme other than hicolor is kept. Only no theme, or the bare hicolor fallback, is
    // replaced, by the first of breeze and Adwaita whose index.theme exists in any search path.
    if (!current.isEmpty() && current != QLatin1String("hicolor"))
        return;
    for (const QString& theme : {QStringLiteral("breeze"), QStringLiteral("Adwaita")}) {
        for (const QString& dir : paths) {
            if (QFileInfo::exists(dir + QLatin1Char('/') + theme + QStringLiteral("/index.theme"))) {
                QIcon::setThemeName(theme);
                return;
            }
        }
    }
}

} // namespace ferry::macqt
