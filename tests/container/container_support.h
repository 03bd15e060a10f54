// Shared by the container and Mac tests: temporary folders, fake volume facts and clock, UTF-16LE text,
// the golden files and a writer that lays out an encrypted file around a header.
#pragma once

#include "container/file_format.h"
#include "crypto/file_cipher.h"
#include "platform/clock.h"
#include "platform/types.h"
#include "platform/volume.h"
#include "tlv/key_request_support.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace test_support {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed afterwards.
class TempDir {
public:
    // An empty path is taken as failure, and the constructor throws so that no test runs without a
    // folder of its own.
    TempDir() {
        m_path = makeTempFolder("ferry-test");
        if (m_path.empty())
            throw std::runtime_error("no temporary folder");
    }
    // The error_code overload of remove_all is used so that a failed removal leaves the folder
    // behind instead of throwing from a destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    // Copying is deleted because each copy would remove the same folder in its own destructor.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return m_path / name; }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Every query answers with the same sector size and type whatever the path, and returns m_ok as
// its success flag, so a test can make the geometry lookup fail or supply sector sizes such as 0
// or 520. The out value is set even when m_ok is false.
class FakeVolumes final : public ferry::platform::VolumeInfo {
public:
    explicit FakeVolumes(std::uint32_t sector = 512, std::string type = "vfat", bool ok = true)
        : m_sector(sector), m_type(std::move(type)), m_ok(ok) {}
    bool sectorSize(const std::string&, std::uint32_t& bytes) const override {
        bytes = m_sector;
        return m_ok;
    }
    bool fileSystemType(const std::string&, std::string& type) const override {
        type = m_type;
        return m_ok;
    }

private:
    std::uint32_t m_sector;
    std::string m_type;
    bool m_ok;
};

// A fixed moment, "Fri Jul 10 16:11:20 2009" local time, in a zone of a given standard bias.
class FixedClock final : public ferry::platform::Clock {
public:
    // bias and zoneKnown only feed standardBiasMinutes. now and toLocalTime ignore them, and
    // toLocalTime ignores its input time as well.
    explicit FixedClock(std::int32_t bias = 480, bool zoneKnown = true)
        : m_bias(bias), m_zoneKnown(zoneKnown) {}
    std::int64_t now() const override { return 1247267480; }
    bool toLocalTime(std::int64_t, std::tm& local) const override {
        local = std::tm{};
        // tm_year counts from 1900 and tm_mon from 0, so 109 and 6 give July 2009, and tm_wday 5
        // is a Friday.
        local.tm_year = 109, local.tm_mon = 6, local.tm_mday = 10, local.tm_wday = 5;
        local.tm_hour = 16, local.tm_min = 11, local.tm_sec = 20;
        return true;
    }
    bool standardBiasMinutes(std::int32_t& bias) const override {
        bias = m_bias;
        return m_zoneKnown;
    }

private:
    std::int32_t m_bias;
    bool m_zoneKnown;
};

// Each code unit is copied as it stands, low byte first, so u"A" becomes 0x41 0x00. Surrogate
// pairs pass through as two units.
inline ByteBuffer utf16le(std::u16string_view text) {
    ByteBuffer out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

inline std::u16string fromUtf16le(std::span<const std::uint8_t> bytes) {
    std::u16string out;
    // The loop stops while i + 1 is below the size, so an odd last byte is dropped: {0x41, 0x00,
    // 0x42} gives u"A".
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

inline std::u16string u16(std::string_view ascii) {
    // Each char becomes one code unit of the same value, so this suits ASCII text such as digits
    // and plain names.
    return std::u16string(ascii.begin(), ascii.end());
}

inline ByteBuffer readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be opened, the stream fails and the iterator range is empty, so the
    // result is an empty buffer.
    return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // trunc replaces earlier contents, so a loop can rewrite the same path for each case.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline fs::path dataFile(const std::string& name) {
    // FERRY_TEST_DATA overrides the data root. Otherwise tests/data is taken relative to the
    // working folder.
    const char* root = std::getenv("FERRY_TEST_DATA");
    return fs::path(root ? root : "tests/data") / "container" / name;
}

// The golden files' ingredients (see tests/data/container/make_golden.py).
inline ferry::SecureBuffer goldenFEK() {
    ferry::SecureBuffer fek;
    // Key bytes 0 to 15 in order.
    for (int i = 0; i < 16; ++i)
        fek.push_back(static_cast<std::uint8_t>(i));
    return fek;
}
inline ByteBuffer goldenIV() {
    ByteBuffer iv;
    // IV bytes 0xA0 to 0xAF in order.
    for (int i = 0xA0; i < 0xB0; ++i)
        iv.push_back(static_cast<std::uint8_t>(i));
    return iv;
}
inline std::u16string goldenPassword() {
    return u"Pa55 w\u00f6rd";
}
inline std::u16string goldenFileName() {
    return u"golden & <1>.txt";
}

// Header, filler, trailer and the content enciphered chunk by chunk: the layout every writer makes.
inline ByteBuffer layOut(std::span<const std::uint8_t> header, std::uint32_t alignment,
                         std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> fek) {
    // The header comes first, then the filler and the 8-byte trailer carrying the pad count, then
    // the ciphertext chunks.
    ByteBuffer file(header.begin(), header.end());
    const auto rest =
        ferry::format::fillerAndTrailer(header.size(), alignment, ferry::format::padCount(plaintext.size()));
    file.insert(file.end(), rest.begin(), rest.end());
    const ByteBuffer unusedIv(16, 0);
    // Chunks are alignment bytes long and the last may be shorter, with the index counting from 0.
    // For 1000 bytes at 512, that is 512 bytes at index 0 and 488 at index 1. EXPECT_EQ is used
    // because ASSERT macros cannot appear in a function that returns a value.
    for (std::size_t at = 0, index = 0; at < plaintext.size(); at += alignment, ++index) {
        ByteBuffer chunk;
        const auto n = std::min<std::size_t>(alignment, plaintext.size() - at);
        EXPECT_EQ(encryptFile(fek, plaintext.subspan(at, n), static_cast<int>(alignment), unusedIv,
                              static_cast<std::int64_t>(index), chunk),
                  S_OK);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

} // namespace test_support
