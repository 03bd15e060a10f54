/*
 * String helpers that split slash-separated paths, ignoring trailing slashes and treating the lone
 * root "/" as its own component and parent.
 */
#include "mac/path_text.h"

namespace ferry::mac {

namespace {

std::string_view trimTrailingSlashes(std::string_view path) {
    // At least one character is kept, so "/" and "///" both become "/".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

} // namespace

std::string lastPathComponent(std::string_view path) {
    path = trimTrailingSlashes(path);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// For "/a/b/" this gives "/a", for "/a" it gives "/", and for "a" it gives the empty string.
std::string deletingLastPathComponent(std::string_view path) {
    path = trimTrailingSlashes(path);
    if (path == "/")
        return "/";
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return "";
    if (slash == 0)
        return "/";
    return std::string(trimTrailingSlashes(path.substr(0, slash)));
}

std::string withTrailingSlash(std::string_view path) {
    std::string out(trimTrailingSlashes(path));
    if (out != "/")
        out.push_back('/');
    return out;
}

} // namespace ferry::mac
