// Encryption: "&Encrypt" and "&Encrypt Folder" for files already on the drive (each encrypted into NAME.xml
// beside itself, the original wiped only once its encrypted copy is durable and checked), and the copy-in
// run that brings files onto the drive encrypted (or plain, when the user chooses so).
//
// The per-file procedure is shared by both (and by the write-back of opened files): wait for a file that
// another program is writing, leave encrypted and empty files alone, choose the credentials (the answers
// kept for the whole run, the device default password, or the options dialog), add the policy's
// administrator key and certificate, refuse a file larger than the space left, then have the file work
// done. Only one encryption run at a time.
#pragma once

#include "win/certificates.h"
#include "win/explorer_app.h"
#include "win/file_work.h"
#include "win/still_readable.h"
#include "win/run_clock.h"
#include "win/ui_port.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferry::win {

class ProgressMeter;

struct EncryptionResult {
    bool started = false;               // the run ran (not refused)
    std::vector<std::string> processed; // the items worked on (the views refresh them)
    std::vector<std::string> encrypted; // the new encrypted files
    bool cancelled = false;             // "Cancel All", a full disk, or the drive went away
    std::vector<StillReadable> stillReadable; // encrypted, but readable under other names
};

struct CopyInResult {
    bool started = false;
    CopyInChoice choice = CopyInChoice::Cancel;
    std::vector<std::string> encrypted;   // the new encrypted files on the drive
    std::vector<std::string> copiedPlain; // the items copied without encryption
    std::vector<std::string> failed;      // the items (or files of them) that could not be copied
    bool cancelled = false;
};

class EncryptionWorkflow {
public:
    EncryptionWorkflow(CKVExplorerApp& app, FileWork& work, UiPort& ui, CertificateSource& certificates,
                       const RunClock& clock = systemRunClock());
    ~EncryptionWorkflow();

    // "&Encrypt" (the list's selected items) and "&Encrypt Folder" (the tree's folder).
    EncryptionResult encryptSelection(const std::vector<std::string>& items);

    // Files and folders brought onto the drive (add, paste, drop) into `destination`, a folder on it.
    CopyInResult copyIn(const std::vector<std::string>& sources, const std::string& destination);

    // ---- the per-file procedure ---------------------------------------------------------------------------

    // Where a file's encrypted copy goes.
    struct Target {
        bool inPlace = true;        // NAME.xml beside the source, the source wiped
        OutputTree* tree = nullptr; // else: into this tree's folder `relative`
        std::vector<std::string> relative;
        bool replaceExisting = false;
    };

    // One file, within a run begun on `run` whose cancel flag is `cancel`. Encrypted and empty files are
    // left alone (skipped outcomes); the outcomes the user was told of are InUse-like failures with their
    // message shown.
    WorkOutcome encryptFile(FileRun& run, CancelFlag& cancel, const std::string& source,
                            const Target& target);

    // The credentials for one file, in the order of the run's answers, the device default password and the
    // options dialog. Nothing when the file is not to be encrypted ("Cancel"; "Cancel All" also sets
    // `cancel`; the drive went away).
    std::optional<engine::EncryptSettings> chooseCredentials(const std::string& fileName, CancelFlag& cancel);

    // The keys, strength and hash of a file protected by `password` (none: certificates only) and the
    // chosen certificates, with the policy's administrator key and default certificate added.
    engine::EncryptSettings settingsFor(const std::optional<SecureWString>& password, AesStrength strength,
                                        const std::vector<CertificateIdentity>& certificates) const;

    // The options dialog's check on OK.
    std::optional<DialogRejection> checkOptions(const EncryptOptionsAnswer& answer) const;

private:
    struct RunContext;

    // Runs `work` on a worker (inline when none can be made and `inlineWithoutWorker`); when it `encrypts`,
    // as the one encryption run of the moment, the files it encrypted going to `encrypted`. False, with the
    // "Under Process" message, when another encryption run is under way.
    bool runExclusive(RunContext& run, WaitKind kind, const std::function<void()>& work,
                      bool inlineWithoutWorker, std::vector<std::string>& encrypted, bool encrypts);
    bool isProgram(const std::string& path) const;
    void encryptItems(RunContext& run, const std::vector<std::string>& items, EncryptionResult& result);
    void copyItemsIn(RunContext& run, const std::vector<std::string>& sources, CopyInResult& result,
                     bool encrypt);
    // False when the file did not arrive (a failed copy is in `result.failed`; a failed encryption was
    // told of as it happened).
    bool copyFileIn(RunContext& run, const std::string& source, const std::vector<std::string>& relative,
                    bool encrypt, CopyInResult& result);
    void planSizes(ProgressMeter& meter, const std::vector<std::string>& items);
    const std::vector<CertificateChoice>& certificateList();

    CKVExplorerApp& m_app;
    FileWork& m_work;
    UiPort& m_ui;
    CertificateSource& m_certificates;
    const RunClock& m_clock;
    std::optional<std::vector<CertificateChoice>> m_certificateList; // looked up once per run
};

// The most certificates one file may be encrypted for.
inline constexpr std::size_t kMaxCertificates = 10;
// How often a file that another program is writing is looked at, a second apart, before giving up.
inline constexpr int kInUseAttempts = 10;

} // namespace ferry::win
