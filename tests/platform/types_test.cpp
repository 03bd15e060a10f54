/*
 * Covers the platform's HRESULT helpers and two wiping primitives: secureWipe over a raw block,
 * and the SecureBuffer and SecureWString containers built on a wiping allocator. The last test
 * builds a string with placement new inside a local byte array, destroys it, and then scans those
 * same bytes. Those bytes are where a short text could stay behind without the allocator ever
 * touching it.
 */
#include "platform/hresult.h"
#include "platform/types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>

TEST(ResultCodes, PlatformErrorsMapIntoTheWin32Facility) {
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_ERRNO(2)), 0x80070002u);
    // Only the low 16 bits of the errno value are kept: 0x12345 keeps 0x2345 under the 0x8007
    // prefix.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_ERRNO(0x12345)), 0x80072345u);
    EXPECT_TRUE(FAILED(E_FAIL));
    // The strict test does not count RSKH_NO_KEY as success.
    EXPECT_FALSE(SUCCEEDED_STRICT(RSKH_NO_KEY));
}

TEST(SecureWipe, ClearsEveryByte) {
    unsigned char block[64];
    std::memset(block, 0xA5, sizeof block);
    ferry::secureWipe(block, sizeof block);
    for (unsigned char c : block)
        EXPECT_EQ(c, 0);
}

TEST(SecureBuffer, BehavesAsAByteVector) {
    ferry::SecureBuffer key(32, 0x11);
    key.push_back(0x22);
    ASSERT_EQ(key.size(), 33u);
    EXPECT_EQ(key.back(), 0x22);
    ferry::SecureWString pw = u"secret";
    pw += u"!";
    EXPECT_EQ(pw.size(), 7u);
}

// Short texts must not stay behind in the string object itself (its inline buffer), which the wiping
// allocator never sees: after the string is gone, its own bytes hold nothing of the text.
TEST(SecureWString, LeavesNothingOfAShortTextInItsOwnBytes) {
    const std::u16string_view secrets[] = {u"pw1", u"s3cret!", u"a", u"tw3lve-units"};
    for (std::u16string_view text : secrets) {
        alignas(ferry::SecureWString) unsigned char storage[sizeof(ferry::SecureWString)];
        auto* s = new (storage) ferry::SecureWString(text.begin(), text.end());
        // Appending one more unit changes the string after construction, so the scan below also
        // covers a string that was modified.
        s->push_back(u'#');
        EXPECT_EQ(std::u16string_view(s->data(), s->size()), std::u16string(text) + u"#");
        std::destroy_at(s);
        const auto* units = reinterpret_cast<const char16_t*>(storage);
        const std::u16string_view left(units, sizeof storage / sizeof(char16_t));
        // Searching for the first unit alone catches even a one-character secret such as "a".
        EXPECT_EQ(left.find(text.substr(0, 1)), std::u16string_view::npos)
            << "the first character of a secret is still in the string's own bytes";
    }
}
