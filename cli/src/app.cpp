/*
 * Builds the ferry command tree with CLI11 (ls, info, decrypt, encrypt, verify, policy show/write,
 * drive prepare), each subcommand filling its own options struct, then runs the one subcommand
 * that was given. Process memory protection and the interrupt handler are set up before anything
 * is parsed. Whatever the outcome of parsing, the values taken by the options that carry
 * workstation keys are wiped from argv before the function prints or returns. A few fields are
 * derived after parsing (whether --aes appeared, the header flavour, the encrypt destination
 * check). Run functions report by exception: a UsageError exits with kExitUsage, any other
 * std::exception with kExitItemFailed.
 */
#include "cli/ferry_main.h"

#include "commands.h"
#include "credentials.h"
#include "signals.h"

#include "platform/process_protection.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>

namespace ferry::cli {

namespace {

// The text that --version prints.
constexpr const char* kVersion = FERRY_PRODUCT_VERSION;

// Binds -q, -v and, only where withJson is set (ls, info, policy show), --json into the
// subcommand's Output struct.
void addOutputFlags(CLI::App& cmd, Output& out, bool withJson) {
    cmd.add_flag("-q,--quiet", out.quiet, "Print nothing but errors");
    cmd.add_flag("-v,--verbose", out.verbose, "Report every item, also those that succeeded");
    if (withJson)
        cmd.add_flag("--json", out.json, "Print JSON instead of text");
}

// Workstation keys: from files (keys need not be on a command line at all), or on the command line.
CLI::Option* addWorkstationKeys(CLI::App& cmd, CredentialOptions& c, const char* purpose) {
    // CLI::ExistingFile makes a missing key file a parse error, so nothing runs with a mistyped
    // path.
    cmd.add_option("--upc-key-file", c.upcKeyFiles,
                   std::string("File of workstation keys in hexadecimal, one a line, ") + purpose +
                       " (repeatable)")
        ->check(CLI::ExistingFile);
    // Only the --upc-key option is returned, since its values are the keys themselves and must
    // later be wiped from argv by scrubValues.
    return cmd.add_option(
        "--upc-key", c.upcKeys,
        std::string("Workstation key in hexadecimal, ") + purpose +
            " (repeatable; visible to other users until the tool starts: prefer --upc-key-file)");
}

// Decrypt and verify share these credentials; the option returned is the --upc-key one, for
// scrubbing.
CLI::Option* addDecryptCredentials(CLI::App& cmd, CredentialOptions& c) {
    cmd.add_option("--password-file", c.passwordFiles,
                   "File whose first line is a password to try (repeatable)")
        ->check(CLI::ExistingFile);
    cmd.add_flag("--ask", c.ask, "Ask for a password on the terminal");
    cmd.add_option("--identity", c.identities,
                   "PEM file with a certificate and its private key to unlock with (repeatable)")
        ->check(CLI::ExistingFile);
    return addWorkstationKeys(cmd, c, "to unlock with (an administrator's recovery)");
}

// Secrets given as arguments are wiped from the process's argument memory once parsed, so they do not
// linger in /proc/<pid>/cmdline: every value the option took, however it was written ("--upc-key K",
// "--upc-key=K", several values after one flag).
void scrubValues(int argc, char** argv, const CLI::Option* option) {
    // An option that is absent or was never given has nothing to wipe.
    if (option == nullptr || option->count() == 0)
        return;
    // Each value is matched against every argument, so the same key given twice, or one value
    // among several after a single flag, is wiped everywhere it appears.
    for (const std::string& value : option->results()) {
        if (value.empty())
            continue;
        // Starts at 1 to skip the program name.
        for (int i = 1; i < argc; ++i) {
            char* arg = argv[i];
            const std::size_t n = std::strlen(arg);
            // A whole argument equal to the value covers "--upc-key K" and extra values after one
            // flag; it is overwritten in place with the same number of 'x' bytes, e.g. "00ff"
            // becomes "xxxx", so the argument keeps its length and terminator.
            if (value == arg) {
                std::memset(arg, 'x', n);
            } else if (const char* eq = std::strchr(arg, '=');
                       eq != nullptr && arg[0] == '-' && value == eq + 1) {
                // The "--upc-key=K" form: only the text after the first '=' is overwritten, and
                // only in arguments starting with '-', so "--upc-key=00ff" becomes
                // "--upc-key=xxxx".
                std::memset(const_cast<char*>(eq) + 1, 'x', std::strlen(eq + 1));
            }
        }
    }
}

} // namespace

// Returns the process exit code; no exception leaves this function from the parse or run steps,
// which all map to exit codes.
int ferryMain(int argc, char** argv) {
    // Keys and passwords are kept out of core files and away from other processes.
    platform::protectProcessMemory();
    installInterruptHandler();

    CLI::App app{"ferry: browse, decrypt, encrypt and verify encrypted removable-drive files"};
    app.set_version_flag("--version", kVersion);
    // Exactly one top-level subcommand; none or two make a parse error and kExitUsage.
    app.require_subcommand(1);
    // An option written after a subcommand name is not passed back to the parent app.
    app.fallthrough(false);

    LsOptions ls;
    auto* lsCmd = app.add_subcommand("ls", "List files with their size, time and whether they are encrypted");
    addOutputFlags(*lsCmd, ls.out, true);
    lsCmd->add_flag("-r,--recursive", ls.recursive, "List folders recursively");
    // At least one path is required, else it is a parse error.
    lsCmd->add_option("PATH", ls.paths, "Files or folders")->required();

    InfoOptions info;
    auto* infoCmd = app.add_subcommand("info", "Show what the header of an encrypted file says");
    addOutputFlags(*infoCmd, info.out, true);
    infoCmd->add_option("FILE", info.files, "Encrypted files")->required();

    DecryptOptions dec;
    auto* decCmd = app.add_subcommand("decrypt", "Decrypt files and folders to a destination folder");
    addOutputFlags(*decCmd, dec.out, false);
    decCmd->add_option("-o,--output", dec.destination, "Destination folder (default: the current folder)");
    decCmd->add_flag("--overwrite", dec.overwrite, "Replace existing files at the destination");
    CLI::Option* decKeys = addDecryptCredentials(*decCmd, dec.credentials);
    decCmd->add_option("PATH", dec.paths, "Encrypted files or folders")->required();

    EncryptOptions enc;
    // Parsed as text and turned into the Flavour enum once parsing is done.
    std::string flavour = "win";
    auto* encCmd = app.add_subcommand("encrypt", "Encrypt files and folders");
    addOutputFlags(*encCmd, enc.out, false);
    auto* outOpt =
        encCmd->add_option("-o,--output", enc.destination, "Destination folder for NAME.xml files");
    auto* inPlaceOpt =
        encCmd->add_flag("--in-place", enc.inPlace, "Write NAME.xml beside NAME, then wipe and delete NAME");
    // Giving both -o and --in-place is a parse error; giving neither is caught after parsing,
    // before runEncrypt.
    outOpt->excludes(inPlaceOpt);
    // The option is kept so aesGiven can record whether --aes appeared at all, which the value in
    // aesBits cannot show by itself.
    auto* aesOpt = encCmd->add_option("--aes", enc.aesBits, "AES key size: 128 or 256 (default 256)")
                       ->check(CLI::IsMember({128, 256}));
    encCmd->add_flag("--hash2", enc.hash2, "Derive password keys with SHA-256 instead of KDF2");
    encCmd->add_option("--flavour", flavour, "Header layout: win (default) or mac")
        ->check(CLI::IsMember({"win", "mac"}));
    // The callback only clears enc.verify; without the flag, verify keeps the value EncryptOptions
    // starts with.
    encCmd->add_flag(
        "--no-verify", [&](std::int64_t) { enc.verify = false; },
        "With --in-place: check the new file's header and keys, but do not compare its content with the "
        "original before wiping the original");
    encCmd->add_flag("--overwrite", enc.overwrite, "Replace existing NAME.xml files");
    encCmd
        ->add_option("--password-file", enc.credentials.passwordFiles,
                     "File whose first line is a password to encrypt with (repeatable)")
        ->check(CLI::ExistingFile);
    encCmd->add_flag("--ask", enc.credentials.ask, "Ask for the password on the terminal (twice)");
    encCmd->add_option("--cert", enc.credentials.certificates, "PEM certificate of a recipient (repeatable)")
        ->check(CLI::ExistingFile);
    // Encrypt takes recipients by --cert and keys by --upc-key, with no --identity; its --upc-key
    // option is kept for scrubbing.
    CLI::Option* encKeys = addWorkstationKeys(*encCmd, enc.credentials, "to encrypt for");
    encCmd->add_option("PATH", enc.paths, "Files or folders")->required();

    VerifyOptions ver;
    auto* verCmd =
        app.add_subcommand("verify", "Check that encrypted files unlock and decrypt, writing nothing");
    addOutputFlags(*verCmd, ver.out, false);
    CLI::Option* verKeys = addDecryptCredentials(*verCmd, ver.credentials);
    verCmd->add_option("PATH", ver.paths, "Encrypted files or folders")->required();

    PolicyShowOptions pshow;
    PolicyWriteOptions pwrite;
    auto* polCmd = app.add_subcommand("policy", "Read or write the policy block of an executable");
    // Policy and drive are only groups: one of their own subcommands must follow.
    polCmd->require_subcommand(1);
    auto* showCmd = polCmd->add_subcommand("show", "Show the policy of an executable");
    addOutputFlags(*showCmd, pshow.out, true);
    showCmd->add_option("EXE", pshow.executable, "Executable")->required()->check(CLI::ExistingFile);
    auto* writeCmd = polCmd->add_subcommand("write", "Append or replace the policy block of an executable");
    addOutputFlags(*writeCmd, pwrite.out, false);
    writeCmd->add_option("EXE", pwrite.executable, "Executable")->required()->check(CLI::ExistingFile);
    writeCmd->add_option("FILE", pwrite.file, "Policy text: one 'field = value' per line")
        ->required()
        ->check(CLI::ExistingFile);

    DrivePrepareOptions prep;
    auto* driveCmd = app.add_subcommand("drive", "Prepare a drive to carry Ferry");
    driveCmd->require_subcommand(1);
    auto* prepCmd = driveCmd->add_subcommand(
        "prepare", "Copy the portable bundle onto a mounted removable drive and verify every file");
    addOutputFlags(*prepCmd, prep.out, false);
    prepCmd->add_option("--policy", prep.policyFile, "Policy text to write into the drive's ferrywin")
        ->check(CLI::ExistingFile);
    prepCmd->add_flag("--with-mac", prep.withMac, "Also place the Mac program");
    prepCmd->add_flag("--any-folder", prep.anyFolder,
                      "Prepare any folder, not only the top of a removable drive (demonstrations, tests)");
    prepCmd->add_option("--bundle", prep.bundle,
                        "The bundle to copy (default: the one this ferry runs from, else build/bundle)");
    prepCmd->add_option("MOUNTPOINT", prep.mountPoint, "Where the drive is mounted")->required();

    // Covers the three options whose values are keys; it is called on every path out of parsing,
    // including help, version and errors, before anything is printed.
    auto scrub = [&] {
        for (const CLI::Option* keys : {decKeys, encKeys, verKeys})
            scrubValues(argc, argv, keys);
    };
    // CLI11 reports help and version as exceptions; app.exit prints them and gives their exit
    // code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        scrub();
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        scrub();
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        scrub();
        app.exit(e);
        // Parse errors are printed by app.exit, but the exit code is always kExitUsage, not the
        // one CLI11 returns.
        return kExitUsage;
    }
    scrub();
    enc.aesGiven = aesOpt->count() > 0;
    // The IsMember check admits only "win" or "mac", so anything not "mac" here is "win".
    enc.flavour = flavour == "mac" ? Flavour::Mac : Flavour::Windows;

    try {
        // A subcommand object tests true only when it was used; with one subcommand required, at
        // most one branch below runs.
        if (*lsCmd)
            return runLs(ls);
        if (*infoCmd)
            return runInfo(info);
        if (*decCmd)
            return runDecrypt(dec);
        if (*encCmd) {
            // Encrypt needs somewhere to write: a destination folder, or --in-place to write
            // beside each file.
            if (!enc.inPlace && enc.destination.empty()) {
                std::cerr << "ferry encrypt: give a destination with -o DEST, or --in-place\n";
                return kExitUsage;
            }
            return runEncrypt(enc);
        }
        if (*verCmd)
            return runVerify(ver);
        if (*showCmd)
            return runPolicyShow(pshow);
        if (*writeCmd)
            return runPolicyWrite(pwrite);
        if (*prepCmd)
            return runDrivePrepare(prep);
    } catch (const UsageError& e) {
        // A UsageError found by a run function exits like a parse error.
        std::cerr << "ferry: " << e.what() << "\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        // Any other failure ends the whole command as failed and prints its message.
        std::cerr << "ferry: " << e.what() << "\n";
        return kExitItemFailed;
    }
    // Reached only when no known subcommand was selected.
    return kExitUsage;
}

} // namespace ferry::cli
