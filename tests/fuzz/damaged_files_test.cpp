// Damaged encrypted files, through recognition, unlocking and decryption as the ferry tool and the Mac
// program do them: every prefix of valid files, and single-byte changes of everything before the content
// (header, filler, trailer). Each must end in the right plaintext or a clean refusal ("not encrypted"
// counts as one), never in a crash, a hang or wrong plaintext reported as success, except where the
// format cannot tell: a file cut inside its content gives the plaintext up to the cut, and a changed pad
// count moves the end of the plaintext by less than a block.
#include "decrypt_paths.h"
#include "fuzz_support.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using ferry::fuzz::Layout;
using ferry::fuzz::Method;
using ferry::fuzz::Outcome;
using ferry::fuzz::Sample;
using ferry::fuzz::SampleRecipe;

class DamagedFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ferry::fuzz::initialise();
        // Both layouts, every method, AES-128 and -256, sizes around the chunk and block boundaries, a
        // header longer than the reader's first 2048-byte piece ("every"), a wider alignment.
        const SampleRecipe recipes[] = {
            {Layout::Windows, Method::PasswordKdf2, 513, 256, 512},
            {Layout::Windows, Method::PasswordHash2, 16, 128, 512},
            {Layout::Windows, Method::Certificate, 15, 256, 512},
            {Layout::Windows, Method::WorkstationKey, 1, 128, 512},
            {Layout::Windows, Method::Every, 1000, 256, 512},
            {Layout::Windows, Method::PasswordKdf2, 5000, 256, 4096},
            {Layout::Mac, Method::PasswordKdf2, 1000, 256, 512},
            {Layout::Mac, Method::PasswordKdf2, 16, 128, 512},
        };
        s_samples = new std::vector<Sample>;
        for (const SampleRecipe& recipe : recipes)
            s_samples->push_back(ferry::fuzz::makeSample(recipe));
        s_every = new ferry::SecureBuffer(ferry::fuzz::fullRequest());
        s_passwords = new ferry::SecureBuffer(ferry::fuzz::passwordRequest());
    }
    static void TearDownTestSuite() {
        delete s_samples;
        delete s_every;
        delete s_passwords;
    }

    struct Run {
        Outcome tool;
        Outcome mac;
        bool macApplies; // the Mac program reads only files aligned to its own 512-byte blocks
    };

    static Run decrypt(const Sample& sample, std::span<const std::uint8_t> bytes) {
        static ferry::fuzz::ScratchFile file("damaged.xml");
        file.write(bytes);
        Run run;
        run.tool = ferry::fuzz::decryptLikeTool(file.path(), *s_every);
        run.macApplies = sample.recipe.alignment == 512;
        if (run.macApplies)
            run.mac = ferry::fuzz::decryptLikeMac(file.widePath(), *s_passwords);
        return run;
    }

    static bool isPrefixOf(const ferry::SecureBuffer& got, const ByteBuffer& plaintext) {
        return got.size() <= plaintext.size() && std::equal(got.begin(), got.end(), plaintext.begin());
    }

    static std::string describe(const Sample& s, const char* reader, std::size_t at, const Outcome& o) {
        return s.name + " " + reader + " at " + std::to_string(at) + ": " + ferry::fuzz::kindName(o.kind) +
               " " + o.reason + " (" + std::to_string(o.plaintext.size()) + " bytes)";
    }

    static std::vector<Sample>* s_samples;
    static ferry::SecureBuffer* s_every;
    static ferry::SecureBuffer* s_passwords;
};

std::vector<Sample>* DamagedFiles::s_samples = nullptr;
ferry::SecureBuffer* DamagedFiles::s_every = nullptr;
ferry::SecureBuffer* DamagedFiles::s_passwords = nullptr;

TEST_F(DamagedFiles, IntactSamplesDecryptWithBothReaders) {
    for (const Sample& s : *s_samples) {
        const Run run = decrypt(s, s.file);
        ASSERT_EQ(run.tool.kind, Outcome::Kind::Decrypted) << describe(s, "tool", s.file.size(), run.tool);
        EXPECT_TRUE(std::equal(run.tool.plaintext.begin(), run.tool.plaintext.end(), s.plaintext.begin(),
                               s.plaintext.end()))
            << s.name;
        if (!run.macApplies)
            continue;
        const bool hasPassword = s.recipe.method == Method::PasswordKdf2 ||
                                 s.recipe.method == Method::PasswordHash2 || s.recipe.method == Method::Every;
        if (!hasPassword) {
            // The Mac program opens password-wrapped keys only.
            EXPECT_EQ(run.mac.kind, Outcome::Kind::Refused) << describe(s, "mac", s.file.size(), run.mac);
        } else {
            ASSERT_EQ(run.mac.kind, Outcome::Kind::Decrypted) << describe(s, "mac", s.file.size(), run.mac);
            EXPECT_TRUE(std::equal(run.mac.plaintext.begin(), run.mac.plaintext.end(), s.plaintext.begin(),
                                   s.plaintext.end()))
                << s.name;
        }
    }
}

// Every prefix, from the empty file to one byte short. Before the trailer is complete the file is not
// encrypted (or, for the Mac reader, its header cannot be read); from the content on, the result is
// the plaintext up to the cut or a refusal.
TEST_F(DamagedFiles, EveryPrefixIsRefusedOrGivesThePlaintextUpToTheCut) {
    int decrypted = 0;
    int refused = 0;
    for (const Sample& s : *s_samples) {
        for (std::size_t n = 0; n < s.file.size(); ++n) {
            const Run run = decrypt(s, std::span(s.file).first(n));
            const auto check = [&](const char* reader, const Outcome& o) {
                decrypted += o.kind == Outcome::Kind::Decrypted;
                refused += o.kind == Outcome::Kind::Refused;
                if (n < s.contentOffset) {
                    EXPECT_NE(o.kind, Outcome::Kind::Decrypted) << describe(s, reader, n, o);
                }
                if (n < s.headerBytes) {
                    EXPECT_EQ(o.kind, Outcome::Kind::Plain) << describe(s, reader, n, o);
                }
                if (o.kind == Outcome::Kind::Decrypted) {
                    EXPECT_TRUE(isPrefixOf(o.plaintext, s.plaintext)) << describe(s, reader, n, o);
                }
                if (o.kind == Outcome::Kind::Refused) {
                    EXPECT_FALSE(o.reason.empty()) << describe(s, reader, n, o);
                }
            };
            check("tool", run.tool);
            if (run.macApplies)
                check("mac", run.mac);
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // Both endings occur: cuts at block boundaries of the content, and cuts inside a block.
    EXPECT_GT(decrypted, 0);
    EXPECT_GT(refused, 0);
}

// Each byte before the content inverted, cleared, or set to '<' or '"'. A change inside the header or
// the filler may only end in the right plaintext or a refusal; a change of the pad count moves the end
// of the plaintext by less than a block.
TEST_F(DamagedFiles, EverySingleByteChangeBeforeTheContentIsRefusedOrHarmless) {
    // XOR 0xFF, then the three fixed values
    const auto mutated = [](std::uint8_t b, int kind) {
        static constexpr std::uint8_t kValues[] = {0x00, '<', '"'};
        return kind == 0 ? static_cast<std::uint8_t>(b ^ 0xFF) : kValues[kind - 1];
    };
    for (const Sample& s : *s_samples) {
        if (s.recipe.alignment != 512)
            continue; // a damaged AlignmentLength falls back to the sector size; see the file comment
        ByteBuffer bytes = s.file;
        int decrypted = 0;
        int refused = 0;
        for (std::size_t at = 0; at < s.contentOffset; ++at) {
            const std::uint8_t original = bytes[at];
            const bool padCount = at == s.contentOffset - 8 || at == s.contentOffset - 7;
            for (int kind = 0; kind < 4; ++kind) {
                bytes[at] = mutated(original, kind);
                if (bytes[at] == original)
                    continue;
                const Run run = decrypt(s, bytes);
                const auto check = [&](const char* reader, const Outcome& o) {
                    decrypted += o.kind == Outcome::Kind::Decrypted;
                    refused += o.kind == Outcome::Kind::Refused;
                    if (o.kind == Outcome::Kind::Refused) {
                        EXPECT_FALSE(o.reason.empty()) << describe(s, reader, at, o);
                    }
                    if (o.kind != Outcome::Kind::Decrypted)
                        return;
                    const std::size_t common = std::min(o.plaintext.size(), s.plaintext.size());
                    EXPECT_TRUE(
                        std::equal(o.plaintext.begin(), o.plaintext.begin() + common, s.plaintext.begin()))
                        << describe(s, reader, at, o);
                    if (padCount) {
                        EXPECT_LT(std::max(o.plaintext.size(), s.plaintext.size()) - common, 16u)
                            << describe(s, reader, at, o);
                    } else {
                        EXPECT_EQ(o.plaintext.size(), s.plaintext.size()) << describe(s, reader, at, o);
                    }
                };
                check("tool", run.tool);
                if (run.macApplies)
                    check("mac", run.mac);
            }
            bytes[at] = original;
            if (::testing::Test::HasFailure())
                return;
        }
        // Changes of the key material are refused; changes of unused bytes are harmless.
        EXPECT_GT(decrypted, 0) << s.name;
        EXPECT_GT(refused, 0) << s.name;
    }
}

} // namespace
