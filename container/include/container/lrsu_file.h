// CLRSUFile: the handle on one file of the drive, encrypted or not. It opens the file, decides whether it
// is in the encrypted format, and if so takes the header text, the alignment and the pad count and
// leaves the read position at the first content chunk; then it hands out the file's bytes chunk by
// chunk. It also carries, for the workflows, the file's key material and the header text they build.
// It deciphers nothing itself.
//
// Calling order: openFile, validate, then getNextBlock (encrypted content, one chunk of the alignment
// at a time) or getNextBuffer (a caller-chosen count, e.g. a plain file's bytes), closeFile at the end.
#pragma once

#include "platform/file_io.h"
#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/volume.h"

#include <cstdint>
#include <span>
#include <string>

namespace ferry::container {

class CLRSUFile {
public:
    CLRSUFile();
    // Volume facts from elsewhere (tests).
    explicit CLRSUFile(const ferry::platform::VolumeInfo& volumes);
    ~CLRSUFile();
    CLRSUFile(const CLRSUFile&) = delete;
    CLRSUFile& operator=(const CLRSUFile&) = delete;

    // Opens an existing regular file for reading and takes the sector size of its volume. S_OK; the
    // platform error as a result code when it cannot be opened; E_FAIL when the sector size is unknown.
    HRESULT openFile(const wstring16& path);

    // The same for a regular file the caller has opened for reading (and checked to be one): the object
    // takes the descriptor over. `path` is the file's path as the file system spells it (bytes, not
    // necessarily UTF-8), for the volume's sector size and the name.
    HRESULT attachFile(ferry::platform::UniqueFd file, const std::string& path);
    // Gives an attached file back to the caller and returns to the state after construction (keeping
    // the IV, the path, the name and the process mark, as closeFile does).
    ferry::platform::UniqueFd detachFile();

    // Decides whether the open file is encrypted and prepares reading. S_OK for any open file, plain
    // ones included; E_FAIL when no file is open. A second call returns S_OK without reading.
    HRESULT validate();

    // The next chunk (getEncryptedBlockSize() bytes) from the current position; shorter at the end of
    // the file and empty after it. Refused (empty) before validate.
    ByteBuffer getNextBlock();

    // The next `count` bytes; shorter at the end of the file, empty after it or for a count below 1.
    // Plaintext passes through here, so it comes in a wiping buffer.
    ferry::SecureBuffer getNextBuffer(int count);

    // Closes the file and returns to the state after construction, keeping the IV, the path, the name
    // and the process mark.
    void closeFile();

    std::uint64_t getFileSize() const;
    bool isFileOpen() const { return m_bFileIsOpen; }
    bool isEncrypted() const { return m_bFileIsEncrypted; }
    std::int32_t getEncryptedBlockSize() const { return m_nBlockSize; }
    std::uint16_t getPaddingLength() const { return m_usPaddingLength; }
    // True when the header states an AlignmentLength that cannot be used (so the sector size stands in):
    // content written with another alignment would then decrypt to the wrong bytes.
    bool hasUnusableAlignment() const { return m_bUnusableAlignment; }

    const wstring16& getXMLHeader() const { return m_wstrXMLHeader; }
    void setXMLHeader(const wstring16& header) { m_wstrXMLHeader = header; }
    ferry::SecureBuffer getFEK() const { return m_bufFEK; }
    void setFEK(std::span<const std::uint8_t> fek) { m_bufFEK.assign(fek.begin(), fek.end()); }
    ByteBuffer getIV() const { return m_bufIV; }
    void setIV(const ByteBuffer& iv) { m_bufIV = iv; }
    wstring16 getFilePath() const { return m_wstrFilePath; }
    wstring16 getFileName() const { return m_wstrFileName; }
    bool getProcessFile() const { return m_bProcessFile; }
    void setProcessFile(bool process) { m_bProcessFile = process; }

    // Reads up to `count` bytes at `offset` of the open file without moving the read position (callers
    // that stream the content in large pieces, on several threads); the number read, 0 on error or at the
    // end.
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

private:
    template <class Buffer> Buffer readNext(std::size_t count);
    // Takes the opened file and the sector size of its volume (the common part of both opens).
    HRESULT takeFile(ferry::platform::UniqueFd file, const std::string& onDisk, const wchar_t* fn);
    // Takes the alignment of the header (UTF-16LE bytes) as the chunk size when it is usable.
    void resetState();

    const ferry::platform::VolumeInfo& m_volumes;
    ferry::platform::UniqueFd m_pFile;
    std::uint64_t m_nPosition = 0;
    wstring16 m_wstrXMLHeader;
    ByteBuffer m_bufFileData;
    ferry::SecureBuffer m_bufFEK;
    ByteBuffer m_bufIV;
    std::int32_t m_nBlockSize = -1;
    bool m_bFileIsOpen = false;
    bool m_bFileIsEncrypted = false;
    bool m_bFileValidated = false;
    bool m_bProcessFile = true;
    bool m_bUnusableAlignment = false;
    std::uint16_t m_usPaddingLength = 0xFFFF;
    wstring16 m_wstrFilePath;
    wstring16 m_wstrFileName;
};

} // namespace ferry::container
