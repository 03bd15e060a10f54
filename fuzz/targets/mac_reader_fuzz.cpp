// The Mac program's reader on any file named *.xml: recognition by the "0x" and the size digits, the
// header length from the digits, the header and the pad count for the block sizes of ordinary drives
// (512) and optical media (2048), and the query for a password-wrapped key. What it reads back must be
// the file's own bytes at the places the format puts them.
#include "fuzz_support.h"

#include "macformat/mac_file_reader.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

using ferry::macformat::MacFileReader;

using ferry::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ferry::fuzz::ScratchFile file("mac-reader.xml");
    file.write(std::span<const std::uint8_t>(data, size));

    const bool recognised = MacFileReader::validateKVRSFileEncryption(file.widePath());

    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "cannot open the scratch file");
    const std::int32_t h = MacFileReader::getXMLHeaderSize(fd);
    check(::lseek(fd, 0, SEEK_CUR) == 0, "getXMLHeaderSize left the position away from 0");
    ::close(fd);
    if (size < 145)
        check(h == 0, "a header size from a file too short to hold the digits");

    for (std::int32_t volumeBlockSize : {512, 2048}) {
        ByteBuffer header;
        std::uint16_t pad = 0xBEEF;
        std::uint64_t contentOffset = 0;
        std::int32_t s = 0;
        if (MacFileReader::readHeader(file.widePath(), volumeBlockSize, header, pad, contentOffset, &s) != 0)
            continue;
        check(s > 0 && s % 16 == 0, "content read with a chunk size no reader can use");
        check(!header.empty() && header.size() <= size && std::equal(header.begin(), header.end(), data),
              "the header is not the start of the file");
        check(static_cast<std::int64_t>(header.size()) == h, "the header length is not the size field's");
        check(contentOffset % static_cast<std::uint64_t>(s) == 0 && contentOffset >= header.size() + 8 &&
                  contentOffset <= size,
              "the content offset is not the first block boundary after header and trailer");
        check(pad == static_cast<std::uint16_t>(data[contentOffset - 8] | (data[contentOffset - 7] << 8)),
              "the pad count is not the trailer's");
        MacFileReader::hasPasswordKey(header);
    }
    if (recognised)
        check(h > 0 && static_cast<std::size_t>(h) <= size,
              "a file recognised without a header size inside it");
    MacFileReader::hasPasswordKey(std::span<const std::uint8_t>(data, size));
    return 0;
}
