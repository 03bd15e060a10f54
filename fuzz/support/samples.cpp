#include "samples.h"

#include "fuzz_support.h"

#include "codec.h"
#include "progress.h"

#include "container/file_format.h"

#include <fcntl.h>
#include <unistd.h>

namespace ferry::fuzz {

namespace {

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

} // namespace

std::string sampleName(const SampleRecipe& recipe) {
    return std::string(recipe.layout == Layout::Windows ? "win-" : "mac-") + methodName(recipe.method) + "-aes" +
           std::to_string(recipe.aesBits) + "-s" + std::to_string(recipe.alignment) + "-" +
           std::to_string(recipe.plaintextSize);
}

Sample makeSample(const SampleRecipe& recipe) {
    const bool mac = recipe.layout == Layout::Mac;
    if (mac && (recipe.method != Method::PasswordKdf2 || recipe.alignment != 512))
        fail("the Mac layout carries one KDF2 password at alignment 512 only");
    Sample s;
    s.recipe = recipe;
    s.name = sampleName(recipe);
    s.plaintext = patternBytes(recipe.plaintextSize, static_cast<std::uint32_t>(recipe.plaintextSize) * 31 +
                                                       static_cast<std::uint32_t>(recipe.method));

    const auto target = scratchDir() / ("enc-" + s.name + ".xml");
    ScratchFile plainFile("plain-" + s.name);
    plainFile.write(s.plaintext);

    ferry::cli::EncryptSettings settings;
    const bool passwords = recipe.method == Method::PasswordKdf2 || recipe.method == Method::PasswordHash2 ||
                           recipe.method == Method::Every;
    settings.requestTLV =
        wrapRequest(passwords, recipe.method == Method::Certificate || recipe.method == Method::Every,
                    recipe.method == Method::WorkstationKey || recipe.method == Method::Every);
    settings.aesBits = recipe.aesBits;
    settings.hashChoice = recipe.method == Method::PasswordHash2 ? 1 : 0;
    settings.flavour = mac ? ferry::cli::Flavour::Mac : ferry::cli::Flavour::Windows;

    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create a sample file");
    try {
        ferry::cli::Progress progress(recipe.plaintextSize, false);
        ferry::cli::encryptFileTo(plainFile.path(), fd, recipe.alignment, settings, progress, nullptr);
    } catch (const std::exception& e) {
        ::close(fd);
        std::fprintf(stderr, "%s: %s\n", s.name.c_str(), e.what());
        fail("the writer failed on a sample");
    }
    ::close(fd);
    s.file = readWholeFile(target);
    ::unlink(target.c_str());

    // H from the size digits (the writers keep them exact).
    const std::size_t digits = 2 * ferry::format::kPrologUnits;
    if (s.file.size() < digits + 16)
        fail("a sample is shorter than its prolog");
    std::size_t h = 0;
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
