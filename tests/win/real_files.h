// Real encrypted files for the explorer program's tests: made, read back and examined through the file
// engine (and its Mac reader); recipient certificates made with the openssl command; a clock that moves
// only when told.
#pragma once

#include "win_fakes.h"

#include "support/engine_support.h"
#include "support/test_certs.h"

#include "container/header_summary.h"
#include "container/rs_file_parser.h"
#include "engine/folder.h"
#include "engine/operations.h"
#include "platform/cert_store.h"
#include "platform/text.h"
#include "win/certificates.h"
#include "win/run_clock.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace win_test {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string utf8(std::u16string_view s) {
    return ferry::text::toUtf8(s);
}

// Encrypts `content` into `encrypted` (a name ending in ".xml") as a program would: for the passwords and
// the certificates (which must be in the stores), AES-256. Throws when it cannot.
inline void writeEncrypted(const fs::path& encrypted, const std::vector<std::string>& passwords,
                           const std::string& content,
                           const std::vector<ferry::tlv::CertificateSelection>& certificates = {},
                           ferry::engine::Layout layout = ferry::engine::Layout::Windows) {
    namespace engine = ferry::engine;
    const std::string name = encrypted.filename().string();
    if (name.size() <= 4)
        throw std::invalid_argument("not an encrypted file's name: " + name);
    const fs::path scratch = encrypted.parent_path() / ".plain-for-test";
    fs::create_directories(scratch);
    const fs::path plain = scratch / name.substr(0, name.size() - 4);
    writeText(plain, content);
    engine::EncryptSettings settings;
    for (const auto& p : passwords)
        settings.keys.passwords.push_back(ferry::test::wide(p));
    settings.keys.certificates = certificates;
    settings.layout = layout;
    engine::Run run;
    int error = 0;
    const auto folder = engine::Folder::open(encrypted.parent_path().string(), error);
    engine::Outcome failure;
    const auto source = engine::sourceAt(plain.string(), failure);
    const engine::Outcome o =
        folder && source ? engine::encryptItem(run, *source, folder, settings) : failure;
    fs::remove_all(scratch);
    if (!folder || !o.ok())
        throw std::runtime_error("cannot make " + encrypted.string() + ": " + engine::reasonName(o.reason));
}

// The plaintext of an encrypted file, unlocked with the passwords (and workstation keys); nothing when it
// is not an encrypted file or does not open.
inline std::optional<std::string> decrypted(const fs::path& p, const std::vector<std::string>& passwords,
                                            ferry::engine::Layout reader = ferry::engine::Layout::Windows,
                                            const std::vector<ferry::SecureBuffer>& workstationKeys = {}) {
    return ferry::test::decryptWithEngine(p.string(), passwords, reader, workstationKeys);
}

// The plaintext of an encrypted file as the user's certificate stores open it (no password given).
inline std::optional<std::string> decryptedWithStores(const fs::path& p) {
    namespace engine = ferry::engine;
    class StoresOnly final : public engine::KeyProvider {
    public:
        engine::KeyOffer nextKey(const engine::FileToUnlock& file) override {
            return file.attempt == 1 ? engine::KeyOffer::tryKeys({}, true) : engine::KeyOffer::giveUp();
        }
    } keys;
    engine::Run run(engine::Seams{&keys, nullptr, nullptr, nullptr});
    engine::Outcome failure;
    const auto source = engine::sourceAt(p.string(), failure);
    if (!source)
        return std::nullopt;
    std::string out;
    std::mutex mutex;
    std::uint64_t length = 0;
    const engine::Outcome o = engine::verifyItem(
        run, *source, {}, &length, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            if (out.size() < offset + n)
                out.resize(static_cast<std::size_t>(offset + n));
            std::copy(data, data + n, out.begin() + static_cast<std::ptrdiff_t>(offset));
        });
    if (!o.ok())
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The header text of an encrypted file, read without a key; nothing for anything else.
inline std::optional<std::u16string> headerTextOf(const fs::path& p) {
    namespace engine = ferry::engine;
    engine::Run run;
    engine::Outcome failure;
    const auto source = engine::sourceAt(p.string(), failure);
    engine::FileFacts facts;
    if (!source || !engine::inspect(run, *source, facts).ok() || !facts.encrypted)
        return std::nullopt;
    return facts.header;
}

// What the header of an encrypted file says; `parsed` is false for anything else.
inline ferry::format::HeaderSummary headerOf(const fs::path& p) {
    const auto text = headerTextOf(p);
    return text ? ferry::format::summarizeHeader(*text) : ferry::format::HeaderSummary{};
}

// The serial numbers (as key requests name them) of the certificates a file is encrypted for, in order.
inline std::vector<std::u16string> recipientsOf(const fs::path& p) {
    std::vector<std::u16string> out;
    if (const auto text = headerTextOf(p))
        for (const auto& serial : ferry::format::certificateRecipients(*text))
            out.push_back(ferry::platform::serialNumberText(serial));
    return out;
}

// The length in bits of the file key that the password unwraps from the header (0 when it does not).
inline int keyBitsOf(const fs::path& p, const std::string& password) {
    const auto text = headerTextOf(p);
    if (!text)
        return 0;
    std::vector<std::uint8_t> header;
    for (char16_t c : *text) {
        header.push_back(static_cast<std::uint8_t>(c & 0xFF));
        header.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    ferry::tlv::KeyRequest keys;
    keys.passwords.push_back(ferry::test::wide(password));
    ferry::SecureBuffer request, fek, success;
    ByteBuffer iv;
    if (ferry::tlv::encodeKeyRequest(keys, request) != S_OK ||
        ferry::container::CRSFileParser().getFileEncryptionKeyFromXML(header, request, iv, fek, success) !=
            S_OK)
        return 0;
    return static_cast<int>(fek.size()) * 8;
}

// A steady clock that moves only when told (sleeping moves it too); `onSleep` runs after each sleep.
class FakeRunClock : public ferry::win::RunClock {
public:
    double now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void sleepFor(double seconds) const override {
        std::function<void(int)> hook;
        int n = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now += seconds;
            n = ++sleeps;
            hook = onSleep;
        }
        if (hook)
            hook(n);
    }
    void advance(double seconds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += seconds;
    }
    mutable int sleeps = 0;
    std::function<void(int)> onSleep;

private:
    mutable std::mutex m_mutex;
    mutable double m_now = 1000;
};

// Recipient certificates with their keys, made once per test program; each test puts the ones it needs
// into its own stores.
struct Recipient {
    ferry::testing::TestCert files;
    std::u16string serialNumber; // as a key request names it
    std::u16string commonName;
};

inline const std::vector<Recipient>& recipients() {
    static ferry::testing::TempDir dir;
    static const std::vector<Recipient> made = [] {
        std::vector<Recipient> out;
        for (int i = 0; i < 11; ++i) {
            const std::string name = "Recipient " + std::to_string(i);
            Recipient r;
            r.files = ferry::testing::makeCert(dir.path(), "recipient" + std::to_string(i),
                                               std::to_string(0x1200 + i), true);
            std::vector<ferry::platform::Certificate> certs;
            if (r.files.cert.empty() || ferry::platform::loadPemFile(r.files.cert.string(), certs) != S_OK ||
                certs.empty())
                return std::vector<Recipient>{};
            r.serialNumber = ferry::platform::serialNumberText(certs.front().serialNumber());
            r.commonName = ferry::text::fromUtf8("recipient" + std::to_string(i));
            out.push_back(std::move(r));
        }
        return out;
    }();
    return made;
}

// Puts recipient `i` into the store `store` of the user's stores below `root`, with its private key (the
// user can open files encrypted for it) or without.
inline void install(const fs::path& root, std::size_t i, bool withKey, const std::string& store = "MY") {
    const fs::path folder = root / "user" / store;
    fs::create_directories(folder);
    const Recipient& r = recipients().at(i);
    const fs::path target = folder / ("recipient" + std::to_string(i) + ".pem");
    writeText(target, withKey ? r.files.combinedText() : r.files.certText());
}

inline ferry::tlv::CertificateSelection selection(std::size_t i, const std::string& store = "MY") {
    ferry::tlv::CertificateSelection s;
    s.serialNumber = recipients().at(i).serialNumber;
    s.storeName = ferry::text::fromUtf8(store);
    return s;
}

// Certificate rows as the store lookup gives them, for the test's recipient certificates.
class ListedCertificates : public ferry::win::CertificateSource {
public:
    explicit ListedCertificates(std::size_t n) {
        for (std::size_t i = 0; i < n && i < recipients().size(); ++i) {
            ferry::win::CertificateChoice c;
            c.commonName = recipients()[i].commonName;
            c.issuerName = recipients()[i].commonName;
            c.expiration = u"12/31/2030";
            c.identity.serialNumber = recipients()[i].serialNumber;
            c.identity.storeName = u"MY";
            rows.push_back(c);
        }
    }
    std::vector<ferry::win::CertificateChoice> encryptionCertificates() override {
        ++lookups;
        return rows;
    }
    std::vector<ferry::win::CertificateChoice> rows;
    int lookups = 0;
};

} // namespace win_test
