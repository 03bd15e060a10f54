// The WrappedKeys element end to end: the exact text the key handler writes, and unwrapping with
// passwords and workstation keys in the fixed method orders.
#include "keywrap/certificate_handler.h"
#include "keywrap/password_handler.h"
#include "keywrap/rs_key_handler.h"
#include "keywrap/workstation_handler.h"

#include "keywrap_test_support.h"

#include <gtest/gtest.h>

using ferry::keywrap::CRSKeyHandler;
using ferry::keywrap::CRSKHCertificateHandler;
using ferry::keywrap::CRSKHPasswordHandler;
using ferry::keywrap::CRSKHWorkstationHandler;
using ferry::tlv::CTagLengthValue;

using kwtest::ascii;
using kwtest::passwordRequest;
using kwtest::request;
using kwtest::sequence;
using kwtest::utf16le;
using kwtest::workstationEntry;

namespace {

// kFek16 is 00..0F, kFek32 is 00..1F and kIv is A0..AF. The golden texts below were computed from
// exactly these bytes.
const ByteBuffer kFek16 = sequence(0x00, 16);
const ByteBuffer kFek32 = sequence(0x00, 32);
const ByteBuffer kIv = sequence(0xA0, 16);

// The status is checked with EXPECT, not ASSERT, so the buffer is returned whatever createXML
// gave. Callers that pass an expected failure can then inspect that output.
ByteBuffer wrap(std::span<const std::uint8_t> requestTLV, const ByteBuffer& fek, const ByteBuffer& iv,
                int choice, HRESULT expected = S_OK) {
    ByteBuffer xml;
    EXPECT_EQ(CRSKeyHandler().createXML(xml, requestTLV, fek, iv, choice), expected);
    return xml;
}

struct Unwrapped {
    HRESULT hr;
    ByteBuffer iv;
    ferry::SecureBuffer fek;
    ferry::SecureBuffer success;
};

Unwrapped unwrap(const ByteBuffer& xml, std::span<const std::uint8_t> requestTLV) {
    // The value-initialised record means a failing unwrap leaves an empty IV, FEK and success
    // record for the checks to see.
    Unwrapped u{};
    u.hr = CRSKeyHandler().decryptKeyFromXML(xml, requestTLV, u.iv, u.fek, u.success);
    return u;
}

ByteBuffer bytesOf(const ferry::SecureBuffer& b) {
    return ByteBuffer(b.begin(), b.end());
}

// The success record naming one password: container 2000 holding string item 2100.
ByteBuffer successRecord(std::u16string_view password) {
    // The tags and lengths are big-endian 4-byte fields: 0x07D0 is 2000 and 0x0834 is 2100. The
    // outer length is the inner 8-byte header plus the text, so "pw" gives 4 and 12. The length is
    // held in one byte, so only passwords whose UTF-16 text is under 256 bytes fit.
    const ByteBuffer text = utf16le(password);
    const auto n = static_cast<std::uint8_t>(text.size());
    ByteBuffer expected = {0x00, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(8 + n),
                           0x00, 0x00, 0x08, 0x34, 0x00, 0x00, 0x00, n};
    expected.insert(expected.end(), text.begin(), text.end());
    return expected;
}

TEST(KeyHandlerText, GoldenWrappedKeys) {
    // Expected texts computed independently (Python hashlib for KDF2/SHA-256, `openssl enc` for AES-ECB).
    struct Case {
        ByteBuffer fek, iv;
        std::vector<wstring16> passwords;
        int choice;
        std::string text;
    } cases[] = {
        {kFek16,
         kIv,
         {u"Secret1!"},
         0,
         "<WrappedKeys iv=\"oKGio6SlpqeoqaqrrK2urw==\" hash=\"QwPkEGWu+P87fbZSlZ7hSWguwgB44vmRLkrvIWENjvo=\">"
         "<Password hashmethod=\"kdf2\"><wrappedkey>o6vp3U5W3CwdnTckY16UAg==</wrappedkey></Password>"
         "</WrappedKeys>\r\n"},
        {kFek32,
         kIv,
         {u"Secret1!", u"p\u00e4ssw\u00f6rd"},
         1,
         "<WrappedKeys SHAFunction=\"hash2\" iv=\"oKGio6SlpqeoqaqrrK2urw==\" "
         "hash=\"Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0=\">"
         "<Password hashmethod=\"kdf2\"><wrappedkey>bV9iYf/aMsYVu2pCwDNIwtz8U6J+An1/aLxWjOC8CQw=</wrappedkey>"
         "</Password><Password hashmethod=\"kdf2\"><wrappedkey>JCV+Aqze1lP7wBlxfVanJUzoyqyhdBvGlVFzLlDeYsc="
         "</wrappedkey></Password></WrappedKeys>\r\n"},
        {kFek16,
         {},
         {u"x"},
         0, // no IV: no "iv" attribute
         "<WrappedKeys hash=\"QwPkEGWu+P87fbZSlZ7hSWguwgB44vmRLkrvIWENjvo=\"><Password hashmethod=\"kdf2\">"
         "<wrappedkey>ub88dxZbLicDPYO8gfFpnQ==</wrappedkey></Password></WrappedKeys>\r\n"},
    };
    // Choice 1 adds SHAFunction="hash2", and an empty IV drops the iv attribute. The first and
    // third cases share FEK and hash even though their IV and passwords differ.
    for (const Case& c : cases) {
        const ByteBuffer xml = wrap(passwordRequest(c.passwords), c.fek, c.iv, c.choice);
        EXPECT_EQ(xml, utf16le(c.text)) << ascii(xml); // UTF-16LE, no byte-order mark, no terminator
        // Each password is tried alone, so every Password element of a multi-password text must
        // open by itself and name its own password in the success record.
        for (const wstring16& password : c.passwords) {
            Unwrapped u = unwrap(xml, passwordRequest({password}));
            ASSERT_EQ(u.hr, S_OK);
            EXPECT_EQ(bytesOf(u.fek), c.fek);
            EXPECT_EQ(u.iv, c.iv);
            EXPECT_EQ(bytesOf(u.success), successRecord(password));
        }
    }
}

TEST(KeyHandlerText, MethodsAreWrittenInOrderAfterTheAttributes) {
    const ByteBuffer key1 = sequence(0x10, 16), key2 = sequence(0x20, 32);
    // The workstation entry comes first in the request, yet Password is written before UPC, so the
    // handler's method order decides and the request order does not.
    const auto req = request({workstationEntry({key1, key2}), kwtest::passwordEntry({u"pw"})});
    const std::string text = ascii(wrap(req, kFek32, kIv, 0));
    EXPECT_EQ(text.find("<WrappedKeys iv="), 0u) << text;
    EXPECT_LT(text.find("<Password"), text.find("<UPC"));
    EXPECT_EQ(text.substr(text.size() - 16), "</WrappedKeys>\r\n");
    EXPECT_EQ(text.find('\n'), text.size() - 1); // one line break, at the end
    // Two workstation keys: two UPC elements in request order, each AES-ECB under its key; a 16-byte key
    // wraps a 32-byte FEK into two blocks, 44 Base64 characters.
    const std::string first = kwtest::between(text, "<UPC hashmethod=\"kdf2\"><wrappedkey>", "</wrappedkey>");
    // The second search starts one character past the first "<UPC", so it cannot find the first
    // element again.
    const std::string second = kwtest::between(text, "<UPC hashmethod=\"kdf2\"><wrappedkey>", "</wrappedkey>",
                                               text.find("<UPC") + 1);
    EXPECT_EQ(first, kwtest::base64(kwtest::aesEcb(true, key1, kFek32)));
    EXPECT_EQ(first.size(), 44u);
    EXPECT_EQ(second, kwtest::base64(kwtest::aesEcb(true, key2, kFek32)));
}

TEST(KeyHandlerText, EmptyFekAndRequestsWithoutKeysFail) {
    struct Case {
        const char* what;
        ferry::SecureBuffer req;
        ByteBuffer fek;
        HRESULT expected;
    } cases[] = {
        {"no method items", request({}), kFek16, E_FAIL},
        {"empty password list", request({kwtest::passwordEntry({})}), kFek16, E_FAIL},
        {"not a request", kwtest::passwordEntry({u"pw"}), kFek16, E_FAIL},
        {"only a workstation key AES does not take", request({workstationEntry({sequence(0, 20)})}), kFek16,
         E_FAIL},
        {"FEK not a whole number of blocks", passwordRequest({u"pw"}), sequence(0, 20), E_FAIL},
        {"empty FEK", passwordRequest({u"pw"}), {}, RSKH_EMPTY_FEK},
    };
    // The buffer starts non-empty so the test can show that each E_FAIL path clears it. The
    // empty-FEK case returns its own code, and its output is not checked.
    for (const Case& c : cases) {
        ByteBuffer xml = utf16le("stale");
        EXPECT_EQ(CRSKeyHandler().createXML(xml, c.req, c.fek, kIv, 0), c.expected) << c.what;
        if (c.expected == E_FAIL) {
            EXPECT_TRUE(xml.empty()) << c.what;
        }
    }
    // A workstation key of the wrong length is skipped; the others still wrap.
    const std::string text =
        ascii(wrap(request({workstationEntry({sequence(0, 20), sequence(0, 16)})}), kFek16, {}, 0));
    // A single UPC means the first and last matches are at the same position: the 20-byte key was
    // dropped and the 16-byte one kept.
    EXPECT_EQ(text.find("<UPC"), text.rfind("<UPC"));
}

TEST(KeyHandlerUnwrap, TwoPasswordsEitherOpensAndTheSuccessRecordNamesIt) {
    const ByteBuffer xml = wrap(passwordRequest({u"first", u"second"}), kFek32, kIv, 0);
    // The handler goes through the request's entries until one opens. The wrong first entry is
    // passed over, and the success record names the password that worked.
    Unwrapped u =
        unwrap(xml, request({kwtest::passwordEntry({u"wrong"}), kwtest::passwordEntry({u"second"})}));
    ASSERT_EQ(u.hr, S_OK);
    EXPECT_EQ(bytesOf(u.fek), kFek32);
    EXPECT_EQ(bytesOf(u.success), successRecord(u"second"));
    u = unwrap(xml, passwordRequest({u"first"}));
    ASSERT_EQ(u.hr, S_OK);
    EXPECT_EQ(bytesOf(u.success), successRecord(u"first"));

    // A wrong password is no error of its own: the password handler finds no key (502), and the key
    // handler, having no other method to try, returns the workstation handler's "no UPC" code.
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    EXPECT_EQ(CRSKHPasswordHandler().decryptKeyFromXML(xml, passwordRequest({u"wrong"}), iv, fek, success),
              RSKH_NO_KEY);
    // With only Password and no UPC element in the file, the code that comes back is the last
    // method's, not the password handler's 502.
    EXPECT_EQ(unwrap(xml, passwordRequest({u"wrong"})).hr, RSKH_NO_UPC_ELEMENT);
    EXPECT_TRUE(fek.empty());
}

TEST(KeyHandlerUnwrap, BrokenWrappedKeyIsSkipped) {
    std::string text = ascii(wrap(passwordRequest({u"pw"}), kFek16, kIv, 0));
    // A first Password element whose wrapped key is 20 bytes (not a whole number of AES blocks).
    const std::string broken = "<Password hashmethod=\"kdf2\"><wrappedkey>" +
                               kwtest::base64(sequence(0, 20)) + "</wrappedkey></Password>";
    // The broken element goes before the valid one. The success shows that a wrapped key which
    // will not decrypt is skipped rather than ending the search.
    text.insert(text.find("<Password"), broken);
    Unwrapped u = unwrap(utf16le(text), passwordRequest({u"pw"}));
    ASSERT_EQ(u.hr, S_OK);
    EXPECT_EQ(bytesOf(u.fek), kFek16);
}

TEST(KeyHandlerUnwrap, ShaFunctionValueIgnoresCase) {
    const std::string text = ascii(wrap(passwordRequest({u"pw"}), kFek16, kIv, 1));
    const std::string attr = "SHAFunction=\"hash2\"";
    ASSERT_NE(text.find(attr), std::string::npos);
    // The hashmethod attribute stays "kdf2" with hash choice 1.
    EXPECT_NE(text.find("<Password hashmethod=\"kdf2\">"), std::string::npos);
    struct Case {
        std::string value;
        bool opens;
    } cases[] = {{"hash2", true}, {"HASH2", true}, {"Hash2", true}, {"hash3", false}, {"", false}};
    for (const Case& c : cases) {
        std::string variant = text;
        variant.replace(variant.find(attr), attr.size(), "SHAFunction=\"" + c.value + "\"");
        EXPECT_EQ(unwrap(utf16le(variant), passwordRequest({u"pw"})).hr == S_OK, c.opens) << c.value;
    }
    // A file made with hash choice 0 has no attribute; any value other than hash2 means KDF2 as well.
    std::string kdf = ascii(wrap(passwordRequest({u"pw"}), kFek16, kIv, 0));
    // The position is just past the element name, so the attribute lands as the first one of
    // WrappedKeys.
    kdf.insert(std::string("<WrappedKeys").size(), " SHAFunction=\"sha1\"");
    EXPECT_EQ(unwrap(utf16le(kdf), passwordRequest({u"pw"})).hr, S_OK);
}

TEST(KeyHandlerUnwrap, WorkstationKeys) {
    const ByteBuffer key = sequence(0x30, 32), other = sequence(0x31, 16);
    const ByteBuffer xml = wrap(request({workstationEntry({key})}), kFek16, kIv, 1);
    // The wrong 16-byte key is tried first and the matching 32-byte key second, so every key of
    // the request is tried in order.
    Unwrapped u = unwrap(xml, request({workstationEntry({other, key})}));
    ASSERT_EQ(u.hr, S_OK);
    EXPECT_EQ(bytesOf(u.fek), kFek16);
    EXPECT_EQ(u.iv, kIv);
    EXPECT_TRUE(u.success.empty()); // the workstation method writes no success record
    // No matching key: 502, and the key handler has nothing else to try.
    EXPECT_EQ(unwrap(xml, request({workstationEntry({other})})).hr, RSKH_NO_KEY);
    // The workstation method has no default key.
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    // The request does hold the right workstation key, so the failure comes from the method having
    // no default to try, not from the key.
    EXPECT_EQ(CRSKeyHandler().attemptDefaultKeys(xml, request({workstationEntry({key})}), iv, fek, success),
              E_FAIL);
}

TEST(KeyHandlerUnwrap, DefaultKeysTryThePasswordsOfTheDefaultRequest) {
    const ByteBuffer xml = wrap(passwordRequest({u"device default"}), kFek16, kIv, 0);
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    // The request passed in stands for the default request, and its passwords are tried like any
    // other request's.
    ASSERT_EQ(CRSKeyHandler().attemptDefaultKeys(xml, passwordRequest({u"device default"}), iv, fek, success),
              S_OK);
    EXPECT_EQ(bytesOf(fek), kFek16);
    EXPECT_EQ(bytesOf(success), successRecord(u"device default"));
    EXPECT_EQ(CRSKeyHandler().attemptDefaultKeys(xml, passwordRequest({u"other"}), iv, fek, success), E_FAIL);
}

TEST(KeyHandlerQueries, ContainsKeyTypeXmlCodes) {
    struct Case {
        std::string xml;
        HRESULT password, certificate, workstation;
    } cases[] = {
        {"not xml", RSKH_XML_LOAD_FAILED, E_FAIL, RSKH_XML_LOAD_FAILED},
        {"", RSKH_XML_LOAD_FAILED, E_FAIL, RSKH_XML_LOAD_FAILED},
        {"<Other><Password/></Other>", RSKH_NO_KEY, RSKH_NO_KEY, RSKH_NO_KEY},
        {"<WrappedKeys hash=\"x\"/>", RSKH_NO_PASSWORD_ELEMENT, RSKH_NO_CERTIFICATE_ELEMENT,
         RSKH_NO_UPC_ELEMENT},
        {"<WrappedKeys><Password/><UPC/></WrappedKeys>", S_OK, RSKH_NO_CERTIFICATE_ELEMENT, S_OK},
        {"<WrappedKeys><Certificate/></WrappedKeys>\r\n", RSKH_NO_PASSWORD_ELEMENT, S_OK,
         RSKH_NO_UPC_ELEMENT},
        {"<Header><WrappedKeys><UPC/></WrappedKeys></Header>", RSKH_NO_PASSWORD_ELEMENT,
         RSKH_NO_CERTIFICATE_ELEMENT, S_OK},
    };
    // Only the certificate handler reports unloadable text as plain E_FAIL. Elements outside a
    // WrappedKeys element give RSKH_NO_KEY, while a WrappedKeys nested under another root is still
    // found.
    for (const Case& c : cases) {
        const ByteBuffer xml = utf16le(c.xml);
        EXPECT_EQ(CRSKHPasswordHandler().containsKeyTypeXML(xml), c.password) << c.xml;
        EXPECT_EQ(CRSKHCertificateHandler().containsKeyTypeXML(xml), c.certificate) << c.xml;
        EXPECT_EQ(CRSKHWorkstationHandler().containsKeyTypeXML(xml), c.workstation) << c.xml;
    }
}

TEST(KeyHandlerQueries, ContainsKeyTypeTlvCodes) {
    CTagLengthValue success;
    success.add(2100, std::u16string_view(u"pw"));
    CTagLengthValue noList;
    noList.add(1002, std::int32_t{1});
    struct Case {
        const char* what;
        ferry::SecureBuffer tlv;
        HRESULT password, workstation;
    } cases[] = {
        {"another record", kwtest::finish(success, 2000), RSKH_NOT_KEY_REQUEST, RSKH_NOT_KEY_REQUEST},
        {"request without list 1001", kwtest::finish(noList, 1000), RSKH_NOT_KEY_REQUEST,
         RSKH_NOT_KEY_REQUEST},
        {"three bytes", ferry::SecureBuffer{0, 0, 3}, RSKH_NOT_KEY_REQUEST, RSKH_NOT_KEY_REQUEST},
        {"no entries", request({}), RSKH_NO_KEY, RSKH_NO_KEY},
        {"empty lists", request({kwtest::passwordEntry({}), workstationEntry({})}), RSKH_NO_KEY, RSKH_NO_KEY},
        {"a password", passwordRequest({u"pw"}), S_OK, RSKH_NO_KEY},
        {"an empty password and a key", request({kwtest::passwordEntry({u""}), workstationEntry({{}})}), S_OK,
         S_OK},
    };
    // Presence counts, not content: an empty password or an empty key still gives S_OK. A record
    // that is not tag 1000 with list 1001 gives RSKH_NOT_KEY_REQUEST.
    for (const Case& c : cases) {
        EXPECT_EQ(CRSKHPasswordHandler().containsKeyTypeTLV(c.tlv), c.password) << c.what;
        EXPECT_EQ(CRSKHWorkstationHandler().containsKeyTypeTLV(c.tlv), c.workstation) << c.what;
    }
}

TEST(KeyHandlerQueries, KeyRequestEntriesHaveOneEmptyItemPerElement) {
    const ByteBuffer xml = utf16le("<WrappedKeys><Password/><Password/><UPC/></WrappedKeys>");
    ferry::SecureBuffer out;
    ASSERT_EQ(CRSKHPasswordHandler().createKeyRequestTLV(xml, out), S_OK);
    CTagLengthValue passwords(out);
    std::int32_t tag = 0;
    std::vector<wstring16> texts;
    ASSERT_EQ(passwords.getTagID(tag), S_OK);
    EXPECT_EQ(tag, 1002);
    ASSERT_EQ(passwords.getValue(1005, texts), S_OK);
    // The two Password elements give two empty strings, so a caller learns how many passwords the
    // file can take without learning anything of them.
    EXPECT_EQ(texts, std::vector<wstring16>(2));

    ASSERT_EQ(CRSKHWorkstationHandler().createKeyRequestTLV(xml, out), S_OK);
    CTagLengthValue keys(out);
    std::vector<ByteBuffer> items;
    ASSERT_EQ(keys.getTagID(tag), S_OK);
    EXPECT_EQ(tag, 1004);
    ASSERT_EQ(keys.getValue(1007, items), S_OK);
    EXPECT_EQ(items, std::vector<ByteBuffer>(1));

    EXPECT_EQ(CRSKHCertificateHandler().createKeyRequestTLV(xml, out), RSKH_NO_CERTIFICATE_ELEMENT);
    const ByteBuffer none = utf16le("<WrappedKeys/>");
    EXPECT_EQ(CRSKHPasswordHandler().createKeyRequestTLV(none, out), RSKH_NO_PASSWORD_ELEMENT);
    EXPECT_EQ(CRSKHWorkstationHandler().createKeyRequestTLV(none, out), RSKH_NO_UPC_ELEMENT);
    // For the same unloadable text the password handler gives E_FAIL while the workstation handler
    // gives RSKH_XML_LOAD_FAILED, and each code is pinned as it is.
    EXPECT_EQ(CRSKHPasswordHandler().createKeyRequestTLV(utf16le("<"), out), E_FAIL);
    EXPECT_EQ(CRSKHWorkstationHandler().createKeyRequestTLV(utf16le("<"), out), RSKH_XML_LOAD_FAILED);
}

TEST(KeyHandlerQueries, AppendLeavesTheOutputWhenEitherSideDoesNotLoad) {
    CRSKeyHandler handler;
    ByteBuffer out = utf16le("<WrappedKeys hash=\"h\"/>");
    const ByteBuffer before = out;
    // A source that does not load leaves the destination byte for byte as it was; the next call
    // checks the same for a destination that does not load.
    EXPECT_EQ(handler.appendWrappedKeys(out, utf16le("<WrappedKeys><UPC")), E_FAIL);
    EXPECT_EQ(out, before);
    ByteBuffer broken = utf16le("<WrappedKeys");
    EXPECT_EQ(handler.appendWrappedKeys(broken, utf16le("<WrappedKeys><UPC/></WrappedKeys>")), E_FAIL);
    EXPECT_EQ(broken, utf16le("<WrappedKeys"));
    ASSERT_EQ(
        handler.appendWrappedKeys(out, utf16le("<WrappedKeys><UPC a=\"1\"/>text<Password/></WrappedKeys>")),
        S_OK);
    // The self-closing root is opened up, the source's children and text follow in order, and one
    // CRLF ends the result.
    EXPECT_EQ(ascii(out), "<WrappedKeys hash=\"h\"><UPC a=\"1\"/>text<Password/></WrappedKeys>\r\n");
}

} // namespace
