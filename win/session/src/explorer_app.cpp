#include "win/explorer_app.h"

#include "crypto/file_cipher.h"
#include "win/file_work.h"
#include "win/in_use.h"
#include "win/messages.h"

#include "platform/text.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace ferry::win {

namespace fs = std::filesystem;

namespace {

// Operating-system class of the session: the views' icon handling asked for it on the first platform;
// every system this program runs on belongs to the newest class.
constexpr int kCurrentOSClass = 6;

// The client check reads at most this many bytes of "ImagePath".
constexpr std::size_t kImagePathBytes = 1023;

// Overwrites a secret's units (short texts live inside the string object itself, where no allocator
// sees them) and empties it.
void wipe(SecureWString& s) {
    secureWipe(s.data(), (s.capacity() + 1) * sizeof(char16_t));
    s.clear();
}

void addSessionPasswordLocked(std::vector<SecureWString>& list, const SecureWString& password) {
    if (std::find(list.begin(), list.end(), password) == list.end())
        list.push_back(password);
}

bool sameVolume(const platform::MountedVolume& a, const platform::MountedVolume& b) {
    return a.mountPoint == b.mountPoint && a.deviceId == b.deviceId;
}

} // namespace

CKVExplorerApp::CKVExplorerApp() {
    // The module's self test runs here, once, before any other use. A failed self test leaves the module
    // refusing every operation, which the workflows report when they need it; browsing still works.
    m_hrCryptoSetup = setupTAMR();
}

CKVExplorerApp::~CKVExplorerApp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    wipe(m_wstrDefaultPassword);
    for (auto& p : m_vSessionPasswords)
        wipe(p);
}

bool CKVExplorerApp::clientInstalled(platform::Registry& registry) const {
    platform::RegValue value;
    if (registry.queryValue(platform::RegHive::LocalMachine, text::kClientServiceKey,
                            text::kClientImagePathValue, value) != S_OK)
        return false;
    // The value as text: UTF-16 units up to the first NUL, within the bytes the check reads.
    const std::size_t bytes = std::min(value.data.size(), kImagePathBytes);
    std::size_t length = 0;
    while (length * 2 + 1 < bytes && (value.data[length * 2] != 0 || value.data[length * 2 + 1] != 0))
        ++length;
    return length > 1;
}

StartupResult CKVExplorerApp::startup(const StartupPlatform& platform, const BindRequest& bind, UiPort& ui) {
    // 1. One instance per user.
    bool alone = false;
    try {
        alone = platform.instanceLock.acquire(std::string(text::kInstanceName));
    } catch (const std::exception&) {
        tell(ui, text::kInternalError, MessageIcon::Error); // cannot tell whether another instance runs
        return StartupResult::Refused;
    }
    if (!alone) {
        tell(ui, text::kAlreadyRunning, MessageIcon::Error);
        return StartupResult::Refused;
    }
    // 2. (The component framework needs no initialisation here.)
    // 3. Not beside the encryption client.
    if (platform.registry && clientInstalled(*platform.registry)) {
        tell(ui, text::kClientInstalled, MessageIcon::Error);
        return StartupResult::Refused;
    }
    // 4. The operating-system class.
    m_nOSClass = kCurrentOSClass;
    // 5. The private temporary folder; start-up goes on without it.
    try {
        if (platform.runtimeFolder.empty())
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        m_temporaryFolder = std::make_unique<platform::PrivateFolder>(
            fs::path(platform.runtimeFolder) / std::string(text::kTemporaryFolderName));
        // Wiped only by the clean-up, which knows what must stay: a start that goes no further, or a run
        // that ends badly, leaves it (and what earlier runs left in it) for the next start to ask about.
        m_temporaryFolder->release();
    } catch (const std::exception&) {
        m_temporaryFolder.reset();
        tell(ui, text::kInternalError, MessageIcon::Error);
    }
    // 6. File types come from names: nothing to prepare.
    // 7. The administrator's policy from the running program.
    m_executablePath = platform.executablePath;
    policy::loadPolicy(platform.executablePath, m_policy);
    // 8. Bind to the drive.
    if (!this->bind(platform, bind, ui))
        return StartupResult::Refused;
    return StartupResult::Run;
}

bool CKVExplorerApp::bind(const StartupPlatform& platform, const BindRequest& request, UiPort& ui) {
    const std::string target = request.mode == BindMode::Executable ? platform.executablePath : request.path;
    if (target.empty())
        return false;
    const std::optional<platform::MountedVolume> volume = platform.drives.volumeOf(target);
    if (!volume)
        return false; // the drive cannot be examined: refused without a message
    bool optical = false;
    if (request.mode == BindMode::Folder) {
        optical = volume->kind == platform::DriveKind::Optical;
    } else {
        switch (volume->kind) {
        case platform::DriveKind::Removable:
            break;
        case platform::DriveKind::Fixed:
            if (volume->bus != platform::BusType::Usb && volume->bus != platform::BusType::Ieee1394) {
                tell(ui, text::kNotRemovable, MessageIcon::Error);
                return false;
            }
            break;
        case platform::DriveKind::Optical:
            optical = true;
            break;
        case platform::DriveKind::Floppy:
        case platform::DriveKind::Network:
        case platform::DriveKind::RamDisk:
        case platform::DriveKind::Unknown:
            return false; // refused without a message
        }
    }
    std::string root;
    if (request.mode == BindMode::Folder) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(target, ec);
        if (ec)
            return false;
        root = canonical.string();
    } else {
        root = volume->mountPoint;
    }
    m_strBoundRoot = root;
    m_programFiles = app::ProgramFiles::forDrive(root, platform.executablePath);
    m_bindMode = request.mode;
    m_boundVolume = volume;
    m_bBoundDeviceIsOptical = optical;
    m_nDeviceCount = 1;
    m_vKnownVolumes = platform.drives.mountedVolumes();
    return true;
}

DeviceEvent CKVExplorerApp::onVolumesChanged(const std::vector<platform::MountedVolume>& volumes,
                                             UiPort& ui) {
    const platform::VolumeChanges changes = platform::diffVolumes(m_vKnownVolumes, volumes);
    m_vKnownVolumes = volumes;
    if (m_strBoundRoot.empty())
        return DeviceEvent::None;
    for (const auto& gone : changes.unmounted) {
        if (m_boundVolume && sameVolume(gone, *m_boundVolume)) {
            --m_nDeviceCount;
            clearDeviceDefaultPassword();
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& p : m_vSessionPasswords)
                wipe(p);
            m_vSessionPasswords.clear();
            m_bDeviceGone = true;
            if (m_activeRun != nullptr)
                m_activeRun->cancel();
            return DeviceEvent::BoundDeviceRemoved;
        }
    }
    DeviceEvent event = DeviceEvent::None;
    for (const auto& added : changes.mounted) {
        ++m_nDeviceCount;
        if (platform::isRemovableStorage(added)) {
            tell(ui, text::kNewDevice, MessageIcon::Information);
            event = DeviceEvent::NewDevice;
        }
    }
    return event;
}

void CKVExplorerApp::endSession(UiPort& ui, const std::function<void()>& lastPass) {
    clearDeviceDefaultPassword();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& p : m_vSessionPasswords)
            wipe(p);
        m_vSessionPasswords.clear();
        m_runState = {};
    }
    cleanTemporaryFolder(ui, lastPass);
}

fs::path CKVExplorerApp::temporaryFolder() const {
    return m_temporaryFolder ? m_temporaryFolder->path() : fs::path();
}

std::string CKVExplorerApp::newWorkingFolder() {
    if (!m_temporaryFolder)
        return {};
    try {
        return m_temporaryFolder->createWorkingFolder().string();
    } catch (const std::exception&) {
        return {};
    }
}

void CKVExplorerApp::cleanTemporaryFolder(UiPort& ui, const std::function<void()>& lastPass) {
    if (!m_temporaryFolder)
        return;
    const fs::path root = m_temporaryFolder->path();
    for (;;) {
        if (lastPass)
            lastPass();
        // Folders kept whole: those with a copy that holds a save the drive lacks, those the person kept.
        std::set<fs::path> keptFolders;
        for (const std::string& folder : keptWorkingFolders())
            keptFolders.insert(folder);
        for (const TrackedFile& e : m_trackedFiles.entries())
            if (m_trackedFiles.holdsUnsavedWork(e.path))
                keptFolders.insert(fs::path(e.path).parent_path());
        auto inKeptFolder = [&](const fs::path& file) {
            for (fs::path p = file.parent_path(); p != root && p.has_relative_path(); p = p.parent_path())
                if (keptFolders.count(p))
                    return true;
            // A record beside its folder.
            return file.parent_path() == root && file.extension() == ".origin" &&
                   keptFolders.count(root / file.stem());
        };
        // The working copies that other programs still hold open stay (wiping them would pull the document
        // from under the user's application); everything else is overwritten and removed.
        const OpenFilesOfOtherProcesses openElsewhere;
        bool held = false;
        const bool empty = m_temporaryFolder->wipeContentsExcept([&](const fs::path& file) {
            if (inKeptFolder(file))
                return true;
            if (openElsewhere.holds(file.string())) {
                held = true;
                return true;
            }
            return false;
        });
        if (empty) {
            m_temporaryFolder->wipe(); // the emptied folder itself
            m_temporaryFolder.reset();
            m_trackedFiles.clear();
            return;
        }
        if (!held)
            break;
        Message m;
        m.text = std::u16string(text::kTemporaryFilesInUse);
        m.buttons = MessageButtons::RetryCancel;
        m.icon = MessageIcon::Warning;
        if (ui.showMessage(m) != MessageAnswer::Retry)
            break;
    }
    // What stays is kept for the next start, which asks about it; the person is told where it is.
    std::u16string list;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        const bool record = it.depth() == 0 && it->path().extension() == ".origin";
        if (it->symlink_status(kind).type() == fs::file_type::regular && !record)
            list += ferry::text::fromUtf8(it->path().string()) + u"\n";
    }
    m_temporaryFolder.reset(); // released at start: nothing is wiped by its going
    if (list.empty())
        return;
    list.pop_back();
    Message m;
    m.text = std::u16string(text::kWorkingCopiesKept) + list + std::u16string(text::kWorkingCopiesKeptEnd);
    m.icon = MessageIcon::Warning;
    ui.showMessage(m);
}

void CKVExplorerApp::discardWorkingFolder(const std::string& folder) {
    if (!m_temporaryFolder)
        return;
    const fs::path path(folder);
    if (path.parent_path() != m_temporaryFolder->path())
        return;
    m_temporaryFolder->wipeChild(path.filename().string());
    m_temporaryFolder->wipeChild(path.filename().string() + ".origin");
}

void CKVExplorerApp::keepWorkingFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_vKeptFolders.begin(), m_vKeptFolders.end(), folder) == m_vKeptFolders.end())
        m_vKeptFolders.push_back(folder);
}

bool CKVExplorerApp::workingFolderKept(const std::string& folder) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_vKeptFolders.begin(), m_vKeptFolders.end(), folder) != m_vKeptFolders.end();
}

std::vector<std::string> CKVExplorerApp::keptWorkingFolders() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vKeptFolders;
}

bool CKVExplorerApp::deviceDefaultPasswordSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bDefaultPasswordSet;
}

bool CKVExplorerApp::deviceDefaultPasswordEverSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bDefaultPasswordEverSet;
}

std::optional<SecureWString> CKVExplorerApp::deviceDefaultPasswordInForce() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bDefaultPasswordSet)
        return std::nullopt;
    return m_wstrDefaultPassword;
}

void CKVExplorerApp::setDeviceDefaultPassword(const SecureWString& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wstrDefaultPassword = password;
    m_bDefaultPasswordSet = true;
    m_bDefaultPasswordEverSet = true;
    addSessionPasswordLocked(m_vSessionPasswords, password);
}

bool CKVExplorerApp::suspendDeviceDefaultPassword() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bDefaultPasswordSet)
        return false;
    m_bDefaultPasswordSet = false;
    return true;
}

bool CKVExplorerApp::reinstateDeviceDefaultPassword() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bDefaultPasswordSet || !m_bDefaultPasswordEverSet)
        return false;
    m_bDefaultPasswordSet = true;
    return true;
}

void CKVExplorerApp::clearDeviceDefaultPassword() {
    std::lock_guard<std::mutex> lock(m_mutex);
    wipe(m_wstrDefaultPassword);
    m_bDefaultPasswordSet = false;
    m_bDefaultPasswordEverSet = false;
}

std::vector<SecureWString> CKVExplorerApp::sessionPasswords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vSessionPasswords;
}

void CKVExplorerApp::addSessionPassword(const SecureWString& password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    addSessionPasswordLocked(m_vSessionPasswords, password);
}

bool CKVExplorerApp::promptLocked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPromptLocked;
}

void CKVExplorerApp::setPromptLocked(bool locked) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bPromptLocked = locked;
}

bool CKVExplorerApp::beginEncryptionRun() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bEncryptionRunning)
        return false;
    m_bEncryptionRunning = true;
    m_runState = {};
    return true;
}

void CKVExplorerApp::endEncryptionRun() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEncryptionRunning = false;
    if (m_runState.savedPassword)
        wipe(*m_runState.savedPassword);
    m_runState = {};
}

bool CKVExplorerApp::encryptionRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bEncryptionRunning;
}

void CKVExplorerApp::setActiveRun(engine::CancelToken* cancel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activeRun = cancel;
    if (cancel != nullptr && m_bDeviceGone)
        cancel->cancel();
}

void CKVExplorerApp::cancelActiveRun() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_activeRun != nullptr)
        m_activeRun->cancel();
}

bool CKVExplorerApp::deviceGone() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bDeviceGone;
}

std::vector<std::string> CKVExplorerApp::unencryptedCopies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vUnencryptedCopies;
}

void CKVExplorerApp::addUnencryptedCopy(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_vUnencryptedCopies.begin(), m_vUnencryptedCopies.end(), path) ==
        m_vUnencryptedCopies.end())
        m_vUnencryptedCopies.push_back(path);
}

CopyInChoice CKVExplorerApp::copyInChoice() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_copyInChoice;
}

void CKVExplorerApp::setCopyInChoice(CopyInChoice choice) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_copyInChoice = choice;
}

} // namespace ferry::win
