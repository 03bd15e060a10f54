// The explorer program's command line.
//   ferrywin [--drive PATH | --bind-folder PATH] [--quit-after-shown] [--screenshot FILE]
//   ferrywin --help | --version
#pragma once

#include "win/explorer_app.h"

#include <string>
#include <vector>

namespace ferry::win {

struct CommandLine {
    BindRequest bind;
    bool help = false;
    bool version = false;
    bool quitAfterShown = false; // leave once the window is shown and the first list is filled (timings)
    std::string screenshot;      // save the filled window as this PNG and leave
    std::string error;           // the parse failed: what to tell the user
    std::string usage;           // the help text
};

// `args` without the program name. With `allowUnknown`, arguments it does not know are left to others
// (the GUI toolkit's own options) instead of failing.
CommandLine parseCommandLine(const std::vector<std::string>& args, bool allowUnknown = false);

// "ferrywin 1.0.0.0"
std::string versionText();

} // namespace ferry::win
