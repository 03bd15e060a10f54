/*
 * Records where a working folder came from in a small text file next to it, named after the folder
 * with ".origin" added. The file is a fixed heading line and then key=value lines whose values are
 * escaped to keep each on one line. writeOrigin replaces the file as a whole with owner-only
 * access; readOrigin accepts it only with the right heading, all three keys and a plain name that
 * is a single path part.
 */
#include "win/working_copy_origin.h"

#include "platform/file_io.h"

#include <fstream>
#include <sstream>

namespace ferry::win {

namespace {

// Read rejects any file whose first line differs from this.
constexpr const char* kHeading = "ferry working copy 1";

// One value per line: "%" and line breaks are written as %25, %0A and %0D.
std::string escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '%')
            out += "%25";
        else if (c == '\n')
            out += "%0A";
        else if (c == '\r')
            out += "%0D";
        else
            out += c;
    }
    return out;
}

// Undoes escaped; only the three upper-case codes are decoded, and any other '%' is kept as it
// stands.
std::string unescaped(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const std::string code = value.substr(i + 1, 2);
            if (code == "25" || code == "0A" || code == "0D") {
                out += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

} // namespace

std::string originRecordOf(const std::string& workingFolder) {
    std::string folder = workingFolder;
    // Trailing slashes are dropped so "/w/copy/" and "/w/copy" share "/w/copy.origin".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + ".origin";
}

bool writeOrigin(const std::string& workingFolder, const WorkingCopyOrigin& origin) {
    std::ostringstream text;
    text << kHeading << "\nroot=" << escaped(origin.driveRoot) << "\noriginal=" << escaped(origin.original)
         << "\nname=" << escaped(origin.plainName) << "\n";
    const std::string bytes = text.str();
    // The file is created with mode 0600 and swapped in whole; success needs the replacement to
    // return S_OK.
    return platform::replaceFileAtomically(originRecordOf(workingFolder), 0600, [&](int fd) {
               return platform::writeAll(fd, bytes.data(), bytes.size());
           }) == S_OK;
}

std::optional<WorkingCopyOrigin> readOrigin(const std::string& workingFolder) {
    std::ifstream in(originRecordOf(workingFolder), std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != kHeading)
        return std::nullopt;
    WorkingCopyOrigin origin;
    bool root = false, original = false, name = false;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // Lines without '=' and unknown keys are skipped, and a repeated key keeps its last value.
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = unescaped(line.substr(eq + 1));
        if (key == "root")
            origin.driveRoot = value, root = true;
        else if (key == "original")
            origin.original = value, original = true;
        else if (key == "name")
            origin.plainName = value, name = true;
    }
    // root and original may be empty, but the name must be a single part: not empty, ".", "..",
    // and without '/'.
    if (!root || !original || !name || origin.plainName.empty() || origin.plainName.find('/') != std::string::npos ||
        origin.plainName == "." || origin.plainName == "..")
        return std::nullopt;
    return origin;
}

} // namespace ferry::win
