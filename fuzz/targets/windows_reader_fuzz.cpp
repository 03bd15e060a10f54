// The reader of the Windows program (and the ferry tool) on any file: recognition by prolog and end tag,
// the alignment from the header, the trailer's pad count, then the content chunk by chunk. Whatever the
// bytes, the reader hands back exactly the file's bytes: the header as a prefix of the file, the chunks
// as the rest from the content offset on, or for a plain file everything from byte 0.
#include "fuzz_support.h"

#include "container/file_format.h"
#include "container/lrsu_file.h"

#include <algorithm>

using ferry::container::CLRSUFile;

using ferry::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ferry::fuzz::ScratchFile file("windows-reader.xml");
    const std::span<const std::uint8_t> input(data, size);
    file.write(input);

    CLRSUFile reader(ferry::fuzz::driveVolumes());
    check(reader.validate() == E_FAIL, "validate before openFile must fail");
    check(reader.getNextBlock().empty(), "getNextBlock before openFile must give nothing");
    check(reader.openFile(file.widePath()) == S_OK, "openFile of a readable file failed");
    check(reader.getNextBlock().empty(), "getNextBlock before validate must give nothing");
    check(reader.validate() == S_OK, "validate of an open file failed");
    check(reader.getFileSize() == size, "getFileSize differs from the file");

    ByteBuffer read;
    if (!reader.isEncrypted()) {
        // A plain file reads from byte 0, in pieces of any size.
        const int piece = size > 0 ? 61 + data[0] * 4 : 61;
        for (std::size_t rounds = 0; rounds <= size + 1; ++rounds) {
            const ferry::SecureBuffer part = reader.getNextBuffer(piece);
            check(part.size() <= static_cast<std::size_t>(piece), "getNextBuffer gave more than asked");
            if (part.empty())
                break;
            read.insert(read.end(), part.begin(), part.end());
        }
        check(read.size() == size && std::equal(read.begin(), read.end(), data),
              "a plain file read back wrong");
    } else {
        const wstring16& header = reader.getXMLHeader();
        const std::size_t headerBytes = 2 * header.size();
        check(headerBytes <= size, "the header is longer than the file");
        for (std::size_t i = 0; i < header.size(); ++i)
            check(header[i] == static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8)),
                  "the header text is not the start of the file");
        check(header.starts_with(ferry::format::kProlog), "an encrypted file without the prolog");
        check(header.ends_with(ferry::format::kEndTag),
              "an encrypted file's header does not end with the end tag");

        const std::int32_t s = reader.getEncryptedBlockSize();
        check(ferry::format::isUsableAlignment(s), "an encrypted file with an unusable chunk size");
        const std::uint64_t content =
            ferry::format::contentOffset(headerBytes, static_cast<std::uint32_t>(s));
        check(content <= size, "the trailer lies beyond the file");
        const std::uint16_t pad = static_cast<std::uint16_t>(data[content - 8] | (data[content - 7] << 8));
        check(reader.getPaddingLength() == pad, "the pad count is not the trailer's");

        for (std::size_t rounds = 0; rounds <= size / static_cast<std::size_t>(s) + 1; ++rounds) {
            const ByteBuffer block = reader.getNextBlock();
            check(block.size() <= static_cast<std::size_t>(s), "getNextBlock gave more than a chunk");
            if (block.empty())
                break;
            read.insert(read.end(), block.begin(), block.end());
        }
        check(read.size() == size - content && std::equal(read.begin(), read.end(), data + content),
              "the content read back wrong");
    }

    // A second validate reads nothing; closing forgets the file.
    check(reader.validate() == S_OK, "a second validate failed");
    reader.closeFile();
    check(!reader.isFileOpen() && reader.getPaddingLength() == 0xFFFF && reader.getEncryptedBlockSize() == -1,
          "closeFile did not reset the reader");
    return 0;
}
