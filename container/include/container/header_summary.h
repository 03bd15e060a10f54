// What the header of an encrypted file says, read without any key: for showing a file's facts, for
// telling "no key given" from "this key does not fit" from "this file is damaged", and for checking that
// a file carries the unlock methods a run asks for.
#pragma once

#include "platform/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace ferry::format {

struct HeaderSummary {
    bool parsed = false;                               // the header is well-formed XML
    std::string version, fileName, created, alignment; // UTF-8, as the header states them
    std::string shaFunction;                           // empty when absent
    int hashChoice = 0;                                // 1 for "hash2" in any case (SHA-256 derivation)
    bool hasIv = false;
    int wrappedKeysElements = 0;
    int passwordElements = 0, certificateElements = 0, upcElements = 0;
    bool macLayout = false; // the header follows the Mac program's writer (text-built, fixed stamp)
};

HeaderSummary summarizeHeader(std::u16string_view headerText);

// The recipients of the header's certificate-wrapped key, as serial numbers in the store's byte order
// (platform::Certificate::serialNumber). Empty when the header has no readable certificate element.
std::vector<ByteBuffer> certificateRecipients(std::u16string_view headerText);

} // namespace ferry::format
