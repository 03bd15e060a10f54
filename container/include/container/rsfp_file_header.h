// CRSFPFileHeader: builds the header text of a new encrypted file, byte for byte:
//
//   <?xml version="1.0" encoding="UTF-16"?><!--KVTRSFileHeaderSize=0x000004A2--><KVTEncryptedDataFile
//   version="8.2.1"><FileInformation><filename>report.doc</filename><created>Mon, 10 Jul 2009 16:11:20
//   UT-0800</created></FileInformation><AlignmentLength>512</AlignmentLength><WrappedKeys ...>...
//   </WrappedKeys>CR LF</KVTEncryptedDataFile>CR LF
//
// (one line; the only line breaks are the two CR LF). The size field states the header's own length in
// bytes, upper-case hexadecimal. Calling order: generateFileHeaderProperties, setKeyXML, createXML.
#pragma once

#include "platform/clock.h"
#include "platform/hresult.h"
#include "platform/types.h"

#include <functional>
#include <span>
#include <string_view>

namespace ferry::container {

// Where the header builder gets the time, the zone and the program version. Empty members mean the
// system's: the system clock and zone, and the program's "ProductVersion".
struct HeaderEnvironment {
    const ferry::platform::Clock* clock = nullptr;
    std::function<wstring16()> productVersion;
};

class CRSFPFileHeader {
public:
    // The length of ctime's text: 24 characters, a line feed and a terminator.
    static constexpr int WCTIME_TIMESTAMP_LENGTH = 26;

    CRSFPFileHeader();
    explicit CRSFPFileHeader(HeaderEnvironment environment);
    ~CRSFPFileHeader();
    CRSFPFileHeader(const CRSFPFileHeader&) = delete;
    CRSFPFileHeader& operator=(const CRSFPFileHeader&) = delete;

    // Stores the file name (without directory), the alignment text and the current time stamp.
    HRESULT generateFileHeaderProperties(const wstring16& fileName, const wstring16& alignmentLength);

    // "Www Mmm DD hh:mm:ss YYYY" (24 characters) to "Www, DD Mmm YYYY hh:mm:ss UTsHHMM", the zone
    // from the standard bias (daylight saving excluded); the zone text is empty when the bias is unknown.
    HRESULT getRFC822FormatTimeStamp(const wstring16& ctimeText, wstring16& stamp) const;

    // The WrappedKeys text (UTF-16LE, ending with CR LF) from the key handler.
    HRESULT setKeyXML(std::span<const std::uint8_t> keyXml);

    // Replaces `out` with the complete header, UTF-16LE.
    HRESULT createXML(ByteBuffer& out) const;

    // The version attribute made from a product version: its first three dot-separated fields joined
    // with dots, the first two blanks removed; "x.x.x" with fewer than three fields.
    static wstring16 versionAttribute(const wstring16& productVersion);

    // The 24-character ctime text of a local time, English names, day of month zero-padded; empty when
    // the year does not fit four digits.
    static wstring16 ctimeText(const std::tm& local);

    const wstring16& getTimeStamp() const { return m_wstrTimeStamp; }

private:
    const ferry::platform::Clock& clock() const;

    HeaderEnvironment m_environment;
    ByteBuffer m_bufReserved;
    ByteBuffer m_bufKeyXML;
    wstring16 m_wstrTimeStamp;
    wstring16 m_wstrFileName;
    wstring16 m_wstrAlignmentLength;
};

} // namespace ferry::container
