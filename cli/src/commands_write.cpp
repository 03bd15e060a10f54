// decrypt, verify and encrypt: the command loops over the engine's item operations.
#include "commands.h"
#include "credentials.h"
#include "policy_bridge.h"
#include "progress.h"
#include "report.h"
#include "signals.h"
#include "text.h"

#include "app/program_files.h"
#include "engine/folder.h"
#include "engine/leftovers.h"
#include "engine/operations.h"
#include "engine/parallel.h"
#include "engine/run.h"
#include "engine/walk.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system_info.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

namespace ferry::cli {

namespace engine = ferry::engine;

namespace {

// Which of the walked files are program files (see app/program_files.h), with what protects the drive
// each one is on read once per drive.
std::vector<bool> programFilesAmong(const std::vector<engine::WalkedFile>& files) {
    // The running executable's own path, checked on every drive, including the tool started some
    // other way.
    const std::string self = ferry::platform::systemInfo().executablePath();
    const app::ProgramFiles own = app::ProgramFiles::forDrive({}, self);
    std::map<std::string, app::ProgramFiles> drives;        // by the drive's top, read once each
    std::map<std::string, const app::ProgramFiles*> folders; // by the folder the files are in
    std::vector<bool> out(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Files with no folder are keyed as ".".
        const std::string folder = files[i].source.folder ? files[i].source.folder->path() : std::string(".");
        auto it = folders.find(folder);
        if (it == folders.end()) {
            const app::ProgramFiles* programs = &own;
            // With no drive top found, the files are checked only against the tool's own files.
            if (const auto top = app::ProgramFiles::driveTopOf(folder.empty() ? "." : folder)) {
                auto drive = drives.find(*top);
                if (drive == drives.end())
                    drive = drives.emplace(*top, app::ProgramFiles::forDrive(*top, self)).first;
                programs = &drive->second;
            }
            it = folders.emplace(folder, programs).first;
        }
        // Matches by path and also by device and inode, so another name for the same file is
        // caught.
        out[i] = it->second->contains(files[i].source.path(), {files[i].device, files[i].inode});
    }
    return out;
}

// Replaces existing outputs with --overwrite; otherwise asks once per file when there is a terminal to
// ask on ("a" answers yes for the rest), and keeps them when there is none.
class OverwritePrompt final : public engine::OverwriteDecision {
public:
    // Asking is possible only when standard input is a terminal, and this is decided once, when
    // the prompt is made.
    explicit OverwritePrompt(bool overwrite)
        : m_overwrite(overwrite), m_canAsk(ferry::platform::isTerminal(ferry::platform::StandardStream::Input)) {}
    // Lets the engine know ahead of time that every existing output will be kept.
    bool alwaysKeeps() const override { return !m_overwrite && !m_canAsk; }
    engine::OverwriteAnswer existing(const std::string& target, const std::string&) override {
        if (m_overwrite)
            return engine::OverwriteAnswer::Replace;
        if (!m_canAsk)
            return engine::OverwriteAnswer::Keep;
        // Parallel workers may reach this at once; the lock keeps one question on the terminal at
        // a time and makes m_all visible to all of them.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_all)
            return engine::OverwriteAnswer::Replace;
        std::cerr << "ferry: " << escapeForTerminal(target) << " exists. Replace it? [y/N/a(ll)] "
                  << std::flush;
        std::string answer;
        // End of input counts as no.
        if (!std::getline(std::cin, answer))
            return engine::OverwriteAnswer::Keep;
        if (answer == "a" || answer == "A" || answer == "all")
            m_all = true;
        // "a" also replaces the file it was given for, not only the ones after it.
        return m_all || answer == "y" || answer == "Y" || answer == "yes" ? engine::OverwriteAnswer::Replace
                                                                          : engine::OverwriteAnswer::Keep;
    }

private:
    bool m_overwrite;
    bool m_canAsk;
    bool m_all = false;
    std::mutex m_mutex;
};

int finish(Reporter& reporter, const std::string& summary) {
    // An interruption always ends with the failure code, and the summary is not printed.
    if (interrupted()) {
        std::cerr << "ferry: interrupted; every item is either as it was or finished\n";
        return kExitItemFailed;
    }
    // The summary is left out only when every item failed.
    if (reporter.successes() > 0 || reporter.failures() == 0)
        reporter.note(summary);
    return reporter.failures() ? kExitItemFailed : kExitOk;
}

std::uint64_t totalSize(const engine::WalkResult& walk) {
    std::uint64_t total = 0;
    for (const auto& f : walk.files)
        total += f.size;
    return total;
}

std::string count(int n, const char* what) {
    // Adds a plural "s" for every count but 1: "1 file", "0 files".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

void reportWalkProblems(const engine::WalkResult& walk, Reporter& reporter) {
    for (const auto& p : walk.problems)
        reporter.failed(p, p.path);
}

// Opens (making it when missing) the folder a user named as the destination.
std::shared_ptr<engine::Folder> destinationRoot(const std::string& path) {
    std::error_code ec;
    // An error here is not checked; Folder::open below then reports why the folder cannot be used.
    std::filesystem::create_directories(path, ec);
    int error = 0;
    auto root = engine::Folder::open(path, error);
    if (!root)
        throw UsageError("cannot use the destination " + escapeForTerminal(path) + ": " +
                         std::strerror(error));
    return root;
}

// Makes the output folders of a walk (empty ones included), reporting those that cannot be made.
void makeFolders(engine::FolderTree& tree, const engine::WalkResult& walk, Reporter& reporter) {
    for (const auto& relative : walk.folders) {
        engine::Outcome failure;
        // A folder that fails here also fails again for each file in it, when the worker calls
        // tree.at for that file.
        if (!tree.at(relative, failure))
            reporter.failed(failure, failure.path);
    }
}

// What every write command shares: the walk, the progress line, the run with its batched commits, and
// the report of each item's outcome (now, or once its batch is committed).
class CommandRun {
public:
    // Members are built in declaration order, so reporter and progress exist before run, which is
    // given &progress and a callback into report.
    CommandRun(const char* command, const Output& out, engine::KeyProvider* keys,
               engine::OverwriteDecision* overwrite, std::uint64_t totalBytes)
        : reporter(command, out), progress(totalBytes, Progress::stderrIsTerminal() && !out.quiet),
          run(engine::Seams{keys, overwrite, &progress, &interruptToken()},
              engine::RunOptions{
                  true, [this](const std::string& item, const engine::Outcome& o) { report(item, o); }}) {}

    // Reports an outcome; `success` words a success line for --verbose.
    void report(const std::string& item, const engine::Outcome& o) {
        // Pending outcomes are reported again through the run's callback once their batch is
        // committed, so they are not counted twice.
        if (o.pending)
            return;
        // Cancelled items are left out of the report entirely; finish() tells of the interruption
        // instead.
        if (o.reason == engine::Reason::Cancelled)
            return;
        if (o.skipped()) {
            // Skips go to onSkip and never to countSuccess, so they are not in the success count.
            onSkip(item, o);
            return;
        }
        if (!o.ok()) {
            reporter.failed(o, item);
            return;
        }
        reporter.countSuccess();
        if (o.keptOtherNames)
            reporter.warning(item, "other names (hard links) of this file remain: only this one was removed, "
                                   "its data was not overwritten");
        if (onSuccess)
            reporter.succeeded(onSuccess(item, o));
    }

    void finish() {
        // Committing the remaining batches may still report outcomes and advance progress, so the
        // progress line is closed after it.
        run.finish();
        progress.finish();
    }

    Reporter reporter;
    Progress progress;
    engine::Run run;
    std::function<std::string(const std::string&, const engine::Outcome&)> onSuccess;
    // By default a skip is silent.
    std::function<void(const std::string&, const engine::Outcome&)> onSkip = [](const std::string&,
                                                                                const engine::Outcome&) {};
};

} // namespace

int runDecrypt(const DecryptOptions& options) {
    Credentials credentials = gatherCredentials(options.credentials, false, true);
    offerCertificates(credentials);
    engine::FixedKeys keys(unlockKeys(credentials));
    OverwritePrompt overwrite(options.overwrite);
    const bool showProgress = Progress::stderrIsTerminal() && !options.out.quiet;
    const engine::WalkResult walk = engine::walk(options.paths, showProgress);
    // Progress is sized before any work, from the sizes the walk recorded.
    CommandRun cmd("decrypt", options.out, &keys, &overwrite, totalSize(walk));
    cmd.onSuccess = [](const std::string& item, const engine::Outcome& o) {
        return (o.copiedPlain ? "copied " : "decrypted ") + escapeForTerminal(item) + " -> " +
               escapeForTerminal(o.output);
    };
    reportWalkProblems(walk, cmd.reporter);
    // The destination is opened, or created, before any worker starts.
    engine::FolderTree tree(destinationRoot(options.destination), true);
    makeFolders(tree, walk, cmd.reporter);
    // The run is given every source before the parallel loop.
    cmd.run.addSources(walk.files);

    engine::runParallel(walk.files.size(), engine::workerCount(), &interruptToken(), [&](std::size_t i) {
        const engine::WalkedFile& f = walk.files[i];
        engine::Outcome failure;
        // The output folder mirrors the file's place relative to the walked root.
        auto folder = tree.at(f.relative, failure);
        cmd.report(f.source.path(), folder ? engine::decryptItem(cmd.run, f.source, folder) : failure);
    });
    cmd.finish();
    return finish(cmd.reporter, "decrypted " + count(cmd.reporter.successes(), "file") + " to " +
                                    escapeForTerminal(options.destination));
}

int runVerify(const VerifyOptions& options) {
    Credentials credentials = gatherCredentials(options.credentials, false, true);
    offerCertificates(credentials);
    engine::FixedKeys keys(unlockKeys(credentials));
    const bool showProgress = Progress::stderrIsTerminal() && !options.out.quiet;
    const engine::WalkResult walk = engine::walk(options.paths, showProgress);
    // No overwrite decision is passed here.
    CommandRun cmd("verify", options.out, &keys, nullptr, totalSize(walk));
    reportWalkProblems(walk, cmd.reporter);
    // Exact path strings as given, used to tell files named directly from files found inside a
    // named folder.
    const std::set<std::string> named(options.paths.begin(), options.paths.end());
    std::atomic<int> skipped{0};

    engine::runParallel(walk.files.size(), engine::workerCount(), &interruptToken(), [&](std::size_t i) {
        const engine::WalkedFile& f = walk.files[i];
        const std::string item = f.source.path();
        std::uint64_t plain = 0;
        const engine::Outcome o = engine::verifyItem(cmd.run, f.source, {}, &plain);
        // Plain files met inside folders are skipped; named on their own, they are an error.
        if (o.reason == engine::Reason::NotEncrypted && !named.count(item)) {
            // Skipped plain files are counted but never passed to report.
            skipped.fetch_add(1);
            return;
        }
        cmd.report(item, o);
        // The "ok" line with the plaintext size is added on top of what report already recorded.
        if (o.ok())
            cmd.reporter.succeeded("ok " + escapeForTerminal(item) + " (" + std::to_string(plain) +
                                   " bytes)");
    });
    cmd.finish();
    std::string summary = "verified " + count(cmd.reporter.successes(), "encrypted file");
    if (skipped > 0)
        summary += " (" + count(skipped.load(), "plain file") + " skipped)";
    return finish(cmd.reporter, summary);
}

int runEncrypt(const EncryptOptions& options) {
    const PolicyInForce policy = loadPolicyInForce();
    Credentials credentials = gatherCredentials(options.credentials, true, true);

    // The Mac layout takes exactly one password and no certificates or workstation keys.
    if (options.flavour == Flavour::Mac &&
        (!credentials.recipients.empty() || !credentials.upcKeys.empty() || credentials.passwords.size() > 1))
        throw UsageError("--flavour mac encrypts with one password only");
    if (credentials.passwords.empty() && credentials.recipients.empty() && credentials.upcKeys.empty())
        throw UsageError(
            "no password, certificate or workstation key to encrypt with (--password-file, --ask, "
            "FERRY_PASSWORD, --cert, --upc-key-file, --upc-key)");
    // Every password is checked against the policy's rules, and the first rejection ends the
    // command.
    for (const auto& pw : credentials.passwords)
        if (auto rejection = policy.checkNewPassword(pw))
            throw UsageError(*rejection);
    policy.checkMethods(!credentials.passwords.empty(), !credentials.recipients.empty());

    engine::EncryptSettings settings;
    settings.aesBits = options.aesBits;
    // --hash2 or the policy's alternateHash selects 1; the Mac layout then forces 0 whatever was
    // chosen.
    settings.hashChoice = options.hash2 || policy.alternateHash() ? 1 : 0;
    if (options.flavour == Flavour::Mac) {
        settings.layout = engine::Layout::Mac;
        settings.hashChoice = 0;
    } else {
        policy.addPolicyKeys(credentials); // administrator key and default certificate, when enabled
    }
    // Certificates are offered after the policy keys are added, and the wrapping keys are built
    // from the final set.
    offerCertificates(credentials);
    settings.keys = wrappingKeys(credentials);

    OverwritePrompt overwrite(options.overwrite);
    const engine::WalkResult walk =
        engine::walk(options.paths, Progress::stderrIsTerminal() && !options.out.quiet);
    CommandRun cmd("encrypt", options.out, nullptr, &overwrite,
                   totalSize(walk) * (options.inPlace && options.verify ? 2 : 1));
    cmd.onSuccess = [](const std::string& item, const engine::Outcome& o) {
        return "encrypted " + escapeForTerminal(item) + " -> " + escapeForTerminal(o.output) +
               (o.finishedEarlierRun ? " (finished an interrupted run)" : "");
    };
    std::atomic<int> leftAlone{0}, leftEmpty{0};
    cmd.onSkip = [&](const std::string& item, const engine::Outcome& o) {
        // Any skip other than an empty file is counted as already encrypted.
        const bool empty = o.reason == engine::Reason::EmptyFile;
        (empty ? leftEmpty : leftAlone).fetch_add(1);
        cmd.reporter.succeeded((empty ? "left alone (empty) " : "left alone (already encrypted) ") +
                               escapeForTerminal(item));
    };
    reportWalkProblems(walk, cmd.reporter);
    std::unique_ptr<engine::FolderTree> tree;
    if (options.inPlace) {
        // Leftovers are removed once for each distinct folder, found by its Folder pointer, before
        // any file in it is encrypted.
        std::set<const engine::Folder*> cleaned;
        for (const auto& f : walk.files)
            if (cleaned.insert(f.source.folder.get()).second)
                engine::removeLeftovers(*f.source.folder);
    } else {
        tree = std::make_unique<engine::FolderTree>(destinationRoot(options.destination), true);
        makeFolders(*tree, walk, cmd.reporter);
    }
    // Sources are added only after leftovers are removed, or after the output folders are made.
    cmd.run.addSources(walk.files);

    // Program files are never encrypted: the tool's own file (also when it was started through the
    // dynamic loader) and, on a drive that carries the programs, the drive's own program files. Named
    // directly, one is refused; met in a folder, it is passed by without a word.
    const std::vector<bool> programFile = programFilesAmong(walk.files);
    // This only affects in-place encryption; encryptItem below is not given it.
    const engine::Verification verification =
        options.verify ? engine::Verification::Full : engine::Verification::KeysOnly;

    engine::runParallel(walk.files.size(), engine::workerCount(), &interruptToken(), [&](std::size_t i) {
        const engine::WalkedFile& f = walk.files[i];
        const std::string item = f.source.path();
        if (programFile[i]) {
            // An empty relative path means the file was named directly.
            if (f.relative.empty())
                cmd.reporter.failed(item, "this is one of the programs' own files; it is not encrypted");
            return;
        }
        if (options.inPlace) {
            cmd.report(item, engine::encryptInPlace(cmd.run, f.source, settings, verification));
            return;
        }
        engine::Outcome failure;
        // `tree` is set whenever encryption is not in place, which is the only way to reach this
        // line.
        auto folder = tree->at(f.relative, failure);
        cmd.report(item, folder ? engine::encryptItem(cmd.run, f.source, folder, settings) : failure);
    });
    cmd.finish();
    std::string summary = "encrypted " + count(cmd.reporter.successes(), "file");
    if (leftAlone > 0)
        summary += " (" + count(leftAlone.load(), "file") + " already encrypted, left alone)";
    if (leftEmpty > 0)
        summary += " (" + count(leftEmpty.load(), "empty file") + " left as it was)";
    return finish(cmd.reporter, summary);
}

} // namespace ferry::cli
