// What a program hands the engine so that it can ask, report and stop without the engine printing or
// prompting anything itself: a key provider, an overwrite decision, a progress sink and a cancel token.
// Each program implements them its own way (the command-line tool with its fixed credentials and
// options, the GUI programs with their dialogs and session state).
#pragma once

#include "engine/outcome.h"

#include "platform/types.h"
#include "tlv/key_request.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace ferry::engine {

// Set to stop a run: items not yet started are not started, items under way stop at their next block
// and end as they were (no output under a final name, no original touched). Nothing process-global.
class CancelToken {
public:
    void cancel() noexcept { m_cancelled.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_cancelled{false};
};

// Progress of a run. Called from the threads that do the work, possibly several at once.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    // An item starts: its path and the bytes it will read (its size; a verified encryption reads twice).
    virtual void itemStarted(const std::string& path, std::uint64_t bytes) {
        (void)path;
        (void)bytes;
    }
    // More bytes were processed.
    virtual void bytesDone(std::uint64_t bytes) = 0;
};

enum class OverwriteAnswer {
    Replace,   // replace the existing file with the output
    Keep,      // keep it; the item ends with Reason::OutputExists
    CancelRun, // keep it and stop the run (the token is set)
};

// Asked once per output whose name exists already.
class OverwriteDecision {
public:
    virtual ~OverwriteDecision() = default;
    virtual OverwriteAnswer existing(const std::string& target, const std::string& source) = 0;
    // True when this decision always answers Keep: the engine then does not look for an existing output
    // before writing (the rename, which never replaces, finds it: OutputExists).
    virtual bool alwaysKeeps() const { return false; }
};

// The same answer for every output.
class FixedOverwrite final : public OverwriteDecision {
public:
    explicit FixedOverwrite(OverwriteAnswer answer) : m_answer(answer) {}
    OverwriteAnswer existing(const std::string&, const std::string&) override { return m_answer; }
    bool alwaysKeeps() const override { return m_answer == OverwriteAnswer::Keep; }

private:
    OverwriteAnswer m_answer;
};

// The steps of a write-back (reencryptOnto), in order.
enum class Step {
    SourceOpened,    // the working copy is open and its stamp taken
    OutputWritten,   // the new encrypted file is complete under its temporary name
    OutputVerified,  // it was read back and compared
    OutputCommitted, // it stands under its final name, durable
};

// Told when an operation reaches a step, on the thread that runs it; the operation goes on when this
// returns. Tests pause here to let another process act at an exact moment.
class StepObserver {
public:
    virtual ~StepObserver() = default;
    virtual void reached(Step step, const std::string& path) = 0;
};

// The encrypted file whose key is wanted.
class FileToUnlock {
public:
    FileToUnlock(std::string path, std::string plainName, std::function<HeaderMethods()> methods)
        : m_path(std::move(path)), m_plainName(std::move(plainName)), m_methods(std::move(methods)) {}

    const std::string& path() const { return m_path; }           // as the file system spells it
    const std::string& plainName() const { return m_plainName; } // the name it decrypts to
    // What the header accepts (read from the header on first use).
    const HeaderMethods& methods() const;
    // The try this offer is for: 1 for the first offer asked for this file.
    int attempt = 1;

private:
    std::string m_path;
    std::string m_plainName;
    std::function<HeaderMethods()> m_methods;
    mutable bool m_haveMethods = false;
    mutable HeaderMethods m_cached;
};

// A provider's answer for one try.
struct KeyOffer {
    enum class Kind {
        Try,    // try `keys`
        GiveUp, // no (further) key for this file: the item fails (WrongKey, NoKeyGiven, NeedsCertificate,
                // ...)
        Cancel, // the user cancelled: the item ends as Cancelled (the provider sets the token to stop the
                // run)
    };
    Kind kind = Kind::GiveUp;
    ferry::tlv::KeyRequest keys;
    // Unwrap as without asking the user: the request's passwords, then the certificates of the user's
    // stores; workstation keys are not tried this way.
    bool defaultKeys = false;

    static KeyOffer tryKeys(ferry::tlv::KeyRequest keys, bool defaultKeys = false) {
        KeyOffer offer;
        offer.kind = Kind::Try;
        offer.keys = std::move(keys);
        offer.defaultKeys = defaultKeys;
        return offer;
    }
    static KeyOffer giveUp() { return {}; }
    static KeyOffer cancel() {
        KeyOffer offer;
        offer.kind = Kind::Cancel;
        return offer;
    }
};

// The result of one try, as the provider is told it.
struct KeyTry {
    bool opened = false;
    ferry::SecureWString openedWith; // the password that opened the file, when a password did
};

// Asked for the key of one file at a time; may block (a GUI asks the user on its workflow thread). Counts
// of attempts, lock-outs and remembered passwords live in the program, behind this seam.
class KeyProvider {
public:
    virtual ~KeyProvider() = default;
    virtual KeyOffer nextKey(const FileToUnlock& file) = 0;
    // The outcome of the try of `offer`.
    virtual void tried(const FileToUnlock& file, const KeyOffer& offer, const KeyTry& result) {
        (void)file;
        (void)offer;
        (void)result;
    }
};

// One fixed request for every file, tried once: what a program with its credentials in hand (the
// command-line tool) offers. Thread-safe.
class FixedKeys final : public KeyProvider {
public:
    explicit FixedKeys(ferry::tlv::KeyRequest keys) : m_keys(std::move(keys)) {}
    KeyOffer nextKey(const FileToUnlock& file) override {
        return file.attempt == 1 ? KeyOffer::tryKeys(m_keys) : KeyOffer::giveUp();
    }

private:
    ferry::tlv::KeyRequest m_keys;
};

} // namespace ferry::engine
