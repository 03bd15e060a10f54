// Helpers of the key-wrapping tests: key requests built with the TLV codec, UTF-16LE text, and an
// OpenSSL oracle for the derivations (an implementation independent of ours).
#pragma once

#include "platform/cert_store.h"
#include "platform/event_log.h"
#include "platform/types.h"
#include "tlv/tag_length_value.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kwtest {

// Each ASCII character becomes one code unit with a zero high byte, so "pw" gives the four bytes
// 70 00 77 00.
inline ByteBuffer utf16le(std::string_view ascii) {
    ByteBuffer out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

inline ByteBuffer utf16le(std::u16string_view text) {
    ByteBuffer out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

// The UTF-16LE text as ASCII (every second byte), for readable comparisons.
inline std::string ascii(const ByteBuffer& utf16) {
    // The loop steps by whole code units. An odd trailing byte is dropped, and a unit with a
    // non-zero high byte prints as '?', so non-ASCII text stays visible as a mismatch.
    std::string out;
    for (std::size_t i = 0; i + 1 < utf16.size(); i += 2)
        out.push_back(utf16[i + 1] == 0 ? static_cast<char>(utf16[i]) : '?');
    return out;
}

// Only the low eight bits of each int are kept, so 0x1FF becomes 0xFF.
inline ByteBuffer bytes(std::initializer_list<int> list) {
    ByteBuffer out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// The values wrap through the uint8_t cast: sequence(0xA0, 16) is A0..AF, and sequence(0xF8, 16)
// runs F8..FF and then 00..07.
inline ByteBuffer sequence(std::uint8_t first, std::size_t n) {
    ByteBuffer out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Callers add their items first; the tag and length are added after them and the finished record
// is copied out. For example, passwordEntry adds list 1005 and finishes it as tag 1002.
inline ferry::SecureBuffer finish(ferry::tlv::CTagLengthValue& tlv, std::int32_t tag) {
    tlv.addTag(tag);
    tlv.addLength();
    ferry::SecureBuffer out;
    tlv.getBuffer(out);
    return out;
}

// An empty vector still yields an entry 1002 holding an empty list 1005, which the handlers report
// as having no key.
inline ferry::SecureBuffer passwordEntry(const std::vector<wstring16>& passwords) {
    ferry::tlv::CTagLengthValue e;
    e.add(1005, passwords);
    return finish(e, 1002);
}

// Each key is one item of list 1007 under entry 1004, in vector order. That order is the order in
// which the UPC elements are written.
inline ferry::SecureBuffer workstationEntry(const std::vector<ByteBuffer>& keys) {
    ferry::tlv::CTagLengthValue e;
    e.add(1007, keys);
    return finish(e, 1004);
}

struct CertSelection {
    wstring16 serial;
    wstring16 store;
    std::int32_t location; // non-zero: the user's stores
};

// Each selection becomes its own record 1100 holding serial 1101, the fixed text 1102, store 1103
// and location 1104. The records are listed under 1006 inside entry 1003.
inline ferry::SecureBuffer certificateEntry(const std::vector<CertSelection>& selections) {
    std::vector<ferry::SecureBuffer> items;
    for (const CertSelection& s : selections) {
        ferry::tlv::CTagLengthValue item;
        item.add(1101, std::u16string_view(s.serial));
        item.add(1102, std::u16string_view(u"unused"));
        item.add(1103, std::u16string_view(s.store));
        item.add(1104, s.location);
        items.push_back(finish(item, 1100));
    }
    ferry::tlv::CTagLengthValue e;
    e.add(1006, items);
    return finish(e, 1003);
}

// The entries keep their order in list 1001 under tag 1000. A request with no entries still has
// the list, which keeps it distinct from a record that is not a request at all.
inline ferry::SecureBuffer request(const std::vector<ferry::SecureBuffer>& entries) {
    ferry::tlv::CTagLengthValue r;
    r.add(1001, entries);
    return finish(r, 1000);
}

inline ferry::SecureBuffer passwordRequest(const std::vector<wstring16>& passwords) {
    return request({passwordEntry(passwords)});
}

// ---- Oracle ----

inline ByteBuffer sha1(const ByteBuffer& data) {
    // The output buffer is sized to the digest first, because SHA1 writes straight into it;
    // SHA-256 below works the same way.
    ByteBuffer out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

inline ByteBuffer sha256(const ByteBuffer& data) {
    ByteBuffer out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// KDF2 as the format defines it: SHA-1 blocks over Z, a little-endian counter from 0, and P.
inline ByteBuffer kdf2(const ByteBuffer& z, const ByteBuffer& p, std::size_t n) {
    // Each round hashes Z, then the 4-byte counter, then P, and yields 20 bytes. For n = 32 the
    // counters 0 and 1 give 40 bytes, which are then cut to 32.
    ByteBuffer out;
    for (std::uint32_t i = 0; out.size() < n; ++i) {
        ByteBuffer in = z;
        for (int b = 0; b < 4; ++b)
            in.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
        in.insert(in.end(), p.begin(), p.end());
        ByteBuffer block = sha1(in);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(n);
    return out;
}

inline ByteBuffer aesEcb(bool encrypt, const ByteBuffer& key, const ByteBuffer& data) {
    // The key length picks AES-128, -192 or -256; any length other than 16 or 24 falls to the
    // 256-bit cipher.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // Padding is off, so the output length equals the input length and the input must be whole
    // 16-byte blocks; a 32-byte FEK gives exactly 32 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ByteBuffer out(data.size() + 16);
    int len = 0, fin = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

inline std::string base64(const ByteBuffer& data) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. For 32 bytes that is 44 + 1, and the resize keeps the 44.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline ByteBuffer unbase64(const std::string& text) {
    ByteBuffer out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // EVP_DecodeBlock counts every 4-character group as 3 bytes, padding included. Each trailing
    // '=' is therefore taken off again, so "QQ==" yields 1 byte, not 3.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++pad;
    out.resize(out.size() - std::min(pad, out.size()));
    return out;
}

// The text between the first "<tag" element's ">" and its "</tag>", "" when absent.
inline std::string between(const std::string& text, const std::string& open, const std::string& close,
                           std::size_t from = 0) {
    // The search starts at from, so a second call can begin past the first match. A missing open
    // or close text gives "", not a partial string.
    const std::size_t a = text.find(open, from);
    if (a == std::string::npos)
        return {};
    const std::size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

// An event log that keeps what it was given.
class RecordingEventLog : public ferry::platform::IEventLog {
public:
    struct Event {
        std::u16string source;
        std::uint16_t category;
        std::uint32_t id;
        std::vector<wstring16> strings;
    };
    void reportWarning(std::u16string_view source, std::uint16_t category, std::uint32_t eventId,
                       const std::vector<wstring16>& strings) override {
        // Handlers may report from several threads at once; the lock keeps the pushes to events
        // from overlapping.
        std::lock_guard<std::mutex> lock(m_mutex);
        events.push_back({std::u16string(source), category, eventId, strings});
    }
    std::vector<Event> events;

private:
    std::mutex m_mutex;
};

} // namespace kwtest
