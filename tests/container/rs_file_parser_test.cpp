/*
 * Tests CRSFileParser's header queries and its key recovery. header() wraps a body in the XML
 * declaration and a fixed size comment, ending in CR LF, and encodes it as UTF-16LE. The query
 * tests check which AlignmentLength text is returned and that exactly one WrappedKeys element is
 * required. The key tests build a header with createXML from a fixed clock and version string,
 * recover the FEK and IV with each password, and read back which password worked. They also check
 * that key-handler failures are passed on.
 */
#include "container/rs_file_parser.h"

#include "container/container_support.h"
#include "crypto/file_cipher.h"

#include <gtest/gtest.h>

using ferry::container::CRSFileParser;
using ferry::container::HeaderEnvironment;
using ferry::tlv::CTagLengthValue;

using namespace test_support;

namespace {

// A fixed WrappedKeys element used as a unit in the bodies below. The snippet query is expected to
// return it unchanged.
const std::u16string kKeys =
    u"<WrappedKeys iv=\"oKGio6SlpqeoqaqrrK2urw==\" hash=\"QQ==\"><Password hashmethod=\"kdf2\">"
    u"<wrappedkey>9xlEbrCDKHeziZgMWxzuXA==</wrappedkey></Password></WrappedKeys>";

ByteBuffer header(std::u16string_view body) {
    return utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--KVTRSFileHeaderSize=0x00000000-->" +
                   std::u16string(body) + u"\r\n");
}

class KeyRecovery : public ::testing::Test {
protected:
    // Runs once before the key tests. The query tests are plain TEST cases and do without it.
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }
};

} // namespace

TEST(HeaderQueries, AlignmentIsTheElementsTextOrAllOnesWhenAbsent) {
    struct Case {
        const char* name;
        std::u16string body;
        HRESULT hr;
        std::u16string alignment;
    };
    // An absent element, or one not under the root, gives the text "0xFFFFFFFF" with S_OK. Nested
    // text is joined, so " 20" and "48" give " 2048". The first of two elements wins, and
    // malformed XML gives E_FAIL with empty text.
    const Case cases[] = {
        {"512", u"<KVTEncryptedDataFile><AlignmentLength>512</AlignmentLength></KVTEncryptedDataFile>", S_OK,
         u"512"},
        {"absent", u"<KVTEncryptedDataFile><FileInformation/></KVTEncryptedDataFile>", S_OK, u"0xFFFFFFFF"},
        {"not under the root", u"<Other><AlignmentLength>512</AlignmentLength></Other>", S_OK, u"0xFFFFFFFF"},
        {"text of the whole subtree",
         u"<KVTEncryptedDataFile><AlignmentLength> 20<b>48</b></AlignmentLength>"
         u"</KVTEncryptedDataFile>",
         S_OK, u" 2048"},
        {"first of two",
         u"<KVTEncryptedDataFile><AlignmentLength>4096</AlignmentLength><AlignmentLength>512"
         u"</AlignmentLength></KVTEncryptedDataFile>",
         S_OK, u"4096"},
        {"not XML", u"<KVTEncryptedDataFile><AlignmentLength>512</KVTEncryptedDataFile>", E_FAIL, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRSFileParser parser;
        wstring16 alignment;
        EXPECT_EQ(parser.getAlignmentFromXML(header(c.body), alignment), c.hr);
        EXPECT_EQ(alignment, c.alignment);
    }
}

TEST(HeaderQueries, SnippetIsTheOneWrappedKeysElementFoundAnywhere) {
    struct Case {
        const char* name;
        std::u16string body;
        HRESULT hr;
    };
    // One element at any depth is accepted, while two or none give E_FAIL. A body that does not
    // parse, including an empty one, gives RSKH_XML_LOAD_FAILED.
    const Case cases[] = {
        {"under the root", u"<KVTEncryptedDataFile>" + kKeys + u"</KVTEncryptedDataFile>", S_OK},
        {"nested deeper", u"<KVTEncryptedDataFile><a><b>" + kKeys + u"</b></a></KVTEncryptedDataFile>", S_OK},
        {"two of them", u"<KVTEncryptedDataFile>" + kKeys + kKeys + u"</KVTEncryptedDataFile>", E_FAIL},
        {"none", u"<KVTEncryptedDataFile><AlignmentLength>512</AlignmentLength></KVTEncryptedDataFile>",
         E_FAIL},
        {"not XML", u"<KVTEncryptedDataFile>" + kKeys, RSKH_XML_LOAD_FAILED},
        {"empty", u"", RSKH_XML_LOAD_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRSFileParser parser;
        ByteBuffer snippet;
        EXPECT_EQ(parser.getWrappedKeysSnippet(header(c.body), snippet), c.hr);
        // On failure the snippet is expected to stay empty.
        EXPECT_EQ(fromUtf16le(snippet), c.hr == S_OK ? kKeys : u"");
    }
}

TEST_F(KeyRecovery, KeyOperationsRefuseHeadersWithoutExactlyOneWrappedKeys) {
    const auto request = passwordRequest({goldenPassword()});
    // Both key operations must return the same code the snippet query gives for that body, and
    // leave fek empty.
    const std::pair<std::u16string, HRESULT> cases[] = {
        {u"<KVTEncryptedDataFile>" + kKeys + kKeys + u"</KVTEncryptedDataFile>", E_FAIL},
        {u"<KVTEncryptedDataFile></KVTEncryptedDataFile>", E_FAIL},
        {u"no XML at all", RSKH_XML_LOAD_FAILED},
    };
    for (const auto& [body, hr] : cases) {
        CRSFileParser parser;
        ByteBuffer iv;
        ferry::SecureBuffer fek, success;
        EXPECT_EQ(parser.getFileEncryptionKeyFromXML(header(body), request, iv, fek, success), hr);
        EXPECT_EQ(parser.attemptDefaultKeys(header(body), request, iv, fek, success), hr);
        EXPECT_TRUE(fek.empty());
    }
}

TEST_F(KeyRecovery, CreatedHeaderOpensWithEachOfItsPasswordsOnly) {
    FixedClock clock;
    CRSFileParser parser(HeaderEnvironment{&clock, [] { return std::u16string(u"8.2.1.0"); }});
    const auto request = passwordRequest({u"first", u"second"});
    ByteBuffer built;
    ASSERT_EQ(parser.createXML(u"/any/path", u"a.txt", request, goldenFEK(), goldenIV(), built, u"512", 0),
              S_OK);

    // The path is not used: another one (or none) builds the same bytes.
    ByteBuffer again;
    ASSERT_EQ(parser.createXML(u"", u"a.txt", request, goldenFEK(), goldenIV(), again, u"512", 0), S_OK);
    EXPECT_EQ(again, built);

    for (const std::u16string password : {u"first", u"second"}) {
        ByteBuffer iv;
        ferry::SecureBuffer fek, success;
        // "wrong" comes first in each request, so the right password has to be found further down
        // the list.
        ASSERT_EQ(parser.getFileEncryptionKeyFromXML(built, passwordRequest({u"wrong", password}), iv, fek,
                                                     success),
                  S_OK);
        EXPECT_EQ(fek, goldenFEK());
        EXPECT_EQ(iv, goldenIV());
        CTagLengthValue record(success);
        wstring16 opened;
        // The success record names which of the two passwords opened the header.
        ASSERT_EQ(record.getValue(2100, opened), S_OK);
        EXPECT_EQ(opened, password);
    }
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    EXPECT_NE(parser.getFileEncryptionKeyFromXML(built, passwordRequest({u"wrong"}), iv, fek, success), S_OK);
    // Without a request, attemptDefaultKeys cannot open this header. With a request holding a
    // right password, it can.
    EXPECT_NE(parser.attemptDefaultKeys(built, iv, fek, success), S_OK);
    EXPECT_EQ(parser.attemptDefaultKeys(built, passwordRequest({u"second"}), iv, fek, success), S_OK);
    EXPECT_EQ(fek, goldenFEK());
}

TEST_F(KeyRecovery, CreateXMLPassesKeyHandlerFailuresOn) {
    CRSFileParser parser;
    ByteBuffer built;
    // An empty FEK is refused with RSKH_EMPTY_FEK.
    EXPECT_EQ(parser.createXML(u"", u"a.txt", passwordRequest({u"pw"}), {}, goldenIV(), built, u"512", 0),
              RSKH_EMPTY_FEK);
    // A record with only a tag and a length, and no entries, makes createXML fail with E_FAIL.
    CTagLengthValue empty;
    ASSERT_EQ(empty.addTag(1000), S_OK);
    ASSERT_EQ(empty.addLength(), S_OK);
    EXPECT_EQ(parser.createXML(u"", u"a.txt", empty.data(), goldenFEK(), goldenIV(), built, u"512", 0),
              E_FAIL);
}
