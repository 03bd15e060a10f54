/*
 * Turns engine outcomes into the short reasons users see and prints one report line per item.
 * describe() picks its wording from the outcome's reason and uses the counts of password and
 * certificate methods to tell similar cases apart. Reporter writes each line under one mutex so
 * that parallel workers never interleave output, while its counters stay atomic and take no lock.
 * Failures and warnings go to stderr with the command name and the escaped item. Success and note
 * lines go to stdout, filtered by the verbose and quiet flags.
 */
#include "report.h"

#include "text.h"

#include <cstring>
#include <iostream>

namespace ferry::cli {

using ferry::engine::Damage;
using ferry::engine::Outcome;
using ferry::engine::Reason;

namespace {

std::string damageText(Damage damage) {
    switch (damage) {
    case Damage::HeaderNotXml:
        return "the header is not valid XML";
    case Damage::NoSingleKeyElement:
        return "the header has no single key element";
    case Damage::NoUnlockMethod:
        return "no unlock method in the header";
    case Damage::UnusableAlignment:
        return "its header states an alignment that cannot be used";
    case Damage::ContentOutsideFile:
        return "its content would lie beyond the end of the file";
    case Damage::NotWholeBlocks:
        return "the content is not a whole number of blocks";
    case Damage::ImpossiblePadCount:
        return "impossible pad count";
    case Damage::ImpossibleKeyLength:
        return "the file key has an impossible length";
    case Damage::EndsEarly:
        return "it ends early, or cannot be read";
    case Damage::None:
        break;
    }
    // Damage::None, and any value not listed in the switch, ends with this generic word.
    return "unreadable";
}

std::string errnoText(int error) {
    // An error number of zero has no system message, so the plain word "failed" is used instead.
    return error != 0 ? std::strerror(error) : "failed";
}

} // namespace

std::string describeDamage(Damage damage) {
    return "damaged file: " + damageText(damage);
}

std::string describe(const Outcome& o) {
    const auto& m = o.methods;
    switch (o.reason) {
    case Reason::None:
        return "done";
    case Reason::WrongKey:
        // With no password method in the file, the message blames the workstation key. With one,
        // it adds the certificate clause only when certificate methods exist too.
        if (m.passwords == 0)
            return "wrong workstation key";
        return m.certificates > 0 ? "wrong password, and no certificate here opens it" : "wrong password";
    case Reason::NoKeyGiven:
        return "no password given";
    case Reason::NeedsCertificate:
        // The wording depends on whether a password could also have opened the file. Only the
        // certificate-only case suggests --identity.
        return m.passwords > 0 ? "no password given, and no certificate here opens it"
                               : "no certificate with its private key here opens it (try --identity)";
    case Reason::NeedsWorkstationKey:
        return "the file opens only with a workstation key (try --upc-key-file)";
    case Reason::Damaged:
        return describeDamage(o.damage);
    case Reason::AlreadyEncrypted:
        return "already encrypted";
    case Reason::EmptyFile:
        return "empty file";
    case Reason::NotEncrypted:
        return "not an encrypted file";
    case Reason::NotRegularFile:
        return "not a regular file";
    case Reason::IoError:
        // The encrypted copy already stands under its final name while the source still exists, so
        // the message names the output before giving the error.
        if (o.originalNotWiped)
            return "the encrypted copy " + escapeForTerminal(o.output) +
                   " is complete, but the original could not be wiped: " + errnoText(o.error);
        return errnoText(o.error);
    case Reason::NoSpace:
        return "no space left on the destination";
    case Reason::OutputExists:
        // Output paths come from file-system names too, so they are escaped like items before
        // reaching the terminal.
        return "the output exists: " + escapeForTerminal(o.output) + " (use --overwrite)";
    case Reason::Conflict:
        return "conflict: the output " + escapeForTerminal(o.output) +
               " is another item of this run, or another item's output; nothing was replaced";
    case Reason::SymbolicLink:
        return "a symbolic link stands at " + escapeForTerminal(o.path) + "; it is not followed";
    case Reason::ReservedName:
        return "the output would be named " + escapeForTerminal(o.output) +
               ", a name this program keeps for its temporary files; it was not written";
    case Reason::SourceChanged:
        return "the file changed while it was being worked on; it was left as it is";
    case Reason::VerifyFailed:
        return "the encrypted file does not decrypt to the original; the original was kept";
    case Reason::NoUsableRecipient:
        return "cannot build the header (no usable recipient)";
    case Reason::CryptoFailed:
        return "the crypto module failed; nothing can be encrypted or decrypted";
    case Reason::Cancelled:
        return "interrupted";
    }
    // Reason values outside the switch fall through to this word.
    return "failed";
}

void Reporter::failed(const std::string& item, const std::string& reason) {
    // The count is raised before the lock is taken, so failures() can briefly include a line not
    // yet printed.
    m_failures.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cerr << "ferry " << m_command << ": " << escapeForTerminal(item) << ": " << reason << "\n";
}

void Reporter::failed(const Outcome& outcome, const std::string& item) {
    failed(item, describe(outcome));
}

void Reporter::warning(const std::string& item, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cerr << "ferry " << m_command << ": " << escapeForTerminal(item) << ": " << text << "\n";
}

void Reporter::succeeded(const std::string& line) {
    // Success lines need --verbose, and --quiet still suppresses them when both are given.
    if (!m_out.verbose || m_out.quiet)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cout << line << "\n";
}

void Reporter::note(const std::string& line) {
    if (m_out.quiet)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::cout << line << "\n";
}

} // namespace ferry::cli
