// The one encoder and reader of key requests and success records, against bytes built tag by tag.
#include "tlv/key_request.h"
#include "tlv/key_request_support.h"

#include <gtest/gtest.h>

namespace {

using ferry::tlv::CertificateSelection;
using ferry::tlv::KeyRequest;

// Copies a SecureBuffer into a plain ByteBuffer so both sides of each comparison below have the
// same type.
ByteBuffer bytes(const ferry::SecureBuffer& b) {
    return ByteBuffer(b.begin(), b.end());
}

TEST(KeyRequest, EncodesAsTheHandlersReadAndReadsBackEveryMethod) {
    KeyRequest passwordsOnly;
    passwordsOnly.passwords = {ferry::SecureWString(u"first"), ferry::SecureWString(u"s\u00e9cond")};
    ferry::SecureBuffer encoded;
    ASSERT_EQ(ferry::tlv::encodeKeyRequest(passwordsOnly, encoded), S_OK);
    // The passwords-only encoding must equal the request that passwordRequest builds tag by tag,
    // so the encoder and the workflows produce identical bytes.
    EXPECT_EQ(bytes(encoded), bytes(test_support::passwordRequest({u"first", u"s\u00e9cond"})));

    KeyRequest full = passwordsOnly;
    full.certificates = {{u"01A0", u"", u"MY", true}, {u"FF00", u"", u"Vaultmere Removable Storage", false}};
    full.workstationKeys = {ferry::SecureBuffer(16, 0x11), ferry::SecureBuffer(32, 0x22)};
    ASSERT_EQ(ferry::tlv::encodeKeyRequest(full, encoded), S_OK);
    KeyRequest back;
    // With all three methods filled in, decoding must return each list unchanged and in order.
    ASSERT_EQ(ferry::tlv::decodeKeyRequest(encoded, back), S_OK);
    EXPECT_EQ(back.passwords, full.passwords);
    EXPECT_EQ(back.certificates, full.certificates);
    EXPECT_EQ(back.workstationKeys, full.workstationKeys);

    // One certificate item, byte for byte: 1100 { 1101 "A", 1102 "", 1103 "B", 1104 0 }.
    ferry::SecureBuffer item;
    ASSERT_EQ(ferry::tlv::encodeCertificateSelection({u"A", u"", u"B", false}, item), S_OK);
    // Each tag and each length takes four big-endian bytes. Each string is two bytes per character
    // with no terminator, and the bool becomes four bytes. The outer length 0x28 = 40 adds up the
    // four items: 1101 is 8+2, 1102 is 8+0, 1103 is 8+2 and 1104 is 8+4.
    const ByteBuffer expected = {0x00, 0x00, 0x04, 0x4C, 0x00, 0x00, 0x00, 0x28,          // 1100
                                 0x00, 0x00, 0x04, 0x4D, 0x00, 0x00, 0x00, 0x02, 'A',  0, // 1101
                                 0x00, 0x00, 0x04, 0x4E, 0x00, 0x00, 0x00, 0x00,          // 1102
                                 0x00, 0x00, 0x04, 0x4F, 0x00, 0x00, 0x00, 0x02, 'B',  0, // 1103
                                 0x00, 0x00, 0x04, 0x50, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                 0x00, 0x00}; // 1104
    EXPECT_EQ(bytes(item), expected);
}

TEST(KeyRequest, RefusesWhatIsNotARequestAndSaysWhenAMethodIsMissing) {
    // Tag 0x07D0 = 2000 is the outer tag of a success record. A well-formed record under another
    // tag is still not a request.
    const ByteBuffer notARequest = {0x00, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x00, 0x00};
    KeyRequest out;
    EXPECT_EQ(ferry::tlv::decodeKeyRequest(notARequest, out), RSKH_NOT_KEY_REQUEST);
    // Three bytes cannot hold even one eight-byte tag and length.
    EXPECT_EQ(ferry::tlv::decodeKeyRequest(ByteBuffer{1, 2, 3}, out), RSKH_NOT_KEY_REQUEST);
    KeyRequest keysOnly;
    keysOnly.workstationKeys = {ferry::SecureBuffer(24, 3)};
    ferry::SecureBuffer encoded;
    ASSERT_EQ(ferry::tlv::encodeKeyRequest(keysOnly, encoded), S_OK);
    std::vector<ferry::SecureWString> passwords;
    // A missing method is reported as RSKH_NO_KEY rather than as an empty list, while the method
    // that is present still reads back.
    EXPECT_EQ(ferry::tlv::requestPasswords(encoded, passwords), RSKH_NO_KEY);
    std::vector<ferry::SecureBuffer> keys;
    EXPECT_EQ(ferry::tlv::requestWorkstationKeys(encoded, keys), S_OK);
    EXPECT_EQ(keys, keysOnly.workstationKeys);
}

TEST(SuccessRecord, IsTheWorkedExampleAndReadsBack) {
    ferry::SecureBuffer record;
    ASSERT_EQ(ferry::tlv::encodeSuccessRecord(u"ab", record), S_OK);
    // Inside 2000 sits 0x0834 = 2100 with "ab" as four bytes, so the outer length is 8 + 4 = 12.
    EXPECT_EQ(bytes(record), (ByteBuffer{0x00, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
                                         0x08, 0x34, 0x00, 0x00, 0x00, 0x04, 0x61, 0x00, 0x62, 0x00}));
    ferry::SecureWString key;
    ASSERT_EQ(ferry::tlv::readSuccessRecord(record, key), S_OK);
    EXPECT_EQ(key, ferry::SecureWString(u"ab"));
    // A key request is refused with E_FAIL when it is read as a success record.
    EXPECT_EQ(ferry::tlv::readSuccessRecord(test_support::passwordRequest({u"ab"}), key), E_FAIL);
}

} // namespace
