// The program's command line (after the GUI toolkit has taken its own options).
#pragma once

#include "mac/outline_view_controller.h"

#include <string>
#include <vector>

namespace ferry::mac {

struct CommandLine {
    BindOptions bind;
    std::string screenshotFolder; // --screenshots DIR: render the window and each sheet, then end
};

struct CommandLineResult {
    bool proceed = false;         // start the program with `options`
    int exitStatus = 0;           // otherwise end with this status...
    std::string output;           // ...after printing this (help and version on standard output)
    bool toStandardError = false; // (usage errors on standard error)
    CommandLine options;
};

// --drive PATH and --bind-folder PATH must name existing folders (either is made absolute, with links
// resolved); they exclude each other. --help, --version.
CommandLineResult parseCommandLine(const std::vector<std::string>& arguments, const std::string& version);

} // namespace ferry::mac
