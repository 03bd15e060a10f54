// decrypt, verify and encrypt: the commands that unlock files and write outputs.
#include "codec.h"
#include "commands.h"
#include "pipeline.h"
#include "policy_bridge.h"
#include "progress.h"
#include "runner.h"
#include "session.h"
#include "walk.h"

#include "container/file_format.h"
#include "platform/io_seam.h"
#include "platform/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ferry::cli {

namespace {

std::string plainNameFor(const fs::path& encrypted) {
    return ferry::text::toUtf8(
        ferry::format::plaintextName(ferry::text::fromUtf8(encrypted.filename().native())));
}

bool pathExists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Creates the output folders (parents first) and removes leftovers of interrupted runs in them.
void prepareFolders(const fs::path& root, const std::vector<fs::path>& relative, Reporter& reporter) {
    std::set<fs::path> done;
    auto make = [&](const fs::path& dir) {
        if (!done.insert(dir).second)
            return;
        std::error_code ec;
        bool created = fs::create_directories(dir, ec);
        if (ec)
            reporter.failed(dir.string(), "cannot create folder: " + ec.message());
        else if (!created)
            removeLeftovers(dir); // a new folder has none
    };
    make(root);
    for (const auto& rel : relative)
        make(root / rel);
}

// Asks once per file whether an existing output may be replaced, when there is a terminal to ask on.
class OverwritePolicy {
public:
    explicit OverwritePolicy(bool overwrite)
        : m_overwrite(overwrite), m_canAsk(::isatty(STDIN_FILENO) == 1) {}
    bool canAsk() const { return m_canAsk; }
    bool mayReplace(const fs::path& p) {
        if (m_overwrite)
            return true;
        if (!m_canAsk)
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_all)
            return true;
        std::cerr << "ferry: " << p.string() << " exists. Replace it? [y/N/a(ll)] " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer))
            return false;
        if (answer == "a" || answer == "A" || answer == "all")
            m_all = true;
        return m_all || answer == "y" || answer == "Y" || answer == "yes";
    }

private:
    bool m_overwrite;
    bool m_canAsk;
    bool m_all = false;
    std::mutex m_mutex;
};

// True when `encrypted` unlocks with the request and decrypts to exactly the bytes of `original`.
bool isEncryptedCopyOf(const fs::path& encrypted, const fs::path& original,
                       std::span<const std::uint8_t> request, const ferry::platform::VolumeInfo& volumes,
                       Progress& progress) {
    try {
        std::optional<EncryptedFileFacts> facts = recognise(encrypted, volumes);
        if (!facts)
            return false;
        FileKey key = unlock(*facts, request, true);
        CompareWithOriginal compare(original, plaintextLength(*facts));
        decryptContent(
            encrypted, *facts, key.fek,
            [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                compare.compare(offset, data, n);
            },
            progress, &interruptFlag());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int finish(Reporter& reporter, const std::string& summary) {
    if (interruptFlag().load()) {
        std::cerr << "ferry: interrupted; every item is either as it was or finished\n";
        return kExitItemFailed;
    }
    if (reporter.successes() > 0 || reporter.failures() == 0)
        reporter.note(summary);
    return reporter.failures() ? kExitItemFailed : kExitOk;
}

std::uint64_t totalSize(const std::vector<SourceFile>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files)
        total += f.size;
    return total;
}

std::string count(int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Runs the work of one item; a failure becomes that item's line on stderr, an interruption nothing.
void guardItem(Reporter& reporter, const std::string& item, const std::function<void()>& work) {
    try {
        work();
    } catch (const Cancelled&) {
    } catch (const std::system_error& e) {
        reporter.failed(item, e.code().value() == ENOSPC ? "no space left on the destination" : e.what());
    } catch (const std::exception& e) {
        reporter.failed(item, e.what());
    }
}

void reportWalkProblems(const WalkResult& walk, Reporter& reporter) {
    for (const auto& p : walk.problems)
        reporter.failed(p.item, p.reason);
}

// What decrypt and verify share: the credentials to unlock with, and the files to work on.
struct UnlockRun {
    Credentials credentials;
    ferry::SecureBuffer request;
    bool havePasswords = false;
    WalkResult walk;
};

UnlockRun prepareUnlockRun(const CredentialOptions& options, const std::vector<std::string>& paths,
                           bool wantSizes, Reporter& reporter) {
    startCrypto();
    UnlockRun run;
    run.credentials = gatherCredentials(options, false, true);
    offerCertificates(run.credentials);
    run.request = buildKeyRequest(run.credentials.passwords);
    run.havePasswords = !run.credentials.passwords.empty();
    run.walk = walkInputs(paths, wantSizes);
    reportWalkProblems(run.walk, reporter);
    return run;
}

} // namespace

int runDecrypt(const DecryptOptions& options) {
    Reporter reporter("decrypt", options.out);
    const bool showProgress = Progress::stderrIsTerminal() && !options.out.quiet;
    UnlockRun run = prepareUnlockRun(options.credentials, options.paths, showProgress, reporter);
    const WalkResult& walk = run.walk;
    const ferry::SecureBuffer& request = run.request;
    const bool havePasswords = run.havePasswords;
    const fs::path dest(options.destination);
    prepareFolders(dest, walk.folders, reporter);

    FolderVolumeInfo volumes;
    OverwritePolicy overwrite(options.overwrite);
    CommitBatch batch(reporter);
    Progress progress(totalSize(walk.files), showProgress);

    runParallel(walk.files.size(), workerCount(), [&](std::size_t i) {
        const SourceFile& src = walk.files[i];
        const std::string item = src.path.string();
        guardItem(reporter, item, [&] {
            std::optional<EncryptedFileFacts> facts = recognise(src.path, volumes);
            fs::path folder = dest / src.relativeDir;
            fs::path target = folder / (facts ? plainNameFor(src.path) : src.path.filename().string());
            // Without a question to ask, an existing output is found by the rename, which never replaces it.
            bool replace = options.overwrite;
            if (!replace && overwrite.canAsk() && pathExists(target)) {
                replace = overwrite.mayReplace(target);
                if (!replace)
                    throw ItemError("the output exists: " + target.string() + " (use --overwrite)");
            }
            auto temp = std::make_unique<TempFile>(folder);
            TempFile* out = temp.get();
            Sink sink = [out](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                out->writeAt(offset, data, n);
            };
            std::uint64_t written = 0;
            if (facts) {
                FileKey key = unlock(*facts, request, havePasswords);
                decryptContent(src.path, *facts, key.fek, sink, progress, &interruptFlag());
                written = plaintextLength(*facts);
            } else {
                // Plain files are copied unchanged.
                int fd = ferry::io::openFile(src.path.c_str(), O_RDONLY | O_NOFOLLOW);
                if (fd < 0)
                    throw ItemError(std::string("cannot open: ") + std::strerror(errno));
                ferry::SecureBuffer buf(1 << 20);
                for (;;) {
                    ssize_t n = ferry::io::readFull(fd, buf.data(), buf.size());
                    if (n < 0) {
                        int e = errno;
                        ::close(fd);
                        throw ItemError(std::string("read failed: ") + std::strerror(e));
                    }
                    if (n == 0)
                        break;
                    out->write(buf.data(), static_cast<std::size_t>(n));
                    progress.add(static_cast<std::uint64_t>(n));
                    written += static_cast<std::uint64_t>(n);
                }
                ::close(fd);
            }
            CommitBatch::Entry entry;
            entry.temp = std::move(temp);
            entry.finalPath = target;
            entry.overwrite = replace;
            entry.item = item;
            entry.onSuccess = [&reporter, item, target, plain = !facts] {
                reporter.succeeded((plain ? "copied " : "decrypted ") + item + " -> " + target.string());
            };
            batch.add(std::move(entry), written);
        });
    });
    batch.flush();
    progress.finish();
    return finish(reporter, "decrypted " + count(reporter.successes(), "file") + " to " + dest.string());
}

int runVerify(const VerifyOptions& options) {
    Reporter reporter("verify", options.out);
    const bool showProgress = Progress::stderrIsTerminal() && !options.out.quiet;
    UnlockRun run = prepareUnlockRun(options.credentials, options.paths, showProgress, reporter);
    const WalkResult& walk = run.walk;
    const ferry::SecureBuffer& request = run.request;
    const bool havePasswords = run.havePasswords;
    std::set<std::string> named(options.paths.begin(), options.paths.end());
    FolderVolumeInfo volumes;
    Progress progress(totalSize(walk.files), showProgress);
    std::atomic<int> skipped{0};

    runParallel(walk.files.size(), workerCount(), [&](std::size_t i) {
        const SourceFile& src = walk.files[i];
        const std::string item = src.path.string();
        guardItem(reporter, item, [&] {
            std::optional<EncryptedFileFacts> facts = recognise(src.path, volumes);
            if (!facts) {
                if (named.count(item))
                    throw ItemError("not an encrypted file");
                skipped.fetch_add(1);
                return;
            }
            FileKey key = unlock(*facts, request, havePasswords);
            std::atomic<std::uint64_t> plain{0};
            decryptContent(
                src.path, *facts, key.fek,
                [&](std::uint64_t, const std::uint8_t*, std::size_t n) { plain += n; }, progress,
                &interruptFlag());
            reporter.countSuccess();
            reporter.succeeded("ok " + item + " (" + std::to_string(plain.load()) + " bytes)");
        });
    });
    progress.finish();
    std::string summary = "verified " + count(reporter.successes(), "encrypted file");
    if (skipped > 0)
        summary += " (" + count(skipped.load(), "plain file") + " skipped)";
    return finish(reporter, summary);
}

int runEncrypt(const EncryptOptions& options) {
    Reporter reporter("encrypt", options.out);
    startCrypto();
    const PolicyInForce policy = loadPolicyInForce();
    Credentials credentials = gatherCredentials(options.credentials, true, true);

    if (options.flavour == Flavour::Mac && (!credentials.recipients.empty() || !credentials.upcKeys.empty()))
        throw UsageError("--flavour mac encrypts with passwords only");
    if (credentials.passwords.empty() && credentials.recipients.empty() && credentials.upcKeys.empty())
        throw UsageError(
            "no password, certificate or workstation key to encrypt with (--password-file, --ask, "
            "FERRY_PASSWORD, --cert, --upc-key)");
    for (const auto& pw : credentials.passwords)
        if (auto rejection = policy.checkNewPassword(pw))
            throw UsageError(*rejection);
    policy.checkMethods(!credentials.passwords.empty(), !credentials.recipients.empty());

    EncryptSettings settings;
    settings.aesBits = options.aesBits;
    settings.hashChoice = options.hash2 || policy.alternateHash() ? 1 : 0;
    settings.flavour = options.flavour;
    if (options.flavour == Flavour::Mac) {
        settings.hashChoice = 0;
    } else {
        policy.addPolicyKeys(credentials); // administrator key and default certificate, when enabled
    }
    offerCertificates(credentials);
    settings.requestTLV = buildKeyRequest(credentials);
    const ferry::SecureBuffer unlockRequest = buildKeyRequest(credentials.passwords);

    WalkResult walk = walkInputs(options.paths);
    reportWalkProblems(walk, reporter);
    const fs::path dest(options.destination);
    if (!options.inPlace) {
        prepareFolders(dest, walk.folders, reporter);
    } else {
        std::set<fs::path> sourceFolders;
        for (const auto& f : walk.files)
            sourceFolders.insert(f.path.parent_path().empty() ? fs::path(".") : f.path.parent_path());
        for (const auto& folder : sourceFolders)
            removeLeftovers(folder);
    }

    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec);
    FolderVolumeInfo volumes;
    OverwritePolicy overwrite(options.overwrite);
    CommitBatch batch(reporter);
    Progress progress(totalSize(walk.files) * (options.inPlace && options.verify ? 2 : 1),
                      Progress::stderrIsTerminal() && !options.out.quiet);
    std::atomic<int> leftAlone{0}, leftEmpty{0};

    runParallel(walk.files.size(), workerCount(), [&](std::size_t i) {
        const SourceFile& src = walk.files[i];
        const std::string item = src.path.string();
        guardItem(reporter, item, [&] {
            std::error_code cec;
            if (!self.empty() && fs::canonical(src.path, cec) == self)
                throw ItemError("this is the ferry program itself; it is not encrypted");
            if (recognise(src.path, volumes)) {
                leftAlone.fetch_add(1);
                reporter.succeeded("left alone (already encrypted) " + item);
                return;
            }
            if (src.size == 0) {
                // Nothing to protect, and the format's writers refuse empty content.
                leftEmpty.fetch_add(1);
                reporter.succeeded("left alone (empty) " + item);
                return;
            }
            fs::path folder = options.inPlace
                                  ? (src.path.parent_path().empty() ? fs::path(".") : src.path.parent_path())
                                  : dest / src.relativeDir;
            fs::path target = folder / (src.path.filename().string() + ".xml");
            bool replace = false;
            if (pathExists(target)) {
                // An interrupted in-place run may have left the finished encrypted copy beside the original:
                // when it decrypts to exactly the original, only the wipe remains to be done.
                if (options.inPlace && !credentials.passwords.empty() &&
                    isEncryptedCopyOf(target, src.path, unlockRequest, volumes, progress)) {
                    CommitBatch::Entry entry;
                    entry.finalPath = target;
                    entry.item = item;
                    entry.wipeAfter = src.path;
                    entry.onSuccess = [&reporter, item, target] {
                        reporter.succeeded("encrypted " + item + " -> " + target.string() +
                                           " (finished an interrupted run)");
                    };
                    batch.add(std::move(entry), 0);
                    return;
                }
                replace = overwrite.mayReplace(target);
                if (!replace)
                    throw ItemError("the output exists: " + target.string() + " (use --overwrite)");
            }
            std::uint32_t sector = ferry::platform::kDefaultSectorSize;
            if (!volumes.sectorSize(folder.string(), sector) || !ferry::format::isUsableAlignment(sector))
                sector = ferry::platform::kDefaultSectorSize;

            auto temp = std::make_unique<TempFile>(folder);
            FileKey key = encryptFileTo(src.path, temp->fd(), sector, settings, progress, &interruptFlag());
            if (options.inPlace && options.verify) {
                // Read the new file back as any reader would, unlock it, and compare with the original.
                std::optional<EncryptedFileFacts> facts = recognise(temp->path(), volumes);
                if (!facts)
                    throw ItemError("the encrypted file is not recognised; the original was kept");
                if (!credentials.passwords.empty()) {
                    FileKey again = unlock(*facts, unlockRequest, true);
                    if (again.fek != key.fek)
                        throw ItemError("the encrypted file does not unlock; the original was kept");
                }
                CompareWithOriginal original(src.path, plaintextLength(*facts));
                decryptContent(
                    temp->path(), *facts, key.fek,
                    [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                        original.compare(offset, data, n);
                    },
                    progress, &interruptFlag());
            }
            CommitBatch::Entry entry;
            entry.temp = std::move(temp);
            entry.finalPath = target;
            entry.overwrite = replace;
            entry.item = item;
            if (options.inPlace)
                entry.wipeAfter = src.path;
            entry.onSuccess = [&reporter, item, target] {
                reporter.succeeded("encrypted " + item + " -> " + target.string());
            };
            batch.add(std::move(entry), src.size);
        });
    });
    batch.flush();
    progress.finish();
    std::string summary = "encrypted " + count(reporter.successes(), "file");
    if (leftAlone > 0)
        summary += " (" + count(leftAlone.load(), "file") + " already encrypted, left alone)";
    if (leftEmpty > 0)
        summary += " (" + count(leftEmpty.load(), "empty file") + " left as it was)";
    return finish(reporter, summary);
}

} // namespace ferry::cli
