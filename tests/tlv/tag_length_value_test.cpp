/*
 * Tests the tag-length-value codec. Each record is a 4-byte big-endian tag and a 4-byte big-endian
 * length, followed by that many value bytes, and a container's value is a run of such child
 * records. Writers append children with add, then fill the container's own 8-byte header with
 * addTag and addLength. Readers look children up by tag through an index built on the first read.
 * The later tests feed cut-off, overlong and randomly mutated buffers and check that reads fail or
 * stop inside the buffer instead of reading past it.
 */
#include "tlv/key_request_support.h"
#include "tlv/tag_length_value.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>

using ferry::tlv::CTagLengthValue;

namespace {

// Copies the object's byte view into an owned buffer so EXPECT_EQ can compare it with the output
// of hex().
ByteBuffer bytesOf(const CTagLengthValue& tlv) {
    auto d = tlv.data();
    return ByteBuffer(d.begin(), d.end());
}

// Turns spaced hex text into bytes. Every character that is not a hex digit is dropped first, so
// the spaces in the expected strings are free layout. A trailing odd digit is ignored because the
// loop needs two digits. Example: "000007D0 00000000" gives the 8 bytes 00 00 07 D0 00 00 00 00.
ByteBuffer hex(const std::string& text) {
    ByteBuffer out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

// Each case adds children, then writes tag 2000 (0x7D0) and the length of everything after the
// 8-byte header. For the text "ab", the child is tag 2100 (0x834), length 4, then 61 00 62 00 as
// UTF-16LE. That is 12 bytes, so the outer length is 0x0C.
TEST(TagLengthValue, EncodesEachValueKindBigEndian) {
    struct Case {
        const char* name;
        std::function<void(CTagLengthValue&)> build;
        const char* expected;
    };
    const Case cases[] = {
        {"empty success record", [](CTagLengthValue&) {}, "000007D0 00000000"},
        {"success record with text ab", [](CTagLengthValue& t) { ASSERT_EQ(t.add(2100, u"ab"), S_OK); },
         "000007D0 0000000C 00000834 00000004 61006200"},
        {"integer item", [](CTagLengthValue& t) { ASSERT_EQ(t.add(1104, 1), S_OK); },
         "000007D0 0000000C 00000450 00000004 00000001"},
        {"negative integer as two's complement", [](CTagLengthValue& t) { ASSERT_EQ(t.add(7, -2), S_OK); },
         "000007D0 0000000C 00000007 00000004 FFFFFFFE"},
        {"list of strings a and bc",
         [](CTagLengthValue& t) {
             // A string list is a run of length-prefixed elements with no count. "a" takes 4+2
             // bytes and "bc" takes 4+4, giving the child length 0x0E and the outer length 8+14 =
             // 0x16.
             ASSERT_EQ(t.add(1005, std::vector<wstring16>{u"a", u"bc"}), S_OK);
         },
         "000007D0 00000016 000003ED 0000000E 00000002 6100 00000004 62006300"},
        {"list of byte buffers, one empty",
         [](CTagLengthValue& t) {
             // An empty buffer still writes its 4-byte zero length. The value is 4+1+4 = 9 bytes,
             // and the container is 8+9 = 0x11.
             ASSERT_EQ(t.add(1007, std::vector<ByteBuffer>{{0xAB}, {}}), S_OK);
         },
         "000007D0 00000011 000003EF 00000009 00000001 AB 00000000"},
        {"non-ASCII text as UTF-16LE units",
         [](CTagLengthValue& t) { ASSERT_EQ(t.add(2100, u"\u00e9\u20ac"), S_OK); },
         "000007D0 0000000C 00000834 00000004 E900 AC20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTagLengthValue tlv;
        c.build(tlv);
        // addTag and addLength run after the children because the length must cover all of them.
        ASSERT_EQ(tlv.addTag(2000), S_OK);
        ASSERT_EQ(tlv.addLength(), S_OK);
        EXPECT_EQ(bytesOf(tlv), hex(c.expected));
    }
}

TEST(TagLengthValue, NewObjectHoldsPlaceholdersAndHelpersMatchTheEncoding) {
    // A fresh object already holds 8 bytes of the character '0' (0x30): the header placeholders
    // that addTag and addLength overwrite.
    EXPECT_EQ(bytesOf(CTagLengthValue()), ByteBuffer(8, '0'));
    const auto b = CTagLengthValue::intToBYTES(0x01020304);
    EXPECT_EQ(ByteBuffer(b.begin(), b.end()), hex("01020304"));
    const std::uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xF0};
    EXPECT_EQ(CTagLengthValue::BYTESToInt(high), -16); // bytes taken as unsigned, result two's complement
    // Counts two bytes per UTF-16 unit, with no terminator.
    EXPECT_EQ(CTagLengthValue::numBYTESInWString(u"abc"), 6u);
}

TEST(TagLengthValue, KeyRequestRoundTripsThroughNestedContainers) {
    const std::vector<wstring16> passwords = {u"first", u"", u"p\u00e4ss w\u00f6rd"};
    // The value of child 1001 is itself a whole record (tag 1002) holding the password list under
    // 1005. The empty and the non-ASCII passwords cover both edge cases.
    const auto bytes = test_support::passwordRequest(passwords);

    CTagLengthValue request(bytes);
    std::int32_t tag = 0, length = 0;
    ASSERT_EQ(request.getTagID(tag), S_OK);
    ASSERT_EQ(request.getLength(length), S_OK);
    EXPECT_EQ(tag, 1000);
    // The length field counts only what follows the 8-byte header.
    EXPECT_EQ(static_cast<std::size_t>(length), bytes.size() - 8);

    std::vector<ferry::SecureBuffer> entries;
    ASSERT_EQ(request.getValue(1001, entries), S_OK);
    ASSERT_EQ(entries.size(), 1u);
    // The child's value bytes are parsed as a record of their own, so getTagID reads their first
    // four bytes.
    CTagLengthValue entry(entries[0]);
    ASSERT_EQ(entry.getTagID(tag), S_OK);
    EXPECT_EQ(tag, 1002);
    std::vector<ferry::SecureWString> read;
    ASSERT_EQ(entry.getValue(1005, read), S_OK);
    ASSERT_EQ(read.size(), passwords.size());
    for (std::size_t i = 0; i < passwords.size(); ++i)
        EXPECT_EQ(wstring16(read[i].begin(), read[i].end()), passwords[i]);
    // Reading the same list into plain strings must give what the secure form gave.
    std::vector<wstring16> plain;
    ASSERT_EQ(entry.getValue(1005, plain), S_OK);
    EXPECT_EQ(plain, passwords);
}

TEST(TagLengthValue, GetValueReadsTheFirstChildWithTheTagAndChecksKinds) {
    CTagLengthValue tlv;
    // Two children share tag 2100, and reads must return the first one.
    ASSERT_EQ(tlv.add(2100, u"first"), S_OK);
    ASSERT_EQ(tlv.add(2100, u"second"), S_OK);
    ASSERT_EQ(tlv.add(1104, 42), S_OK);
    ASSERT_EQ(tlv.add(1101, u"abc"), S_OK); // 6 bytes: not an integer
    ASSERT_EQ(tlv.addTag(2000), S_OK);
    ASSERT_EQ(tlv.addLength(), S_OK);

    wstring16 text;
    ASSERT_EQ(tlv.getValue(2100, text), S_OK);
    EXPECT_EQ(text, u"first");
    ferry::SecureWString secret;
    ASSERT_EQ(tlv.getValue(2100, secret), S_OK);
    EXPECT_EQ(wstring16(secret.begin(), secret.end()), u"first");

    std::int32_t value = 0;
    ASSERT_EQ(tlv.getValue(1104, value), S_OK);
    EXPECT_EQ(value, 42);
    // Fails because the value under 1101 is 6 bytes, not the 4 an integer takes.
    EXPECT_EQ(tlv.getValue(1101, value), E_FAIL);
    // An absent tag fails for scalar and list reads alike.
    EXPECT_EQ(tlv.getValue(9999, text), E_FAIL);
    std::vector<wstring16> list;
    EXPECT_EQ(tlv.getValue(9999, list), E_FAIL);
}

TEST(TagLengthValue, IndexIsBuiltOnFirstReadAndNotUpdatedByLaterAdds) {
    CTagLengthValue tlv;
    ASSERT_EQ(tlv.add(1, 10), S_OK);
    std::int32_t value = 0;
    ASSERT_EQ(tlv.getValue(1, value), S_OK); // indexes the current buffer, before addTag/addLength
    EXPECT_EQ(value, 10);
    ASSERT_EQ(tlv.add(2, 20), S_OK);
    // Tag 2 was added after the index was built, so it stays unfound until updateParameterIndicies
    // rescans the buffer.
    EXPECT_EQ(tlv.getValue(2, value), E_FAIL);
    ASSERT_EQ(tlv.updateParameterIndicies(), S_OK);
    ASSERT_EQ(tlv.getValue(2, value), S_OK);
    EXPECT_EQ(value, 20);
}

TEST(TagLengthValue, RefusesWritesAndReadsOutsideTheBuffer) {
    // Three bytes cannot hold even a 4-byte tag, so every header write and read fails instead of
    // touching memory past the end.
    CTagLengthValue shortOne(ByteBuffer{1, 2, 3});
    EXPECT_EQ(shortOne.addLength(), E_FAIL); // "negative length "
    EXPECT_EQ(shortOne.addTag(5), E_FAIL);
    std::int32_t v = 0;
    EXPECT_EQ(shortOne.getTagID(v), E_FAIL);
    EXPECT_EQ(shortOne.getLength(v), E_FAIL);
    // An offset of size_t(-2) plus 4 wraps to 2 if added directly; the read must still fail.
    EXPECT_EQ(shortOne.getTagID(std::size_t(-2), v), E_FAIL);

    CTagLengthValue tlv;
    ASSERT_EQ(tlv.add(2100, u"ab"), S_OK);
    wstring16 text;
    // The child's value starts at byte 16: 8 bytes of container header, then 4 of tag and 4 of
    // length. The buffer is 20 bytes, so a length of 6 would end at 22 and is refused.
    EXPECT_EQ(tlv.bufferToWstring(16, 4, text), S_OK);
    EXPECT_EQ(text, u"ab");
    EXPECT_EQ(tlv.bufferToWstring(16, 6, text), E_FAIL); // "bufferLength <nStartIndex + nLength "
    // A start of size_t(-1) plus 4 wraps to 3; the bounds check must not let that through.
    EXPECT_EQ(tlv.bufferToWstring(std::size_t(-1), 4, text), E_FAIL);
}

TEST(TagLengthValue, DamagedChildrenFailWithoutLeavingTheBuffer) {
    struct Case {
        const char* name;
        const char* bytes;
        std::int32_t tag;
        bool ok;
        wstring16 text;
    };
    // The second child claims 0x20 bytes of which 2 remain.
    const char* overlong = "000007D0 00000014 00000001 00000002 6100 00000002 00000020 6200";
    // The container length 0x14 = 20 covers child 1 (tag 1, length 2, "a", 10 bytes) and child 2's
    // header plus its two remaining bytes. Any read that fails must leave the out string empty,
    // and FFFFFFFF as a length must be rejected rather than wrap.
    const Case cases[] = {
        {"children before an overlong one still read", overlong, 1, true, u"a"},
        {"an overlong child fails the region check", overlong, 2, false, u""},
        {"length field cut off", "000007D0 0000000A 00000001 0000", 1, false, u""},
        {"all-ones length neither loops nor wraps", "000007D0 00000008 00000001 FFFFFFFF", 1, false, u""},
        {"absent tag", overlong, 3, false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from raw bytes with no writes, so these reads exercise only the parser.
        CTagLengthValue tlv(hex(c.bytes));
        wstring16 text;
        EXPECT_EQ(tlv.getValue(c.tag, text) == S_OK, c.ok);
        EXPECT_EQ(text, c.text);
    }
}

TEST(TagLengthValue, DamagedListElementsAreCutOffAtTheBuffer) {
    struct Case {
        const char* name;
        const char* bytes;
        bool stringsOk;
        std::vector<wstring16> strings;
        bool buffersOk;
        std::vector<ByteBuffer> buffers;
    };
    // On failure, a list keeps the elements decoded before the damage, so the expected vectors
    // show how far each read got. A list whose own length overruns the buffer yields nothing.
    const Case cases[] = {
        // The second element claims 16 bytes where 4 remain: as text it fails, as bytes it reads empty.
        {"element runs past the end",
         "000007D0 00000014 00000005 0000000C 00000002 6100 00000010 62006300",
         false,
         {u"a", u""},
         true,
         {{0x61, 0x00}, {}}},
        {"element length cut off",
         "000007D0 00000010 00000005 00000008 00000002 6100 0000",
         false,
         {u"a"},
         false,
         {{0x61, 0x00}}},
        {"list longer than the buffer",
         "000007D0 0000000E 00000005 00000040 00000002 6100",
         false,
         {},
         false,
         {}},
        {"empty elements",
         "000007D0 00000010 00000005 00000008 00000000 00000000",
         true,
         {u"", u""},
         true,
         {{}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTagLengthValue tlv(hex(c.bytes));
        std::vector<wstring16> strings;
        EXPECT_EQ(tlv.getValue(5, strings) == S_OK, c.stringsOk);
        EXPECT_EQ(strings, c.strings);
        std::vector<ByteBuffer> buffers;
        EXPECT_EQ(tlv.getValue(5, buffers) == S_OK, c.buffersOk);
        EXPECT_EQ(buffers, c.buffers);
    }
}

// First, every prefix of a valid request from 0 bytes up: only the full one may yield the entry
// list. Then 2000 rounds each overwrite 3 random bytes. The fixed seed 1234 makes a failing round
// repeatable.
TEST(TagLengthValue, EveryPrefixAndRandomMutationOfARequestIsReadSafely) {
    const auto valid = test_support::passwordRequest({u"secret", u"another one"});
    // Reads everything a key handler would; returns whether the list of entries was readable, and checks
    // that nothing read is larger than the bytes it came from.
    auto readAll = [](std::span<const std::uint8_t> bytes) {
        CTagLengthValue tlv(bytes);
        std::vector<ByteBuffer> entries;
        std::vector<wstring16> strings;
        wstring16 text;
        std::int32_t value = 0;
        (void)tlv.getValue(1000, text);
        (void)tlv.getValue(1001, value);
        // The two reads above ask for the wrong kinds and their results are ignored; only this
        // list read decides the return value.
        const bool ok = tlv.getValue(1001, entries) == S_OK;
        std::size_t total = 0;
        for (const auto& e : entries) {
            total += e.size();
            CTagLengthValue inner(e);
            // Each UTF-16 unit takes 2 bytes, so a decoded string has at most half as many units
            // as its entry has bytes.
            if (inner.getValue(1005, strings) == S_OK) {
                for (const auto& s : strings)
                    EXPECT_LE(2 * s.size(), e.size());
            }
        }
        // The entries' sizes together must stay within the input they were read from.
        EXPECT_LE(total, bytes.size());
        return ok;
    };
    for (std::size_t n = 0; n <= valid.size(); ++n)
        EXPECT_EQ(readAll(std::span(valid.data(), n)), n == valid.size()) << "prefix of " << n << " bytes";

    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        // A fresh copy each round, so mutations never pile up across rounds.
        ferry::SecureBuffer mutated = valid;
        for (int k = 0; k < 3; ++k)
            mutated[rng() % mutated.size()] = static_cast<std::uint8_t>(rng());
        (void)readAll(mutated);
    }
}
