// The key request of the password method as the workflows build it:
// 1000 { 1001 [ 1002 { 1005 [passwords] } ] }. Shared by the TLV, container and Mac tests.
#pragma once

#include "tlv/tag_length_value.h"

#include <gtest/gtest.h>

#include <vector>

namespace test_support {

inline ferry::SecureBuffer passwordRequest(const std::vector<wstring16>& passwords) {
    ferry::tlv::CTagLengthValue entry;
    EXPECT_EQ(entry.add(1005, passwords), S_OK);
    EXPECT_EQ(entry.addTag(1002), S_OK);
    EXPECT_EQ(entry.addLength(), S_OK);
    ferry::SecureBuffer entryBytes;
    EXPECT_EQ(entry.getBuffer(entryBytes), S_OK);
    ferry::tlv::CTagLengthValue request;
    EXPECT_EQ(request.add(1001, std::vector<ferry::SecureBuffer>{entryBytes}), S_OK);
    EXPECT_EQ(request.addTag(1000), S_OK);
    EXPECT_EQ(request.addLength(), S_OK);
    ferry::SecureBuffer out;
    EXPECT_EQ(request.getBuffer(out), S_OK);
    return out;
}

} // namespace test_support
