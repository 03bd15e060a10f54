// A stand-in for the file work at the flows' seam, on real files: recognition and password checks are
// the real ones (the header's password-wrapped key is unwrapped with each password offered), outputs
// are written under their final names with a recognisable text, and any operation on a chosen path can
// be made to fail with a chosen status. It records what was asked of it.
#pragma once

#include "mac/file_row.h"
#include "mac/file_work.h"

#include "container/container_support.h"
#include "macformat/mac_file_reader.h"
#include "macformat/rs_file_parser.h"
#include "platform/text.h"
#include "tlv/key_request_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace mactest {

namespace fsys = std::filesystem;

// A real encrypted file in the Mac layout (block size 512), for `password`.
inline void writeEncrypted(const fsys::path& path, std::string_view plaintext,
                           const std::u16string& password = u"Passw0rd!") {
    // Initialised only on the first call in the process, because it is a function-local static, so
    // the crypto setup runs once and every later call reuses its result, a failed one included.
    static const bool cryptoReady = setupTAMR() == S_OK;
    // ASSERT_TRUE returns from this void function when it fails, so no file is created at all when
    // the setup did not succeed.
    ASSERT_TRUE(cryptoReady);
    fsys::create_directories(path.parent_path());
    ferry::macformat::RSFileParser parser;
    // O_TRUNC empties any earlier file at the path. The mode 0600 applies only when the file is
    // newly created.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::int32_t h = 0;
    // The same fixed key is handed to createXML here and to layOut below, so the key wrapped in
    // the header and the key that encrypts the content agree.
    const auto fek = test_support::goldenFEK();
    // createXML writes only the header, through fd. It names the file by its own file name and
    // wraps the key for the single password in the request. A nonzero result fails the test and
    // returns before the descriptor is closed.
    ASSERT_EQ(parser.createXML(ferry::text::fromUtf8(path.filename().string()),
                               test_support::passwordRequest({password}), fek, test_support::goldenIV(), fd,
                               h),
              0);
    ::close(fd);
    // The header is read back as bytes and the whole file is rewritten from it, so the header on
    // disk stays exactly as createXML produced it.
    const auto header = test_support::readFile(path);
    const ByteBuffer content(plaintext.begin(), plaintext.end());
    // The block size 512 here matches the 512 passed to readHeader in inspect and unlock below.
    test_support::writeFile(path, test_support::layOut(header, 512, content, fek));
}

// Implements MacFileWork over real files. Each recording operation first appends to calls and runs
// onCall, then looks its path up in failOn; a listed path returns that status before the disk is
// touched. isEncryptedFile, inspect, walk, makeFolder and makeUniqueFolder record nothing, and
// only makeFolder of these consults failOn.
class FakeFileWork final : public ferry::mac::MacFileWork {
public:
    // One recorded request. op is the method's name and path is the path it was given (for rename,
    // the from path). password is empty except for the two encryption calls.
    struct Call {
        std::string op;
        std::string path;
        std::string password; // encryption: the password used
    };
    // Kept in call order, including calls that then failed through failOn.
    std::vector<Call> calls;
    // Operations on these source paths end with this status (and do nothing).
    std::map<std::string, ferry::mac::WorkStatus> failOn;
    // Called at the start of every recorded operation, on the thread that runs it.
    std::function<void(const Call&)> onCall;

    bool isEncryptedFile(const std::string& path) override { return ferry::mac::isEncryptedFile(path); }

    // Only files recognised as encrypted get their header read. A header that cannot be read marks
    // the file damaged and leaves the other facts at their defaults.
    ferry::mac::EncryptedFileFacts inspect(const std::string& path) override {
        ferry::mac::EncryptedFileFacts facts;
        facts.encrypted = isEncryptedFile(path);
        if (!facts.encrypted)
            return facts;
        ByteBuffer header;
        std::uint16_t pad = 0;
        std::uint64_t d = 0;
        if (ferry::macformat::MacFileReader::readHeader(ferry::text::fromUtf8(path), 512, header, pad, d) !=
            0) {
            facts.damaged = true;
            return facts;
        }
        // Set to 1 when the header holds a password-wrapped key and to 0 otherwise, so the value
        // is never more than 1.
        facts.passwordKeys = ferry::macformat::MacFileReader::hasPasswordKey(header) ? 1 : 0;
        const auto size = fsys::file_size(path);
        // The bytes after the offset returned by readHeader count as content, clamped at zero. For
        // example, a 1536-byte file with 1024 returned gives 512, and a file no longer than that
        // offset gives 0.
        facts.contentBytes = size > d ? size - d : 0;
        return facts;
    }

    // Lists every entry below folder as a path relative to it, with folders and files in separate
    // lists, in the iterator's order.
    ferry::mac::FolderContents walk(const std::string& folder) override {
        ferry::mac::FolderContents out;
        std::error_code ec;
        // The error_code forms never throw. An error opening the folder or advancing ends the
        // loop, and the lists keep what was found before it.
        for (fsys::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string rel = fsys::relative(it->path(), folder).string();
            // Symlinks are left out of both lists. recursive_directory_iterator does not follow
            // directory symlinks by default, so nothing behind them is listed either.
            if (it->is_symlink())
                continue;
            if (it->is_directory())
                out.folders.push_back(rel);
            else
                out.files.push_back(rel);
        }
        // complete is false exactly when iteration stopped on an error, so a partial listing can
        // be told apart from a full one.
        out.complete = !ec;
        return out;
    }

    // The source is checked against failOn, then unlocked with real password checks, and only then
    // is the output written. The output holds the text "decrypted " followed by the source's name,
    // not the plaintext.
    ferry::mac::WorkOutcome decrypt(const std::string& source, const std::string& folder,
                                    ferry::mac::PasswordSource& passwords, bool replace) override {
        record({"decrypt", source, {}});
        if (auto failed = failure(source))
            return *failed;
        const std::string name = fsys::path(source).filename().string();
        // Drops the last four characters, the .xml suffix: report.txt.xml in folder out becomes
        // out/report.txt.
        const std::string out = folder + "/" + name.substr(0, name.size() - 4);
        // Passwords are asked for before write makes its overwrite check, so a source whose output
        // already exists still goes through the password sheets.
        if (!unlock(source, passwords))
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::NotOpened);
        return write(out, "decrypted " + name, replace);
    }

    // Copies the source unchanged, under its own name, into folder.
    ferry::mac::WorkOutcome copy(const std::string& source, const std::string& folder,
                                 bool replace) override {
        record({"copy", source, {}});
        if (auto failed = failure(source))
            return *failed;
        const std::string out = folder + "/" + fsys::path(source).filename().string();
        // symlink_status makes even a dangling symlink count as an existing output, so it is kept
        // unless replace is set.
        if (fsys::exists(fsys::symlink_status(out)) && !replace)
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Exists);
        std::error_code ec;
        // overwrite_existing is passed because the replace decision has already been made above. A
        // copy error becomes Failed, carrying the error's value.
        fsys::copy_file(source, out, fsys::copy_options::overwrite_existing, ec);
        return ec ? ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Failed, ec.value())
                  : ferry::mac::WorkOutcome::done(out);
    }

    // Writes a real encrypted file named after the source plus .xml under the given password, so a
    // later unlock of it really checks that password. The source is left in place.
    ferry::mac::WorkOutcome encryptInto(const std::string& source, const std::string& folder,
                                        const ferry::SecureWString& password, bool replace) override {
        // The password is recorded as UTF-8 so tests can compare it with a plain string.
        record({"encryptInto", source, text(password)});
        if (auto failed = failure(source))
            return *failed;
        const std::string out = folder + "/" + fsys::path(source).filename().string() + ".xml";
        if (fsys::exists(fsys::symlink_status(out)) && !replace)
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Exists);
        writeEncrypted(out, readAll(source), std::u16string(password.begin(), password.end()));
        return ferry::mac::WorkOutcome::done(out);
    }

    // Encrypts next to the original, so a.txt becomes a.txt.xml, and removes the original only
    // after the encrypted file has been written.
    ferry::mac::WorkOutcome encryptInPlace(const std::string& path, const ferry::SecureWString& password,
                                           bool replace) override {
        record({"encryptInPlace", path, text(password)});
        if (auto failed = failure(path))
            return *failed;
        if (fsys::exists(fsys::symlink_status(path + ".xml")) && !replace)
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Exists);
        writeEncrypted(path + ".xml", readAll(path), std::u16string(password.begin(), password.end()));
        // Removal comes last, so the plain file is still there whenever the encrypted one was not
        // reached.
        fsys::remove(path);
        return ferry::mac::WorkOutcome::done(path + ".xml");
    }

    // Unlike decrypt, this never replaces an existing file: a copy of that name already in folder
    // makes the result Exists, so a copy that may still be open is left alone.
    ferry::mac::WorkOutcome decryptToWorkingFolder(const std::string& source, const std::string& folder,
                                                   ferry::mac::PasswordSource& passwords) override {
        record({"decryptToWorkingFolder", source, {}});
        if (auto failed = failure(source))
            return *failed;
        if (!unlock(source, passwords))
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::NotOpened);
        const std::string name = fsys::path(source).filename().string();
        return write(folder + "/" + name.substr(0, name.size() - 4), "decrypted " + name, false);
    }

    // Creates a single folder level. The call is not recorded, though failOn still applies. The
    // mode 0777 is reduced by the process umask. EEXIST is reported as Exists, and errno is kept
    // in the outcome.
    ferry::mac::WorkOutcome makeFolder(const std::string& path) override {
        if (auto failed = failure(path))
            return *failed;
        if (::mkdir(path.c_str(), 0777) != 0)
            return ferry::mac::WorkOutcome::failed(
                errno == EEXIST ? ferry::mac::WorkStatus::Exists : ferry::mac::WorkStatus::Failed, errno);
        return ferry::mac::WorkOutcome::done(path);
    }

    // Tries up to 100 names of the form parent/prefix plus a number taken from a counter kept for
    // the instance. With prefix w, the first call makes w1; if w1 already exists it goes on to w2.
    // privateToUser gives mode 0700. Nothing is recorded and failOn does not apply.
    std::optional<std::string> makeUniqueFolder(const std::string& parent, const std::string& prefix,
                                                bool privateToUser) override {
        for (int i = 0; i < 100; ++i) {
            // The counter never goes back, so a later call starts after the last number tried,
            // even one that failed.
            const std::string path = parent + "/" + prefix + std::to_string(++m_unique);
            if (::mkdir(path.c_str(), privateToUser ? 0700 : 0777) == 0)
                return path;
        }
        // Reached only after mkdir has refused 100 names in a row, for any reason.
        return std::nullopt;
    }

    // Unlike the other writers, rename has no replace flag: any entry at to, even a dangling
    // symlink, gives Exists.
    ferry::mac::WorkOutcome rename(const std::string& from, const std::string& to) override {
        record({"rename", from, {}});
        if (auto failed = failure(from))
            return *failed;
        if (fsys::exists(fsys::symlink_status(to)))
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Exists);
        std::error_code ec;
        fsys::rename(from, to, ec);
        return ec ? ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Failed, ec.value())
                  : ferry::mac::WorkOutcome::done(to);
    }

    // remove_all removes a folder together with its contents. A path that does not exist is not an
    // error, so the call succeeds.
    ferry::mac::WorkOutcome remove(const std::string& path) override {
        record({"remove", path, {}});
        if (auto failed = failure(path))
            return *failed;
        std::error_code ec;
        fsys::remove_all(path, ec);
        return ec ? ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Failed, ec.value())
                  : ferry::mac::WorkOutcome::done();
    }

    // failOn is checked only for the top path. Entries below it go through removeKeeping without
    // being recorded.
    ferry::mac::WorkOutcome removeExcept(const std::string& path,
                                         const std::function<bool(const std::string&)>& keep) override {
        record({"removeExcept", path, {}});
        if (auto failed = failure(path))
            return *failed;
        return removeKeeping(path, keep) ? ferry::mac::WorkOutcome::done()
                                         : ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Failed);
    }
    // Removes p and everything below it except entries for which keep returns true, and returns
    // true only if p itself is gone. A kept entry leaves each folder above it non-empty, so those
    // stay too: for docs holding a kept x and a plain y, y is removed, x and docs stay, and false
    // comes back. An empty keep removes everything.
    static bool removeKeeping(const fsys::path& p, const std::function<bool(const std::string&)>& keep) {
        if (keep && keep(p.string()))
            return false;
        std::error_code ec;
        bool empty = true;
        // symlink_status keeps a symlinked folder from being descended into; only the link itself
        // is removed.
        if (fsys::is_directory(fsys::symlink_status(p, ec)))
            for (const auto& e : fsys::directory_iterator(p, ec))
                empty = removeKeeping(e.path(), keep) && empty;
        // Removing a folder that still has entries fails and returns false. Errors go into ec
        // instead of being thrown.
        return empty && fsys::remove(p, ec);
    }

    // Only records the call; no permission is changed on disk.
    void allowOwnerWrite(const std::string& path) override { record({"allowOwnerWrite", path, {}}); }

    // The calls of one kind, by path.
    std::vector<std::string> pathsOf(const std::string& op) const {
        // Paths come in call order, and a path asked for twice appears twice.
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.op == op)
                out.push_back(c.path);
        return out;
    }

private:
    // The call is appended before onCall runs, so the hook already finds it in calls. The hook
    // also runs for paths that failOn will then refuse.
    void record(Call call) {
        calls.push_back(call);
        if (onCall)
            onCall(call);
    }
    // Converts element by element to UTF-16, then to UTF-8.
    static std::string text(const ferry::SecureWString& s) {
        return ferry::text::toUtf8(std::u16string(s.begin(), s.end()));
    }
    // A file that cannot be opened yields an empty string instead of an error.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Looks the path up exactly as given, with no normalisation, so keys must be spelled the way
    // the flows pass them.
    std::optional<ferry::mac::WorkOutcome> failure(const std::string& path) const {
        const auto it = failOn.find(path);
        if (it == failOn.end())
            return std::nullopt;
        return ferry::mac::WorkOutcome::failed(it->second);
    }
    // Refuses with Exists when out is taken and replace is false. Otherwise it truncates out and
    // writes content as it stands.
    static ferry::mac::WorkOutcome write(const std::string& out, const std::string& content, bool replace) {
        if (fsys::exists(fsys::symlink_status(out)) && !replace)
            return ferry::mac::WorkOutcome::failed(ferry::mac::WorkStatus::Exists);
        std::ofstream(out, std::ios::binary | std::ios::trunc) << content;
        return ferry::mac::WorkOutcome::done(out);
    }
    // Offers the file's header each password until one unwraps its key, as the engine does.
    static bool unlock(const std::string& source, ferry::mac::PasswordSource& passwords) {
        // A header that cannot be read ends the search before any password is asked for.
        ByteBuffer header;
        std::uint16_t pad = 0;
        std::uint64_t d = 0;
        if (ferry::macformat::MacFileReader::readHeader(ferry::text::fromUtf8(source), 512, header, pad, d) !=
            0)
            return false;
        // The LockedFile carries the path and 1 or 0 password keys, counted the same way inspect
        // counts them.
        const ferry::mac::LockedFile file{source,
                                          ferry::macformat::MacFileReader::hasPasswordKey(header) ? 1 : 0};
        // The loop ends when the source offers no more passwords. Each offered password is checked
        // with a fresh parser against the header read above.
        while (auto password = passwords.nextPassword(file)) {
            ByteBuffer iv;
            ferry::SecureBuffer fek, success;
            // Only the result code is used; the unwrapped key, the IV and the success buffer are
            // discarded.
            const bool opened =
                ferry::macformat::RSFileParser().getFileEncryptionKeyFromXML(
                    header,
                    test_support::passwordRequest({std::u16string(password->begin(), password->end())}), iv,
                    fek, success) == 0;
            // Every attempt, good or bad, is passed to tried before the loop either goes on or
            // returns.
            passwords.tried(file, *password, opened);
            if (opened)
                return true;
        }
        return false;
    }

    // The last number makeUniqueFolder used. It starts at 0, so the first name ends in 1.
    int m_unique = 0;
};

} // namespace mactest
