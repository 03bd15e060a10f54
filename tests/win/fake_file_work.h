// A stand-in for the file work behind the workflows, on real files in temporary folders. An "encrypted"
// file here is a text file whose first line names the passwords that open it and whether a certificate of
// the user's stores does ("FAKE-ENCRYPTED pw=a|b cert=1"); the rest is its content. Unlocking follows the
// engine's protocol (the key source is asked try by try and told each outcome). Every call is recorded, so
// tests see what the workflows asked for; the seams of the computer (free space, files in use) are set by
// the test. The workflows' tests against the real engine use real encrypted files instead.
#pragma once

#include "win/file_work.h"
#include "win/run_clock.h"

#include "platform/text.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace win_test {

namespace fs = std::filesystem;

// Reads the whole file in binary. A file that cannot be opened yields an empty string because the
// stream's buffer reports end of input at once.
inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string utf8(std::u16string_view s) {
    return ferry::text::toUtf8(s);
}

// Makes an "encrypted" file.
inline void writeFakeEncrypted(const fs::path& p, const std::vector<std::string>& passwords, bool certificate,
                               const std::string& content) {
    // The header line joins the passwords with '|' and ends with the certificate flag. For example
    // {"a","b"} with a certificate gives "FAKE-ENCRYPTED pw=a|b cert=1" followed by a newline and
    // then the content unchanged.
    std::string line = "FAKE-ENCRYPTED pw=";
    for (std::size_t i = 0; i < passwords.size(); ++i)
        line += (i ? "|" : "") + passwords[i];
    line += certificate ? " cert=1\n" : " cert=0\n";
    std::ofstream(p, std::ios::binary) << line << content;
}

struct FakeEncrypted {
    std::vector<std::string> passwords;
    bool certificate = false;
    std::string content;
};

// Parses what writeFakeEncrypted produced. It returns nothing when the file lacks the magic prefix
// or has no newline, and every such file counts as plain everywhere below.
inline std::optional<FakeEncrypted> readFakeEncrypted(const fs::path& p) {
    const std::string all = readAll(p);
    const std::string magic = "FAKE-ENCRYPTED pw=";
    if (all.compare(0, magic.size(), magic) != 0)
        return std::nullopt;
    const auto eol = all.find('\n');
    if (eol == std::string::npos)
        return std::nullopt;
    std::string line = all.substr(magic.size(), eol - magic.size());
    FakeEncrypted out;
    // The split is made at the last " cert=", so the text before it is the password list. For "a|b
    // cert=1" the flag is the "1" after it and the list is "a|b".
    const auto cert = line.rfind(" cert=");
    out.certificate = line.substr(cert + 6) == "1";
    line = line.substr(0, cert);
    std::stringstream ss(line);
    // Empty pieces are skipped, so a header written with no passwords ("pw= cert=0") parses back
    // to an empty list.
    for (std::string pw; std::getline(ss, pw, '|');)
        if (!pw.empty())
            out.passwords.push_back(pw);
    // Content is everything after the first newline, so it may itself contain newlines.
    out.content = all.substr(eol + 1);
    return out;
}

// A steady clock that moves only when told (sleeping moves it too).
class FakeRunClock : public ferry::win::RunClock {
public:
    double now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    // Sleeping returns at once but advances the clock by the requested time and counts the call,
    // so waits and timeouts in the code under test finish instantly yet still show up in now().
    void sleepFor(double seconds) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += seconds;
        ++sleeps;
    }
    // Lets a test move time forward by hand, for example past a deadline, without a sleep being
    // counted.
    void advance(double seconds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += seconds;
    }
    mutable int sleeps = 0;

private:
    mutable std::mutex m_mutex;
    mutable double m_now = 1000;
};

class FakeFileWork : public ferry::win::FileWork {
public:
    // The computer.
    bool certificateAvailable = false;      // the user's stores hold the key of "cert=1" files
    // freeSpace returns this for every path. An empty optional means the free space is unknown.
    std::optional<std::uint64_t> free;      // free bytes everywhere (nothing: unknown)
    // Each in-use check on a listed path decrements its count. A path at 2 is reported in use
    // twice and then free.
    std::map<std::string, int> inUseChecks; // path -> how many more checks find it in use
    std::set<std::string> heldOpen;         // paths always in use
    // What was asked.
    std::vector<std::string> calls;                              // "decrypt SRC", "encryptInPlace SRC", ...
    // Filled by every successful encryption, keyed by the output path, so tests can check the
    // settings used for each file.
    std::map<std::string, ferry::win::EncryptSettings> settings; // output -> the settings it was made with
    int runs = 0;
    int inUseQuestions = 0;

    struct Tree : ferry::win::OutputTree {
        std::string path;
        const std::string& root() const override { return path; }
    };

    // One Run per beginRun call. It keeps a copy of the seams it was given and writes its calls
    // and results back into the owning FakeFileWork.
    class Run : public ferry::win::FileRun {
    public:
        Run(FakeFileWork& owner, ferry::win::RunSeams seams) : m_owner(owner), m_seams(seams) {}

        // lstat is used so links are not followed. A link, like any other non-regular entry, is
        // Other, and a path that cannot be stat'ed returns default facts. Only a regular file with
        // a parsable header is Encrypted, with method counts taken from that header.
        ferry::win::FileFacts examine(const std::string& path) override {
            ferry::win::FileFacts f;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                return f;
            f.device = st.st_dev;
            f.inode = st.st_ino;
            f.size = static_cast<std::uint64_t>(st.st_size);
            if (S_ISDIR(st.st_mode)) {
                f.kind = ferry::win::FileKind::Folder;
            } else if (!S_ISREG(st.st_mode)) {
                f.kind = ferry::win::FileKind::Other;
            } else if (auto e = readFakeEncrypted(path)) {
                f.kind = ferry::win::FileKind::Encrypted;
                f.methods.passwords = static_cast<int>(e->passwords.size());
                f.methods.certificates = e->certificate ? 1 : 0;
            } else {
                f.kind = ferry::win::FileKind::Plain;
            }
            return f;
        }
        std::unique_ptr<ferry::win::OutputTree> openOutputTree(const std::string& root,
                                                               ferry::win::WorkOutcome& failure) override {
            // A missing output root fails as an I/O error with ENOENT instead of being created.
            if (!fs::is_directory(root)) {
                failure = ferry::win::WorkOutcome::failed(ferry::win::WorkReason::IoError, ENOENT);
                return nullptr;
            }
            auto t = std::make_unique<Tree>();
            t->path = root;
            return t;
        }
        ferry::win::WorkOutcome makeFolder(ferry::win::OutputTree& tree,
                                           const std::vector<std::string>& relative) override {
            std::error_code ec;
            fs::create_directories(at(tree, relative), ec);
            return ec ? ferry::win::WorkOutcome::failed(ferry::win::WorkReason::IoError, ec.value())
                      : ferry::win::WorkOutcome{};
        }
        // Removal happens only when the folder is empty, and errors are ignored, so a folder that
        // gained files stays.
        void removeFolderIfEmpty(ferry::win::OutputTree& tree,
                                 const std::vector<std::string>& relative) override {
            std::error_code ec;
            if (fs::is_empty(at(tree, relative), ec))
                fs::remove(at(tree, relative), ec);
        }
        ferry::win::WorkOutcome decrypt(const std::string& source, ferry::win::OutputTree& tree,
                                        const std::vector<std::string>& relative, bool replace) override {
            // The call is recorded before the cancel check, so even a cancelled decrypt appears in
            // calls.
            m_owner.record("decrypt " + source);
            if (cancelled())
                return ferry::win::WorkOutcome::failed(ferry::win::WorkReason::Cancelled);
            const auto e = readFakeEncrypted(source);
            const std::string name = fs::path(source).filename().string();
            // A file without the header is copied under its own name and marked as copied in
            // plain, not reported as a failure.
            if (!e)
                return writeOutput(source, at(tree, relative) / name, readAll(source), replace, true);
            ferry::win::LockedFile file;
            file.path = source;
            // The last four characters, the ".xml" suffix, are dropped, so "report.pdf.xml" is
            // written as "report.pdf".
            file.plainName = name.substr(0, name.size() - 4);
            file.methods.passwords = static_cast<int>(e->passwords.size());
            file.methods.certificates = e->certificate ? 1 : 0;
            // Each pass asks the key source for one offer and numbers it through file.attempt,
            // starting at 1. The loop ends only by opening the file, a cancel, a give-up or a
            // missing key source.
            for (file.attempt = 1;; ++file.attempt) {
                if (m_seams.keys == nullptr)
                    return ferry::win::WorkOutcome::failed(ferry::win::WorkReason::NoKeyGiven);
                const ferry::win::KeyOffer offer = m_seams.keys->nextKey(file);
                if (offer.kind == ferry::win::KeyOffer::Kind::Cancel)
                    return ferry::win::WorkOutcome::failed(ferry::win::WorkReason::Cancelled);
                // Giving up before any key was tried means no key was given. Giving up after at
                // least one failed try counts as a wrong key.
                if (offer.kind == ferry::win::KeyOffer::Kind::GiveUp)
                    return ferry::win::WorkOutcome::failed(file.attempt == 1
                                                               ? ferry::win::WorkReason::NoKeyGiven
                                                               : ferry::win::WorkReason::WrongKey);
                // Each try is recorded as, for example, "try SRC default a b": the word "default"
                // marks default keys, and the offered passwords follow, each after a space.
                m_owner.record("try " + source + (offer.defaultKeys ? " default" : "") + passwordsOf(offer));
                ferry::SecureWString openedWith;
                // A certificate file opens with no password when the user's stores hold its key.
                // openedWith then stays empty, because only a matching password is reported back.
                bool opened = e->certificate && m_owner.certificateAvailable;
                for (const auto& p : offer.keys.passwords)
                    for (const auto& q : e->passwords)
                        if (!opened && utf8(p) == q) {
                            opened = true;
                            openedWith = p;
                        }
                // The key source is told the result of every try before the output is written, so
                // it can learn from both successes and failures.
                m_seams.keys->tried(file, offer, opened, openedWith);
                if (opened)
                    return writeOutput(source, at(tree, relative) / file.plainName, e->content, replace,
                                       false);
            }
        }
        ferry::win::WorkOutcome copyPlain(const std::string& source, ferry::win::OutputTree& tree,
                                          const std::vector<std::string>& relative, bool replace) override {
            m_owner.record("copyPlain " + source);
            return writeOutput(source, at(tree, relative) / fs::path(source).filename(), readAll(source),
                               replace, true);
        }
        ferry::win::WorkOutcome encryptInto(const std::string& source, ferry::win::OutputTree& tree,
                                            const std::vector<std::string>& relative, bool replace,
                                            const ferry::win::EncryptSettings& s) override {
            m_owner.record("encryptInto " + source);
            // The output goes into the tree under the source name plus ".xml", and the source is
            // left in place.
            return encrypt(source, at(tree, relative) / (fs::path(source).filename().string() + ".xml"),
                           replace, s, false);
        }
        ferry::win::WorkOutcome encryptInPlace(const std::string& source,
                                               const ferry::win::EncryptSettings& s) override {
            m_owner.record("encryptInPlace " + source);
            // The output is written beside the source and always replaces an existing file of that
            // name, and the source is then removed.
            return encrypt(source, source + ".xml", true, s, true);
        }
        // The path is removed with errors ignored, and the result always reports success.
        ferry::win::WorkOutcome secureDelete(const std::string& path) override {
            m_owner.record("secureDelete " + path);
            std::error_code ec;
            fs::remove(path, ec);
            return {};
        }

    private:
        bool cancelled() const { return m_seams.cancel != nullptr && m_seams.cancel->cancelled(); }
        // Builds the output location by appending each relative component to the tree's root, in
        // order.
        static fs::path at(ferry::win::OutputTree& tree, const std::vector<std::string>& relative) {
            fs::path p = tree.root();
            for (const auto& r : relative)
                p /= r;
            return p;
        }
        static std::string passwordsOf(const ferry::win::KeyOffer& offer) {
            std::string out;
            for (const auto& p : offer.keys.passwords) {
                out += ' ';
                out += utf8(p);
            }
            return out;
        }
        // The whole size is reported as one item start and one bytes-done step, which is enough
        // for the progress seam to see the work.
        void progress(const std::string& source, std::uint64_t n) {
            if (m_seams.progress != nullptr) {
                m_seams.progress->itemStarted(source, n);
                m_seams.progress->bytesDone(n);
            }
        }
        ferry::win::WorkOutcome writeOutput(const std::string& source, const fs::path& out,
                                            const std::string& data, bool replace, bool plain) {
            ferry::win::WorkOutcome o;
            o.output = out.string();
            // The output path is set even when the output is refused because it exists, so callers
            // can name the conflicting file.
            if (fs::exists(out) && !replace) {
                o.reason = ferry::win::WorkReason::OutputExists;
                return o;
            }
            progress(source, data.size());
            std::ofstream(out, std::ios::binary | std::ios::trunc) << data;
            o.copiedPlain = plain;
            return o;
        }
        ferry::win::WorkOutcome encrypt(const std::string& source, const fs::path& out, bool replace,
                                        const ferry::win::EncryptSettings& s, bool wipe) {
            if (cancelled())
                return ferry::win::WorkOutcome::failed(ferry::win::WorkReason::Cancelled);
            // An already encrypted source is refused before the output check, so that reason wins
            // even when the output also exists.
            if (readFakeEncrypted(source))
                return ferry::win::WorkOutcome::failed(ferry::win::WorkReason::AlreadyEncrypted);
            std::vector<std::string> passwords;
            for (const auto& p : s.keys.passwords)
                passwords.push_back(utf8(p));
            if (fs::exists(out) && !replace) {
                auto o = ferry::win::WorkOutcome::failed(ferry::win::WorkReason::OutputExists);
                o.output = out.string();
                return o;
            }
            const std::string content = readAll(source);
            progress(source, content.size());
            // Any certificate in the settings becomes the single "cert=1" flag. The passwords are
            // stored as UTF-8, the same form decrypt compares against.
            writeFakeEncrypted(out, passwords, !s.keys.certificates.empty(), content);
            if (wipe)
                fs::remove(source);
            // The settings map is written under the owner's mutex, the same lock record and count
            // take.
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            m_owner.settings[out.string()] = s;
            ferry::win::WorkOutcome o;
            o.output = out.string();
            return o;
        }

        FakeFileWork& m_owner;
        ferry::win::RunSeams m_seams;
    };

    std::unique_ptr<ferry::win::FileRun> beginRun(const ferry::win::RunSeams& seams) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // runs counts begun runs, and tests read it to check how many runs a workflow opened.
        ++runs;
        return std::make_unique<Run>(*this, seams);
    }
    std::optional<std::uint64_t> freeSpace(const std::string&) override { return free; }
    // Every call counts as a question. A path in heldOpen is always in use; otherwise its
    // countdown in inUseChecks is spent one check at a time, and a missing or exhausted entry
    // means the path is free.
    bool inUseElsewhere(const std::string& path) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++inUseQuestions;
        if (heldOpen.count(path) != 0)
            return true;
        auto it = inUseChecks.find(path);
        if (it == inUseChecks.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    }

    // Counts recorded calls that start with the prefix. For example, count("decrypt ") counts
    // every decrypt requested, whatever its outcome.
    std::size_t count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const auto& c : calls)
            n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(std::move(call));
    }
    // Guards calls, settings, runs, inUseQuestions and inUseChecks; it is mutable so that the
    // const count can lock it.
    mutable std::mutex m_mutex;
};

} // namespace win_test
