// Private folders on Windows: made with an access list that lets only this user in, entered through
// handles that never pass a reparse point, wiped through the same file operations as on every system.
#include "platform/private_folder.h"

#include "platform/file_io.h"
#include "platform/io_seam.h"
#include "platform/wipe.h"

#include "win_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace ferry::platform {

namespace {

// Throws std::system_error carrying e and a message naming the path, so callers cannot go on with
// a folder that failed a check.
[[noreturn]] void refuse(const fs::path& p, const std::string& why, int e = EPERM) {
    throw std::system_error(e, std::generic_category(), "refusing to use " + pathText(p) + ": " + why);
}

// The TOKEN_USER of this process (its SID), empty when it cannot be told.
std::vector<unsigned char> processUser() {
    HANDLE token = nullptr;
    std::vector<unsigned char> buf;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD n = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
        buf.resize(n);
        if (n == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), n, &n))
            buf.clear();
        ::CloseHandle(token);
    }
    return buf;
}

// "D:P(A;OICI;FA;;;<this user's SID>)": only this user, inherited by what is made inside.
std::wstring privateSddl() {
    const std::vector<unsigned char> user = processUser();
    std::wstring sddl;
    LPWSTR sid = nullptr;
    if (!user.empty() && ::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &sid)) {
        // With no SID the string stays empty, and makePrivateAt then cannot protect the folder.
        sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
    }
    return sddl;
}

// Whether the folder `name` in `parent` lets no one in but this user (and the system's own accounts,
// which may enter every folder anyway): it has an access list, and each entry that grants names one
// of those. A folder without an access list is open to everyone.
bool admitsOnlyThisUser(FileHandle parent, const std::string& name) {
    const std::vector<unsigned char> user = processUser();
    if (user.empty())
        return false;
    PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    HANDLE h = win::openRelative(win::handleOf(parent), win::wide(name), READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 1 /* open */, 1 /* dir */);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    ::CloseHandle(h);
    if (got != ERROR_SUCCESS)
        return false;
    // A missing access list grants everyone, so only a present list can pass.
    bool only = dacl != nullptr;
    for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            only = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Denied entries only take access away, so they never make the folder reachable.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            only = false; // object and callback entries: not what we make, not trusted
            break;
        }
        PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        // The loop stops at the first allowed entry that names anyone else.
        only = ::EqualSid(sid, self) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
               ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }
    ::LocalFree(sd);
    return only;
}

// Makes `name` in `parent` as a folder only this user may enter. 0, or -1 with errno.
int makePrivateAt(FileHandle parent, const std::string& name) {
    // The access list is given by the path form of the call, the name is checked by the handle form.
    FileStatus st;
    // An existing name is neither made again nor re-secured; openPrivateAt then opens it and
    // checks its access list.
    if (statusAt(parent, name.c_str(), st)) {
        errno = EEXIST;
        return -1;
    }
    // makeDirAt does not use the mode here; protection comes from the access list set below.
    if (ferry::io::makeDirAt(parent, name.c_str(), 0700) != 0)
        return -1;
    const std::wstring sddl = privateSddl();
    PSECURITY_DESCRIPTOR sd = nullptr;
    HANDLE h = win::openRelative(win::handleOf(parent), win::wide(name), READ_CONTROL | WRITE_DAC,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 1 /* open */, 1 /* dir */);
    // Each step runs only if the previous one succeeded.
    bool ok = h != INVALID_HANDLE_VALUE && !sddl.empty() &&
              ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr) &&
              ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
    if (sd != nullptr)
        ::LocalFree(sd);
    if (h != INVALID_HANDLE_VALUE)
        ::CloseHandle(h);
    if (!ok) {
        // A folder that could not be protected is removed, so no open folder is left behind.
        // EACCES is reported whichever step failed.
        ferry::io::removeFolderAt(parent, name.c_str());
        errno = EACCES;
        return -1;
    }
    return 0;
}

// Creates the folder or accepts an existing one, opens it, and checks its access list. Any failure
// throws through refuse, so only a checked handle is returned.
FileHandle openPrivateAt(FileHandle parent, const std::string& name, const fs::path& shown) {
    if (makePrivateAt(parent, name) != 0 && errno != EEXIST)
        refuse(shown, std::string("cannot create it: ") + std::strerror(errno), errno);
    const FileHandle h = openFolderAt(parent, name.c_str());
    if (!isValidHandle(h))
        refuse(shown, errno == ELOOP ? "it is a link" : std::strerror(errno), errno);
    if (!admitsOnlyThisUser(parent, name)) {
        closeHandle(h);
        refuse(shown, "other users can reach it");
    }
    return h;
}

// Removes everything under `dir`, depth first, and returns whether all of it went. `keep` is asked
// only about regular files. A kept file, or anything that could not be removed, makes the result
// false. Entries whose status cannot be read are skipped without changing the result.
bool wipeContents(FileHandle dir, const fs::path& path, const std::function<bool(const fs::path&)>& keep) {
    std::vector<FolderItem> items;
    int error = 0;
    readFolder(dir, items, error);
    bool empty = true;
    for (const auto& item : items) {
        FileStatus st;
        if (!statusAt(dir, item.name.c_str(), st))
            continue;
        const fs::path child = path / pathFromText(item.name);
        if (st.kind == FileKind::Folder) {
            UniqueFd sub(openFolderAt(dir, item.name.c_str()));
            if (sub.valid())
                wipeContents(sub.get(), child, keep);
            // The child's handle is closed before the folder is removed, so no handle of ours
            // still holds it open.
            sub.reset();
            // A failed removal is tried once more before the folder counts as left behind.
            if (ferry::io::removeFolderAt(dir, item.name.c_str()) != 0 &&
                ferry::io::removeFolderAt(dir, item.name.c_str()) != 0)
                empty = false;
        } else if (st.kind == FileKind::Regular && keep && keep(child)) {
            empty = false;
        } else if (wipeFileAt(dir, item.name.c_str()) == WipeResult::Failed) {
            empty = false;
        }
    }
    return empty;
}

// Makes a random name in the form of a version 4 UUID: 16 random bytes with the version and
// variant bits set. They print as 32 hex digits and 4 hyphens, which fit the 40-byte buffer.
std::string guidText() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& x : b)
        x = static_cast<unsigned char>(rd());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// Reads an environment variable; an unset or empty variable, or one longer than the buffer, gives
// an empty string.
std::wstring knownFolder(const wchar_t* variable) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(variable, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

} // namespace

// A path with no parent is taken relative to the current folder. openPrivateAt throws if the
// folder cannot be made private.
PrivateFolder::PrivateFolder(fs::path path) : m_path(std::move(path)) {
    const fs::path parent = m_path.parent_path().empty() ? fs::path(".") : m_path.parent_path();
    UniqueFd parentFd(openFolder(pathText(parent).c_str()));
    if (!parentFd.valid())
        refuse(m_path, "its parent folder cannot be opened: " + std::string(std::strerror(errno)), errno);
    m_fd = openPrivateAt(parentFd.get(), pathText(m_path.filename()), m_path);
}

// Wipes unless released. wipe leaves m_fd invalid, so the close below runs only for a released
// folder.
PrivateFolder::~PrivateFolder() {
    if (!m_released)
        wipe();
    if (isValidHandle(m_fd))
        closeHandle(m_fd);
}

// Tries up to eight random names and retries only on EEXIST; any other error, or eight collisions,
// throws.
fs::path PrivateFolder::createWorkingFolder() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = guidText();
        if (makePrivateAt(m_fd, name) == 0)
            return m_path / name;
        if (errno != EEXIST)
            refuse(m_path / name, std::strerror(errno), errno);
    }
    refuse(m_path, "no free working folder name", EEXIST);
}

void PrivateFolder::wipe() noexcept {
    if (!isValidHandle(m_fd))
        return;
    // Errors from the wipe are swallowed, as this method is noexcept. The folder's own handle is
    // then closed, and the folder itself is removed through a fresh handle of its parent.
    try {
        wipeContents(m_fd, m_path, {});
    } catch (...) {
    }
    closeHandle(m_fd);
    m_fd = kNoFile;
    const fs::path parent = m_path.parent_path().empty() ? fs::path(".") : m_path.parent_path();
    UniqueFd parentFd(openFolder(pathText(parent).c_str()));
    if (parentFd.valid())
        ferry::io::removeFolderAt(parentFd.get(), pathText(m_path.filename()).c_str());
}

bool PrivateFolder::wipeContentsExcept(const std::function<bool(const fs::path&)>& inUse) noexcept {
    // No folder means nothing to wipe, which counts as success.
    if (!isValidHandle(m_fd))
        return true;
    try {
        return wipeContents(m_fd, m_path, inUse);
    } catch (...) {
        return false;
    }
}

bool PrivateFolder::wipeChild(const std::string& name) noexcept {
    // Only a single name inside this folder is accepted: no empty name, no dot entries and no
    // separators.
    if (!isValidHandle(m_fd) || name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos)
        return false;
    try {
        FileStatus st;
        if (!statusAt(m_fd, name.c_str(), st))
            return errno == ENOENT;
        if (st.kind != FileKind::Folder)
            return wipeFileAt(m_fd, name.c_str()) != WipeResult::Failed;
        UniqueFd sub(openFolderAt(m_fd, name.c_str()));
        if (sub.valid())
            wipeContents(sub.get(), m_path / pathFromText(name), {});
        sub.reset();
        return ferry::io::removeFolderAt(m_fd, name.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

// Makes the same checks as openPrivateAt on an existing folder without creating it, and throws on
// any failure. The handles are closed on return.
void checkPrivateFolder(const fs::path& path) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    UniqueFd parentFd(openFolder(pathText(parent).c_str()));
    if (!parentFd.valid())
        refuse(path, std::strerror(errno), errno);
    UniqueFd h(openFolderAt(parentFd.get(), pathText(path.filename()).c_str()));
    if (!h.valid())
        refuse(path, errno == ELOOP ? "it is a link" : std::strerror(errno), errno);
    if (!admitsOnlyThisUser(parentFd.get(), pathText(path.filename())))
        refuse(path, "other users can reach it");
}

fs::path userTemporaryRoot() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    // Falls back to the system temporary folder when the call fails or the path does not fit.
    if (n == 0 || n > MAX_PATH + 1)
        return fs::path(L"C:\\Windows\\Temp");
    std::wstring p(buf, n);
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/'))
        p.pop_back();
    return fs::path(p);
}

// Empty when the local application data variable is unset, in which case callers store nothing.
std::string userStateFolder() {
    const std::wstring local = knownFolder(L"LOCALAPPDATA");
    if (local.empty())
        return {};
    return win::narrow(local) + "\\Ferry\\State";
}

// The first call stores `secret` in a private state folder, and later calls replace `secret` with
// the stored copy. It returns false when the folder cannot be prepared, the write fails, or the
// stored file is not a regular file of exactly n bytes.
bool loadOrKeepUserSecret(const std::string& name, std::uint8_t* secret, std::size_t n) {
    const std::string folder = userStateFolder();
    if (folder.empty())
        return false;
    // The folders: Ferry in the user's local application data (private to the user already), then State.
    const std::string ferryFolder = folder.substr(0, folder.rfind('\\'));
    ::CreateDirectoryW(win::longPath(ferryFolder).c_str(), nullptr);
    UniqueFd parent(openFolder(ferryFolder.c_str()));
    if (!parent.valid())
        return false;
    if (makePrivateAt(parent.get(), "State") != 0 && errno != EEXIST)
        return false;
    UniqueFd state(openFolderAt(parent.get(), "State"));
    if (!state.valid())
        return false;
    // CreateNew fails if the file exists, which sends the code on to the reading branch below.
    UniqueFd out(ferry::io::openAt(state.get(), name.c_str(), ferry::io::Open::CreateNew));
    if (out.valid()) {
        // The data is flushed before success is reported.
        const bool written = writeAll(out.get(), secret, n) && ::FlushFileBuffers(win::handleOf(out.get()));
        out.reset();
        if (!written)
            ferry::io::removeAt(state.get(), name.c_str());
        return written;
    }
    UniqueFd in(ferry::io::openAt(state.get(), name.c_str(), ferry::io::Open::ReadExisting));
    FileStatus st;
    std::vector<std::uint8_t> stored(n);
    if (!in.valid() || !statusOf(in.get(), st) || st.kind != FileKind::Regular || st.size != n ||
        !preadAll(in.get(), stored.data(), n, 0))
        return false;
    std::copy(stored.begin(), stored.end(), secret);
    return true;
}

} // namespace ferry::platform
