/*
 * Turns the program's argument list into a CommandLine. CLI11 is set up with the drive and folder
 * binding options, which exclude each other, and with the version, quit-after-shown and screenshot
 * settings, and then parses the list. A help request or a parse error is returned in the result
 * rather than thrown. A non-empty drive or folder path becomes the binding. versionText gives the
 * program name, with the product version added when the build defines one.
 */
#include "win/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace ferry::win {

CommandLine parseCommandLine(const std::vector<std::string>& args, bool allowUnknown) {
    CommandLine out;
    CLI::App app("Removable Storage Access Utility: browse, decrypt and encrypt the files of a removable "
                 "drive.\nWithout options it serves the drive it was started from.",
                 "ferrywin");
    // When allowUnknown is true, arguments that CLI11 does not recognise are kept as extras
    // instead of failing the parse.
    app.allow_extras(allowUnknown);
    std::string drive, folder;
    auto* driveOpt = app.add_option("--drive", drive, "Serve this mounted removable drive (any path on it)")
                         ->type_name("PATH");
    auto* folderOpt = app.add_option("--bind-folder", folder,
                                     "Serve this folder as if it were the drive (demonstrations, tests)")
                          ->type_name("PATH");
    driveOpt->excludes(folderOpt);
    app.add_flag("--version", out.version, "Print the version and exit");
    app.add_flag("--quit-after-shown", out.quitAfterShown,
                 "Exit once the window is shown and the first folder is listed");
    app.add_option("--screenshot", out.screenshot,
                   "Save the window as a PNG image once it is filled, then exit")
        ->type_name("FILE");
    // The help text is taken before parsing, so usage is filled even when the parse fails or help
    // is asked for.
    out.usage = app.help();

    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out.help = true;
        return out;
    } catch (const CLI::ParseError& e) {
        out.error = e.what();
        return out;
    }
    // An option given with an empty value counts as absent. excludes() above already turns a
    // command line carrying both paths into a parse error, so at most one branch can apply.
    if (!drive.empty()) {
        out.bind = {BindMode::Drive, drive};
    } else if (!folder.empty()) {
        out.bind = {BindMode::Folder, folder};
    }
    return out;
}

std::string versionText() {
#ifdef FERRY_PRODUCT_VERSION
    return std::string("ferrywin ") + FERRY_PRODUCT_VERSION;
#else
    return "ferrywin";
#endif
}

} // namespace ferry::win
