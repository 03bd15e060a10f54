/*
 * Builds encrypted sample files by running the engine's encryptItem on patterned plaintext that is
 * first written to a scratch file. A volume stub reports the recipe's alignment as the sector
 * size, which sets the writer's chunk size. After encryption the output is read back into memory
 * and deleted. The header length H is then parsed from the hex size digits that follow the prolog,
 * and the content offset is derived from H and the alignment. corpusRecipes lists the recipes that
 * seed the corpora.
 */
#include "samples.h"

#include "fuzz_support.h"

#include "container/file_format.h"
#include "engine/operations.h"

#include <unistd.h>

namespace ferry::fuzz {

namespace {

// Gives the method part of sampleName; "?" only appears for a value outside the enum.
const char* methodName(Method m) {
    switch (m) {
    case Method::PasswordKdf2:
        return "kdf2";
    case Method::PasswordHash2:
        return "hash2";
    case Method::Certificate:
        return "cert";
    case Method::WorkstationKey:
        return "upc";
    case Method::Every:
        return "every";
    }
    return "?";
}

// Volumes of the sample's alignment: the writer takes its chunk size from the destination's volume.
class SampleVolumes final : public ferry::platform::VolumeInfo {
public:
    // Every path gets the same answer, so the writer chunks by the recipe's alignment whatever
    // drive the scratch folder sits on.
    explicit SampleVolumes(std::uint32_t sector) : m_sector(sector) {}
    bool sectorSize(const std::string&, std::uint32_t& bytesPerSector) const override {
        bytesPerSector = m_sector;
        return true;
    }
    bool fileSystemType(const std::string&, std::string& type) const override {
        type = "vfat";
        return true;
    }

private:
    std::uint32_t m_sector;
};

} // namespace

// For example, Windows, KDF2, AES-256, alignment 512 and 513 bytes give
// "win-kdf2-aes256-s512-513". Every corpus recipe gets a distinct name, so the scratch plaintext
// files never collide.
std::string sampleName(const SampleRecipe& recipe) {
    return std::string(recipe.layout == Layout::Windows ? "win-" : "mac-") + methodName(recipe.method) +
           "-aes" + std::to_string(recipe.aesBits) + "-s" + std::to_string(recipe.alignment) + "-" +
           std::to_string(recipe.plaintextSize);
}

Sample makeSample(const SampleRecipe& recipe) {
    const bool mac = recipe.layout == Layout::Mac;
    if (mac && (recipe.method != Method::PasswordKdf2 || recipe.alignment != 512))
        fail("the Mac layout carries one KDF2 password at alignment 512 only");
    Sample s;
    s.recipe = recipe;
    s.name = sampleName(recipe);
    // The seed is size * 31 + the method's index; for example, 513 bytes with Certificate (index
    // 2) gives 15905. Both AES lengths and both layouts therefore share one plaintext.
    s.plaintext = patternBytes(recipe.plaintextSize, static_cast<std::uint32_t>(recipe.plaintextSize) * 31 +
                                                         static_cast<std::uint32_t>(recipe.method));

    ScratchFile plainFile("plain-" + s.name);
    plainFile.write(s.plaintext);

    namespace engine = ferry::engine;
    engine::EncryptSettings settings;
    const bool passwords = recipe.method == Method::PasswordKdf2 || recipe.method == Method::PasswordHash2 ||
                           recipe.method == Method::Every;
    // Every turns on all three methods, and passwords for Every use KDF2 because hashChoice stays
    // 0.
    settings.keys =
        wrapKeys(passwords, recipe.method == Method::Certificate || recipe.method == Method::Every,
                 recipe.method == Method::WorkstationKey || recipe.method == Method::Every);
    if (mac)
        settings.keys.passwords.resize(1); // the Mac layout carries one password
    settings.aesBits = recipe.aesBits;
    settings.hashChoice = recipe.method == Method::PasswordHash2 ? 1 : 0;
    settings.layout = mac ? engine::Layout::Mac : engine::Layout::Windows;

    const SampleVolumes volumes(recipe.alignment);
    engine::RunOptions options;
    options.volumes = &volumes;
    engine::Run run({}, options);
    int error = 0;
    const auto folder = engine::Folder::open(scratchDir().native(), error);
    engine::Outcome failure;
    const auto source = engine::sourceAt(plainFile.path().native(), failure);
    if (!folder || !source)
        fail("cannot reach the scratch folder");
    const engine::Outcome o = engine::encryptItem(run, *source, folder, settings);
    if (!o.ok()) {
        std::fprintf(stderr, "%s: %s\n", s.name.c_str(), engine::reasonName(o.reason));
        fail("the writer failed on a sample");
    }
    // The file is removed so that repeated runs do not pile up outputs in the scratch folder.
    s.file = readWholeFile(o.output);
    ::unlink(o.output.c_str());

    // H from the size digits (the writers keep them exact).
    const std::size_t digits = 2 * ferry::format::kPrologUnits;
    if (s.file.size() < digits + 16)
        fail("a sample is shorter than its prolog");
    std::size_t h = 0;
    // Only every other byte is read, the low byte of each two-byte unit. '|0x20' folds 'A'-'F' to
    // lower case, so the digits "1A" give 1 * 16 + 10 = 26.
    for (std::size_t i = 0; i < ferry::format::kSizeDigits; ++i) {
        const char c = static_cast<char>(s.file[digits + 2 * i]);
        h = h * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    s.headerBytes = h;
    s.contentOffset = ferry::format::contentOffset(h, recipe.alignment);
    return s;
}

std::vector<SampleRecipe> corpusRecipes() {
    std::vector<SampleRecipe> out;
    // 7 sizes × 2 key lengths × (5 Windows methods + 1 Mac) give 84 recipes; the two extra
    // alignments bring the total to 86.
    const std::size_t sizes[] = {1, 15, 16, 511, 512, 513, 5000};
    for (std::size_t size : sizes)
        for (int bits : {128, 256}) {
            for (Method m : {Method::PasswordKdf2, Method::PasswordHash2, Method::Certificate,
                             Method::WorkstationKey, Method::Every})
                out.push_back({Layout::Windows, m, size, bits, 512});
            out.push_back({Layout::Mac, Method::PasswordKdf2, size, bits, 512});
        }
    for (std::uint32_t alignment : {2048u, 4096u})
        out.push_back({Layout::Windows, Method::PasswordKdf2, 5000, 256, alignment});
    return out;
}

} // namespace ferry::fuzz
