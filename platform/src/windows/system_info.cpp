/*
 * Answers questions about the running Windows session: the user and computer names, an account's
 * SID as text, the executable's path, thread and process ids, and whether a process id is alive.
 * WindowsSystemInfo is handed out as one shared instance; the free functions beside it call
 * Windows directly.
 */
#include "platform/system_info.h"

#include "platform/text.h"

#include "system_parts.h"
#include "win_util.h"

#include <sddl.h>

#include <vector>

#ifndef FERRY_PRODUCT_VERSION
#error "FERRY_PRODUCT_VERSION is defined by the build"
#endif

namespace ferry::platform {

namespace {

std::u16string toU16(std::wstring_view w) {
    return std::u16string(w.begin(), w.end());
}

class WindowsSystemInfo final : public SystemInfo {
public:
    std::u16string userName() override {
        wchar_t name[257];
        // 257 units hold the longest user name plus its NUL; on success n counts that NUL, hence n
        // - 1.
        DWORD n = 257;
        if (!::GetUserNameW(name, &n) || n == 0)
            return {};
        return toU16(std::wstring_view(name, n - 1));
    }

    std::u16string hostName() override {
        wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
        if (!::GetComputerNameW(name, &n))
            return {};
        return toU16(std::wstring_view(name, n));
    }

    // Returns 0 with the SID text in out, 1 when no account has that name, -1 for any other
    // failure; out changes only on success. The first lookup only reports the sizes the second one
    // needs.
    int userIdentifier(const std::u16string& accountName, std::u16string& out) override {
        const std::wstring account(accountName.begin(), accountName.end());
        DWORD sidSize = 0, domainSize = 0;
        SID_NAME_USE use;
        ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
        if (sidSize == 0)
            return ::GetLastError() == ERROR_NONE_MAPPED ? 1 : -1;
        std::vector<unsigned char> sid(sidSize);
        std::vector<wchar_t> domain(domainSize + 1);
        if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
            return ::GetLastError() == ERROR_NONE_MAPPED ? 1 : -1;
        LPWSTR text = nullptr;
        if (!::ConvertSidToStringSidW(sid.data(), &text))
            return -1;
        out = toU16(text);
        ::LocalFree(text);
        return 0;
    }

    std::string executablePath() override {
        // GetModuleFileNameW returns the buffer size when the path was cut short, so the buffer
        // doubles from 260 through 520, 1040 ... 33280; if even 33280 units are filled, the result
        // is empty.
        std::vector<wchar_t> buf(MAX_PATH);
        for (;;) {
            const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0)
                return {};
            if (n < buf.size())
                return win::narrow(std::wstring_view(buf.data(), n));
            if (buf.size() >= 32768)
                return {};
            buf.resize(buf.size() * 2);
        }
    }

    std::uint32_t threadId() override { return ::GetCurrentThreadId(); }
    std::u16string productVersion() override { return text::fromUtf8(FERRY_PRODUCT_VERSION); }
};

} // namespace

std::shared_ptr<SystemInfo> detail::systemSystemInfo() {
    static const std::shared_ptr<SystemInfo> info = std::make_shared<WindowsSystemInfo>();
    return info;
}

void addDataFolder(const std::string&) {
    // The programs find what they carry beside themselves; Windows has no shared data search path.
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

long currentProcessId() {
    return static_cast<long>(::GetCurrentProcessId());
}

// Nonpositive ids never count as running; the own id is answered without opening a handle.
bool processRunning(long pid) {
    if (pid <= 0)
        return false;
    if (static_cast<DWORD>(pid) == ::GetCurrentProcessId())
        return true;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr)
        return ::GetLastError() == ERROR_ACCESS_DENIED; // it exists, as another user's
    // An exit code of STILL_ACTIVE means the process has not ended; a failed query counts as not
    // running.
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

} // namespace ferry::platform
