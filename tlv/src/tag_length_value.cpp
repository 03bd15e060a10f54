/*
 * Implements CTagLengthValue's encoding and decoding over a single byte buffer. Writers append
 * each child's 8-byte header and value to the end of m_bufTLV; the string and list writers check
 * the total length before writing anything. The record's own header stays a placeholder until
 * addTag and addLength fill it. Readers find children through m_vIndicies, a lazily built list of
 * child offsets, then decode values with checks that every byte read lies inside the buffer. Most
 * operations run under guarded, which logs entry and exit and turns an exception into E_FAIL.
 */
#include "tlv/tag_length_value.h"

#include "log/kvrslog.h"

#include <algorithm>
#include <limits>

namespace ferry::tlv {

namespace {

constexpr std::size_t kHeaderSize = 8; // tag + length
// Lengths are capped at the largest signed 32-bit value so that the cast to std::int32_t before
// intToBYTES keeps them exact.
constexpr std::size_t kMaxValueLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Logs the entry and exit of one operation.
class LogScope {
public:
    explicit LogScope(const wchar_t* function) : m_function(function) {
        KVLOG(KVRSLOG::TRACE_VERBOSE, m_function, L"Entering function ");
    }
    // The exit line comes from the destructor, so it is written even when body throws, as the
    // stack unwinds before the catch runs.
    ~LogScope() { KVLOG(KVRSLOG::TRACE_VERBOSE, m_function, L"Exiting function "); }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    const wchar_t* m_function;
};

void logException(const wchar_t* function) {
    KVLOG(KVRSLOG::TRACE_WARNING, function, L"Exception occured ");
}

// Runs body, turning any exception into E_FAIL with the log line of this class.
template <class Body> HRESULT guarded(const wchar_t* function, Body&& body) noexcept {
    try {
        // The scope is created inside the try, so an exception thrown while logging entry is
        // caught as well.
        LogScope scope(function);
        return body();
    } catch (...) {
        logException(function);
        return E_FAIL;
    }
}

template <class Out> void appendUnits(Out& out, std::u16string_view text) {
    for (char16_t unit : text) {
        // Low byte first: the unit 0x0041 is written as 41 00, which copyText reverses.
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

} // namespace

// The placeholder header keeps the first child at offset 8, where updateParameterIndicies starts
// its walk. addTag and addLength overwrite these bytes later.
CTagLengthValue::CTagLengthValue() : m_bufTLV(kHeaderSize, static_cast<std::uint8_t>('0')) {
    // Both constructors select the client log configuration before any operation logs.
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
}

// The bytes are taken as given, with no validation; the child index stays empty until the first
// lookup builds it.
CTagLengthValue::CTagLengthValue(std::span<const std::uint8_t> bytes) : m_bufTLV(bytes.begin(), bytes.end()) {
    KVRSLOG::SetLogFile(KVRSLOG::CONFIG_CLIENT);
}

std::array<std::uint8_t, 4> CTagLengthValue::intToBYTES(std::int32_t value) noexcept {
    const auto v = static_cast<std::uint32_t>(value);
    // Most significant byte first: 1000 becomes 00 03 E8 after a leading 00, and -1 becomes FF FF
    // FF FF.
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>((v >> 16) & 0xFF),
            static_cast<std::uint8_t>((v >> 8) & 0xFF), static_cast<std::uint8_t>(v & 0xFF)};
}

std::int32_t CTagLengthValue::BYTESToInt(std::span<const std::uint8_t, 4> bytes) noexcept {
    const std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    return static_cast<std::int32_t>(v);
}

std::size_t CTagLengthValue::numBYTESInWString(std::u16string_view value) noexcept {
    // Counts UTF-16 code units at two bytes each, not characters: a surrogate pair counts as 4
    // bytes.
    return 2 * value.size();
}

bool CTagLengthValue::readU32(std::size_t offset, std::uint32_t& value) const noexcept {
    // offset is compared first so that size - offset cannot wrap below zero. offset + 4 is never
    // formed, so a huge offset cannot overflow.
    if (offset > m_bufTLV.size() || m_bufTLV.size() - offset < 4)
        return false;
    value =
        static_cast<std::uint32_t>(BYTESToInt(std::span<const std::uint8_t, 4>(m_bufTLV.data() + offset, 4)));
    return true;
}

void CTagLengthValue::appendHeader(std::int32_t tag, std::size_t valueLength) {
    const auto t = intToBYTES(tag);
    // Every caller in this file keeps valueLength at or below kMaxValueLength, or at 4 for
    // integers, so the narrowing cast keeps the value exact.
    const auto l = intToBYTES(static_cast<std::int32_t>(valueLength));
    m_bufTLV.insert(m_bufTLV.end(), t.begin(), t.end());
    m_bufTLV.insert(m_bufTLV.end(), l.begin(), l.end());
}

HRESULT CTagLengthValue::addTag(std::int32_t tag) {
    return guarded(L"CTagLengthValue::addTag", [&] {
        // A record read from fewer than 4 bytes has no room for a tag. Objects from the default
        // constructor always have 8 bytes here.
        if (m_bufTLV.size() < 4) {
            KVLOG(KVRSLOG::TRACE_WARNING, L"CTagLengthValue::addTag", L"buffer too short for a tag ");
            return E_FAIL;
        }
        const auto t = intToBYTES(tag);
        std::copy(t.begin(), t.end(), m_bufTLV.begin());
        return S_OK;
    });
}

HRESULT CTagLengthValue::addLength() {
    return guarded(L"CTagLengthValue::addLength", [&] {
        if (m_bufTLV.size() < kHeaderSize) {
            KVLOG(KVRSLOG::TRACE_WARNING, L"CTagLengthValue::addLength", L"negative length ");
            return E_FAIL;
        }
        // The length covers every byte after the header, which is all the children appended so
        // far. For example, children of 12 and 8 bytes give 20.
        const std::size_t length = m_bufTLV.size() - kHeaderSize;
        if (length > kMaxValueLength) {
            KVLOG(KVRSLOG::TRACE_WARNING, L"CTagLengthValue::addLength", L"length does not fit 32 bits ");
            return E_FAIL;
        }
        const auto l = intToBYTES(static_cast<std::int32_t>(length));
        std::copy(l.begin(), l.end(), m_bufTLV.begin() + 4);
        return S_OK;
    });
}

HRESULT CTagLengthValue::add(std::int32_t tag, std::u16string_view value) {
    return guarded(L"CTagLengthValue::add", [&] {
        const std::size_t length = numBYTESInWString(value);
        if (length > kMaxValueLength)
            return E_FAIL;
        // One reservation covers both header and text, so the appends below do not grow the buffer
        // piecemeal.
        m_bufTLV.reserve(m_bufTLV.size() + kHeaderSize + length);
        appendHeader(tag, length);
        appendUnits(m_bufTLV, value);
        return S_OK;
    });
}

HRESULT CTagLengthValue::add(std::int32_t tag, std::int32_t value) {
    return guarded(L"CTagLengthValue::add", [&] {
        const auto v = intToBYTES(value);
        appendHeader(tag, v.size());
        m_bufTLV.insert(m_bufTLV.end(), v.begin(), v.end());
        return S_OK;
    });
}

template <class Str>
HRESULT CTagLengthValue::addStrings(std::int32_t tag, const std::vector<Str>& values,
                                    const wchar_t* function) {
    return guarded(function, [&] {
        // The total is summed and checked before any byte is appended, so an oversize list fails
        // with the buffer untouched. For the strings "ab" and "c", the total is (4+4) + (4+2) = 14
        // value bytes.
        std::size_t length = 0;
        for (const auto& s : values) {
            length += 4 + numBYTESInWString(s);
            if (length > kMaxValueLength)
                return E_FAIL;
        }
        m_bufTLV.reserve(m_bufTLV.size() + kHeaderSize + length);
        appendHeader(tag, length);
        for (const auto& s : values) {
            // Each prefix is the string's byte count, twice its code units, not the number of
            // units.
            const auto e = intToBYTES(static_cast<std::int32_t>(numBYTESInWString(s)));
            m_bufTLV.insert(m_bufTLV.end(), e.begin(), e.end());
            appendUnits(m_bufTLV, s);
        }
        return S_OK;
    });
}

template <class Buf>
HRESULT CTagLengthValue::addBuffers(std::int32_t tag, const std::vector<Buf>& values,
                                    const wchar_t* function) {
    return guarded(function, [&] {
        // Same two passes as addStrings; here the prefix is each element's raw byte count.
        std::size_t length = 0;
        for (const auto& b : values) {
            length += 4 + b.size();
            if (length > kMaxValueLength)
                return E_FAIL;
        }
        m_bufTLV.reserve(m_bufTLV.size() + kHeaderSize + length);
        appendHeader(tag, length);
        for (const auto& b : values) {
            const auto e = intToBYTES(static_cast<std::int32_t>(b.size()));
            m_bufTLV.insert(m_bufTLV.end(), e.begin(), e.end());
            m_bufTLV.insert(m_bufTLV.end(), b.begin(), b.end());
        }
        return S_OK;
    });
}

HRESULT CTagLengthValue::add(std::int32_t tag, const std::vector<ByteBuffer>& values) {
    return addBuffers(tag, values, L"CTagLengthValue::add");
}
HRESULT CTagLengthValue::add(std::int32_t tag, const std::vector<ferry::SecureBuffer>& values) {
    return addBuffers(tag, values, L"CTagLengthValue::add");
}
HRESULT CTagLengthValue::add(std::int32_t tag, const std::vector<wstring16>& values) {
    return addStrings(tag, values, L"CTagLengthValue::add");
}
HRESULT CTagLengthValue::add(std::int32_t tag, const std::vector<ferry::SecureWString>& values) {
    return addStrings(tag, values, L"CTagLengthValue::add");
}

HRESULT CTagLengthValue::getTagID(std::int32_t& tag) const {
    return getTagID(0, tag);
}
HRESULT CTagLengthValue::getLength(std::int32_t& length) const {
    return getLength(4, length);
}

HRESULT CTagLengthValue::getTagID(std::size_t offset, std::int32_t& tag) const {
    std::uint32_t v = 0;
    if (!readU32(offset, v))
        return E_FAIL;
    tag = static_cast<std::int32_t>(v);
    return S_OK;
}

HRESULT CTagLengthValue::getLength(std::size_t offset, std::int32_t& length) const {
    std::uint32_t v = 0;
    if (!readU32(offset, v))
        return E_FAIL;
    // The value is returned as stored. The readers in this file walk to the buffer's end and never
    // consult the record's own length field.
    length = static_cast<std::int32_t>(v);
    return S_OK;
}

HRESULT CTagLengthValue::updateParameterIndicies() {
    return guarded(L"CTagLengthValue::updateParameterIndicies", [&] {
        // Cleared first, so a failed walk leaves only the offsets pushed during this call.
        m_vIndicies.clear();
        // Offsets are 32-bit; every step advances by at least 8 bytes, so the walk always ends.
        const std::size_t size =
            std::min<std::size_t>(m_bufTLV.size(), std::numeric_limits<std::uint32_t>::max());
        // The walk starts after the record's own header and is bounded by the buffer's end, not by
        // the record's length field.
        std::size_t offset = kHeaderSize;
        while (offset < size) {
            // The offset is stored before its length field is checked, so a child whose length is
            // cut off still sits in the index. findChild then fails on it if its tag matches.
            m_vIndicies.push_back(static_cast<std::uint32_t>(offset));
            std::uint32_t length = 0;
            if (!readU32(offset + 4, length))
                return E_FAIL;
            // Example: children with value lengths 4 and 6 sit at offsets 8 and 20, and the walk
            // stops at 34 when that is the buffer size. A claimed length past the end moves offset
            // beyond size and ends the loop.
            offset += kHeaderSize + std::size_t{length};
        }
        return S_OK;
    });
}

HRESULT CTagLengthValue::findChild(std::int32_t tag, std::size_t& offset, std::uint32_t& length,
                                   const wchar_t* function) {
    // The index is built only while empty, so children appended after the first lookup are not
    // found. A buffer with no children is walked again on each lookup.
    if (m_vIndicies.empty())
        updateParameterIndicies(); // a cut-off last child still leaves the complete ones indexed
    // Children are tried in buffer order, so with duplicate tags the first one wins.
    for (std::uint32_t child : m_vIndicies) {
        std::uint32_t childTag = 0;
        if (!readU32(child, childTag))
            continue;
        if (static_cast<std::int32_t>(childTag) != tag)
            continue;
        // The length field must be fully inside the buffer; offset is set only once both reads
        // succeed.
        if (!readU32(std::size_t{child} + 4, length)) {
            KVLOG(KVRSLOG::TRACE_WARNING, function, L"child length outside the buffer ");
            return E_FAIL;
        }
        offset = child;
        return S_OK;
    }
    KVLOG(KVRSLOG::TRACE_INFO, function, L"tag %d not found ", static_cast<int>(tag));
    return E_FAIL;
}

HRESULT CTagLengthValue::findList(std::int32_t tag, std::size_t& begin, std::size_t& end,
                                  const wchar_t* function) {
    std::size_t child = 0;
    std::uint32_t length = 0;
    if (findChild(tag, child, length, function) != S_OK)
        return E_FAIL;
    const std::size_t size = m_bufTLV.size();
    begin = child + kHeaderSize;
    // The value must fit between the child's header and the buffer's end. The subtraction avoids
    // forming begin + length, which could overflow.
    if (begin > size || size - begin < length) {
        KVLOG(KVRSLOG::TRACE_WARNING, function, L"list runs past the buffer ");
        return E_FAIL;
    }
    end = begin + length;
    return S_OK;
}

template <class Str>
HRESULT CTagLengthValue::copyText(std::size_t start, std::size_t length, Str& value,
                                  const wchar_t* function) const {
    value.clear();
    const std::size_t size = m_bufTLV.size();
    // The comparison avoids start + length, which could overflow. value was cleared first, so a
    // failure leaves it empty.
    if (start > size || size - start < length) {
        KVLOG(KVRSLOG::TRACE_WARNING, function, L"bufferLength <nStartIndex + nLength ");
        return E_FAIL;
    }
    // An odd length drops its last byte: a length of 5 gives 2 units.
    const std::size_t units = length / 2;
    value.resize(units);
    const std::uint8_t* p = m_bufTLV.data() + start;
    for (std::size_t i = 0; i < units; ++i)
        value[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return S_OK;
}

HRESULT CTagLengthValue::bufferToWstring(std::size_t start, std::size_t length, wstring16& value) const {
    return guarded(L"CTagLengthValue::bufferToWstring",
                   [&] { return copyText(start, length, value, L"CTagLengthValue::bufferToWstring"); });
}

HRESULT CTagLengthValue::bufferToWstring(std::size_t start, std::size_t length,
                                         ferry::SecureWString& value) const {
    return guarded(L"CTagLengthValue::bufferToWstring",
                   [&] { return copyText(start, length, value, L"CTagLengthValue::bufferToWstring"); });
}

template <class Str>
HRESULT CTagLengthValue::readString(std::int32_t tag, Str& value, const wchar_t* function) {
    return guarded(function, [&] {
        // Cleared before the search, so a missing tag leaves an empty string rather than stale
        // text.
        value.clear();
        std::size_t child = 0;
        std::uint32_t length = 0;
        if (findChild(tag, child, length, function) != S_OK)
            return E_FAIL;
        return copyText(child + kHeaderSize, length, value, function);
    });
}

HRESULT CTagLengthValue::getValue(std::int32_t tag, wstring16& value) {
    return readString(tag, value, L"CTagLengthValue::getValue");
}
HRESULT CTagLengthValue::getValue(std::int32_t tag, ferry::SecureWString& value) {
    return readString(tag, value, L"CTagLengthValue::getValue");
}

HRESULT CTagLengthValue::getValue(std::int32_t tag, std::int32_t& value) {
    const wchar_t* function = L"CTagLengthValue::getValue";
    return guarded(function, [&] {
        std::size_t child = 0;
        std::uint32_t length = 0;
        if (findChild(tag, child, length, function) != S_OK)
            return E_FAIL;
        std::uint32_t v = 0;
        // An integer child must have exactly 4 value bytes; on failure value keeps its previous
        // contents.
        if (length != 4 || !readU32(child + kHeaderSize, v)) {
            KVLOG(KVRSLOG::TRACE_WARNING, function, L"integer item is not 4 bytes long ");
            return E_FAIL;
        }
        value = static_cast<std::int32_t>(v);
        return S_OK;
    });
}

template <class Vec, class Element>
HRESULT CTagLengthValue::readList(std::int32_t tag, Vec& values, const wchar_t* function, Element&& element) {
    return guarded(function, [&] {
        // Cleared first; a failure partway leaves in place the elements read before it.
        values.clear();
        std::size_t begin = 0, end = 0;
        if (findList(tag, begin, end, function) != S_OK)
            return E_FAIL;
        // Each element: its length (4 bytes), then its bytes. Every step advances, so the walk ends.
        for (std::size_t pos = begin; pos < end;) {
            std::uint32_t e = 0;
            // The 4-byte prefix is read against the whole buffer, and the callback checks each
            // element against the buffer's end, not the list's end.
            if (!readU32(pos, e) || !element(pos + 4, e))
                return E_FAIL;
            // Each step advances by at least 4 bytes, and a claimed length beyond end stops the
            // loop at the next test.
            pos += 4 + std::size_t{e};
        }
        return S_OK;
    });
}

template <class Str>
HRESULT CTagLengthValue::readStrings(std::int32_t tag, std::vector<Str>& values, const wchar_t* function) {
    // A text that runs past the buffer reads as empty and ends the list with failure.
    return readList(tag, values, function, [&](std::size_t from, std::uint32_t length) {
        Str text;
        const bool inside = copyText(from, length, text, function) == S_OK;
        // The element is pushed even when it failed, so the vector returned with E_FAIL ends with
        // an empty text.
        values.push_back(std::move(text));
        return inside;
    });
}

HRESULT CTagLengthValue::getValue(std::int32_t tag, std::vector<wstring16>& values) {
    return readStrings(tag, values, L"CTagLengthValue::getValue");
}
HRESULT CTagLengthValue::getValue(std::int32_t tag, std::vector<ferry::SecureWString>& values) {
    return readStrings(tag, values, L"CTagLengthValue::getValue");
}

template <class Buf>
HRESULT CTagLengthValue::readBuffers(std::int32_t tag, std::vector<Buf>& values, const wchar_t* function) {
    // An element that runs past the buffer reads as empty, and the list goes on.
    return readList(tag, values, function, [&](std::size_t from, std::uint32_t length) {
        // Checked by subtraction so that from + length is formed only once it is known to lie
        // inside the buffer.
        if (from <= m_bufTLV.size() && m_bufTLV.size() - from >= length)
            values.emplace_back(m_bufTLV.begin() + static_cast<std::ptrdiff_t>(from),
                                m_bufTLV.begin() + static_cast<std::ptrdiff_t>(from + length));
        else
            values.emplace_back();
        return true;
    });
}

HRESULT CTagLengthValue::getValue(std::int32_t tag, std::vector<ByteBuffer>& values) {
    return readBuffers(tag, values, L"CTagLengthValue::getValue");
}
HRESULT CTagLengthValue::getValue(std::int32_t tag, std::vector<ferry::SecureBuffer>& values) {
    return readBuffers(tag, values, L"CTagLengthValue::getValue");
}

HRESULT CTagLengthValue::getBuffer(ferry::SecureBuffer& out) const {
    return guarded(L"CTagLengthValue::getBuffer", [&] {
        // A full copy of header and children. data() gives the same bytes without copying.
        out.assign(m_bufTLV.begin(), m_bufTLV.end());
        return S_OK;
    });
}

} // namespace ferry::tlv
