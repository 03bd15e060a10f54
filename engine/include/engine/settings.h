// How one item is read or encrypted. A workflow that asks the user per file hands each item its own.
#pragma once

#include "tlv/key_request.h"

namespace ferry::engine {

// Whose reader or writer of the format.
enum class Layout {
    // Reader: the prolog at byte 0, the end tag, the chunk size from AlignmentLength (else the volume's
    // sector size). Writer: the header builder, AlignmentLength = the destination's sector size.
    Windows,
    // Reader: the ".xml" extension, the size field, the chunk size from AlignmentLength (else the
    // volume's block size: 512, or 2048 on UDF and ISO 9660; an unusable one refused), the pad count at
    // D-8; passwords only. Writer: the text-built header with the volume's block size as chunk size, which
    // AlignmentLength states (512 on every drive but optical media), passwords only (the first password of
    // the request).
    Mac,
};

struct ReadSettings {
    Layout reader = Layout::Windows;
};

struct EncryptSettings {
    // Who may open the file: passwords, recipient certificates, workstation keys (with the policy's
    // administrator key and default certificate already added by the program when its policy says so).
    ferry::tlv::KeyRequest keys;
    int aesBits = 256;  // 128 or 256
    int hashChoice = 0; // 1: SHA-256 derivation of password keys (Windows layout only)
    Layout layout = Layout::Windows;
};

} // namespace ferry::engine
