// What the user asked for, as parsed from the command line.
#pragma once

#include <string>
#include <vector>

namespace ferry::cli {

struct Output {
    bool quiet = false;
    bool verbose = false;
    bool json = false;
};

// Raw command-line text; gatherCredentials opens, parses and validates it, so nothing here has
// been checked yet.
struct CredentialOptions {
    std::vector<std::string> passwordFiles;
    bool ask = false;
    std::vector<std::string> certificates; // --cert PEM (recipients, encryption)
    std::vector<std::string> upcKeys;      // --upc-key HEX
    std::vector<std::string> upcKeyFiles;  // --upc-key-file FILE
    std::vector<std::string> identities;   // --identity PEM (decryption)
};

struct LsOptions {
    Output out;
    bool recursive = false;
    std::vector<std::string> paths;
};

struct InfoOptions {
    Output out;
    std::vector<std::string> files;
};

struct DecryptOptions {
    Output out;
    // Defaults to the current directory.
    std::string destination = ".";
    bool overwrite = false;
    CredentialOptions credentials;
    std::vector<std::string> paths;
};

// Which program's file layout to write, matching the "windows" and "mac" layouts that
// HeaderSummary tells apart.
enum class Flavour { Windows, Mac };

struct EncryptOptions {
    Output out;
    std::string destination; // empty with --in-place
    bool inPlace = false;
    int aesBits = 256;
    // Records whether aesBits was chosen by the user, since the default of 256 alone cannot tell
    // the two apart.
    bool aesGiven = false;
    bool hash2 = false;
    Flavour flavour = Flavour::Windows;
    // On by default.
    bool verify = true;
    bool overwrite = false;
    CredentialOptions credentials;
    std::vector<std::string> paths;
};

struct VerifyOptions {
    Output out;
    CredentialOptions credentials;
    std::vector<std::string> paths;
};

struct PolicyShowOptions {
    Output out;
    std::string executable;
};

struct PolicyWriteOptions {
    Output out;
    std::string executable;
    std::string file;
};

} // namespace ferry::cli
