// Whole-file decryption of any bytes with known keys, as the ferry tool does it (recognise, unlock with
// the known passwords, the workstation key and the test identity, decrypt all content) and as the Mac
// program does it (its reader, the password method). Each ends in a plaintext, a refusal or "not
// encrypted"; the harness checks that every piece of plaintext lands inside the plaintext.
#include "decrypt_paths.h"
#include "fuzz_support.h"

using ferry::fuzz::check;
using ferry::fuzz::Outcome;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ferry::fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ferry::fuzz::ScratchFile file("whole-file.xml");
    static const ferry::SecureBuffer every = ferry::fuzz::fullRequest();
    static const ferry::SecureBuffer passwords = ferry::fuzz::passwordRequest();
    file.write(std::span<const std::uint8_t>(data, size));

    const Outcome tool = ferry::fuzz::decryptLikeTool(file.path(), every);
    if (tool.kind == Outcome::Kind::Decrypted)
        check(tool.plaintext.size() <= size, "the tool made more plaintext than the file holds");
    if (tool.kind == Outcome::Kind::Refused)
        check(!tool.reason.empty(), "the tool refused without a reason");

    const Outcome mac = ferry::fuzz::decryptLikeMac(file.widePath(), passwords);
    if (mac.kind == Outcome::Kind::Decrypted)
        check(mac.plaintext.size() <= size, "the Mac path made more plaintext than the file holds");
    return 0;
}
