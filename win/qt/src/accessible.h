// Accessible names: a control's visible text without its "&" mnemonic marks.
#pragma once

#include "win/commands.h"

#include <QString>

namespace ferry::winqt {

inline QString stripMnemonic(const QString& text) {
    return QString::fromStdU16String(win::withoutMnemonic(text.toStdU16String()));
}

} // namespace ferry::winqt
