// What an encrypted file's header says, for `ferry info` and for explaining why a file did not open.
#pragma once

#include <string>

namespace ferry::cli {

struct HeaderSummary {
    bool parsed = false;
    std::string version, fileName, created, alignment;
    std::string shaFunction; // empty when absent
    bool hasIv = false;
    int wrappedKeysElements = 0;
    int passwordElements = 0, certificateElements = 0, upcElements = 0;
    std::string layout; // "windows" or "mac": which program's writer the header follows
};

HeaderSummary summarizeHeader(const std::u16string& headerText);

} // namespace ferry::cli
