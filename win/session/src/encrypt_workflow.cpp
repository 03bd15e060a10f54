/*
 * Encrypts files on the bound drive in place, and copies files onto the drive, encrypting them on
 * the way unless the user chooses plain copies. Each run goes through runExclusive. It takes the
 * app's one-encryption-at-a-time lock, sets up a progress meter and runs the work on a worker.
 * Afterwards it collects the encrypted outputs from the app's shared run state. encryptFile is the
 * per-file path for both operations. It waits out a file in use, skips files that need no work,
 * and gets credentials from chooseCredentials. Those come from saved answers, the device default
 * password or the options dialog. It then checks free space and calls the file run. Answers given
 * with same-for-all are kept in the shared run state, so later files in the run reuse them.
 */
#include "win/encrypt_workflow.h"

#include "platform/text.h"
#include "policy/password_rules.h"
#include "win/messages.h"
#include "win/progress_meter.h"
#include "win/walk_plan.h"

#include <sys/stat.h>

namespace ferry::win {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Uses lstat, so a link to a folder is not treated as a folder.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/d/a.txt" gives "/d", "/a.txt" gives "/", and a bare "a.txt" gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

DialogRejection rejection(std::u16string text, std::u16string_view caption, bool clearFields) {
    DialogRejection r;
    r.message.text = std::move(text);
    r.message.caption = std::u16string(caption);
    r.message.icon = MessageIcon::Error;
    r.clearPasswordFields = clearFields;
    return r;
}

// Failures the user has been told about already, or that are no failures.
bool toldOrHarmless(const WorkOutcome& o) {
    // Outcomes that return false are counted by encryptSelection, which then shows one general
    // failure message at the end.
    switch (o.reason) {
    case WorkReason::None:
    case WorkReason::AlreadyEncrypted:
    case WorkReason::EmptyFile:
    case WorkReason::Cancelled:
    case WorkReason::InUse:
    case WorkReason::NoSpace:
    case WorkReason::OutputExists: // the user chose to keep it
        return true;
    case WorkReason::WrongKey:
    case WorkReason::NoKeyGiven:
    case WorkReason::NeedsCertificate:
    case WorkReason::Damaged:
    case WorkReason::NotEncrypted:
    case WorkReason::NotRegularFile:
    case WorkReason::IoError:
    case WorkReason::Conflict:
    case WorkReason::SourceChanged:
    case WorkReason::VerifyFailed:
    case WorkReason::NoUsableRecipient:
    case WorkReason::CryptoFailed:
        return false;
    }
    return false; // every reason is named above, so that a new one is decided here
}

} // namespace

struct EncryptionWorkflow::RunContext {
    CancelFlag cancel;
    std::unique_ptr<ProgressMeter> meter;
    std::unique_ptr<FileRun> run;
    std::unique_ptr<OutputTree> tree;
    std::string destination;
    // Failures counted in encryptItems that no message has covered yet.
    int untoldFailures = 0;
    bool ran = false; // the run's work was done (on a worker)
};

EncryptionWorkflow::EncryptionWorkflow(CKVExplorerApp& app, FileWork& work, UiPort& ui,
                                       CertificateSource& certificates, const RunClock& clock)
    : m_app(app), m_work(work), m_ui(ui), m_certificates(certificates), m_clock(clock) {}

EncryptionWorkflow::~EncryptionWorkflow() = default;

bool EncryptionWorkflow::isProgram(const std::string& path) const {
    // An exact path match against the app's set of program files.
    return m_app.programFiles().contains(path);
}

const std::vector<CertificateChoice>& EncryptionWorkflow::certificateList() {
    // The certificate source is queried at most once per run, because runExclusive clears this
    // cache at the start of each run.
    if (!m_certificateList)
        m_certificateList = m_certificates.encryptionCertificates();
    return *m_certificateList;
}

// ---- credentials ----------------------------------------------------------------------------------------

engine::EncryptSettings
EncryptionWorkflow::settingsFor(const std::optional<SecureWString>& password, AesStrength strength,
                                const std::vector<CertificateIdentity>& certificates) const {
    const policy::PolicyValues& policy = m_app.policy();
    engine::EncryptSettings s;
    // With no password the file is protected by certificates only. A password that is present is
    // added even when it is empty.
    if (password)
        s.keys.passwords.push_back(*password);
    // The administrator's workstation key is added only when the policy enables it and supplies a
    // non-empty key.
    if (policy.adminKeyEnabled) {
        SecureBuffer adminKey = policy.adminWorkstationKey();
        if (!adminKey.empty())
            s.keys.workstationKeys.push_back(std::move(adminKey));
    }
    auto add = [&s](const std::u16string& serialNumber, const std::u16string& storeName, bool currentUser) {
        tlv::CertificateSelection c;
        c.serialNumber = serialNumber;
        c.storeName = storeName;
        c.currentUser = currentUser;
        s.keys.certificates.push_back(std::move(c));
    };
    // The policy's default certificate comes first, read from the current user's store, ahead of
    // any certificates the user chose.
    if (policy.defaultCertEnabled && !policy.defaultCertSerialNumber.empty())
        add(policy.defaultCertSerialNumber, policy.defaultCertStoreName, true);
    for (const CertificateIdentity& c : certificates)
        add(c.serialNumber, c.storeName, c.currentUser);
    // Any strength other than Aes128 yields 256 bits.
    s.aesBits = strength == AesStrength::Aes128 ? 128 : 256;
    s.hashChoice = policy.alternateHash ? 1 : 0;
    return s;
}

std::optional<DialogRejection> EncryptionWorkflow::checkOptions(const EncryptOptionsAnswer& answer) const {
    // More than kMaxCertificates certificates are refused before any password check, and the
    // fields are kept.
    if (answer.selectedCertificates.size() > kMaxCertificates)
        return rejection(std::u16string(text::kTooManyCertificates), text::kCertificateErrorCaption, false);
    const policy::PasswordRules rules = m_app.policy().passwordRules();
    // A blank or empty password with at least one certificate skips the password check. For
    // example, no password with one certificate passes. Ticking make-device-default still forces
    // the check.
    const bool certificateOnly =
        (answer.useBlankPassword || answer.password.empty()) && !answer.selectedCertificates.empty();
    auto check = [&]() -> std::optional<DialogRejection> {
        const policy::PasswordCheck c =
            policy::checkPassword(rules, answer.password, answer.confirmation, answer.useBlankPassword);
        if (c.hr == S_OK)
            return std::nullopt;
        // Password fields are cleared only when the verdict is BrokenRules. Other rejections keep
        // what was typed.
        return rejection(c.message, policy::kInvalidPasswordCaption,
                         c.verdict == policy::PasswordVerdict::BrokenRules);
    };
    if (!certificateOnly)
        if (auto r = check())
            return r;
    if (answer.makeDeviceDefault)
        if (auto r = check())
            return r;
    return std::nullopt;
}

std::optional<engine::EncryptSettings> EncryptionWorkflow::chooseCredentials(const std::string& fileName,
                                                                             CancelFlag& cancel) {
    // 1-3: the run's answers, or the device default password.
    struct Saved {
        bool sameForAll, firstFile;
        std::optional<SecureWString> password;
        std::optional<AesStrength> strength;
        std::vector<CertificateIdentity> certificates;
    };
    // The run state is copied out in a single access, and everything below reads the copy.
    const Saved saved = m_app.withRunState([](EncryptionRunState& s) {
        return Saved{s.sameForAll, s.firstFile, s.savedPassword, s.savedStrength, s.savedCertificates};
    });
    const AesStrength strength = saved.strength.value_or(AesStrength::Aes256);
    // The order of decisions is as follows. First, a saved same-for-all password, after the first
    // file. Otherwise the device default password in force, with no certificates. Otherwise the
    // saved same-for-all certificates alone. Otherwise the dialog. So a default password that is
    // in force takes over before saved certificates are reused.
    if (saved.sameForAll && !saved.firstFile && saved.password)
        return settingsFor(saved.password, strength, saved.certificates);
    if (auto password = m_app.deviceDefaultPasswordInForce())
        return settingsFor(std::move(password), strength, {});
    if (saved.sameForAll && !saved.firstFile)
        return settingsFor(std::nullopt, strength, saved.certificates);

    // 4: the options dialog.
    const policy::PolicyValues& policy = m_app.policy();
    EncryptOptionsRequest request;
    request.fileName = ferry::text::fromUtf8(fileName);
    request.encryptionMethod = policy.encryptionMethod;
    // Blank passwords are offered only when the policy's minimum password length is zero or less.
    request.offerBlankPassword = policy.minPasswordLength <= 0;
    request.allowMakeDefault = !m_app.boundDeviceIsOptical();
    request.strength = strength;
    request.maxPasswordLength = policy::kMaxPasswordLength;
    // Certificates are listed unless the policy allows passwords only.
    if (policy.encryptionMethods() != policy::EncryptionMethods::PasswordOnly)
        request.certificates = certificateList();
    EncryptOptionsAnswer answer =
        m_ui.askEncryptionOptions(request, [this](const EncryptOptionsAnswer& a) { return checkOptions(a); });
    // Checked after the dialog closes, because the drive may have been removed while it was open.
    // The whole run is then cancelled.
    if (m_app.deviceGone()) {
        tell(m_ui, text::kDriveDisconnected, MessageIcon::Error);
        cancel.cancel();
        return std::nullopt;
    }
    if (answer.action == EncryptOptionsAction::CancelAll)
        cancel.cancel();
    // Any action other than Ok leaves this file unencrypted, and the caller reports it as
    // Cancelled. Only CancelAll also stops the run.
    if (answer.action != EncryptOptionsAction::Ok)
        return std::nullopt;

    std::vector<CertificateIdentity> chosen;
    // Indices outside the offered list are ignored.
    for (std::size_t index : answer.selectedCertificates)
        if (index < request.certificates.size())
            chosen.push_back(request.certificates[index].identity);
    const SecureWString password = answer.useBlankPassword ? SecureWString() : answer.password;
    std::optional<SecureWString> protectWith;
    // With no password and at least one certificate, the file is protected by certificates only.
    // Otherwise the password is used, and it may be blank.
    if (!(password.empty() && !chosen.empty()))
        protectWith = password;
    m_app.withRunState([&](EncryptionRunState& s) {
        s.sameForAll = answer.sameForAll;
        // A saved password is replaced only when sameForAll is chosen along with a password.
        // Strength and certificates are saved on every Ok, and firstFile turns false.
        if (answer.sameForAll && protectWith)
            s.savedPassword = protectWith;
        s.savedStrength = answer.strength;
        s.savedCertificates = chosen;
        s.firstFile = false;
        return 0;
    });
    // Only a password choice can become the device default, and never on an optical device.
    if (answer.makeDeviceDefault && request.allowMakeDefault && protectWith)
        m_app.setDeviceDefaultPassword(*protectWith);
    return settingsFor(protectWith, answer.strength, chosen);
}

// ---- one file -------------------------------------------------------------------------------------------

WorkOutcome EncryptionWorkflow::encryptFile(FileRun& run, CancelFlag& cancel, const std::string& source,
                                            const Target& target) {
    if (cancel.cancelled())
        return WorkOutcome::failed(WorkReason::Cancelled);
    // 1. A file another program is writing is waited for, a second at a time.
    for (int attempt = 1;; ++attempt) {
        if (!m_work.inUseElsewhere(source))
            break;
        m_clock.sleepFor(1.0);
        if (attempt == kInUseAttempts) {
            tell(m_ui, text::kFileInUse, MessageIcon::Error);
            return WorkOutcome::failed(WorkReason::InUse);
        }
    }
    // 2. Encrypted, empty and unreadable files are left alone without a word.
    const FileFacts facts = run.examine(source);
    switch (facts.kind) {
    case FileKind::Encrypted:
        return WorkOutcome::failed(WorkReason::AlreadyEncrypted);
    case FileKind::Plain:
        break;
    case FileKind::Missing:
    case FileKind::Unreadable:
        return WorkOutcome::failed(WorkReason::IoError);
    case FileKind::Folder:
    case FileKind::Other:
        return WorkOutcome::failed(WorkReason::NotRegularFile);
    }
    // Empty plain files are skipped here. copyFileIn copies them as they are instead.
    if (facts.size == 0)
        return WorkOutcome::failed(WorkReason::EmptyFile);
    // An encrypted file of the same name beside it is another file of the user's (or the finished copy
    // of an interrupted run): it is replaced only when the user says so.
    if (target.inPlace && exists(source + ".xml") &&
        !m_ui.askYesNo(
            std::u16string(text::kOverwriteCaption),
            text::withArgument(text::kOverwriteExisting, ferry::text::fromUtf8(lastNameOf(source) + ".xml"))))
        return WorkOutcome::failed(WorkReason::OutputExists);
    // 3-4. The credentials.
    const std::optional<engine::EncryptSettings> settings = chooseCredentials(lastNameOf(source), cancel);
    // Credentials are asked for only after the checks above, so skipped files never open the
    // dialog. Declining the dialog is reported as Cancelled for this file.
    if (!settings)
        return WorkOutcome::failed(WorkReason::Cancelled);
    // 5-6. Room for it on the destination's volume.
    const std::string folder =
        target.inPlace ? folderOf(source) : joinPath(target.tree->root(), target.relative);
    // In place, space is checked in the source's own folder. Otherwise it is checked in the target
    // folder inside the output tree. An unknown free space is not checked. Too little room cancels
    // the whole run, not only this file.
    const std::optional<std::uint64_t> free = m_work.freeSpace(folder);
    if (free && facts.size > *free) {
        tell(m_ui, text::kNoSpaceForEncryption, MessageIcon::Error);
        cancel.cancel();
        return WorkOutcome::failed(WorkReason::NoSpace);
    }
    // 7-8. The work.
    WorkOutcome outcome = target.inPlace ? run.encryptInPlace(source, *settings)
                                         : run.encryptInto(source, *target.tree, target.relative,
                                                           target.replaceExisting, *settings);
    // The engine can still run out of room partway through a file, and that also stops the run.
    if (outcome.reason == WorkReason::NoSpace) {
        tell(m_ui, text::kNoSpaceForEncryption, MessageIcon::Error);
        cancel.cancel();
    }
    // 9.
    if (outcome.ok())
        m_app.withRunState([&](EncryptionRunState& s) {
            s.encryptedFiles.push_back(outcome.output);
            return 0;
        });
    return outcome;
}

// The same sizing as in the decryption run. Files that cannot be stat'ed are not planned.
void EncryptionWorkflow::planSizes(ProgressMeter& meter, const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        if (isFolder(item)) {
            for (const PlannedEntry& e : planFolder(item, {}).entries)
                if (!e.isFolder)
                    meter.plan(e.source, e.size);
        } else {
            struct stat st {};
            if (::stat(item.c_str(), &st) == 0)
                meter.plan(item, static_cast<std::uint64_t>(st.st_size));
        }
    }
}

// ---- "&Encrypt", "&Encrypt Folder" ----------------------------------------------------------------------

bool EncryptionWorkflow::runExclusive(RunContext& run, WaitKind kind, const std::function<void()>& work,
                                      bool inlineWithoutWorker, std::vector<std::string>& encrypted,
                                      bool encrypts) {
    // Only encryption is one run at a time; a copy without it waits for nothing.
    if (encrypts && !m_app.beginEncryptionRun()) {
        // Another encryption run holds the lock, so nothing starts and the caller's started flag
        // stays false.
        tell(m_ui, text::kUnderProcess);
        return false;
    }
    // Forces a fresh certificate query for this run.
    m_certificateList.reset();
    run.meter = std::make_unique<ProgressMeter>(m_ui, kind, run.cancel, m_clock);
    m_app.setActiveRun(&run.cancel);
    run.ran = m_ui.runWorker(work);
    // Inline work is allowed for encryptSelection. copyIn passes false, so a failed worker start
    // is reported instead.
    if (!run.ran && inlineWithoutWorker) {
        work();
        run.ran = true;
    }
    m_app.setActiveRun(nullptr);
    run.meter->finish();
    m_ui.hideWait();
    if (encrypts) {
        // The encrypted list is taken before the run is ended. A plain copy leaves encrypted
        // untouched.
        encrypted = m_app.withRunState([](EncryptionRunState& s) { return s.encryptedFiles; });
        m_app.endEncryptionRun();
    }
    return true;
}

EncryptionResult EncryptionWorkflow::encryptSelection(const std::vector<std::string>& items) {
    EncryptionResult result;
    if (items.empty())
        return result;
    RunContext run;
    result.started = runExclusive(
        run, WaitKind::Encrypting, [&] { encryptItems(run, items, result); }, true, result.encrypted, true);
    result.cancelled = run.cancel.cancelled();
    // One general message covers every failure that nothing else reported.
    if (run.untoldFailures > 0)
        tell(m_ui, text::kOperationFailed, MessageIcon::Error);
    tellStillReadable(m_ui, text::kOtherNamesEncrypted, result.stillReadable);
    return result;
}

void EncryptionWorkflow::encryptItems(RunContext& run, const std::vector<std::string>& items,
                                      EncryptionResult& result) {
    RunSeams seams;
    seams.progress = run.meter.get();
    seams.cancel = &run.cancel;
    run.run = m_work.beginRun(seams);
    planSizes(*run.meter, items);
    auto one = [&](const std::string& file) {
        const FileFacts before = run.run->examine(file);
        const WorkOutcome o = encryptFile(*run.run, run.cancel, file, {});
        // before is taken ahead of encryption, so noteOtherNames can compare the file as it was
        // with the outcome.
        if (!toldOrHarmless(o))
            ++run.untoldFailures;
        noteOtherNames(result.stillReadable, file, before, o, m_app.boundRoot());
    };
    for (const std::string& item : items) {
        if (run.cancel.cancelled())
            break;
        // A selected program file is refused with a message and is not counted as processed.
        if (isProgram(item)) {
            tell(m_ui, text::kExecutableRefused, MessageIcon::Error);
            continue;
        }
        // Added before any work is done, so processed lists items even when their files fail.
        result.processed.push_back(item);
        if (!isFolder(item)) {
            one(item);
            continue;
        }
        // The drive's own program files in the folder are passed by without a word.
        const FolderPlan plan = planFolder(item, {});
        for (const PlannedEntry& e : plan.entries) {
            if (run.cancel.cancelled())
                break;
            if (!e.isFolder && !isProgram(e.source))
                one(e.source);
        }
    }
}

// ---- the copy-in run ------------------------------------------------------------------------------------

CopyInResult EncryptionWorkflow::copyIn(const std::vector<std::string>& sources,
                                        const std::string& destination) {
    CopyInResult result;
    if (sources.empty())
        return result;
    // Nothing is copied onto an optical device.
    if (m_app.boundDeviceIsOptical()) {
        tell(m_ui, text::kCopyToOptical, MessageIcon::Error);
        return result;
    }
    CopyInChoice choice = CopyInChoice::Encrypt;
    // With a device default password in force, the user is not asked and copies are always
    // encrypted.
    if (!m_app.deviceDefaultPasswordInForce()) {
        choice = m_ui.askCopyInOptions(m_app.copyInChoice());
        if (choice == CopyInChoice::Cancel)
            return result;
        // The choice is stored on the app and passed to the next copy's dialog.
        m_app.setCopyInChoice(choice);
    }
    result.choice = choice;
    const bool encrypt = choice == CopyInChoice::Encrypt;
    RunContext run;
    run.destination = destination;
    // A false return means another encryption run holds the lock. The message was already shown
    // inside runExclusive.
    if (!runExclusive(
            run, encrypt ? WaitKind::Encrypting : WaitKind::Copying,
            [&] { copyItemsIn(run, sources, result, encrypt); }, false, result.encrypted, encrypt))
        return result;
    result.cancelled = run.cancel.cancelled();
    // The work has to run on a worker here. If none started, nothing was copied.
    if (!run.ran) {
        tell(m_ui, text::kThreadCreationFailure, MessageIcon::Error);
        return result;
    }
    result.started = true;
    if (!encrypt) {
        // Plain copies are registered with the app as unencrypted copies on the drive.
        for (const std::string& path : result.copiedPlain)
            m_app.addUnencryptedCopy(path);
        if (result.failed.empty()) {
            tell(m_ui, text::kFilesCopied);
            return result;
        }
        std::u16string list;
        for (const std::string& path : result.failed)
            list += u"\n" + ferry::text::fromUtf8(path);
        tell(m_ui, std::u16string(text::kFilesNotCopied) + list, MessageIcon::Error);
        return result;
    }
    // The closing message depends on the count. One file is named, several give their number, and
    // none is an error.
    if (result.encrypted.size() == 1)
        tell(m_ui, std::u16string(text::kEncryptedOnePrefix) +
                       ferry::text::fromUtf8(lastNameOf(result.encrypted.front())) + u".");
    else if (result.encrypted.size() > 1)
        tell(m_ui, text::withNumber(text::kEncryptedMany, static_cast<long long>(result.encrypted.size())));
    else
        tell(m_ui, text::kEncryptedNone, MessageIcon::Error);
    return result;
}

void EncryptionWorkflow::copyItemsIn(RunContext& run, const std::vector<std::string>& sources,
                                     CopyInResult& result, bool encrypt) {
    if (encrypt)
        m_ui.showWait(WaitKind::Encrypting);
    RunSeams seams;
    seams.progress = run.meter.get();
    seams.cancel = &run.cancel;
    run.run = m_work.beginRun(seams);
    WorkOutcome failure;
    run.tree = run.run->openOutputTree(run.destination, failure);
    if (!run.tree) {
        result.failed = sources; // nothing could go into a destination that cannot be opened
        return;
    }
    planSizes(*run.meter, sources);
    for (const std::string& source : sources) {
        if (run.cancel.cancelled())
            break;
        const std::string name = lastNameOf(source);
        const bool folder = isFolder(source);
        const std::string target = joinPath(run.destination, {}, name);
        // When encrypting, a file lands as its name plus ".xml", so that name is checked against
        // the program files too.
        if (isProgram(target) || (!folder && encrypt && isProgram(target + ".xml"))) {
            tell(m_ui, text::kProgramFilesStay, MessageIcon::Error); // never copied over or into them
            continue;
        }
        // The same extra ".xml" name is also checked when deciding whether to ask about replacing.
        const bool existing = exists(target) || (!folder && encrypt && exists(target + ".xml"));
        if (existing &&
            !m_ui.askYesNo(std::u16string(text::kOverwriteCaption),
                           text::withArgument(text::kOverwriteExisting, ferry::text::fromUtf8(name))))
            continue;
        if (!folder) {
            // A single file is recorded as a plain copy only if its copy succeeded. A folder,
            // below, is recorded as a whole even if some of its entries failed.
            if (copyFileIn(run, source, {}, encrypt, result) && !encrypt)
                result.copiedPlain.push_back(target);
            continue;
        }
        if (!run.run->makeFolder(*run.tree, {name}).ok()) {
            result.failed.push_back(source);
            continue;
        }
        // The plan carries the folder name as a prefix, so each entry's relative path lands under
        // the folder just made.
        for (const PlannedEntry& e : planFolder(source, {name}).entries) {
            if (run.cancel.cancelled())
                break;
            if (!e.isFolder)
                copyFileIn(run, e.source, e.relative, encrypt, result);
            else if (!run.run->makeFolder(*run.tree, e.relative).ok())
                result.failed.push_back(e.source);
        }
        if (!encrypt)
            result.copiedPlain.push_back(target);
    }
}

// One file onto the drive: encrypted on the way there, unless it is encrypted already or empty (those are
// copied as they are), or the user chose not to encrypt.
bool EncryptionWorkflow::copyFileIn(RunContext& run, const std::string& source,
                                    const std::vector<std::string>& relative, bool encrypt,
                                    CopyInResult& result) {
    const FileFacts facts = run.run->examine(source);
    // Missing or unreadable files still take the encrypting path, where encryptFile turns them
    // down.
    if (!encrypt || facts.kind == FileKind::Encrypted || (facts.kind == FileKind::Plain && facts.size == 0)) {
        // Replacement was already agreed in copyItemsIn, so the copy overwrites. A cancelled copy
        // is not listed as failed.
        const WorkOutcome copied = run.run->copyPlain(source, *run.tree, relative, true);
        if (!copied.ok() && copied.reason != WorkReason::Cancelled)
            result.failed.push_back(source);
        return copied.ok();
    }
    Target target;
    target.inPlace = false;
    target.tree = run.tree.get();
    target.relative = relative;
    target.replaceExisting = true;
    const WorkOutcome o = encryptFile(*run.run, run.cancel, source, target);
    // A failed encryption is not added to result.failed. It shows up only in the count of
    // encrypted files reported at the end.
    if (!o.ok())
        return false;
    // The plain file of the same name that the user agreed to replace goes, now that its encrypted
    // successor is in place.
    const std::string counterpart = joinPath(run.tree->root(), relative, lastNameOf(source));
    const FileFacts old = run.run->examine(counterpart);
    // sameFileAs keeps the source itself from being deleted when the source already lies at that
    // spot.
    if (old.kind == FileKind::Plain && !old.sameFileAs(facts))
        run.run->secureDelete(counterpart);
    return true;
}

} // namespace ferry::win
