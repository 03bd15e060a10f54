/*
 * Exercises the rsutil helpers through their free functions: UTF-16LE and single-byte conversions
 * between wide strings and byte buffers, Base64 with CR LF line breaks checked against OpenSSL's
 * unbroken EVP_EncodeBlock output, attribute lookup by XPath in UTF-16 XML, user and version facts
 * from the platform, small string helpers, and the technical log. Most calls return an HRESULT and
 * fill an output parameter that must start empty; a non-empty output is refused with E_FAIL and
 * left as it was. Only the logging test changes global state: it installs an in-memory registry
 * and puts a fresh one back at the end.
 */
#include "crypto/rsutil.h"

#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <regex>
#include <string>

namespace {

// Copies each char of a narrow string into one byte, with no terminator added.
ByteBuffer bytes(std::string_view s) {
    return ByteBuffer(s.begin(), s.end());
}
// Inverse of bytes(): each byte becomes one char, so Base64 text can be searched as a std::string.
std::string str(const ByteBuffer& b) {
    return std::string(b.begin(), b.end());
}

// Encodes through wstrToBuf itself; EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros
// only work in functions returning void.
ByteBuffer utf16le(std::u16string_view s) {
    ByteBuffer out;
    EXPECT_EQ(wstrToBuf(s, out), S_OK);
    return out;
}

// Deterministic filler: byte i is (i*37+11) mod 256, e.g. i=0 gives 11 and i=7 gives 270 mod 256 =
// 14; since 37 is odd, any 256 consecutive bytes are all distinct, so a shifted or dropped byte
// shows up in a comparison.
ByteBuffer pattern(std::size_t n) {
    ByteBuffer b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return b;
}

// RFC 4648 Base64 without line breaks, from OpenSSL, as the reference for the characters.
std::string referenceBase64(const ByteBuffer& in) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 58 bytes take 20 groups, so 81 chars; the returned length excludes the NUL, which
    // resize then drops.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

// wstrToBuf writes UTF-16 little-endian with no terminator: U+20AC becomes AC 20, and U+1F600
// becomes the surrogate pair D83D DE00, written as 3D D8 00 DE.
TEST(RSUtil, WideStringsAreUtf16LittleEndianBytes) {
    ByteBuffer b;
    ASSERT_EQ(wstrToBuf(u"ab", b), S_OK);
    EXPECT_EQ(b, (ByteBuffer{0x61, 0x00, 0x62, 0x00}));
    // The secure-buffer overloads must give byte for byte the same encoding as the plain ones.
    ferry::SecureBuffer secret;
    ASSERT_EQ(wstrToBuf(ferry::SecureWString(u"\u20AC\U0001F600"), secret), S_OK);
    EXPECT_EQ(ByteBuffer(secret.begin(), secret.end()), (ByteBuffer{0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));

    wstring16 w;
    EXPECT_EQ(bufToWstr(ByteBuffer{0x61, 0x00, 0x62, 0x00}, w), S_OK);
    EXPECT_EQ(w, u"ab");
    w.clear();
    // Three bytes hold one whole UTF-16 unit and a stray byte: the call fails, yet the whole unit
    // is still appended to w.
    EXPECT_EQ(bufToWstr(ByteBuffer{0x61, 0x00, 0x62}, w), E_FAIL) << "odd byte count";
    EXPECT_EQ(w, u"a") << "the even part stays";
    ferry::SecureWString sw;
    EXPECT_EQ(bufToWstr(secret, sw), S_OK);
    EXPECT_EQ(sw, ferry::SecureWString(u"\u20AC\U0001F600"));

    ByteBuffer empty;
    EXPECT_EQ(wstrToBuf(u"", empty), S_OK);
    EXPECT_TRUE(empty.empty());
    // The pointer form reads only up to the first NUL, so "cd" is never reached; empty is still
    // empty here, which satisfies the empty-output rule.
    EXPECT_EQ(BSTRToBuffer(u"ab\0cd", empty), S_OK);
    EXPECT_EQ(empty, (ByteBuffer{0x61, 0x00, 0x62, 0x00})) << "up to the first NUL";
    ByteBuffer none;
    // A null pointer succeeds and leaves the output empty.
    EXPECT_EQ(BSTRToBuffer(nullptr, none), S_OK);
    EXPECT_TRUE(none.empty());
}

// The expected bytes show one byte per character: é (U+00E9) keeps its Latin-1 value 0xE9, while €
// and the surrogate pair of U+1F600 each become a single '?', so nine UTF-16 units give eight
// bytes.
TEST(RSUtil, SingleByteTextIsOneBytePerUnit) {
    ByteBuffer b;
    ASSERT_EQ(wstrToBufASCII(u"QUJD=\u00e9\u20AC\U0001F600", b), S_OK);
    EXPECT_EQ(b, (ByteBuffer{'Q', 'U', 'J', 'D', '=', 0xE9, '?', '?'}));
    wstring16 w;
    // The reverse maps each byte to the code point of the same value, so 0xE9 reads back as é.
    ASSERT_EQ(bufASCIIToWstr(ByteBuffer{'h', 0xE9}, w), S_OK);
    EXPECT_EQ(w, u"h\u00e9");
    ByteBuffer e;
    // Unlike wstrToBuf, which accepts an empty string, both single-byte conversions refuse empty
    // input.
    EXPECT_EQ(wstrToBufASCII(u"", e), E_FAIL) << "an empty text is refused";
    wstring16 ew;
    EXPECT_EQ(bufASCIIToWstr(ByteBuffer{}, ew), E_FAIL);
}

// out holds one byte of value 1 (vector brace initialisation); every call below must fail before
// touching it, which the later comparisons with ByteBuffer{1} and u"x" confirm.
TEST(RSUtil, NonEmptyOutputsAreRefusedBeforeAnyWork) {
    ByteBuffer out{1};
    wstring16 wout = u"x";
    const ByteBuffer in = bytes("QUJD");
    EXPECT_EQ(wstrToBuf(u"a", out), E_FAIL);
    EXPECT_EQ(wstrToBufASCII(u"a", out), E_FAIL);
    EXPECT_EQ(BSTRToBuffer(u"a", out), E_FAIL);
    EXPECT_EQ(base64EncodeBuffer(in, out), E_FAIL);
    EXPECT_EQ(base64DecodeBuffer(in, out), E_FAIL);
    EXPECT_EQ(getAttributeValue(utf16le(u"<a b='c'/>"), utf16le(u"a"), utf16le(u"b"), out), E_FAIL);
    EXPECT_EQ(out, ByteBuffer{1});
    EXPECT_EQ(bufToWstr(in, wout), E_FAIL);
    EXPECT_EQ(bufASCIIToWstr(in, wout), E_FAIL);
    // "root" resolves successfully on non-Windows builds further down, so this failure comes from
    // the non-empty output alone.
    EXPECT_EQ(UserNameToSID(u"root", wout), E_FAIL);
    EXPECT_EQ(wout, u"x");
}

// Each table row gives the input size and the lengths of the pieces between CR LF pairs. A break
// follows every complete 57-byte chunk of input (57/3*4 = 76 chars), even the last: 56 bytes give
// {76}, 57 give {76, 0}, 58 give {76, 4}, and 114 give {76, 76, 0}. An empty input gives empty
// text, one piece of length 0.
TEST(RSUtil, Base64BreaksLinesAsTheFileFormatExpects) {
    const struct {
        std::size_t n;
        std::vector<std::size_t> lineLengths; // the text split at CR LF
    } cases[] = {
        {0, {0}},      {1, {4}},        {2, {4}},           {3, {4}},           {16, {24}},
        {32, {44}},    {56, {76}},      {57, {76, 0}},      {58, {76, 4}},      {59, {76, 4}},
        {60, {76, 4}}, {113, {76, 76}}, {114, {76, 76, 0}}, {115, {76, 76, 4}},
    };
    for (const auto& c : cases) {
        const ByteBuffer in = pattern(c.n);
        ByteBuffer out;
        ASSERT_EQ(base64EncodeBuffer(in, out), S_OK);
        const std::string text = str(out);
        std::vector<std::size_t> lengths;
        std::string joined;
        std::size_t start = 0;
        // Splits at each CR LF; the piece after the last pair, possibly empty, is recorded too,
        // and joined collects the text without the breaks for comparison with OpenSSL.
        for (;;) {
            const auto crlf = text.find("\r\n", start);
            lengths.push_back((crlf == std::string::npos ? text.size() : crlf) - start);
            joined += text.substr(start, lengths.back());
            if (crlf == std::string::npos)
                break;
            start = crlf + 2;
        }
        EXPECT_EQ(lengths, c.lineLengths) << c.n << " bytes";
        EXPECT_EQ(joined, referenceBase64(in)) << c.n << " bytes";
        // The first LF must sit right after the first CR, so no bare LF comes earlier; with no CR
        // LF at all the text must have no LF.
        EXPECT_EQ(text.find('\n'),
                  text.find("\r\n") == std::string::npos ? std::string::npos : text.find("\r\n") + 1);

        // Decoding the broken lines must restore the input, for both the plain and the
        // secure-buffer overloads.
        ByteBuffer back;
        ASSERT_EQ(base64DecodeBuffer(out, back), S_OK);
        EXPECT_EQ(back, in) << c.n << " bytes";
        ferry::SecureBuffer secretText, secretBack;
        ASSERT_EQ(base64EncodeBuffer(ferry::SecureBuffer(in.begin(), in.end()), secretText), S_OK);
        ASSERT_EQ(base64DecodeBuffer(secretText, secretBack), S_OK);
        EXPECT_EQ(ByteBuffer(secretBack.begin(), secretBack.end()), in);
    }
}

// 58 bytes encode to 80 characters, so the noisy copy gets one LF after character 64, a blank and
// a tab after character 11, and a final NUL; both texts must decode to the same 58 bytes.
TEST(RSUtil, Base64DecodingSkipsWhatIsNotInTheAlphabet) {
    const ByteBuffer in = pattern(58);
    ByteBuffer text;
    ASSERT_EQ(base64EncodeBuffer(in, text), S_OK);
    // Line breaks of the other flavour (LF after 64), blanks, a trailing NUL: the same bytes.
    std::string noisy;
    const std::string clean = referenceBase64(in);
    for (std::size_t i = 0; i < clean.size(); ++i) {
        noisy.push_back(clean[i]);
        if (i % 64 == 63)
            noisy += "\n";
        if (i == 10)
            noisy += " \t";
    }
    noisy.push_back('\0');
    ByteBuffer a, b;
    ASSERT_EQ(base64DecodeBuffer(text, a), S_OK);
    ASSERT_EQ(base64DecodeBuffer(bytes(noisy), b), S_OK);
    EXPECT_EQ(a, in);
    EXPECT_EQ(b, in);

    // Decoding is lenient and always succeeds: "QQ" lacks padding yet gives 'A'; a lone "Q" holds
    // only 6 bits and gives nothing; "QUJDQ" drops its trailing lone character; "Q=Q=" gives 'A',
    // as if each '=' were passed over, leaving Q Q, 12 bits, one byte; "!!" has nothing in the
    // alphabet.
    const struct {
        const char* text;
        ByteBuffer out;
    } partial[] = {
        {"QQ==", {'A'}}, {"QUI=", {'A', 'B'}},       {"QUJD", {'A', 'B', 'C'}}, {"QQ", {'A'}},
        {"Q", {}},       {"QUJDQ", {'A', 'B', 'C'}}, {"Q=Q=", {'A'}},           {"!!", {}},
    };
    for (const auto& p : partial) {
        ByteBuffer out;
        ASSERT_EQ(base64DecodeBuffer(bytes(p.text), out), S_OK);
        EXPECT_EQ(out, p.out) << p.text;
    }
}

// The document is UTF-16LE and the element is chosen by an XPath, e.g. "//Password" finds the
// first Password, whose hashmethod is "kdf2" and not "second". Values come back as UTF-16LE with
// entities resolved, so "&amp;" becomes "&" and ü and ß stay intact.
TEST(RSUtil, ReadsAnAttributeOfTheFirstMatchingElement) {
    const ByteBuffer xml =
        utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                u"<WrappedKeys hash=\"h1\" iv=\"AAEC\" SHAFunction=\"hash2\">"
                u"<Password hashmethod=\"kdf2\"><wrappedkey>x</wrappedkey></Password>"
                u"<Password hashmethod=\"second\"/><Item name=\"Gr\u00fc\u00dfe &amp; co\"/>"
                u"</WrappedKeys>");
    const struct {
        std::u16string_view element, attribute;
        HRESULT hr;
        std::u16string_view value;
    } cases[] = {
        {u"WrappedKeys", u"hash", S_OK, u"h1"},
        {u"//Password", u"hashmethod", S_OK, u"kdf2"},
        {u"WrappedKeys/Item", u"name", S_OK, u"Gr\u00fc\u00dfe & co"},
        {u"WrappedKeys", u"missing", E_FAIL, u""},
        {u"Nothing", u"hash", E_FAIL, u""},
        {u"WrappedKeys/@hash", u"hash", E_FAIL, u""}, // selects an attribute, not an element
        {u"((bad xpath", u"hash", E_FAIL, u""},
    };
    for (const auto& c : cases) {
        ByteBuffer value;
        EXPECT_EQ(getAttributeValue(xml, utf16le(c.element), utf16le(c.attribute), value), c.hr)
            << ferry::text::toUtf8(c.element);
        // On every failure the output must stay empty, not half filled.
        EXPECT_EQ(value, c.hr == S_OK ? utf16le(c.value) : ByteBuffer{});
    }
    ByteBuffer value;
    // The element is never closed, so the text is not well-formed XML and the lookup fails.
    EXPECT_EQ(getAttributeValue(utf16le(u"<a b='1'>"), utf16le(u"a"), utf16le(u"b"), value), E_FAIL)
        << "not XML";
    // An empty document or an empty element path each fail.
    EXPECT_EQ(getAttributeValue(ByteBuffer{}, utf16le(u"a"), utf16le(u"b"), value), E_FAIL);
    EXPECT_EQ(getAttributeValue(xml, ByteBuffer{}, utf16le(u"b"), value), E_FAIL);
    // Every truncation of the document is handled without a crash.
    for (std::size_t n = 1; n < xml.size(); ++n) {
        ByteBuffer v;
        getAttributeValue(std::span(xml.data(), n), utf16le(u"//Password"), utf16le(u"hashmethod"), v);
    }
}

// getUserString joins the platform's host name and user name with a backslash.
TEST(RSUtil, UserFactsComeFromThePlatform) {
    const std::u16string host = ferry::platform::systemInfo().hostName();
    const std::u16string user = ferry::platform::systemInfo().userName();
    EXPECT_EQ(getUserString(), host + u"\\" + user);

#ifdef _WIN32
    // The accounts of the computer: this user has a SID of its own; a made-up name has none.
    wstring16 own;
    // The current user's SID must start with "S-1-5-", while a made-up name fails.
    EXPECT_EQ(UserNameToSID(user, own), S_OK);
    EXPECT_EQ(own.rfind(u"S-1-5-", 0), 0u) << ferry::text::toUtf8(own);
    wstring16 none;
    EXPECT_EQ(UserNameToSID(u"no-such-account-here", none), E_FAIL);
    // OriginalFilename names the running test executable.
    EXPECT_EQ(GetFileInfo(u"OriginalFilename"), u"crypto_tests.exe");
#else
    // root maps to "S-1-22-1-0" when written bare, with this host's name or with "." as its
    // domain; any other domain prefix, or an unknown name, fails with an empty output.
    const struct {
        std::u16string name;
        HRESULT hr;
        std::u16string sid;
    } cases[] = {
        {u"root", S_OK, u"S-1-22-1-0"},         {host + u"\\root", S_OK, u"S-1-22-1-0"},
        {u".\\root", S_OK, u"S-1-22-1-0"},      {u"OTHERDOMAIN\\root", E_FAIL, u""},
        {u"no-such-account-here", E_FAIL, u""},
    };
    for (const auto& c : cases) {
        wstring16 sid;
        EXPECT_EQ(UserNameToSID(c.name, sid), c.hr) << ferry::text::toUtf8(c.name);
        EXPECT_EQ(sid, c.sid);
    }
    EXPECT_EQ(GetFileInfo(u"OriginalFilename"), u"crypto_tests");
#endif

    // ProductVersion must be four dot-separated numbers; FileVersion must equal the lower-case
    // "productversion" lookup; an unknown key gives an empty string.
    EXPECT_TRUE(std::regex_match(ferry::text::toUtf8(GetFileInfo(u"ProductVersion")),
                                 std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    EXPECT_EQ(GetFileInfo(u"FileVersion"), GetFileInfo(u"productversion"));
    EXPECT_EQ(GetFileInfo(u"NoSuchValue"), u"");
}

// replaceFirst changes only the first "%1"; it returns false and leaves the string as it was when
// the pattern is absent or empty.
TEST(RSUtil, StringHelpers) {
    wstring16 s = u"a-%1-%1";
    EXPECT_TRUE(replaceFirst(s, u"%1", u"xyz"));
    EXPECT_EQ(s, u"a-xyz-%1");
    EXPECT_FALSE(replaceFirst(s, u"%2", u"q"));
    EXPECT_FALSE(replaceFirst(s, u"", u"q"));
    EXPECT_EQ(s, u"a-xyz-%1");
    EXPECT_EQ(joinString(u"ab", u"cd"), u"abcd");
    // A null second part adds nothing.
    EXPECT_EQ(joinString(u"ab", nullptr), u"ab");

    // The buffer holds 6 wide chars: "12ab" needs 4 plus a NUL and succeeds; "overlong" needs 9,
    // so only the first 5 chars and a NUL are kept and the call returns E_FAIL.
    wchar_t buf[6];
    EXPECT_EQ(format_message(buf, 6, L"%d%ls", 12, L"ab"), S_OK);
    EXPECT_STREQ(buf, L"12ab");
    EXPECT_EQ(format_message(buf, 6, L"%ls", L"overlong"), E_FAIL);
    EXPECT_STREQ(buf, L"overl");
    // A null buffer is refused.
    EXPECT_EQ(format_message(nullptr, 6, L"x"), E_FAIL);
}

// The registry values point the technical log at a fresh temporary folder with DebugLevel 4;
// setRegistry must come after the values are written, so they are in place when the failing call
// logs.
TEST(RSUtil, LogsEntryExitAndTheReasonOfAFailure) {
    const std::string dir = test_support::makeTempFolder("ferry-rsutil").string();
    ASSERT_FALSE(dir.empty());
    auto reg = std::make_shared<ferry::platform::MemoryRegistry>();
    ferry::platform::RegKey key;
    ASSERT_EQ(ferry::platform::RegKey::create(ferry::platform::RegHive::LocalMachine,
                                              u"SOFTWARE\\Vaultmere\\Removable Storage",
                                              ferry::platform::RegAccessReadWrite, key, reg),
              S_OK);
    ASSERT_EQ(key.setValue(u"TechLogsDir", ferry::platform::RegValue::string(ferry::text::fromUtf8(dir))),
              S_OK);
    ASSERT_EQ(key.setValue(u"DebugLevel", ferry::platform::RegValue::dword(4)), S_OK);
    ferry::platform::setRegistry(reg);

    ByteBuffer out{1};
    // out is not empty, so the call fails; the log must then hold its entry, the error and its
    // exit.
    EXPECT_EQ(base64EncodeBuffer(ByteBuffer{1, 2}, out), E_FAIL);

    // The log is named after the test executable and holds UTF-16LE text.
    std::ifstream in(dir + "/crypto_tests.log", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // The first two bytes are skipped, and each following pair is joined low byte first into one
    // UTF-16 unit; an odd trailing byte is dropped.
    for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                             (static_cast<unsigned char>(raw[i + 1]) << 8)));
    EXPECT_NE(text.find(u"VERBOSE : [rsutil.cpp]"), std::u16string::npos);
    EXPECT_NE(text.find(u"RSUtil::base64EncodeBuffer: Entering in the function \r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"ERROR   : [rsutil.cpp]"), std::u16string::npos);
    EXPECT_NE(text.find(u"RSUtil::base64EncodeBuffer: Invalid Parameter \r\n"), std::u16string::npos);
    EXPECT_NE(text.find(u"RSUtil::base64EncodeBuffer: Exiting from function \r\n"), std::u16string::npos);

    // A fresh empty registry puts no log folder in place for later tests.
    ferry::platform::setRegistry(std::make_shared<ferry::platform::MemoryRegistry>());
    std::error_code ec; // Windows: the log may still hold its file open
    std::filesystem::remove_all(dir, ec);
}
