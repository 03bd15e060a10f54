#include "platform/hresult.h"
#include "platform/types.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ResultCodes, PlatformErrorsMapIntoTheWin32Facility) {
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_ERRNO(2)), 0x80070002u);
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_ERRNO(0x12345)), 0x80072345u);
    EXPECT_TRUE(FAILED(E_FAIL));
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
