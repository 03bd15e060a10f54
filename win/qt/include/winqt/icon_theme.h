// File types show the icons of the desktop's theme. Where the platform names no theme (a bare X server,
// the offscreen platform), the program's own choice, Breeze, serves.
#pragma once

namespace ferry::winqt {

void useIconTheme();

} // namespace ferry::winqt
