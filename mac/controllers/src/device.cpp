/*
 * Reads the file system type of the drive the program runs from, to flag NTFS and optical media,
 * and runs the TAMR library's start-up and self test on a 2048-byte buffer.
 */
#include "mac/device.h"

#include "tamr/tamr.h"

#include <array>

namespace ferry::mac {

DeviceProperties DeviceProperties::determine(const Workspace& workspace, Session& session) {
    DeviceProperties p;
    // Reset first, so a drive that is not NTFS leaves the message flag off even after an earlier
    // call set it.
    session.showNTFSMessage = false;
    p.fileSystemTypeOfRS = workspace.fileSystemTypeOf(session.applicationRootPath);
    if (p.fileSystemTypeOfRS == "ntfs") {
        p.isNTFSDrive = true;
        session.showNTFSMessage = true;
    }
    if (p.fileSystemTypeOfRS == "udf" || p.fileSystemTypeOfRS == "cd9660") {
        p.isCDDVDMedia = true;
        p.sectorSizeForRsDevice = 2048;
    }
    return p;
}

RSCryptoLib::SetupResult RSCryptoLib::setupTAMR() {
    if (TamrInit() != TAMR_ERROR_NONE)
        return SetupResult::InitFailed;
    std::array<std::uint8_t, 2048> work;
    work.fill(5);
    if (TamrTest(work.data(), static_cast<std::uint32_t>(work.size())) != TAMR_ERROR_NONE)
        return SetupResult::TestFailed;
    return SetupResult::Ok;
}

} // namespace ferry::mac
