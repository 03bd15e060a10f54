/*
 * Converts between UTF-16 text and byte buffers, reads an attribute out of UTF-16LE XML, and
 * answers a few account and executable queries through the platform system-info object. The byte
 * forms are UTF-16LE pairs, single Latin-1 bytes, and Base64 with CRLF-wrapped lines. The
 * conversion and lookup functions open a Trace, which logs entry and exit; failures are reported
 * through that Trace, which logs the caller's line and yields E_FAIL. Each conversion takes its
 * output by reference and refuses one that is not empty, so callers must pass fresh containers.
 * Templates in the anonymous namespace do the work once for both the ordinary and the
 * ferry::Secure* container types, and the exported overloads only forward to them.
 */
#include "crypto/rsutil.h"

#include "log/kvrslog.h"
#include "platform/system_info.h"
#include "platform/text.h"

#include <cstdarg>
#include <new>
#include <pugixml.hpp>
#include <string>

namespace {

using KVRSLOG::TRACE_ERROR;
using KVRSLOG::TRACE_VERBOSE;

// Entry and exit lines of one utility call.
class Trace {
public:
    // Points logging at the client log file on every construction, then logs entry under the given
    // function name and the line where the trace was opened.
    Trace(const wchar_t* function, int line) : m_function(function), m_line(line) {
        KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
        KVRSLOG::LogMsg(KVRS_WIDEN(__FILE_NAME__), m_function, m_line, TRACE_VERBOSE,
                        L"Entering in the function ");
    }
    ~Trace() {
        KVRSLOG::LogMsg(KVRS_WIDEN(__FILE_NAME__), m_function, m_line, TRACE_VERBOSE,
                        L"Exiting from function ");
    }
    // Copying is deleted so that only one object logs the exit line, which the destructor writes
    // on every return path, including after fail.
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Logs at the caller's line rather than the opening line, and always yields E_FAIL, so a
    // caller can write return RSUTIL_FAIL(...).
    HRESULT fail(const wchar_t* message, int line) const {
        KVRSLOG::LogMsg(KVRS_WIDEN(__FILE_NAME__), m_function, line, TRACE_ERROR, L"%ls", message);
        return E_FAIL;
    }

private:
    const wchar_t* m_function;
    int m_line;
};

// Declares a local named trace, which RSUTIL_FAIL relies on; name must be a wide string literal so
// that it concatenates with the prefix.
#define RSUTIL_TRACE(name) Trace trace(L"RSUtil::" name, __LINE__)
#define RSUTIL_FAIL(message) trace.fail(message, __LINE__)

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kGroupsPerLine = 19; // 76 characters

// Writes each code unit as two bytes, low byte first, so u"A" becomes 0x41 0x00 on any host; an
// empty input yields an empty buffer and S_OK.
template <class Bytes> HRESULT wstrToBufT(std::u16string_view in, Bytes& out) {
    RSUTIL_TRACE(L"wstrToBuf");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid parameter ");
    try {
        out.resize(in.size() * 2);
        for (std::size_t i = 0; i < in.size(); ++i) {
            out[2 * i] = static_cast<std::uint8_t>(in[i] & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(in[i] >> 8);
        }
    } catch (...) {
        return RSUTIL_FAIL(L"Exception occured ");
    }
    return S_OK;
}

// Rebuilds code units from byte pairs, low byte first, so 0x41 0x00 gives u"A". With an odd
// length, the whole pairs are still written into out, the last byte is left out, and the call
// returns E_FAIL.
template <class Text> HRESULT bufToWstrT(std::span<const std::uint8_t> in, Text& out) {
    RSUTIL_TRACE(L"bufToWstr");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid parameter ");
    try {
        out.resize(in.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char16_t>(in[2 * i] | (in[2 * i + 1] << 8));
    } catch (...) {
        return RSUTIL_FAIL(L"Exception occured ");
    }
    if (in.size() % 2 != 0)
        return RSUTIL_FAIL(L"Type cast failed ");
    return S_OK;
}

template <class Bytes> HRESULT bstrToBufferT(const char16_t* bstr, Bytes& out) {
    RSUTIL_TRACE(L"BSTRToBuffer");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid parameter ");
    // A null pointer is read as empty text, which wstrToBuf turns into an empty buffer with S_OK;
    // otherwise the text runs up to its first NUL, which is not copied.
    const std::u16string_view text = bstr ? std::u16string_view(bstr) : std::u16string_view();
    return wstrToBuf(text, out);
}

template <class Bytes> HRESULT base64EncodeT(std::span<const std::uint8_t> in, Bytes& out) {
    RSUTIL_TRACE(L"base64EncodeBuffer");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid Parameter ");
    try {
        const std::size_t groups = in.size() / 3;
        // Room for four characters per full group, two line-break bytes per possible line, and
        // four for a padded final group.
        out.reserve(groups * 4 + (groups / kGroupsPerLine + 1) * 2 + 4);
        // Emits the top chars sextets of a 24-bit group: k = 0 takes bits 23..18 and k = 3 takes
        // bits 5..0.
        auto put = [&](std::uint32_t bits, int chars) {
            for (int k = 0; k < chars; ++k)
                out.push_back(static_cast<std::uint8_t>(kBase64Alphabet[(bits >> (18 - 6 * k)) & 0x3F]));
        };
        auto putGroups = [&](std::size_t from, std::size_t to) {
            for (std::size_t g = from; g < to; ++g) {
                const std::size_t i = 3 * g;
                put((std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2], 4);
            }
            out.push_back('\r');
            out.push_back('\n');
        };
        // Full groups in lines of 19, then the final line with the rest of them (possibly none); every line
        // gets CR LF and the last CR LF written goes again.
        std::size_t g = 0;
        // For 57 bytes (19 groups) the loop writes one line with CR LF, and the final call writes
        // only a CR LF, which is then dropped, so the output ends in CR LF. For 3 bytes the loop
        // is skipped and the result is four characters with no break. Empty input ends empty.
        for (; groups - g >= kGroupsPerLine; g += kGroupsPerLine)
            putGroups(g, g + kGroupsPerLine);
        putGroups(g, groups);
        out.resize(out.size() - 2); // the last CR LF written
        const std::size_t rest = in.size() - 3 * groups;
        // One leftover byte fills the top 8 of 24 bits, so two characters carry its 8 bits plus
        // four zero bits, followed by two pad signs. Two leftover bytes give three characters and
        // one pad sign.
        if (rest == 1) {
            put(std::uint32_t{in[3 * groups]} << 16, 2);
            out.push_back('=');
            out.push_back('=');
        } else if (rest == 2) {
            put((std::uint32_t{in[3 * groups]} << 16) | (std::uint32_t{in[3 * groups + 1]} << 8), 3);
            out.push_back('=');
        }
    } catch (...) {
        return RSUTIL_FAIL(L"Base64Encode failed ");
    }
    return S_OK;
}

// Maps an alphabet character to its 6-bit value; anything else, including '=', CR, LF and NUL,
// gives -1 so that the decoder skips it.
int base64Value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

template <class Bytes> HRESULT base64DecodeT(std::span<const std::uint8_t> in, Bytes& out) {
    RSUTIL_TRACE(L"base64DecodeBuffer");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid Parameter ");
    try {
        // At most three bytes per four input characters; skipped characters only make this larger
        // than needed.
        out.reserve(in.size() / 4 * 3 + 3);
        std::uint32_t bits = 0;
        int chars = 0;
        for (std::uint8_t c : in) {
            const int v = base64Value(c);
            if (v < 0)
                continue; // line breaks, padding, blanks, a trailing NUL
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            if (++chars == 4) {
                out.push_back(static_cast<std::uint8_t>(bits >> 16));
                out.push_back(static_cast<std::uint8_t>(bits >> 8));
                out.push_back(static_cast<std::uint8_t>(bits));
                bits = 0;
                chars = 0;
            }
        }
        // A final group of n characters carries 6n bits: floor(6n/8) whole bytes.
        if (chars == 2) {
            // Example: "QQ==" leaves chars = 2 and bits = 16 << 6 | 16 = 1040, and 1040 >> 4 = 65,
            // one byte 'A'. A lone leftover character carries only six bits and produces nothing.
            out.push_back(static_cast<std::uint8_t>(bits >> 4));
        } else if (chars == 3) {
            out.push_back(static_cast<std::uint8_t>(bits >> 10));
            out.push_back(static_cast<std::uint8_t>(bits >> 2));
        }
    } catch (...) {
        return RSUTIL_FAIL(L"Base64Decode failed ");
    }
    return S_OK;
}

// Reads byte pairs as UTF-16LE up to the first NUL unit or the end; an odd trailing byte is
// dropped.
std::u16string utf16leText(std::span<const std::uint8_t> bytes) {
    std::u16string s;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0)
            break;
        s.push_back(c);
    }
    return s;
}

// Folds only a-z to A-Z, so every other code unit, including non-ASCII letters, must match
// exactly.
bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

} // namespace

HRESULT wstrToBuf(std::u16string_view in, ByteBuffer& out) {
    return wstrToBufT(in, out);
}
HRESULT wstrToBuf(std::u16string_view in, ferry::SecureBuffer& out) {
    return wstrToBufT(in, out);
}

HRESULT bufToWstr(std::span<const std::uint8_t> in, wstring16& out) {
    return bufToWstrT(in, out);
}
HRESULT bufToWstr(std::span<const std::uint8_t> in, ferry::SecureWString& out) {
    return bufToWstrT(in, out);
}

// Keeps each code unit up to 0xFF as one byte and writes '?' for anything above it. Empty input is
// rejected with E_FAIL rather than returning an empty buffer.
HRESULT wstrToBufASCII(std::u16string_view in, ByteBuffer& out) {
    RSUTIL_TRACE(L"wstrToBufASCII");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid parameter ");
    if (in.empty())
        return RSUTIL_FAIL(L"convertedBytesLen < 0 ");
    try {
        out.reserve(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            const char16_t c = in[i];
            if (c <= 0xFF) {
                out.push_back(static_cast<std::uint8_t>(c));
            } else {
                // One "?" per character, a surrogate pair being one character.
                if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
                    in[i + 1] <= 0xDFFF)
                    ++i;
                out.push_back('?');
            }
        }
    } catch (...) {
        return RSUTIL_FAIL(L"Exception occured ");
    }
    return S_OK;
}

// Widens each byte to one code unit of the same value, which inverts wstrToBufASCII for code units
// up to 0xFF. Empty input fails.
HRESULT bufASCIIToWstr(std::span<const std::uint8_t> in, wstring16& out) {
    RSUTIL_TRACE(L"bufASCIIToWstr");
    if (!out.empty())
        return RSUTIL_FAIL(L"Invalid parameter ");
    if (in.empty())
        return RSUTIL_FAIL(L"convertedBytesLen < 0 ");
    try {
        out.assign(in.begin(), in.end());
    } catch (...) {
        return RSUTIL_FAIL(L"Exception occured ");
    }
    return S_OK;
}

HRESULT BSTRToBuffer(const char16_t* bstr, ByteBuffer& out) {
    return bstrToBufferT(bstr, out);
}
HRESULT BSTRToBuffer(const char16_t* bstr, ferry::SecureBuffer& out) {
    return bstrToBufferT(bstr, out);
}

HRESULT base64EncodeBuffer(std::span<const std::uint8_t> in, ByteBuffer& out) {
    return base64EncodeT(in, out);
}
HRESULT base64EncodeBuffer(std::span<const std::uint8_t> in, ferry::SecureBuffer& out) {
    return base64EncodeT(in, out);
}

HRESULT base64DecodeBuffer(std::span<const std::uint8_t> in, ByteBuffer& out) {
    return base64DecodeT(in, out);
}
HRESULT base64DecodeBuffer(std::span<const std::uint8_t> in, ferry::SecureBuffer& out) {
    return base64DecodeT(in, out);
}

HRESULT getAttributeValue(std::span<const std::uint8_t> xmlUtf16le,
                          std::span<const std::uint8_t> elementUtf16le,
                          std::span<const std::uint8_t> attributeUtf16le, ByteBuffer& valueOut) {
    RSUTIL_TRACE(L"getAttributeValue");
    // All three inputs are UTF-16LE bytes. The element text is used as an XPath expression whose
    // first matching node is taken, and the attribute text is a plain attribute name.
    if (xmlUtf16le.empty() || elementUtf16le.empty() || attributeUtf16le.empty() || !valueOut.empty())
        return RSUTIL_FAIL(L"Invalid parameters ");
    try {
        pugi::xml_document doc;
        // The explicit encoding makes pugixml parse the bytes as UTF-16LE instead of detecting the
        // encoding.
        const pugi::xml_parse_result loaded = doc.load_buffer(xmlUtf16le.data(), xmlUtf16le.size(),
                                                              pugi::parse_default, pugi::encoding_utf16_le);
        if (!loaded)
            return RSUTIL_FAIL(L"loadXML failed ");
        const std::string xpath = ferry::text::toUtf8(utf16leText(elementUtf16le));
        const pugi::xml_node element = doc.select_node(xpath.c_str()).node();
        if (!element)
            return RSUTIL_FAIL(L"get_attributes failed ");
        const std::string name = ferry::text::toUtf8(utf16leText(attributeUtf16le));
        const pugi::xml_attribute attribute = element.attribute(name.c_str());
        if (!attribute)
            return RSUTIL_FAIL(L"get_text failed ");
        // The value goes from UTF-8 to UTF-16 and then to UTF-16LE bytes without a terminator; an
        // empty attribute value gives an empty buffer and S_OK.
        const std::u16string value = ferry::text::fromUtf8(attribute.value());
        return BSTRToBuffer(value.c_str(), valueOut);
    } catch (...) {
        // An XPath expression that does not compile lands here too.
        return RSUTIL_FAIL(L"Exception occured ");
    }
}

HRESULT UserNameToSID(const wstring16& userName, wstring16& sidOut) {
    RSUTIL_TRACE(L"UserNameToSID");
    if (!sidOut.empty())
        return RSUTIL_FAIL(L"Invalid parameter ");
    try {
        auto& info = ferry::platform::systemInfo();
        std::u16string account = userName;
        // Only the part before the first backslash counts as a domain. It must be empty, "." or
        // this host's name in any ASCII case, so ".\name" and "HOST\name" both look up name, while
        // another domain fails before any lookup.
        const auto slash = account.find(u'\\');
        if (slash != std::u16string::npos) {
            const std::u16string domain = account.substr(0, slash);
            if (!domain.empty() && domain != u"." && !equalsIgnoringAsciiCase(domain, info.hostName()))
                return RSUTIL_FAIL(L"Unknown username");
            account.erase(0, slash + 1);
        }
        // A zero result is success with sidOut filled; a positive result is reported as an unknown
        // account and a negative one as a failed lookup.
        const int found = info.userIdentifier(account, sidOut);
        if (found > 0)
            return RSUTIL_FAIL(L"Unknown username");
        if (found < 0)
            return RSUTIL_FAIL(L"LookupAccountName failed, Unknown username");
    } catch (const std::bad_alloc&) {
        return RSUTIL_FAIL(L"not enough memory");
    } catch (...) {
        return RSUTIL_FAIL(L"Exception occured ");
    }
    return S_OK;
}

wstring16 getUserString() {
    RSUTIL_TRACE(L"getUserString");
    try {
        auto& info = ferry::platform::systemInfo();
        const std::u16string user = info.userName();
        if (user.empty()) {
            trace.fail(L"User Name ", __LINE__);
            return u"Unknown User";
        }
        std::u16string host = info.hostName();
        if (host.empty())
            host = u"localhost";
        return host + u"\\" + user;
    } catch (...) {
        trace.fail(L"Exception occured ", __LINE__);
        return u"Unknown User";
    }
}

// Answers version-resource value names case-insensitively from the system-info object. Both
// version names give the product version, both file names give the executable's base name, and the
// product name is a fixed string. Any other name, like an exception, logs an error and returns
// empty text.
wstring16 GetFileInfo(const wstring16& valueName) {
    RSUTIL_TRACE(L"GetFileInfo");
    try {
        auto& info = ferry::platform::systemInfo();
        if (equalsIgnoringAsciiCase(valueName, u"ProductVersion") ||
            equalsIgnoringAsciiCase(valueName, u"FileVersion"))
            return info.productVersion();
        if (equalsIgnoringAsciiCase(valueName, u"ProductName"))
            return u"Ferry";
        if (equalsIgnoringAsciiCase(valueName, u"OriginalFilename") ||
            equalsIgnoringAsciiCase(valueName, u"InternalName"))
            return ferry::text::fromUtf8(ferry::platform::baseName(info.executablePath()));
        trace.fail(L"VerQueryValue failed ", __LINE__);
    } catch (...) {
        trace.fail(L"Exception occured ", __LINE__);
    }
    return {};
}

bool replaceFirst(wstring16& str, std::u16string_view from, std::u16string_view to) {
    // An empty pattern is refused, since find would match it at position 0 and the call would
    // insert to at the front.
    if (from.empty())
        return false;
    const auto pos = str.find(from);
    if (pos == wstring16::npos)
        return false;
    str.replace(pos, from.size(), to);
    return true;
}

// A null tail gives a copy of head.
wstring16 joinString(const wstring16& head, const char16_t* tail) {
    wstring16 out = head;
    if (tail != nullptr)
        out += tail;
    return out;
}

HRESULT format_message(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool truncated = false;
    const int n = ferry::text::vformatWide(buffer, count, format, args, &truncated);
    va_end(args);
    // A formatter error or a result that did not fit in count units becomes E_FAIL.
    return (n < 0 || truncated) ? E_FAIL : S_OK;
}
