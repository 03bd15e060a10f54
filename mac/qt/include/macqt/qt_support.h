// Small Qt helpers of the program: text conversions between our strings and Qt's, and accessible names.
#pragma once

#include <QString>

#include <string>
#include <string_view>

class QWidget;

namespace ferry::macqt {

inline QString qs(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
// A path or name as the file system spells it (UTF-8 here).
QString fromPath(std::string_view path);
std::string toPath(const QString& path);

// The visible text of a control without its mnemonic marks ("&Open" -> "Open", "&&" -> "&").
QString withoutMnemonic(const QString& text);

// Gives every control under `root` (and root itself) an accessible name when it has none: buttons,
// check boxes and radio buttons their text, labels their text, group boxes their title, an input field
// the text of the label that names it (its buddy).
void nameControlsForAccessibility(QWidget* root);

} // namespace ferry::macqt
