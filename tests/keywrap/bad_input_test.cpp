// Wrapped-keys XML, key requests and Base64 come from files anyone can hand us: cut, damaged, huge or
// crowded input must fail cleanly (and the sanitizers watch every read).
#include "keywrap/rs_key_handler.h"

#include "keywrap_test_support.h"

#include <gtest/gtest.h>

#include <random>

using ferry::keywrap::CRSKeyHandler;

using kwtest::ascii;
using kwtest::request;
using kwtest::sequence;
using kwtest::utf16le;

namespace {

const ByteBuffer kFek = sequence(0, 16);

ByteBuffer wrappedKeys() {
    ByteBuffer xml;
    const auto req =
        request({kwtest::passwordEntry({u"pw"}), kwtest::workstationEntry({sequence(0x10, 16)})});
    EXPECT_EQ(CRSKeyHandler().createXML(xml, req, kFek, sequence(0xA0, 16), 0), S_OK);
    return xml;
}

HRESULT unwrap(const ByteBuffer& xml, std::span<const std::uint8_t> req,
               ferry::SecureBuffer* fekOut = nullptr) {
    ByteBuffer iv;
    ferry::SecureBuffer fek, success;
    const HRESULT hr = CRSKeyHandler().decryptKeyFromXML(xml, req, iv, fek, success);
    if (hr != S_OK) {
        EXPECT_TRUE(fek.empty());
    }
    if (fekOut != nullptr)
        *fekOut = fek;
    return hr;
}

TEST(KeywrapBadInput, EveryPrefixOfTheXmlFailsCleanly) {
    const ByteBuffer xml = wrappedKeys();
    const auto req = kwtest::passwordRequest({u"pw"});
    const std::size_t closeTag = xml.size() - 4; // before the closing CR LF
    for (std::size_t n = 0; n < xml.size(); ++n) {
        const ByteBuffer prefix(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(n));
        const HRESULT hr = unwrap(prefix, req);
        if (n < closeTag) {
            ASSERT_NE(hr, S_OK) << n;
        }
        ByteBuffer iv;
        ferry::SecureBuffer fek, success;
        CRSKeyHandler().attemptDefaultKeys(prefix, req, iv, fek, success);
    }
    ferry::SecureBuffer fek;
    ASSERT_EQ(unwrap(xml, req, &fek), S_OK);
    EXPECT_EQ(ByteBuffer(fek.begin(), fek.end()), kFek);
}

TEST(KeywrapBadInput, EveryPrefixOfTheRequestFailsCleanly) {
    const ByteBuffer xml = wrappedKeys();
    const ferry::SecureBuffer req =
        request({kwtest::workstationEntry({sequence(0x10, 16)}), kwtest::passwordEntry({u"pw"})});
    for (std::size_t n = 0; n < req.size(); ++n) {
        const ferry::SecureBuffer prefix(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_NE(unwrap(xml, prefix), S_OK) << n;
        ByteBuffer out;
        EXPECT_NE(CRSKeyHandler().createXML(out, prefix, kFek, {}, 0), S_OK) << n;
    }
    EXPECT_EQ(unwrap(xml, req), S_OK);
}

TEST(KeywrapBadInput, RandomDamageNeverCrashes) {
    const ByteBuffer xml = wrappedKeys();
    const ferry::SecureBuffer req = kwtest::passwordRequest({u"pw"});
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        ByteBuffer x = xml;
        ferry::SecureBuffer r = req;
        const int hits = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < hits; ++i) {
            if (rng() % 2)
                x[rng() % x.size()] = static_cast<std::uint8_t>(rng());
            else
                r[rng() % r.size()] = static_cast<std::uint8_t>(rng());
        }
        unwrap(x, r);
    }
}

TEST(KeywrapBadInput, HugeAndCrowdedInputIsHandledInProportion) {
    const ferry::SecureBuffer req = kwtest::passwordRequest({u"pw"});
    const std::string head = "<WrappedKeys hash=\"" + kwtest::base64(sequence(0, 32)) + "\">";
    // One wrapped key of several megabytes of Base64.
    std::string huge =
        head + "<Password><wrappedkey>" + std::string(4u << 20, 'A') + "</wrappedkey></Password>";
    huge += "</WrappedKeys>";
    EXPECT_EQ(unwrap(utf16le(huge), req), RSKH_NO_UPC_ELEMENT);
    // Many elements, none of which opens.
    std::string crowded = head;
    for (int i = 0; i < 5000; ++i)
        crowded += "<Password><wrappedkey>" + kwtest::base64(sequence(static_cast<std::uint8_t>(i), 16)) +
                   "</wrappedkey></Password><UPC/>";
    crowded += "</WrappedKeys>";
    EXPECT_EQ(unwrap(utf16le(crowded), request({kwtest::workstationEntry({sequence(0, 16)})})), RSKH_NO_KEY);
    // Deep nesting around the element.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    deep += head + "</WrappedKeys>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    EXPECT_EQ(unwrap(utf16le(deep), req), RSKH_NO_UPC_ELEMENT);
    // Odd byte counts, a byte-order mark, text that is not UTF-16.
    ByteBuffer odd = wrappedKeys();
    odd.push_back('<');
    EXPECT_EQ(unwrap(odd, req), S_OK);
    EXPECT_NE(unwrap(ByteBuffer(huge.begin(), huge.begin() + 1000), req), S_OK);
}

TEST(KeywrapBadInput, GarbageInAttributesAndBase64) {
    const ferry::SecureBuffer req = kwtest::passwordRequest({u"pw"});
    std::string text = ascii(wrappedKeys());
    // The Base64 reader skips what is not in its alphabet (as the format's writers expect of it), and the
    // XML reader joins text, CDATA and comments away; only a changed hash stops the key from opening.
    struct Case {
        std::string from, to;
        HRESULT expected;
    } cases[] = {
        {"iv=\"", "iv=\"!!&amp;&lt;\u00ff", S_OK},              // junk in the IV's Base64
        {"hash=\"", "hash=\"\x01", RSKH_NO_KEY},                // the verification hash changed
        {"<wrappedkey>", "<wrappedkey><![CDATA[====]]>", S_OK}, // CDATA and padding in the key
        {"<wrappedkey>", "<wrappedkey><!-- c -->", S_OK},       // a comment inside the key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string variant = text;
        variant.replace(variant.find(c.from), c.from.size(), c.to);
        ferry::SecureBuffer fek;
        EXPECT_EQ(unwrap(utf16le(variant), req, &fek), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(ByteBuffer(fek.begin(), fek.end()), kFek);
        }
    }
}

} // namespace
