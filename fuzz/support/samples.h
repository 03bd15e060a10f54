// Encrypted sample files, written by the project's own writers (the ferry tool's encryptFileTo, with
// the Windows header builder or the Mac one): the seeds of the corpora and the subjects of the
// truncation and mutation tests.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ferry::fuzz {

enum class Layout { Windows, Mac };

enum class Method {
    PasswordKdf2,   // the known passwords, KDF2 derivation
    PasswordHash2,  // the known passwords, SHA-256 derivation (SHAFunction="hash2")
    Certificate,    // the test identity as the recipient
    WorkstationKey, // the known workstation key
    Every,          // all of the above in one header (KDF2 for the passwords)
};

struct SampleRecipe {
    Layout layout = Layout::Windows;
    Method method = Method::PasswordKdf2;
    std::size_t plaintextSize = 0;
    int aesBits = 256;
    std::uint32_t alignment = 512; // the Windows writer's AlignmentLength; the Mac writer always uses 512
};

struct Sample {
    SampleRecipe recipe;
    std::string name; // e.g. "win-kdf2-aes256-s512-513"
    ByteBuffer plaintext;
    ByteBuffer file;
    std::size_t headerBytes = 0; // H
    std::size_t contentOffset = 0;
};

// The Mac layout carries passwords only (KDF2); asking it for another method is a programming error.
// Initialise first (fuzz_support.h). Aborts when the writer fails.
Sample makeSample(const SampleRecipe& recipe);

std::string sampleName(const SampleRecipe& recipe);

// Every layout with every method it carries, at 1, 15, 16, 511, 512, 513 and 5000 bytes, AES-128 and
// AES-256, plus Windows files with alignments 2048 and 4096.
std::vector<SampleRecipe> corpusRecipes();

} // namespace ferry::fuzz
