// Path texts the way the program splits them: the last component, and the path without it.
#pragma once

#include <string>
#include <string_view>

namespace ferry::mac {

// "/a/b/c" -> "c", "/a/b/" -> "b", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);
// "/a/b/c" -> "/a/b", "/a/b/" -> "/a", "/a" -> "/", "/" -> "/", "c" -> "".
std::string deletingLastPathComponent(std::string_view path);
// The path with exactly one "/" at its end.
std::string withTrailingSlash(std::string_view path);

} // namespace ferry::mac
