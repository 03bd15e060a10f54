/*
 * CLRSUFile reads one file that may be in the encrypted container format. openFile or attachFile
 * resets the state, takes the handle and sets the block size to the volume's sector size. validate
 * then probes for a header; when it finds one, it keeps the header text, adopts the alignment it
 * states, reads the pad count from the trailer and moves the read position to the first content
 * byte. getNextBlock and getNextBuffer read onward from that position, and closeFile and
 * detachFile reset everything.
 */
#include "container/lrsu_file.h"

#include "container/file_format.h"
#include "container/file_reading.h"
#include "container/header_probe.h"
#include "container/rs_file_parser.h"
#include "crypto/rsutil.h"
#include "log/kvrslog.h"
#include "log_scope.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

namespace ferry::container {

using ferry::container_detail::LogScope;
namespace format = ferry::format;

namespace {

constexpr const wchar_t* kEnter = L"Entering function ";
constexpr const wchar_t* kExit = L"Exiting function ";

} // namespace

CLRSUFile::CLRSUFile() : CLRSUFile(ferry::platform::systemVolumeInfo()) {}

CLRSUFile::CLRSUFile(const ferry::platform::VolumeInfo& volumes) : m_volumes(volumes) {
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CLRSUFile::CLRSUFile", L"Inside constructor ");
}

CLRSUFile::~CLRSUFile() {
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CLRSUFile::~CLRSUFile", L"Inside  Destructor ");
}

// Returns the object to its unopened state; a block size of -1 and a pad length of 0xFFFF mark
// both values as unknown. Path and name are left untouched.
void CLRSUFile::resetState() {
    m_pFile.reset();
    m_nPosition = 0;
    m_wstrXMLHeader.clear();
    m_bufFileData.clear();
    m_bufFEK.clear();
    m_nBlockSize = -1;
    m_bFileIsOpen = false;
    m_bFileIsEncrypted = false;
    m_bFileValidated = false;
    m_bUnusableAlignment = false;
    m_usPaddingLength = 0xFFFF;
}

namespace {

// The file name is what follows the last of these in a path.
#ifdef _WIN32
constexpr const char16_t* kSeparators = u"/\\";
#else
// Elsewhere a backslash is an ordinary character in a name.
constexpr const char16_t* kSeparators = u"/";
#endif

} // namespace

// For example, "/home/a/report.doc.xml" gives the name "report.doc.xml", and a path without a
// separator is used whole as the name.
HRESULT CLRSUFile::openFile(const wstring16& path) {
    const wchar_t* fn = L"CLRSUFile::openFile";
    try {
        LogScope scope(fn, kEnter, kExit);
        m_wstrFilePath = path;
        const auto slash = path.find_last_of(kSeparators);
        m_wstrFileName = slash == wstring16::npos ? path : path.substr(slash + 1);
        // A new file starts from a clean state: nothing validated, nothing read.
        resetState();

        const std::string onDisk = ferry::text::toUtf8(path);
        int error = 0;
        ferry::platform::UniqueFd file(format::openRegularFile(onDisk, error));
        if (!file.valid()) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Create File failed ");
            // The error is errno from the open, or EISDIR or EINVAL for a handle that is not a
            // regular file.
            return HRESULT_FROM_ERRNO(error);
        }
        return takeFile(std::move(file), onDisk, fn);
    } catch (...) {
        // The reset ensures that a half-opened file state does not outlive the exception.
        resetState();
        KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Exception occured ");
        return E_FAIL;
    }
}

// Works like openFile on a handle the caller already opened; an invalid handle gives EBADF after
// the reset.
HRESULT CLRSUFile::attachFile(ferry::platform::UniqueFd file, const std::string& path) {
    const wchar_t* fn = L"CLRSUFile::attachFile";
    try {
        LogScope scope(fn, kEnter, kExit);
        m_wstrFilePath = ferry::text::fromUtf8(path);
        const auto slash = m_wstrFilePath.find_last_of(kSeparators);
        m_wstrFileName = slash == wstring16::npos ? m_wstrFilePath : m_wstrFilePath.substr(slash + 1);
        resetState();
        if (!file.valid()) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"no file");
            return HRESULT_FROM_ERRNO(EBADF);
        }
        return takeFile(std::move(file), path, fn);
    } catch (...) {
        resetState();
        KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Exception occured ");
        return E_FAIL;
    }
}

// The caller gets the handle back, and all reading and validation state is forgotten.
ferry::platform::UniqueFd CLRSUFile::detachFile() {
    ferry::platform::UniqueFd file = std::move(m_pFile);
    resetState();
    return file;
}

// The sector size must be known and usable as an alignment; otherwise the reset drops the handle
// just taken. On success the sector size serves as the block size until validate finds a stated
// alignment.
HRESULT CLRSUFile::takeFile(ferry::platform::UniqueFd file, const std::string& onDisk, const wchar_t* fn) {
    m_pFile = std::move(file);
    m_bFileIsOpen = true;
    std::uint32_t sector = 0;
    if (!m_volumes.sectorSize(onDisk, sector) || !format::isUsableAlignment(sector)) {
        resetState();
        KVLOG(KVRSLOG::TRACE_WARNING, fn, L"GetDiskFreeSpace failed ");
        return E_FAIL;
    }
    m_nBlockSize = static_cast<std::int32_t>(sector);
    return S_OK;
}

std::size_t CLRSUFile::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
    return format::readUpTo(m_pFile.get(), offset, out, count);
}

// Runs once per opened file, and later calls return S_OK at once. A file without a recognisable
// header or readable trailer still succeeds, as not encrypted, read from offset 0 in sector-sized
// blocks.
HRESULT CLRSUFile::validate() {
    const wchar_t* fn = L"CLRSUFile::validate";
    try {
        LogScope scope(fn, kEnter, kExit);
        if (m_bFileValidated) {
            KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"m_bFileValidated success");
            return S_OK;
        }
        if (!m_bFileIsOpen) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"m_bFileIsOpen failed");
            return E_FAIL;
        }
        // Kept so that the not-encrypted path can undo the block size set from the header.
        const std::int32_t sectorSize = m_nBlockSize;
        ByteBuffer text;
        const format::HeaderProbe probe = format::probeHeader(m_pFile.get(), text);
        bool encrypted = false;
        if (probe.headerBytes > 0) {
            const std::span headerText(text.data(), static_cast<std::size_t>(probe.headerBytes));
            wstring16 header;
            if (bufToWstr(headerText, header) == S_OK) {
                if (!probe.alignmentFound)
                    KVLOG(KVRSLOG::TRACE_INFO, fn, L"no alignment in the header, the sector size stays");
                if (probe.unusableAlignment) {
                    KVLOG(KVRSLOG::TRACE_WARNING, fn,
                          L"AlignmentLength %lld is not usable, the sector size stays",
                          static_cast<long long>(probe.statedAlignment));
                    m_bUnusableAlignment = true;
                }
                // alignmentOr falls back to the sector size when the header states no alignment or
                // an unusable one.
                m_nBlockSize =
                    static_cast<std::int32_t>(probe.alignmentOr(static_cast<std::uint32_t>(sectorSize)));
                const auto alignment = static_cast<std::uint32_t>(m_nBlockSize);
                // The trailer is the kTrailerSize bytes just before the content offset.
                const std::uint64_t trailer =
                    format::contentOffset(probe.headerBytes, alignment) - format::kTrailerSize;
                // The trailer usually lies within what the probe read already.
                std::uint8_t bytes[format::kTrailerSize] = {};
                // The probe reads in whole pieces, often past the header, so a second read is
                // needed only when the trailer lies beyond what it read.
                const bool inText = trailer + sizeof bytes <= text.size();
                if (inText)
                    std::memcpy(bytes, text.data() + trailer, sizeof bytes);
                // A trailer that cannot be read in full makes the file count as not encrypted.
                if (inText || readAt(trailer, bytes, sizeof bytes) == sizeof bytes) {
                    // The pad count is stored low byte first.
                    m_usPaddingLength = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
                    m_wstrXMLHeader = std::move(header);
                    m_nPosition = trailer + format::kTrailerSize;
                    encrypted = true;
                }
            }
        }
        // Restores the block size, which may already have been changed from a header whose trailer
        // was unreadable.
        if (!encrypted) {
            KVLOG(KVRSLOG::TRACE_INFO, fn, L"File is not encrypted ");
            m_nBlockSize = sectorSize;
            m_nPosition = 0;
        }
        m_bFileIsEncrypted = encrypted;
        m_bFileValidated = true;
        return S_OK;
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Exception occured ");
        return E_FAIL;
    }
}

// Reads at most `count` bytes, capped by what remains before the end of the file; the buffer
// shrinks to what was actually read and the position advances by that much. For example, size
// 1000, position 900 and count 512 give 100 bytes; at the end of the file the result is empty.
template <class Buffer> Buffer CLRSUFile::readNext(std::size_t count) {
    const std::uint64_t size = getFileSize();
    const std::uint64_t remaining = size > m_nPosition ? size - m_nPosition : 0;
    Buffer out(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining)));
    out.resize(readAt(m_nPosition, out.data(), out.size()));
    m_nPosition += out.size();
    return out;
}

ByteBuffer CLRSUFile::getNextBlock() {
    const wchar_t* fn = L"CLRSUFile::getNextBlock";
    try {
        LogScope scope(fn, kEnter, kExit);
        // The block size is -1 after a reset, so a failed open also fails here.
        if (!m_bFileIsOpen || !m_bFileValidated || m_nBlockSize <= 0) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"refused: the file is not open and validated");
            return {};
        }
        return readNext<ByteBuffer>(static_cast<std::size_t>(m_nBlockSize));
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Exception occured ");
        return {};
    }
}

ferry::SecureBuffer CLRSUFile::getNextBuffer(int count) {
    const wchar_t* fn = L"CLRSUFile::getNextBuffer";
    try {
        LogScope scope(fn, kEnter, kExit);
        // Unlike getNextBlock, this needs only an open file, not a validated one.
        if (!m_bFileIsOpen || count < 1)
            return {};
        return readNext<ferry::SecureBuffer>(static_cast<std::size_t>(count));
    } catch (...) {
        KVLOG(KVRSLOG::TRACE_WARNING, fn, L"Exception occured ");
        return {};
    }
}

void CLRSUFile::closeFile() {
    const wchar_t* fn = L"CLRSUFile::closeFile";
    LogScope scope(fn, kEnter, kExit);
    // Resets only when a file is open or a handle is held.
    if (m_bFileIsOpen || m_pFile.valid())
        resetState();
}

// Returns 0 when no file is held.
std::uint64_t CLRSUFile::getFileSize() const {
    return format::fileSize(m_pFile.get());
}

} // namespace ferry::container
