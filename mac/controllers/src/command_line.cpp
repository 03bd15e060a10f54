/*
 * Turns the program's arguments into a CommandLineResult with CLI11. The result holds either
 * options to run with (proceed set) or text to print, with where it goes and an exit status. A
 * help or version request returns its text at once. A parse error, or a --drive or --bind-folder
 * path that does not resolve to an existing folder, returns a message for standard error with
 * status 2. Both paths are replaced by their canonical form, with links and relative parts
 * resolved.
 */
#include "mac/command_line.h"

#include <CLI/CLI.hpp>

#include <filesystem>

namespace ferry::mac {

namespace {

// The folder with links resolved; empty when it is not a folder.
std::string resolvedFolder(const std::string& path) {
    std::error_code ec;
    // canonical fails on a path that does not exist, so a missing path also ends up empty here,
    // the same as a plain file.
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec))
        return {};
    return canonical.string();
}

} // namespace

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments, const std::string& version) {
    CLI::App app("Ferrymac: browse an encrypted removable drive, with encrypted files marked.", "ferrymac");
    app.set_version_flag("--version", "ferrymac " + version);
    CommandLine options;
    auto* drive =
        app.add_option("--drive", options.bind.drive,
                       "bind to this mounted removable drive instead of the one carrying the program");
    auto* folder =
        app.add_option("--bind-folder", options.bind.bindFolder,
                       "bind to any folder, without the removable-drive check (demonstrations, tests)");
    // Naming both --drive and --bind-folder is a parse error, and so is --screenshots without
    // --bind-folder.
    drive->excludes(folder);
    app.add_option("--screenshots", options.screenshotFolder,
                   "render the window and every sheet as PNG files into this folder, then end "
                   "(with --bind-folder: no message can wait for an answer)")
        ->needs(folder);

    CommandLineResult result;
    // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
    // the back, so after reversing, the program name sits last and pop_back drops it.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    if (!reversed.empty())
        reversed.pop_back(); // the program name
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        result.output = app.help();
        return result;
    } catch (const CLI::CallForVersion&) {
        result.output = "ferrymac " + version + "\n";
        return result;
    } catch (const CLI::ParseError& e) {
        result.exitStatus = 2;
        result.toStandardError = true;
        result.output = "ferrymac: " + std::string(e.what()) + "\n" + "Try ferrymac --help.\n";
        return result;
    }
    for (std::string* path : {&options.bind.drive, &options.bind.bindFolder}) {
        if (path->empty())
            continue;
        const std::string resolved = resolvedFolder(*path);
        if (resolved.empty()) {
            result.exitStatus = 2;
            result.toStandardError = true;
            result.output = "ferrymac: " + *path + ": not a folder\n";
            return result;
        }
        *path = resolved;
    }
    result.proceed = true;
    result.options = std::move(options);
    return result;
}

} // namespace ferry::mac
