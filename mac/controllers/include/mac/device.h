// The bound drive's properties: its file-system type and what follows from it. NTFS drives and optical
// media are read-only for the program (no add, delete or encrypt); optical media are read in 2048-byte
// blocks.
#pragma once

#include "mac/session.h"
#include "mac/workspace.h"

#include <cstdint>
#include <string>

namespace ferry::mac {

struct DeviceProperties {
    std::string fileSystemTypeOfRS;
    bool isNTFSDrive = false;
    bool isCDDVDMedia = false;
    std::int32_t sectorSizeForRsDevice = 512;

    bool isReadOnly() const { return isNTFSDrive || isCDDVDMedia; }

    // Reads the type of the bound drive; an NTFS drive also makes the NTFS notice due (session).
    static DeviceProperties determine(const Workspace& workspace, Session& session);
};

// The crypto module's start-up: initialised, then its self test run once over 2048 bytes of the value 5.
class RSCryptoLib {
public:
    enum class SetupResult { Ok, InitFailed, TestFailed };
    static SetupResult setupTAMR();
};

} // namespace ferry::mac
