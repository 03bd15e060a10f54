// UTF-8 <-> UTF-16 for paths and XML text: paths are UTF-8 on disk and UTF-16 in the objects, and the
// XML engine works in UTF-8. Ill-formed input (lone surrogates, bad UTF-8 sequences) becomes U+FFFD;
// nothing is dropped silently and nothing is read outside the input.
#pragma once

#include <string>
#include <string_view>

namespace ferry {

std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);

} // namespace ferry
