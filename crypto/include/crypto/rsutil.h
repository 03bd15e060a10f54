// RSUtil: conversions between byte buffers, UTF-16 strings, single-byte strings, Base64 text and XML
// attributes, and the few facts about the user and the program that the key wrapping needs.
//
// Their encodings are part of the file format: keys, IVs and wrapped keys are stored as the Base64 text
// base64EncodeBuffer produces, and passwords enter the key derivation as the bytes wstrToBuf produces.
//
// Every conversion takes its output by reference and requires it to be empty on entry (otherwise
// "Invalid parameter " is logged and E_FAIL returned before any work). Results are S_OK or E_FAIL; on
// E_FAIL an output may hold partial data and is to be treated as absent. Nothing here throws.
//
// Buffers that may carry secrets come in two flavours: plain (ByteBuffer, wstring16) and zeroing
// (ferry::SecureBuffer, ferry::SecureWString). Inputs are views, so both pass without a copy.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// UTF-16 code units as UTF-16LE bytes, two per unit, low byte first, no terminator ("ab" -> 61 00 62 00).
HRESULT wstrToBuf(std::u16string_view in, ByteBuffer& out);
HRESULT wstrToBuf(std::u16string_view in, ferry::SecureBuffer& out);

// UTF-16LE bytes as floor(n/2) code units. An odd byte count gives E_FAIL ("Type cast failed "), the
// even part staying in the output.
HRESULT bufToWstr(std::span<const std::uint8_t> in, wstring16& out);
HRESULT bufToWstr(std::span<const std::uint8_t> in, ferry::SecureWString& out);

// Wide text to single-byte text and back, one byte per character (ISO-8859-1; a character above 0xFF,
// a surrogate pair included, becomes "?"). No terminator. Empty text gives E_FAIL ("convertedBytesLen < 0 "):
// the conversion reports no length for it.
HRESULT wstrToBufASCII(std::u16string_view in, ByteBuffer& out);
HRESULT bufASCIIToWstr(std::span<const std::uint8_t> in, wstring16& out);

// The text up to its first NUL, then wstrToBuf. A null pointer is the empty text.
HRESULT BSTRToBuffer(const char16_t* bstr, ByteBuffer& out);
HRESULT BSTRToBuffer(const char16_t* bstr, ferry::SecureBuffer& out);

// Base64 (A-Z a-z 0-9 + /) as ASCII bytes. Lines of 76 characters separated by CR LF; the full groups
// come first, the last CR LF written is removed, and a final partial group (padded with "=") follows.
// So up to 56 bytes give one line; 57 bytes give 76 characters and a closing CR LF.
HRESULT base64EncodeBuffer(std::span<const std::uint8_t> in, ByteBuffer& out);
HRESULT base64EncodeBuffer(std::span<const std::uint8_t> in, ferry::SecureBuffer& out);

// Forgiving decoder: characters outside the alphabet (CR, LF, "=", blanks, a trailing NUL) are skipped;
// the rest is taken four at a time, a final group of two or three characters giving one or two bytes.
HRESULT base64DecodeBuffer(std::span<const std::uint8_t> in, ByteBuffer& out);
HRESULT base64DecodeBuffer(std::span<const std::uint8_t> in, ferry::SecureBuffer& out);

// Loads the XML (UTF-16LE bytes), selects the first node matching `element` (an XPath expression
// relative to the document, UTF-16LE bytes, e.g. "//WrappedKeys") and returns the UTF-16LE bytes of its
// attribute `attribute` (UTF-16LE bytes). A missing element or attribute gives E_FAIL.
HRESULT getAttributeValue(std::span<const std::uint8_t> xmlUtf16le,
                          std::span<const std::uint8_t> elementUtf16le,
                          std::span<const std::uint8_t> attributeUtf16le, ByteBuffer& valueOut);

// The security identifier text of a local account ("S-1-22-1-<uid>"); accepts "name" or "HOST\\name"
// with this computer's host name. Unknown account: E_FAIL ("Unknown username").
HRESULT UserNameToSID(const wstring16& userName, wstring16& sidOut);

// The current user as HOST\\name; "Unknown User" when it cannot be told.
wstring16 getUserString();

// A string of the program's version information: "ProductVersion" and "FileVersion" give the build's
// four-field version ("1.0.0.0"), "ProductName" "Ferry", "OriginalFilename" and "InternalName" the
// executable's file name. Unknown names give an empty string.
wstring16 GetFileInfo(const wstring16& valueName);

// Replaces the first occurrence of `from` in `str` by `to`; false (and `str` unchanged) when there is
// none or `from` is empty.
bool replaceFirst(wstring16& str, std::u16string_view from, std::u16string_view to);

// `head` followed by the NUL-terminated `tail` (a null `tail` adds nothing).
wstring16 joinString(const wstring16& head, const char16_t* tail);

// printf-style wide formatting into a caller buffer of `count` wchar_t (terminator included); never
// overruns. S_OK when the whole text fitted; E_FAIL when it was cut (the buffer then holds the cut,
// terminated text) or the format could not be applied or the buffer is missing.
HRESULT format_message(wchar_t* buffer, std::size_t count, const wchar_t* format, ...);
