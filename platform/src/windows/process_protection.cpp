// Windows: no crash dialog and no crash dump offered for this process, and an access list on the process
// that lets other processes of the same user only wait for it, ask its name and end it: not read or
// write its memory, nor attach a debugger. (Its owner could give itself those rights back, so this
// hinders other programs of the user; it is not a wall against someone set on it.)
#include "platform/process_protection.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace ferry::platform {

void protectProcessMemory() {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return;
    DWORD n = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<unsigned char> user(n);
    LPWSTR sid = nullptr;
    const bool haveSid = n > 0 && ::GetTokenInformation(token, TokenUser, user.data(), n, &n) &&
                         ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
    ::CloseHandle(token);
    if (!haveSid)
        return;
    // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE for the user; the system all.
    const std::wstring sddl = L"D:P(A;;0x101001;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        ::SetKernelObjectSecurity(::GetCurrentProcess(), DACL_SECURITY_INFORMATION, sd);
        ::LocalFree(sd);
    }
}

} // namespace ferry::platform
