/*
 * Carries out the per-item operations of a run: decrypt, copy, encrypt, encrypt in place, decrypt
 * to a working folder and write back, read keys, securely delete, verify and inspect. Each public
 * function runs its body inside guarded, so every Failure thrown by the helpers becomes the
 * returned Outcome. The usual path opens the source, starts the item, and claims the output name.
 * It then writes into a TempOutput, checks the source is unchanged, and applies the mode. Last, it
 * hands a Pending to the run's committer, whose Outcome is returned. Operations that replace an
 * existing file first read the new file back and verify it.
 */
#include "engine/operations.h"

#include "codec.h"
#include "run_state.h"

#include "engine/leftovers.h"

#include "container/file_format.h"
#include "platform/io_seam.h"
#include "platform/wipe.h"

#include "platform/files.h"

#include <cerrno>
#include <new>

namespace ferry::engine {

using namespace detail;

namespace {

// Runs an operation's body: a failure (or anything thrown) becomes the outcome; nothing leaves.
template <class Body> Outcome guarded(const std::string& item, Body&& body) noexcept {
    try {
        return body();
    } catch (const Failure& f) {
        Outcome o = f.outcome;
        // A failure raised without a path is attributed to the item.
        if (o.path.empty())
            o.path = item;
        return o;
    } catch (const std::bad_alloc&) {
        return errnoOutcome(ENOMEM, item);
    } catch (...) {
        return errnoOutcome(EIO, item);
    }
}

void requireCrypto(const std::string& item) {
    if (!cryptoReady())
        fail(Reason::CryptoFailed, item);
}

void startItem(Run& run, const std::string& path, std::uint64_t bytes) {
    // A cancelled run stops each new item before its progress is announced.
    if (run.cancelled())
        fail(Reason::Cancelled, path);
    if (ProgressSink* progress = run.seams().progress)
        progress->itemStarted(path, bytes);
}

OpenedFile openSource(Run& run, const Source& source) {
    // A source without a folder cannot be opened by name; it fails as IoError with EBADF and the
    // bare name as its path.
    if (!source.folder)
        fail(Reason::IoError, source.name, EBADF);
    OpenedFile in = openForReading(*source.folder, source.name);
    // Every opened source is recorded by device and inode in the run state.
    run.state().addSource(in.identity.device, in.identity.inode);
    return in;
}

// Recognises an opened source as `reader` does.
std::optional<EncryptedFile> recognise(OpenedFile& in, std::string_view name, Layout reader,
                                       const ferry::platform::VolumeInfo& volumes) {
    return detail::recognise(in.fd, in.st.size, in.path, name, reader,
                             volumes);
}

// The file is still what was read (its name may have moved; its bytes did not change).
void requireUnchanged(const OpenedFile& in) {
    // Uses the full equality of Identity, so device, inode, size and both modification and change
    // times must all match the values taken at open.
    ferry::platform::FileStatus now;
    if (!ferry::platform::statusOf(in.fd.get(), now))
        failErrno(errno, in.path);
    if (!(Identity::of(now) == in.identity))
        fail(Reason::SourceChanged, in.path);
}

[[noreturn]] void failOutput(Reason reason, const std::string& item, const Folder& folder,
                             const std::string& name) {
    Failure f;
    f.outcome.reason = reason;
    f.outcome.path = item;
    f.outcome.output = folder.pathOf(name);
    throw f;
}

// Whether an existing output may be replaced in this run (the decision may answer other than Keep).
bool mayReplace(const Run& run) {
    // Without an overwrite seam nothing is replaced, and a seam that always keeps has the same
    // effect.
    return run.seams().overwrite != nullptr && !run.seams().overwrite->alwaysKeeps();
}

std::unique_ptr<TempOutput> newOutput(const Run& run, std::shared_ptr<Folder> folder, unsigned mode) {
    // The output's identity is recorded only when replacing is possible in this run.
    return std::make_unique<TempOutput>(std::move(folder), mode, mayReplace(run));
}

// Claims the output `name` in `folder` for this item and decides whether an existing file there may be
// replaced. Fails with ReservedName, Conflict (another item's output, or a source or output of the run
// stands there), OutputExists or Cancelled.
bool prepareOutput(Run& run, const Folder& folder, const std::string& name, const std::string& item) {
    // An empty name, or one in the temporary-name form, is refused, so an output never looks like
    // a temporary file.
    if (name.empty() || isReservedName(name))
        failOutput(Reason::ReservedName, item, folder, name);
    // Claiming first means two items of the run that map to the same output end with Conflict
    // before either writes.
    if (!run.state().claim(folder, name, item))
        failOutput(Reason::Conflict, item, folder, name);
    // A decision that never replaces needs no look first: the rename, which never replaces, finds an
    // existing output then.
    if (!mayReplace(run))
        return false;
    Identity existing;
    ferry::platform::FileStatus st;
    // With nothing there, no question is asked, and the rename later creates the name.
    if (!lookUp(folder, name, &existing, &st))
        return false;
    // An existing file that is itself a source or an output of this run is never offered for
    // replacing.
    if (run.state().isSourceOrOutput(existing))
        failOutput(Reason::Conflict, item, folder, name);
    // A folder is never replaced, and no question is asked about it.
    if (st.kind == ferry::platform::FileKind::Folder)
        failOutput(Reason::OutputExists, item, folder, name);
    switch (run.seams().overwrite->existing(folder.pathOf(name), item)) {
    case OverwriteAnswer::Replace:
        return true;
    case OverwriteAnswer::Keep:
        failOutput(Reason::OutputExists, item, folder, name);
    // CancelRun also cancels the rest of the run through the cancel seam, when there is one, and
    // ends this item as Cancelled.
    case OverwriteAnswer::CancelRun:
        if (run.seams().cancel != nullptr)
            run.seams().cancel->cancel();
        failOutput(Reason::Cancelled, item, folder, name);
    }
    // Reached only for an answer outside the three handled cases.
    failOutput(Reason::OutputExists, item, folder, name);
}

Outcome doneOutcome(const std::string& item, const Folder& folder, const std::string& name) {
    Outcome o;
    o.path = item;
    o.output = folder.pathOf(name);
    return o;
}

// Copies the open file unchanged into `out`.
std::uint64_t copyInto(Run& run, const OpenedFile& in, TempOutput& out) {
    const std::uint64_t size = in.st.size;
    // The buffer is the file size capped at 1 MiB, and at least one byte. Example: a 300 KiB file
    // is read in one pass, and a 5 MiB file in five.
    ferry::SecureBuffer buf(
        static_cast<std::size_t>(std::min<std::uint64_t>(size == 0 ? 1 : size, 1u << 20)));
    for (std::uint64_t done = 0; done < size;) {
        if (run.cancelled())
            fail(Reason::Cancelled, in.path);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf.size()));
        // A short read means the file shrank after it was opened, so it ends as SourceChanged
        // rather than as an I/O error.
        const std::int64_t got = ferry::io::preadFull(in.fd.get(), buf.data(), want, done);
        if (got < 0)
            failErrno(errno, in.path);
        if (static_cast<std::size_t>(got) != want)
            fail(Reason::SourceChanged, in.path);
        // Each chunk lands at the same offset in the output as in the source.
        out.writeAt(done, buf.data(), want);
        done += want;
        if (ProgressSink* progress = run.seams().progress)
            progress->bytesDone(want);
    }
    // Checked after the last byte, so a change during the copy is caught before the output is
    // handed on.
    requireUnchanged(in);
    return size;
}

// The keys to write a new version of `file` with: its file key and its WrappedKeys element.
void keepKeys(const EncryptedFile& file, const FileKey& key, KeptKeys& keys, const std::string& path) {
    // An empty key element means the header held none usable, which counts as damage.
    keys.wrappedKeys = wrappedKeysOf(file.headerText);
    if (keys.wrappedKeys.empty())
        failDamaged(Damage::NoSingleKeyElement, path);
    keys.fek = key.fek;
    keys.alignment = file.alignment;
}

// Decrypts the open encrypted file into `out`; its keys go to `keys` when given.
void decryptInto(Run& run, const OpenedFile& in, const EncryptedFile& file, const std::string& plainName,
                 TempOutput& out, KeptKeys* keys = nullptr) {
    requireWholeContent(file, in.path);
    const FileKey key = unlock(run, file, in.path, plainName);
    if (keys != nullptr)
        keepKeys(file, key, *keys, in.path);
    decryptContent(
        run, in.fd.get(), file, key.fek,
        [&out](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
            // Each decrypted block is written at its plaintext offset.
            out.writeAt(offset, data, n);
        },
        in.path);
}

void reached(const Run& run, Step step, const std::string& path) {
    if (StepObserver* steps = run.seams().steps)
        steps->reached(step, path);
}

FileStamp stampOf(const Identity& identity) {
    FileStamp s;
    s.device = identity.device;
    s.inode = identity.inode;
    s.size = identity.size;
    // Example: 12 seconds and 500 nanoseconds give 12000000500.
    s.modifiedNanoseconds = identity.modifiedSec * 1000000000LL + identity.modifiedNsec;
    return s;
}

// The encrypted file a write-back replaces: only an encrypted file (or nothing) stands under its name;
// whatever else stands there now is not ours to drop. Its permission bits (or `mode` when it is missing)
// and whether it exists.
std::pair<unsigned, bool> writeBackTarget(Run& run, const OpenedFile& in, const Source& encryptedFile,
                                          Layout reader, unsigned mode) {
    const std::shared_ptr<Folder>& folder = encryptedFile.folder;
    const std::string& name = encryptedFile.name;
    // The same name rules and claim as in prepareOutput, applied to the encrypted file's own name
    // and folder.
    if (name.empty() || isReservedName(name))
        failOutput(Reason::ReservedName, in.path, *folder, name);
    if (!run.state().claim(*folder, name, in.path))
        failOutput(Reason::Conflict, in.path, *folder, name);
    // A missing encrypted file is created with the given mode and without replacing.
    if (!lookUp(*folder, name))
        return {mode, false};
    // An existing target must open as a regular file and be recognised as encrypted. Anything else
    // standing there ends as Conflict, so a plain file under that name is never overwritten.
    OpenedFile target = openForReading(*folder, name);
    if (!recognise(target, name, reader, run.volumes()))
        failOutput(Reason::Conflict, in.path, *folder, name);
    // The new file keeps the permission bits of the encrypted file it replaces.
    return {target.st.permissions, true};
}

// The verified encrypted copy of `in`, ready to replace the encrypted file `name` in `folder` (`exists`:
// one stands there now).
Pending replacementOf(const OpenedFile& in, const std::shared_ptr<Folder>& folder, const std::string& name,
                      std::unique_ptr<TempOutput> temp, bool exists) {
    // The permission bits are fixed before the file goes to the committer.
    temp->applyMode();
    Pending p;
    p.item = in.path;
    p.folder = folder;
    p.temp = std::move(temp);
    p.finalName = name;
    p.replace = exists;
    p.bytes = in.st.size;
    p.done = doneOutcome(in.path, *folder, name);
    return p;
}

// Reads the new encrypted file back as any reader would and checks it against the settings and the
// original, before the original may go: VerifyFailed otherwise.
void verifyAgainstOriginal(Run& run, const TempOutput& temp, const std::string& finalName,
                           const EncryptSettings& settings, const FileKey& key, const OpenedFile& original,
                           Verification verification = Verification::Full) {
    // The file is reopened by its temporary name through a fresh descriptor, so it is read as any
    // reader would see it, not through the write handle.
    ferry::platform::UniqueFd fd(
        ferry::io::openAt(temp.folder()->fd(), temp.name().c_str(), ferry::io::Open::ReadExisting));
    if (!fd.valid())
        failErrno(errno, temp.path());
    ferry::platform::FileStatus st;
    if (!ferry::platform::statusOf(fd.get(), st))
        failErrno(errno, temp.path());
    const auto file = detail::recognise(fd, st.size, temp.path(), finalName,
                                        settings.layout, run.volumes());
    // A file that is not recognised, or whose content has a fault, fails the original item.
    if (!file || file->fault != ferry::format::ContentFault::None)
        fail(Reason::VerifyFailed, original.path);
    if (!carriesEveryKey(run, *file, settings, key.fek))
        fail(Reason::VerifyFailed, original.path);
    // With lighter verification the decryption comparison is skipped, but the keys are still
    // checked.
    if (verification == Verification::Full &&
        !decryptsTo(run, fd.get(), *file, key.fek, original.fd.get(),
                    original.st.size, original.path))
        fail(Reason::VerifyFailed, original.path);
}

// An encrypted NAME.xml left by an interrupted run beside its original: the finished copy when it carries
// every key of the settings and decrypts to the original.
bool isFinishedCopy(Run& run, const Folder& folder, const std::string& name, const EncryptSettings& settings,
                    const OpenedFile& original) {
    // Any failure while checking means the copy is not taken as finished. A cancel is the
    // exception: it is rethrown so the run stops.
    try {
        OpenedFile target = openForReading(folder, name);
        const auto file = recognise(target, name, settings.layout, run.volumes());
        if (!file || file->fault != ferry::format::ContentFault::None)
            return false;
        // Here the file key comes out of the file itself, since no new key was made.
        const auto fek = carriesEveryKey(run, *file, settings);
        return fek && decryptsTo(run, target.fd.get(), *file, *fek, original.fd.get(),
                                 original.st.size, original.path);
    } catch (const Failure& f) {
        if (f.outcome.reason == Reason::Cancelled)
            throw;
        return false;
    }
}

// An encrypted source, opened and recognised, its content checked: NotEncrypted for a plain file.
std::pair<OpenedFile, EncryptedFile> openEncrypted(Run& run, const Source& source,
                                                   const ReadSettings& settings) {
    OpenedFile in = openSource(run, source);
    startItem(run, in.path, in.st.size);
    auto file = recognise(in, source.name, settings.reader, run.volumes());
    // A source not recognised as encrypted ends as NotEncrypted.
    if (!file)
        fail(Reason::NotEncrypted, in.path);
    requireWholeContent(*file, in.path);
    return {std::move(in), std::move(*file)};
}

// The common start of the two encryptions: the source, unless it is left alone.
std::optional<OpenedFile> openPlainSource(Run& run, const Source& source, const EncryptSettings& settings,
                                          Outcome& leftAlone, std::uint64_t passes) {
    OpenedFile in = openSource(run, source);
    // Progress counts passes times size. Example: a 10 MB file encrypted in place with full
    // verification, which reads the source twice, announces 20 MB.
    startItem(run, in.path, passes * in.st.size);
    // An already encrypted file and an empty file are no failures: the call returns with leftAlone
    // filled in, and no output is made.
    if (recognise(in, source.name, settings.layout, run.volumes())) {
        leftAlone.reason = Reason::AlreadyEncrypted;
        leftAlone.path = in.path;
        return std::nullopt;
    }
    if (in.st.size == 0) {
        leftAlone.reason = Reason::EmptyFile;
        leftAlone.path = in.path;
        return std::nullopt;
    }
    return in;
}

} // namespace

Outcome decryptItem(Run& run, const Source& source, const std::shared_ptr<Folder>& destination,
                    const ReadSettings& settings) {
    return guarded(source.path(), [&] {
        requireCrypto(source.path());
        OpenedFile in = openSource(run, source);
        startItem(run, in.path, in.st.size);
        const auto file = recognise(in, source.name, settings.reader, run.volumes());
        // Only a recognised encrypted file gets the plaintext name; any other file is copied under
        // its own name.
        const std::string name = file ? ferry::format::plaintextFileName(source.name) : source.name;
        if (file)
            requireWholeContent(*file, in.path);
        const bool replace = prepareOutput(run, *destination, name, in.path);
        // The output starts with the source's permission bits.
        auto temp = newOutput(run, destination, in.st.permissions);
        Pending p;
        if (file) {
            decryptInto(run, in, *file, name, *temp);
            // For a decryption the item's bytes are the plaintext length, not the source size.
            p.bytes = file->extent.plaintextLength;
        } else {
            p.bytes = copyInto(run, in, *temp);
        }
        temp->applyMode();
        p.item = in.path;
        p.folder = destination;
        p.temp = std::move(temp);
        p.finalName = name;
        p.replace = replace;
        p.done = doneOutcome(in.path, *destination, name);
        // copiedPlain marks an item that was not encrypted and was copied as it was.
        p.done.copiedPlain = !file;
        // The committer decides when the rename happens, and its Outcome is the item's result.
        return run.state().committer->submit(std::move(p));
    });
}

Outcome copyPlainItem(Run& run, const Source& source, const std::shared_ptr<Folder>& destination) {
    return guarded(source.path(), [&] {
        OpenedFile in = openSource(run, source);
        startItem(run, in.path, in.st.size);
        const bool replace = prepareOutput(run, *destination, source.name, in.path);
        auto temp = newOutput(run, destination, in.st.permissions);
        Pending p;
        p.bytes = copyInto(run, in, *temp);
        temp->applyMode();
        p.item = in.path;
        p.folder = destination;
        p.temp = std::move(temp);
        p.finalName = source.name;
        p.replace = replace;
        p.done = doneOutcome(in.path, *destination, source.name);
        p.done.copiedPlain = true;
        return run.state().committer->submit(std::move(p));
    });
}

Outcome encryptItem(Run& run, const Source& source, const std::shared_ptr<Folder>& destination,
                    const EncryptSettings& settings) {
    return guarded(source.path(), [&] {
        requireCrypto(source.path());
        Outcome leftAlone;
        std::optional<OpenedFile> in = openPlainSource(run, source, settings, leftAlone, 1);
        if (!in)
            return leftAlone;
        // Example: report.pdf is written as report.pdf.xml.
        const std::string name = source.name + ".xml";
        const bool replace = prepareOutput(run, *destination, name, in->path);
        auto temp = newOutput(run, destination, in->st.permissions);
        encryptTo(run, in->fd.get(), in->st.size, *temp, source.name, settings,
                  in->path);
        // Checked after encrypting, so a source that changed while being read yields no output.
        requireUnchanged(*in);
        temp->applyMode();
        Pending p;
        p.item = in->path;
        p.folder = destination;
        p.temp = std::move(temp);
        p.finalName = name;
        p.replace = replace;
        p.bytes = in->st.size;
        p.done = doneOutcome(in->path, *destination, name);
        return run.state().committer->submit(std::move(p));
    });
}

Outcome encryptInPlace(Run& run, const Source& source, const EncryptSettings& settings,
                       Verification verification) {
    return guarded(source.path(), [&] {
        requireCrypto(source.path());
        Outcome leftAlone;
        std::optional<OpenedFile> in =
            openPlainSource(run, source, settings, leftAlone, verification == Verification::Full ? 2 : 1);
        if (!in)
            return leftAlone;
        const std::shared_ptr<Folder>& folder = source.folder;
        const std::string name = source.name + ".xml";
        Pending p;
        p.item = in->path;
        p.folder = folder;
        p.finalName = name;
        p.bytes = in->st.size;
        // The Pending carries the wipe of the original, which is tied to the identity taken when
        // the original was opened.
        p.wipe = Wipe{folder, source.name, in->identity};
        p.done = doneOutcome(in->path, *folder, name);

        // An interrupted run may have left the finished copy: then only the wipe remains.
        if (isReservedName(name))
            failOutput(Reason::ReservedName, in->path, *folder, name);
        // The check for a finished copy runs only when a file already stands under the encrypted
        // name and this item can claim it. The Pending then carries no temporary output.
        if (lookUp(*folder, name) && run.state().claim(*folder, name, in->path) &&
            isFinishedCopy(run, *folder, name, settings, *in)) {
            // The original is compared again after the long check, so a change during it ends the
            // item.
            requireUnchanged(*in);
            p.done.finishedEarlierRun = true;
            return run.state().committer->submit(std::move(p));
        }
        p.replace = prepareOutput(run, *folder, name, in->path);
        auto temp = newOutput(run, folder, in->st.permissions);
        const FileKey key = encryptTo(run, in->fd.get(), p.bytes, *temp, source.name, settings, in->path);
        // The new encrypted file must read back and match before the Pending, which carries the
        // wipe of the original, goes on.
        verifyAgainstOriginal(run, *temp, name, settings, key, *in, verification);
        requireUnchanged(*in);
        temp->applyMode();
        p.temp = std::move(temp);
        return run.state().committer->submit(std::move(p));
    });
}

Outcome decryptToWorkingFolder(Run& run, const Source& source, const std::string& workingFolder,
                               const ReadSettings& settings, KeptKeys* keys) {
    return guarded(source.path(), [&] {
        requireCrypto(source.path());
        int error = 0;
        // A working folder that fails to open reports its errno against the folder path.
        std::shared_ptr<Folder> folder = Folder::open(workingFolder, error);
        if (!folder)
            failErrno(error, workingFolder);
        auto [in, file] = openEncrypted(run, source, settings);
        const std::string name = ferry::format::plaintextFileName(source.name);
        if (name.empty() || isReservedName(name))
            failOutput(Reason::ReservedName, in.path, *folder, name);
        // Unlike the other outputs, an existing file in the working folder is never replaced,
        // whatever the overwrite seam says: it ends as OutputExists.
        if (!run.state().claim(*folder, name, in.path) || lookUp(*folder, name))
            failOutput(Reason::OutputExists, in.path, *folder, name);
        // The working copy is created with mode 0600.
        auto temp = newOutput(run, folder, 0600);
        decryptInto(run, in, file, name, *temp, keys);
        Pending p;
        p.item = in.path;
        p.folder = folder;
        p.temp = std::move(temp);
        p.finalName = name;
        p.bytes = file.extent.plaintextLength;
        p.done = doneOutcome(in.path, *folder, name);
        return run.state().committer->submit(std::move(p));
    });
}

Outcome reencryptOnto(Run& run, const Source& workingCopy, const Source& encryptedFile,
                      const EncryptSettings& settings) {
    return guarded(workingCopy.path(), [&] {
        requireCrypto(workingCopy.path());
        OpenedFile in = openSource(run, workingCopy);
        // Progress counts the size twice: once to encrypt and once to read back.
        startItem(run, in.path, 2 * in.st.size);
        // An empty working copy is refused rather than written out as an empty encrypted file.
        if (in.st.size == 0)
            fail(Reason::EmptyFile, in.path);
        const std::shared_ptr<Folder>& folder = encryptedFile.folder;
        const std::string& name = encryptedFile.name;
        // When no encrypted file exists yet, the mode falls back to the working copy's own bits.
        const auto [mode, exists] = writeBackTarget(run, in, encryptedFile, settings.layout, in.st.permissions);
        // The identity is always recorded here, since this output may replace the encrypted file.
        auto temp = std::make_unique<TempOutput>(folder, mode, true);
        // The name stored in the new file is derived from the encrypted file's name, not the
        // working copy's.
        const FileKey key = encryptTo(run, in.fd.get(), in.st.size, *temp,
                                      ferry::format::plaintextFileName(name), settings, in.path);
        verifyAgainstOriginal(run, *temp, name, settings, key, in);
        requireUnchanged(in);
        Pending p = replacementOf(in, folder, name, std::move(temp), exists);
        return run.state().committer->submit(std::move(p));
    });
}

Outcome reencryptOnto(Run& run, const Source& workingCopy, const Source& encryptedFile, const KeptKeys& keys,
                      bool wipeWorkingCopy) {
    return guarded(workingCopy.path(), [&] {
        requireCrypto(workingCopy.path());
        // Without kept keys there is no recipient to encrypt for.
        if (keys.empty())
            fail(Reason::NoUsableRecipient, workingCopy.path());
        OpenedFile in = openSource(run, workingCopy);
        const std::uint64_t size = in.st.size;
        startItem(run, in.path, 2 * size);
        if (size == 0)
            fail(Reason::EmptyFile, in.path);
        reached(run, Step::SourceOpened, in.path);
        const std::shared_ptr<Folder>& folder = encryptedFile.folder;
        const std::string& name = encryptedFile.name;
        // When no encrypted file exists, the new one gets 0600.
        const auto [mode, exists] = writeBackTarget(run, in, encryptedFile, Layout::Windows, 0600);
        auto temp = std::make_unique<TempOutput>(folder, mode, true);
        // written receives the key element put into the new file, for comparison with what is read
        // back.
        std::u16string written;
        encryptWithKeptKeys(run, in.fd.get(), size, *temp, ferry::format::plaintextFileName(name), keys, in.path,
                            written);
        reached(run, Step::OutputWritten, in.path);

        // Read back as any reader would: the same keys, and the working copy's bytes.
        {
            ferry::platform::UniqueFd fd(
                ferry::io::openAt(temp->folder()->fd(), temp->name().c_str(), ferry::io::Open::ReadExisting));
            ferry::platform::FileStatus st;
            if (!fd.valid() || !ferry::platform::statusOf(fd.get(), st))
                failErrno(errno, temp->path());
            const auto file = detail::recognise(fd, st.size, temp->path(), name,
                                                Layout::Windows, run.volumes());
            // Three checks must pass: the file parses without fault, its key element equals the
            // one written, and it decrypts to the working copy's bytes.
            if (!file || file->fault != ferry::format::ContentFault::None ||
                wrappedKeysOf(file->headerText) != written ||
                !decryptsTo(run, fd.get(), *file, keys.fek, in.fd.get(), size, in.path)) {
                requireUnchanged(in); // a save in place while it was read is no failure of the write-back
                fail(Reason::VerifyFailed, in.path);
            }
        }
        reached(run, Step::OutputVerified, in.path);
        requireUnchanged(in);
        Pending p = replacementOf(in, folder, name, std::move(temp), exists);
        Outcome o = run.state().committer->submit(std::move(p));
        // The stamp of the working copy as it was read goes back with the outcome.
        o.sourceRead = stampOf(in.identity);
        // A failed commit, or one still pending, returns here, so the working copy is wiped only
        // after the write-back is committed.
        if (!o.ok() || o.pending)
            return o;
        reached(run, Step::OutputCommitted, in.path);
        if (!wipeWorkingCopy)
            return o;
        // The save that was read is on the drive: the working copy goes, unless a newer save stands there.
        in.fd.reset();
        int error = 0;
        // The read handle is dropped first, and the identity that was read is passed along. Each
        // result of the wipe check is recorded in the outcome, and none of them turns the
        // committed item into a failure.
        switch (wipeIfStill(Wipe{workingCopy.folder, workingCopy.name, in.identity}, error)) {
        case WipeCheck::Wiped:
            break;
        case WipeCheck::NameOnly:
            o.keptOtherNames = true;
            break;
        case WipeCheck::Changed:
            o.workingCopyChanged = true;
            break;
        case WipeCheck::Failed:
            o.originalNotWiped = true;
            o.error = error;
            break;
        }
        return o;
    });
}

Outcome readKeys(Run& run, const Source& source, KeptKeys& keys, const ReadSettings& settings) {
    return guarded(source.path(), [&] {
        requireCrypto(source.path());
        auto [in, file] = openEncrypted(run, source, settings);
        // Unlocking checks that the keys can be used; no content is decrypted.
        const FileKey key = unlock(run, file, in.path, ferry::format::plaintextFileName(source.name));
        keepKeys(file, key, keys, in.path);
        Outcome o;
        o.path = in.path;
        return o;
    });
}

Outcome secureDelete(Run& run, const Source& file) {
    return guarded(file.path(), [&] {
        if (!file.folder)
            fail(Reason::IoError, file.name, EBADF);
        const std::string path = file.path();
        // Zero bytes are announced, because wiping is not counted as progress.
        startItem(run, path, 0);
        ferry::platform::FileStatus st;
        // lookUp does not follow links, so a symbolic link is refused below as not a regular file.
        if (!lookUp(*file.folder, file.name, nullptr, &st))
            failErrno(errno, path);
        if (st.kind != ferry::platform::FileKind::Regular)
            fail(Reason::NotRegularFile, path, st.kind == ferry::platform::FileKind::Folder ? EISDIR : EINVAL);
        int error = 0;
        Outcome o;
        o.path = path;
        // NameOnly still succeeds, marked with keptOtherNames; only Failed ends the item, using
        // the errno the wipe reported.
        switch (ferry::platform::wipeFileAt(file.folder->fd(), file.name.c_str(), &error)) {
        case ferry::platform::WipeResult::Wiped:
            return o;
        case ferry::platform::WipeResult::NameOnly:
            o.keptOtherNames = true;
            return o;
        case ferry::platform::WipeResult::Failed:
            break;
        }
        failErrno(error, path);
    });
}

Outcome verifyItem(Run& run, const Source& source, const ReadSettings& settings,
                   std::uint64_t* plaintextBytes, const PlaintextSink& sink) {
    return guarded(source.path(), [&] {
        requireCrypto(source.path());
        auto [in, file] = openEncrypted(run, source, settings);
        const FileKey key = unlock(run, file, in.path, ferry::format::plaintextFileName(source.name));
        if (plaintextBytes != nullptr)
            *plaintextBytes = file.extent.plaintextLength;
        decryptContent(
            run, in.fd.get(), file, key.fek,
            [&sink](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                // Decrypting the whole content is the verification itself; with no sink the
                // plaintext is dropped.
                if (sink)
                    sink(offset, data, n);
            },
            in.path);
        Outcome o;
        o.path = in.path;
        return o;
    });
}

Outcome inspect(Run& run, const Source& source, FileFacts& facts, const ReadSettings& settings) {
    return guarded(source.path(), [&] {
        // facts is reset first, so a plain file leaves only fileSize set.
        facts = FileFacts{};
        // The file is opened directly, so it is not recorded as a run source and no progress item
        // starts.
        OpenedFile in = openForReading(*source.folder, source.name);
        facts.fileSize = in.st.size;
        const auto file = recognise(in, source.name, settings.reader, run.volumes());
        Outcome o;
        o.path = in.path;
        // A file not recognised as encrypted is no failure, and facts.encrypted stays false.
        if (!file)
            return o;
        facts.encrypted = true;
        facts.header = file->headerText;
        facts.alignment = file->alignment;
        facts.padCount = file->padCount;
        facts.contentOffset = file->contentOffset;
        // Example: fileSize 1000 with content at 200 gives 800. An offset at or past the end gives
        // 0 instead of wrapping around.
        facts.contentLength = file->fileSize > file->contentOffset ? file->fileSize - file->contentOffset : 0;
        facts.plaintextLength = file->extent.plaintextLength;
        facts.damage = damageOf(file->fault);
        return o;
    });
}

} // namespace ferry::engine
