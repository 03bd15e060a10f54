// Test certificates made with the openssl command in a private temporary folder, and small helpers to run
// that command as a peer. Header-only; shared by the test programs that need certificates.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ferry::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (int i = 0; i < 100 && m_path.empty(); ++i) {
            auto p = std::filesystem::temp_directory_path() / ("ferry-test-" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec))
                m_path = p;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string quote(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Runs a shell command with its output discarded; true when it exited with 0.
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::filesystem::path& p, const void* data, std::size_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
    writeFile(p, text.data(), text.size());
}

struct TestCert {
    std::filesystem::path cert;     // certificate PEM
    std::filesystem::path key;      // private key PEM (PKCS #8, unencrypted)
    std::filesystem::path combined; // certificate followed by its key

    std::string certText() const {
        auto b = readFile(cert);
        return {b.begin(), b.end()};
    }
    std::string combinedText() const {
        auto b = readFile(combined);
        return {b.begin(), b.end()};
    }
};

// A self-signed RSA certificate with the given serial (as openssl's -set_serial takes it), with or
// without a key-usage extension. Files are named after `name` inside `dir`. An empty result on failure.
inline TestCert makeCert(const std::filesystem::path& dir, const std::string& name, const std::string& serial,
                         bool keyUsage) {
    TestCert c{dir / (name + ".crt.pem"), dir / (name + ".key.pem"), dir / (name + ".pem")};
    std::ostringstream cmd;
    cmd << "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" << name << "/O=Ferry Test'"
        << " -set_serial " << serial << " -keyout " << quote(c.key) << " -out " << quote(c.cert);
    if (keyUsage)
        cmd << " -addext keyUsage=keyEncipherment,digitalSignature";
    if (!run(cmd.str()))
        return {};
    writeFile(
        c.combined, c.certText() + [&] {
            auto b = readFile(c.key);
            return std::string(b.begin(), b.end());
        }());
    return c;
}

// The DER bytes of a PEM certificate file.
inline std::vector<std::uint8_t> certDer(const TestCert& c, const std::filesystem::path& scratch) {
    const auto out = scratch / (c.cert.stem().string() + ".der");
    if (!run("openssl x509 -in " + quote(c.cert) + " -outform DER -out " + quote(out)))
        return {};
    return readFile(out);
}

} // namespace ferry::testing
