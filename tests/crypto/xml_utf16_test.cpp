// Documents shared by the readers of one text: parsed once per thread while the text stays among the
// last few, each document that of its own bytes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crypto/xml_utf16.h"

namespace {

ByteBuffer utf16(const std::string& ascii) {
    ByteBuffer out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

std::string alignmentOf(const pugi::xml_document& doc) {
    return doc.child("H").child("AlignmentLength").text().as_string();
}

TEST(SharedXml, ATextIsParsedOnceAndEachDocumentIsThatOfItsOwnBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows build keeps no parsed documents per thread";
#endif
    const ByteBuffer a = utf16("<H><AlignmentLength>512</AlignmentLength></H>");
    const ByteBuffer b = utf16("<H><AlignmentLength>513</AlignmentLength></H>"); // one byte apart
    const auto first = ferry::xml::sharedUtf16(a);
    ASSERT_TRUE(first);
    EXPECT_EQ(alignmentOf(*first), "512");
    EXPECT_EQ(ferry::xml::sharedUtf16(a), first); // the same document: not parsed again
    const auto other = ferry::xml::sharedUtf16(b);
    ASSERT_TRUE(other);
    EXPECT_NE(other, first);
    EXPECT_EQ(alignmentOf(*other), "513");
    // An odd last byte is not part of the text, as loadUtf16 reads it.
    ByteBuffer odd = a;
    odd.push_back(0x41);
    EXPECT_EQ(ferry::xml::sharedUtf16(odd), first);

    // Text that does not load gives nothing, and is never taken for a text kept before.
    EXPECT_FALSE(ferry::xml::sharedUtf16(utf16("<H><AlignmentLength>")));
    EXPECT_FALSE(ferry::xml::sharedUtf16({}));

    // Only the last few stay: after others, the first text is parsed anew, to the same content.
    ferry::xml::sharedUtf16(utf16("<X/>"));
    ferry::xml::sharedUtf16(utf16("<Y/>"));
    const auto again = ferry::xml::sharedUtf16(a);
    ASSERT_TRUE(again);
    EXPECT_EQ(alignmentOf(*again), "512");
    EXPECT_EQ(alignmentOf(*first), "512"); // a holder's document lives on after it left the cache

    // Each thread keeps its own.
    std::shared_ptr<const pugi::xml_document> there;
    std::thread([&] { there = ferry::xml::sharedUtf16(a); }).join();
    ASSERT_TRUE(there);
    EXPECT_NE(there, again);
    EXPECT_EQ(alignmentOf(*there), "512");
}

} // namespace
