// Recognising files: open + validate of a plain file and of an encrypted one, files in a temporary
// folder (the page cache warm, as when a folder of the drive is listed twice).
#include "container/file_format.h"
#include "container/lrsu_file.h"
#include "container/rsfp_file_header.h"
#include "platform/text.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using ferry::container::CLRSUFile;
using ferry::container::CRSFPFileHeader;
using ferry::container::HeaderEnvironment;

namespace {

namespace fs = std::filesystem;

// Owns a new temporary folder for one benchmark function and removes the folder, with all it
// holds, when that function returns.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "ferry-bench-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the buffer in place, so pattern then holds the name of
        // the created folder.
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    // Writes the bytes as a new file in the folder and returns its path in UTF-16, the form
    // CLRSUFile::openFile takes.
    std::u16string write(const std::string& name, const ByteBuffer& bytes) const {
        const auto path = m_path / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return ferry::text::fromUtf8(path.string());
    }

private:
    fs::path m_path;
};

// An encrypted file of 64 KiB content with a header as the writer makes it (one password element).
ByteBuffer encryptedFile() {
    CRSFPFileHeader builder(HeaderEnvironment{nullptr, [] { return std::u16string(u"1.0.0.0"); }});
    builder.generateFileHeaderProperties(u"report.doc", u"512");
    const std::u16string keys =
        u"<WrappedKeys iv=\"oKGio6SlpqeoqaqrrK2urw==\" hash=\"QwPkEGWu+P87fbZSlZ7hSWguwgB44vmRLk"
        u"rvIWENjvo=\"><Password hashmethod=\"kdf2\"><wrappedkey>9xlEbrCDKHeziZgMWxzuXA=="
        u"</wrappedkey></Password></WrappedKeys>\r\n";
    ByteBuffer keyBytes;
    // The key XML goes into the header as UTF-16 little-endian, each char16_t as its low byte and
    // then its high byte; u'<' (0x003C), for example, gives 3C 00.
    for (char16_t c : keys) {
        keyBytes.push_back(static_cast<std::uint8_t>(c));
        keyBytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    builder.setKeyXML(keyBytes);
    ByteBuffer file;
    builder.createXML(file);
    const auto rest = ferry::format::fillerAndTrailer(file.size(), 512, 0);
    file.insert(file.end(), rest.begin(), rest.end());
    // The 64 KiB of 0x5A bytes give the encrypted file as much content as the plain file's 65536
    // bytes.
    file.resize(file.size() + 65536, 0x5A);
    return file;
}

// Each iteration opens and validates a new CLRSUFile and checks its encryption flag, so one whole
// recognition is timed; any mismatch ends the run with an error.
void openAndValidate(benchmark::State& state, const std::u16string& path, bool expectEncrypted) {
    for (auto _ : state) {
        CLRSUFile file;
        if (file.openFile(path) != S_OK || file.validate() != S_OK || file.isEncrypted() != expectEncrypted) {
            state.SkipWithError("open/validate failed");
            break;
        }
        // DoNotOptimize keeps the padding-length query inside the timed work.
        benchmark::DoNotOptimize(file.getPaddingLength());
    }
}

void BM_ValidatePlainFile(benchmark::State& state) {
    BenchFolder folder;
    const auto path = folder.write("plain.txt", ByteBuffer(65536, 'a'));
    openAndValidate(state, path, false);
}
BENCHMARK(BM_ValidatePlainFile);

void BM_ValidateEncryptedFile(benchmark::State& state) {
    BenchFolder folder;
    const auto path = folder.write("report.doc.xml", encryptedFile());
    openAndValidate(state, path, true);
}
BENCHMARK(BM_ValidateEncryptedFile);

} // namespace
