/*
 * Builds the XML header of an encrypted file as UTF-16LE bytes. generateFileHeaderProperties must
 * run first, storing the file name and alignment and turning the clock's local time into an RFC
 * 822 style stamp; setKeyXML stores the already serialised WrappedKeys element. createXML then
 * writes the declaration, a comment holding the size placeholder and the KVTEncryptedDataFile
 * elements, escapes line breaks, splices the key bytes in before the root's end tag, ends with CR
 * LF and overwrites the placeholder with the finished byte length. The clock and product version
 * come from the HeaderEnvironment when it supplies them, else from the system.
 */
#include "container/rsfp_file_header.h"

#include "container/file_format.h"
#include "crypto/rsutil.h"
#include "log/kvrslog.h"
#include "log_scope.h"
#include "platform/text.h"
#include "xml_text.h"

#include <pugixml.hpp>

#include <cstdio>

namespace ferry::container {

using ferry::container_detail::operation;

namespace {

constexpr const wchar_t* kEnter = L"Entering Function";
constexpr const wchar_t* kExit = L"Exiting Function";
constexpr const wchar_t* kException = L"Exception Found";

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Widens each byte to one UTF-16 unit as it stands, so it suits only the ASCII text this file
// formats.
wstring16 ascii(const char* text) {
    wstring16 out;
    for (; *text; ++text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

// The header has exactly two line breaks, both its own: line breaks inside texts go as references.
void escapeLineBreaks(ByteBuffer& utf16) {
    // Reads little-endian unit pairs, so a file name with an LF between a and b comes out as
    // a&#10;b, and an odd trailing byte is dropped. It runs before the wrapped keys are spliced
    // in, so their bytes are not touched.
    ByteBuffer out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(utf16[i] | (utf16[i + 1] << 8));
        if (c == u'\r' || c == u'\n') {
            for (char16_t r : std::u16string_view(c == u'\r' ? u"&#13;" : u"&#10;")) {
                out.push_back(static_cast<std::uint8_t>(r));
                out.push_back(0);
            }
        } else {
            out.push_back(utf16[i]);
            out.push_back(utf16[i + 1]);
        }
    }
    utf16 = std::move(out);
}

} // namespace

CRSFPFileHeader::CRSFPFileHeader() : CRSFPFileHeader(HeaderEnvironment{}) {}

CRSFPFileHeader::CRSFPFileHeader(HeaderEnvironment environment) : m_environment(std::move(environment)) {
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CRSFPFileHeader::CRSFPFileHeader", L"Entering Constructor");
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CRSFPFileHeader::CRSFPFileHeader", L"Leaving Constructor");
}

CRSFPFileHeader::~CRSFPFileHeader() {
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CRSFPFileHeader::~CRSFPFileHeader", L"Entering Destructor");
    KVLOG(KVRSLOG::TRACE_VERBOSE, L"CRSFPFileHeader::~CRSFPFileHeader", L"Exiting Destructor");
}

const ferry::platform::Clock& CRSFPFileHeader::clock() const {
    // An environment without a clock falls back to the system clock.
    return m_environment.clock ? *m_environment.clock : ferry::platform::systemClock();
}

wstring16 CRSFPFileHeader::ctimeText(const std::tm& t) {
    // A weekday or month out of range would index past kDays or kMonths, and a year outside
    // 0..9999 would not fit four digits; each gives an empty string, which
    // generateFileHeaderProperties turns into E_FAIL.
    if (t.tm_wday < 0 || t.tm_wday > 6 || t.tm_mon < 0 || t.tm_mon > 11)
        return {};
    const long long year = 1900LL + t.tm_year;
    if (year < 0 || year > 9999)
        return {};
    char text[64];
    // The layout is ctime's without the newline and with a zero-padded day, Www Mmm DD hh:mm:ss
    // YYYY, which is 24 characters while the day and time fields are in range.
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04lld", kDays[t.tm_wday], kMonths[t.tm_mon],
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, year);
    return ascii(text);
}

wstring16 CRSFPFileHeader::versionAttribute(const wstring16& productVersion) {
    std::vector<wstring16> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = productVersion.find(u'.', start);
        parts.push_back(productVersion.substr(start, dot == wstring16::npos ? wstring16::npos : dot - start));
        if (dot == wstring16::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() < 3)
        return u"x.x.x";
    wstring16 version = parts[0] + u"." + parts[1] + u"." + parts[2];
    // Only the first two blanks are removed: 5 . 2.1 becomes 5.2.1, while a third blank would
    // stay.
    for (int removed = 0; removed < 2;) {
        const auto blank = version.find(u' ');
        if (blank == wstring16::npos)
            break;
        version.erase(blank, 1);
        ++removed;
    }
    return version;
}

HRESULT CRSFPFileHeader::generateFileHeaderProperties(const wstring16& fileName,
                                                      const wstring16& alignmentLength) {
    const wchar_t* fn = L"CRSFPFileHeader::generateFileHeaderProperties";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        // Name and alignment are stored before the time is read, so they stay set even when this
        // returns E_FAIL.
        m_wstrFileName = fileName;
        m_wstrAlignmentLength = alignmentLength;
        std::tm local{};
        wstring16 text;
        // text stays empty when the clock cannot give local time or ctimeText rejects the fields.
        if (clock().toLocalTime(clock().now(), local))
            text = ctimeText(local);
        if (text.empty()) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"NULL = pTimeStampString");
            return E_FAIL;
        }
        wstring16 stamp;
        // Only the first WCTIME_TIMESTAMP_LENGTH - 2 units are passed on, and
        // getRFC822FormatTimeStamp rejects any other length.
        const HRESULT hr = getRFC822FormatTimeStamp(text.substr(0, WCTIME_TIMESTAMP_LENGTH - 2), stamp);
        if (hr != S_OK)
            return hr;
        m_wstrTimeStamp = stamp;
        KVLOG(KVRSLOG::TRACE_VERBOSE, fn, L"getRFC822FormatTimeStamp() Succeeded");
        return S_OK;
    });
}

HRESULT CRSFPFileHeader::getRFC822FormatTimeStamp(const wstring16& in, wstring16& stamp) const {
    const wchar_t* fn = L"CRSFPFileHeader::getRFC822FormatTimeStamp";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        if (in.size() != WCTIME_TIMESTAMP_LENGTH - 2) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn,
                  L"WCTIME_TIMESTAMP_LENGTH-2 != (int)wstrWCTimeFormatTimeStamp.size()");
            return E_FAIL;
        }
        // Fixed offsets into the Www Mmm DD hh:mm:ss YYYY layout that ctimeText writes; the stamp
        // reorders them as Www, DD Mmm YYYY hh:mm:ss followed by the zone.
        const wstring16 day = in.substr(0, 3), month = in.substr(4, 3), dayOfMonth = in.substr(8, 2),
                        time = in.substr(11, 8), year = in.substr(20, 4);
        wstring16 zone;
        std::int32_t bias = 0;
        if (clock().standardBiasMinutes(bias)) {
            // The bias is in minutes with its sign opposite to the written offset: -60 gives
            // UT+0100 and 300 gives UT-0500. When the clock reports no bias the zone is empty and
            // the stamp ends in a blank.
            const long b = bias < 0 ? -static_cast<long>(bias) : static_cast<long>(bias);
            char hhmm[32];
            std::snprintf(hhmm, sizeof hhmm, "%02ld%02ld", b / 60, b % 60);
            zone = u"UT" + wstring16(bias < 0 ? u"+" : u"-") + ascii(hhmm);
        }
        stamp = day + u", " + dayOfMonth + u" " + month + u" " + year + u" " + time + u" " + zone;
        return S_OK;
    });
}

HRESULT CRSFPFileHeader::setKeyXML(std::span<const std::uint8_t> keyXml) {
    const wchar_t* fn = L"CRSFPFileHeader::setKeyXML";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        // The bytes are copied, so the caller's buffer need not outlive this call; a later call
        // replaces the earlier keys.
        m_bufKeyXML.assign(keyXml.begin(), keyXml.end());
        return S_OK;
    });
}

HRESULT CRSFPFileHeader::createXML(ByteBuffer& out) const {
    const wchar_t* fn = L"CRSFPFileHeader::createXML";
    return operation(fn, kEnter, kExit, kException, [&]() -> HRESULT {
        using ferry::text::toUtf8;

        // The declaration, the size comment and the elements; the wrapped keys are spliced in as text.
        pugi::xml_document doc;
        auto decl = doc.append_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "UTF-16";
        doc.append_child(pugi::node_comment)
            .set_value(("KVTRSFileHeaderSize=" + toUtf8(ferry::format::kSizePlaceholder)).c_str());
        auto root = doc.append_child("KVTEncryptedDataFile");
        // A productVersion callback in the environment takes precedence over the program's own
        // ProductVersion.
        const wstring16 productVersion =
            m_environment.productVersion ? m_environment.productVersion() : GetFileInfo(u"ProductVersion");
        root.append_attribute("version") = toUtf8(versionAttribute(productVersion)).c_str();
        auto info = root.append_child("FileInformation");
        info.append_child("filename")
            .append_child(pugi::node_pcdata)
            .set_value(toUtf8(ferry::format::xmlSafeText(m_wstrFileName)).c_str());
        info.append_child("created")
            .append_child(pugi::node_pcdata)
            .set_value(toUtf8(ferry::format::xmlSafeText(m_wstrTimeStamp)).c_str());
        root.append_child("AlignmentLength")
            .append_child(pugi::node_pcdata)
            .set_value(toUtf8(ferry::format::xmlSafeText(m_wstrAlignmentLength)).c_str());
        // pugixml hands back null nodes when it cannot allocate, so a null root or info is
        // reported as bad_alloc.
        if (!root || !info)
            throw std::bad_alloc();

        ByteBuffer text = ferry::container_detail::serialize(doc);
        escapeLineBreaks(text);
        // Before the root's end tag: the wrapped-keys element with its CR LF. After it: CR LF.
        const wstring16 endTag = u"</KVTEncryptedDataFile>";
        // The insert offset counts back two bytes per end-tag unit, which relies on the unindented
        // output ending exactly with </KVTEncryptedDataFile>.
        if (text.size() < 2 * endTag.size()) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"serialised header too short");
            return E_FAIL;
        }
        text.insert(text.end() - static_cast<std::ptrdiff_t>(2 * endTag.size()), m_bufKeyXML.begin(),
                    m_bufKeyXML.end());
        // Iterating the literal also yields its terminating NUL, which the test skips, so only CR
        // and LF are appended, each as a UTF-16LE unit.
        for (char16_t c : u"\r\n")
            if (c) {
                text.push_back(static_cast<std::uint8_t>(c));
                text.push_back(0);
            }

        // The size field: H in upper-case hexadecimal over the placeholder; the length does not change.
        const auto digits = ferry::format::sizeDigits(text.size(), true);
        if (!digits) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn,
                  L"nCharactersStored <= 0  || nCharactersStored > nHeaderSizeInHexLen-2");
            return E_FAIL;
        }
        // The text must open with the prolog and the placeholder: the XML engine wrote them.
        const wstring16 opening =
            wstring16(ferry::format::kProlog.substr(0, ferry::format::kPrologUnits - 2)) +
            wstring16(ferry::format::kSizePlaceholder) + u"-->";
        if (text.size() < 2 * opening.size()) {
            KVLOG(KVRSLOG::TRACE_WARNING, fn, L"-1 = (int) headerSizeIndex");
            return E_FAIL;
        }
        // Compares unit by unit as little-endian pairs, so any change in what the XML engine
        // writes before the placeholder fails here instead of overwriting other bytes.
        for (std::size_t i = 0; i < opening.size(); ++i)
            if (text[2 * i] != static_cast<std::uint8_t>(opening[i] & 0xFF) ||
                text[2 * i + 1] != (opening[i] >> 8)) {
                KVLOG(KVRSLOG::TRACE_WARNING, fn, L"-1 = (int) headerSizeIndex");
                return E_FAIL;
            }
        const std::size_t at = 2 * ferry::format::kPrologUnits; // the first of the eight digits
        for (std::size_t i = 0; i < digits->size(); ++i)
            text[at + 2 * i] = static_cast<std::uint8_t>((*digits)[i]);
        out = std::move(text);
        return S_OK;
    });
}

} // namespace ferry::container
