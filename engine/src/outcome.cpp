/*
 * Turns the engine's Reason and Damage values into the short hyphenated names used in reports, and
 * works out a file's header methods lazily. Both name functions switch over the listed
 * enumerators, and any other value falls through to "?". methods() calls the stored function on
 * its first use only and keeps the result, so later calls return the cached value without calling
 * it again.
 */
#include "engine/outcome.h"

#include "engine/seams.h"

namespace ferry::engine {

const char* reasonName(Reason reason) {
    switch (reason) {
    // Success reads "done" here, while damageName gives "none" for its own None.
    case Reason::None:
        return "done";
    case Reason::WrongKey:
        return "wrong-key";
    case Reason::NoKeyGiven:
        return "no-key-given";
    case Reason::NeedsCertificate:
        return "needs-certificate";
    case Reason::NeedsWorkstationKey:
        return "needs-workstation-key";
    case Reason::Damaged:
        return "damaged";
    case Reason::AlreadyEncrypted:
        return "already-encrypted";
    case Reason::EmptyFile:
        return "empty-file";
    case Reason::NotEncrypted:
        return "not-encrypted";
    case Reason::NotRegularFile:
        return "not-regular-file";
    case Reason::IoError:
        return "io-error";
    case Reason::NoSpace:
        return "no-space";
    case Reason::OutputExists:
        return "output-exists";
    case Reason::Conflict:
        return "conflict";
    case Reason::SymbolicLink:
        return "symbolic-link";
    case Reason::ReservedName:
        return "reserved-name";
    case Reason::SourceChanged:
        return "source-changed";
    case Reason::VerifyFailed:
        return "verify-failed";
    case Reason::NoUsableRecipient:
        return "no-usable-recipient";
    case Reason::CryptoFailed:
        return "crypto-failed";
    case Reason::Cancelled:
        return "cancelled";
    }
    // Reached only for a value cast into Reason that matches none of the cases above.
    return "?";
}

const char* damageName(Damage damage) {
    switch (damage) {
    case Damage::None:
        return "none";
    case Damage::HeaderNotXml:
        return "header-not-xml";
    case Damage::NoSingleKeyElement:
        return "no-single-key-element";
    case Damage::NoUnlockMethod:
        return "no-unlock-method";
    case Damage::UnusableAlignment:
        return "unusable-alignment";
    case Damage::ContentOutsideFile:
        return "content-outside-file";
    case Damage::NotWholeBlocks:
        return "not-whole-blocks";
    case Damage::ImpossiblePadCount:
        return "impossible-pad-count";
    case Damage::ImpossibleKeyLength:
        return "impossible-key-length";
    case Damage::EndsEarly:
        return "ends-early";
    }
    return "?";
}

// The method is const yet sets the cache fields, so those fields must be mutable.
const HeaderMethods& FileToUnlock::methods() const {
    if (!m_haveMethods) {
        if (m_methods)
            m_cached = m_methods();
        // With no function stored, the cache keeps its default value, and the flag is still set so
        // the check is not repeated.
        m_haveMethods = true;
    }
    return m_cached;
}

} // namespace ferry::engine
