// CTagLengthValue: the tag-length-value records in which the workflows and the key handlers pass key
// requests and success records to each other in memory. These records never reach the disk.
//
// One item is a 32-bit tag, a 32-bit value length L and L value bytes; every integer is big-endian.
// Value kinds:
//   string     the UTF-16LE code units of the text, no terminator (L = 2 x units)
//   integer    a 32-bit big-endian integer (L = 4)
//   list       per element: its byte length (4 bytes, big-endian), then its bytes; an element is a
//              string's code units or the complete encoding of an item
//   container  the complete encodings of its child items, one after the other
//
// An object holds one container item. Building: construct empty, add the children in order, addTag, and
// addLength last. Reading: construct from the bytes, then getValue per tag; a container nested inside a
// list is read by constructing another object from the element's bytes.
//
// The buffer may carry passwords, so it lives in a wiping SecureBuffer. Every operation returns S_OK or
// E_FAIL and never lets an exception out; reads never leave the buffer, whatever its bytes claim.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferry::tlv {

class CTagLengthValue {
public:
    // An empty record: eight '0' bytes standing in for the tag and the length.
    CTagLengthValue();
    // A record read from existing bytes (copied).
    explicit CTagLengthValue(std::span<const std::uint8_t> bytes);

    // Writes the tag into bytes 0-3.
    HRESULT addTag(std::int32_t tag);
    // Writes (buffer size - 8) into bytes 4-7. Call it after the last child was added.
    HRESULT addLength();

    // Each appends one child item of the matching kind to the end of the buffer. The child index that
    // getValue builds is not updated.
    HRESULT add(std::int32_t tag, std::u16string_view value);
    HRESULT add(std::int32_t tag, std::int32_t value);
    HRESULT add(std::int32_t tag, const std::vector<ByteBuffer>& values);
    HRESULT add(std::int32_t tag, const std::vector<ferry::SecureBuffer>& values);
    HRESULT add(std::int32_t tag, const std::vector<wstring16>& values);
    HRESULT add(std::int32_t tag, const std::vector<ferry::SecureWString>& values);

    // The big-endian integer in the four bytes at the offset; without an offset, the record's own tag
    // (offset 0) and length (offset 4). Fail when the four bytes are not all inside the buffer.
    HRESULT getTagID(std::int32_t& tag) const;
    HRESULT getTagID(std::size_t offset, std::int32_t& tag) const;
    HRESULT getLength(std::int32_t& length) const;
    HRESULT getLength(std::size_t offset, std::int32_t& length) const;

    // The value of the first child that carries the tag. Builds the child index on first use. Outputs
    // are replaced.
    HRESULT getValue(std::int32_t tag, wstring16& value);
    HRESULT getValue(std::int32_t tag, ferry::SecureWString& value);
    HRESULT getValue(std::int32_t tag, std::int32_t& value);
    HRESULT getValue(std::int32_t tag, std::vector<wstring16>& values);
    HRESULT getValue(std::int32_t tag, std::vector<ferry::SecureWString>& values);
    HRESULT getValue(std::int32_t tag, std::vector<ByteBuffer>& values);
    HRESULT getValue(std::int32_t tag, std::vector<ferry::SecureBuffer>& values);

    // The text of length / 2 code units at the start offset; fails when start + length passes the end.
    HRESULT bufferToWstring(std::size_t start, std::size_t length, wstring16& value) const;
    HRESULT bufferToWstring(std::size_t start, std::size_t length, ferry::SecureWString& value) const;

    // A copy of the complete encoding.
    HRESULT getBuffer(ferry::SecureBuffer& out) const;
    // The complete encoding, without a copy; valid until the object changes.
    std::span<const std::uint8_t> data() const noexcept { return m_bufTLV; }

    // (Re)builds the child index: the offsets of the children that follow the record's own tag and
    // length. Stops with failure at a child whose length field is cut off.
    HRESULT updateParameterIndicies();

    static std::array<std::uint8_t, 4> intToBYTES(std::int32_t value) noexcept;
    static std::int32_t BYTESToInt(std::span<const std::uint8_t, 4> bytes) noexcept;
    static std::size_t numBYTESInWString(std::u16string_view value) noexcept;

private:
    template <class Str>
    HRESULT addStrings(std::int32_t tag, const std::vector<Str>& values, const wchar_t* function);
    template <class Buf>
    HRESULT addBuffers(std::int32_t tag, const std::vector<Buf>& values, const wchar_t* function);
    template <class Str> HRESULT readString(std::int32_t tag, Str& value, const wchar_t* function);
    template <class Vec, class Element>
    HRESULT readList(std::int32_t tag, Vec& values, const wchar_t* function, Element&& element);
    template <class Str>
    HRESULT readStrings(std::int32_t tag, std::vector<Str>& values, const wchar_t* function);
    template <class Buf>
    HRESULT readBuffers(std::int32_t tag, std::vector<Buf>& values, const wchar_t* function);
    template <class Str>
    HRESULT copyText(std::size_t start, std::size_t length, Str& value, const wchar_t* function) const;

    // Finds the first child with the tag; gives its offset and value length.
    HRESULT findChild(std::int32_t tag, std::size_t& offset, std::uint32_t& length, const wchar_t* function);
    // The value region [begin, end) of the first child with the tag, checked to lie inside the buffer.
    HRESULT findList(std::int32_t tag, std::size_t& begin, std::size_t& end, const wchar_t* function);
    void appendHeader(std::int32_t tag, std::size_t valueLength);
    bool readU32(std::size_t offset, std::uint32_t& value) const noexcept;

    ferry::SecureBuffer m_bufTLV;
    std::vector<std::uint32_t> m_vIndicies;
};

} // namespace ferry::tlv
