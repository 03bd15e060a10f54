/*
 * Implements the Mac file work on top of the shared engine. Each operation opens its source, and
 * any destination folder, through OneItem. It then builds one eng::Run holding only the callbacks
 * it needs and turns the engine's Outcome into a WorkOutcome with toWork. Decryption and
 * inspection read with the Mac layout, and encryption uses macSettings. Passwords reach the engine
 * through PasswordKeys, which asks the flow's PasswordSource one at a time and reports each try
 * back. Folder, rename and permission helpers call the I/O layer directly and map errno through
 * fromErrno.
 */
#include "macfiles/engine_file_work.h"

#include "mac/file_row.h"
#include "mac/path_text.h"

#include "engine/folder.h"
#include "engine/operations.h"
#include "engine/tree_removal.h"
#include "engine/run.h"
#include "engine/walk.h"
#include "macformat/mac_file_reader.h"
#include "platform/io_seam.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using ferry::macformat::MacFileReader;

namespace ferry::mac {

namespace eng = ferry::engine;

namespace {

// Every result keeps the engine's error code, but only Reason::None carries the output and
// keptOtherNames. Wrong, missing or cancelled keys become NotOpened, and certificate or
// workstation-key needs become NoPasswordKey.
WorkOutcome toWork(const eng::Outcome& o) {
    WorkOutcome w;
    w.error = o.error;
    switch (o.reason) {
    case eng::Reason::None:
        w.status = WorkStatus::Done;
        w.output = o.output;
        w.keptOtherNames = o.keptOtherNames;
        return w;
    case eng::Reason::AlreadyEncrypted:
        w.status = WorkStatus::AlreadyEncrypted;
        return w;
    case eng::Reason::EmptyFile:
        w.status = WorkStatus::EmptyFile;
        return w;
    case eng::Reason::WrongKey:
    case eng::Reason::NoKeyGiven:
    case eng::Reason::Cancelled:
        w.status = WorkStatus::NotOpened;
        return w;
    case eng::Reason::NeedsCertificate:
    case eng::Reason::NeedsWorkstationKey:
        w.status = WorkStatus::NoPasswordKey;
        return w;
    case eng::Reason::Damaged:
        w.status = WorkStatus::Damaged;
        return w;
    case eng::Reason::OutputExists:
        w.status = WorkStatus::Exists;
        return w;
    case eng::Reason::NoSpace:
        w.status = WorkStatus::NoSpace;
        return w;
    case eng::Reason::NotEncrypted:
    case eng::Reason::NotRegularFile:
    case eng::Reason::IoError:
    case eng::Reason::Conflict:
    case eng::Reason::SymbolicLink:
    case eng::Reason::ReservedName:
    case eng::Reason::SourceChanged:
    case eng::Reason::VerifyFailed:
    case eng::Reason::NoUsableRecipient:
    case eng::Reason::CryptoFailed:
        break;
    }
    w.status = WorkStatus::Failed; // every reason is named above, so that a new one is decided here
    return w;
}

// EEXIST maps to Exists, ENOSPC and EDQUOT map to NoSpace, and any other value maps to Failed,
// with the code kept in each case.
WorkOutcome fromErrno(int error) {
    if (error == EEXIST)
        return WorkOutcome::failed(WorkStatus::Exists, error);
    if (error == ENOSPC || error == EDQUOT)
        return WorkOutcome::failed(WorkStatus::NoSpace, error);
    return WorkOutcome::failed(WorkStatus::Failed, error);
}

// The engine asks one password at a time of the flow's password source.
class PasswordKeys final : public eng::KeyProvider {
public:
    explicit PasswordKeys(PasswordSource& source) : m_source(source) {}

    // When the source has no password left, the engine gives up on this file; otherwise it offers
    // a request holding that single password.
    eng::KeyOffer nextKey(const eng::FileToUnlock& file) override {
        auto password = m_source.nextPassword(locked(file));
        if (!password)
            return eng::KeyOffer::giveUp();
        ferry::tlv::KeyRequest keys;
        keys.passwords.push_back(std::move(*password));
        return eng::KeyOffer::tryKeys(std::move(keys));
    }
    // Reports back only offers that carried a password, together with whether that try opened the
    // file.
    void tried(const eng::FileToUnlock& file, const eng::KeyOffer& offer,
               const eng::KeyTry& result) override {
        if (!offer.keys.passwords.empty())
            m_source.tried(locked(file), offer.keys.passwords.front(), result.opened);
    }

private:
    // The flow sees the file's path and its password methods.
    static LockedFile locked(const eng::FileToUnlock& file) {
        return {file.path(), file.methods().passwords};
    }
    PasswordSource& m_source;
};

eng::EncryptSettings macSettings(const SecureWString& password) {
    eng::EncryptSettings settings;
    settings.keys.passwords.push_back(password);
    settings.aesBits = 128; // the Mac writer's 16-byte file key
    settings.hashChoice = 0;
    settings.layout = eng::Layout::Mac;
    return settings;
}

constexpr eng::ReadSettings kMacReader{eng::Layout::Mac};

} // namespace

bool EngineFileWork::isEncryptedFile(const std::string& path) {
    return mac::isEncryptedFile(path);
}

// Returns default facts when the path cannot be opened as a source or the file is not encrypted.
// Damage is taken from either the outcome's reason or the read damage flags.
EncryptedFileFacts EngineFileWork::inspect(const std::string& path) {
    EncryptedFileFacts facts;
    eng::Outcome failure;
    const auto source = eng::sourceAt(path, failure);
    if (!source)
        return facts;
    eng::RunOptions options;
    options.volumes = m_volumes;
    eng::Run run({}, options);
    eng::FileFacts read;
    const eng::Outcome o = eng::inspect(run, *source, read, kMacReader);
    facts.encrypted = read.encrypted;
    if (!facts.encrypted)
        return facts;
    facts.damaged = o.reason == eng::Reason::Damaged || read.damage != eng::Damage::None;
    facts.contentBytes = read.contentLength;
    ByteBuffer header;
    // The UTF-16 header is written low byte first for MacFileReader::hasPasswordKey; for example,
    // u'A' (0x0041) becomes 0x41 then 0x00.
    header.reserve(read.header.size() * 2);
    for (const char16_t unit : read.header) {
        header.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        header.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    facts.passwordKeys = MacFileReader::hasPasswordKey(header) ? 1 : 0;
    return facts;
}

// complete is false as soon as the walk reports any problem. For folder "docs", the folder entry
// {"docs","a","b"} becomes "a/b", and file "x" with relative {"docs","a"} becomes "a/x". The top
// folder itself, of size one, is skipped.
FolderContents EngineFileWork::walk(const std::string& folder) {
    FolderContents out;
    const eng::WalkResult walked = eng::walk({folder}, false);
    out.complete = walked.problems.empty();
    // Paths below the folder named: the walk's first name is the folder's own.
    auto below = [](const std::vector<std::string>& names) {
        std::string path;
        for (std::size_t i = 1; i < names.size(); ++i) {
            if (!path.empty())
                path += '/';
            path += names[i];
        }
        return path;
    };
    for (const auto& f : walked.folders)
        if (f.size() > 1)
            out.folders.push_back(below(f));
    for (const auto& f : walked.files) {
        const std::string inside = below(f.relative);
        out.files.push_back(inside.empty() ? f.source.name : inside + "/" + f.source.name);
    }
    return out;
}

namespace {

// One engine run over one source and (optionally) a destination folder.
struct OneItem {
    std::optional<eng::Source> source;
    std::shared_ptr<eng::Folder> destination;
    std::optional<WorkOutcome> failure;

    // failure is set when the source cannot be opened (mapped by toWork), or when a destination
    // folder is given and cannot be opened (mapped from its errno). Callers must check failure
    // before using source.
    OneItem(const std::string& sourcePath, const std::string* destinationFolder) {
        eng::Outcome o;
        source = eng::sourceAt(sourcePath, o);
        if (!source) {
            failure = toWork(o);
            return;
        }
        if (destinationFolder != nullptr) {
            int error = 0;
            destination = eng::Folder::open(*destinationFolder, error);
            if (!destination)
                failure = fromErrno(error);
        }
    }
};

eng::RunOptions optionsWith(const platform::VolumeInfo* volumes) {
    eng::RunOptions options;
    options.volumes = volumes;
    return options;
}

} // namespace

WorkOutcome EngineFileWork::decrypt(const std::string& source, const std::string& destinationFolder,
                                    PasswordSource& passwords, bool replace) {
    OneItem item(source, &destinationFolder);
    if (item.failure)
        return *item.failure;
    PasswordKeys keys(passwords);
    // FixedOverwrite gives the same answer to every overwrite question: Replace when replace is
    // set, and Keep otherwise.
    eng::FixedOverwrite overwrite(replace ? eng::OverwriteAnswer::Replace : eng::OverwriteAnswer::Keep);
    // Only the key and overwrite callbacks are supplied, and the other two slots stay null.
    eng::Run run({&keys, &overwrite, nullptr, nullptr}, optionsWith(m_volumes));
    return toWork(eng::decryptItem(run, *item.source, item.destination, kMacReader));
}

WorkOutcome EngineFileWork::copy(const std::string& source, const std::string& destinationFolder,
                                 bool replace) {
    OneItem item(source, &destinationFolder);
    if (item.failure)
        return *item.failure;
    eng::FixedOverwrite overwrite(replace ? eng::OverwriteAnswer::Replace : eng::OverwriteAnswer::Keep);
    eng::Run run({nullptr, &overwrite, nullptr, nullptr}, optionsWith(m_volumes));
    return toWork(eng::copyPlainItem(run, *item.source, item.destination));
}

WorkOutcome EngineFileWork::encryptInto(const std::string& source, const std::string& destinationFolder,
                                        const SecureWString& password, bool replace) {
    OneItem item(source, &destinationFolder);
    if (item.failure)
        return *item.failure;
    eng::FixedOverwrite overwrite(replace ? eng::OverwriteAnswer::Replace : eng::OverwriteAnswer::Keep);
    eng::Run run({nullptr, &overwrite, nullptr, nullptr}, optionsWith(m_volumes));
    return toWork(eng::encryptItem(run, *item.source, item.destination, macSettings(password)));
}

WorkOutcome EngineFileWork::encryptInPlace(const std::string& path, const SecureWString& password,
                                           bool replace) {
    OneItem item(path, nullptr);
    if (item.failure)
        return *item.failure;
    eng::FixedOverwrite overwrite(replace ? eng::OverwriteAnswer::Replace : eng::OverwriteAnswer::Keep);
    eng::Run run({nullptr, &overwrite, nullptr, nullptr}, optionsWith(m_volumes));
    // Encrypting in place asks the engine for full verification.
    return toWork(eng::encryptInPlace(run, *item.source, macSettings(password), eng::Verification::Full));
}

WorkOutcome EngineFileWork::decryptToWorkingFolder(const std::string& source,
                                                   const std::string& workingFolder,
                                                   PasswordSource& passwords) {
    OneItem item(source, nullptr);
    if (item.failure)
        return *item.failure;
    PasswordKeys keys(passwords);
    // No overwrite callback is given for the working folder.
    eng::Run run({&keys, nullptr, nullptr, nullptr}, optionsWith(m_volumes));
    return toWork(eng::decryptToWorkingFolder(run, *item.source, workingFolder, kMacReader));
}

WorkOutcome EngineFileWork::makeFolder(const std::string& path) {
    if (io::makeDir(path.c_str(), 0777) != 0)
        return fromErrno(errno);
    return WorkOutcome::done(path);
}

// Tries up to 64 random names, each made of the prefix and 10 digits or lowercase letters. A clash
// (EEXIST) tries again, while any other error or 64 clashes gives nullopt. privateToUser requests
// mode 0700, and otherwise 0777 is requested.
std::optional<std::string> EngineFileWork::makeUniqueFolder(const std::string& parent,
                                                            const std::string& prefix, bool privateToUser) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string path = withTrailingSlash(parent) + prefix;
        for (int i = 0; i < 10; ++i)
            path += kDigits[random() % 36];
        if (io::makeDir(path.c_str(), privateToUser ? 0700 : 0777) == 0)
            return path;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// On failure, errno is mapped through fromErrno; on success, the new path is reported as the
// output.
WorkOutcome EngineFileWork::rename(const std::string& from, const std::string& to) {
    if (io::renameNoReplace(from.c_str(), to.c_str()) != 0)
        return fromErrno(errno);
    return WorkOutcome::done(to);
}

WorkOutcome EngineFileWork::remove(const std::string& path) {
    // An empty keep function.
    return removeExcept(path, {});
}

WorkOutcome EngineFileWork::removeExcept(const std::string& path,
                                         const std::function<bool(const std::string&)>& keep) {
    eng::Outcome failure;
    const auto source = eng::sourceAt(path, failure);
    if (!source)
        return toWork(failure);
    eng::Run run;
    eng::TreeRemoval how;
    how.wipeFiles = false; // deleting here unlinks, as the program always has
    how.keep = keep;
    std::vector<app::StillReadable> stillReadable;
    // Collects, with device and inode, each file whose removal succeeded while the engine reported
    // keptOtherNames.
    how.onFile = [&](const std::string& file, std::uint64_t device, std::uint64_t inode, const eng::Outcome& o) {
        if (o.ok() && o.keptOtherNames)
            stillReadable.push_back({file, device, inode, {}});
    };
    const eng::Outcome o = eng::removeTree(run, *source, how);
    // A Conflict is reported as plain Failed, without the engine's error code.
    if (o.reason == eng::Reason::Conflict)
        return WorkOutcome::failed(WorkStatus::Failed);
    WorkOutcome w = toWork(o);
    w.stillReadable = std::move(stillReadable);
    return w;
}

// Adds the owner write bit only to an existing path that is not a symbolic link and lacks it,
// keeping the other permission bits. The chmod result is not checked.
void EngineFileWork::allowOwnerWrite(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0)
        return;
    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

} // namespace ferry::mac
