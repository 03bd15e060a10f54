// Where the certificate stores live on Linux: PEM folders in the user's data folder and in /etc/ferry.
#include "cert_store_system.h"

#include <openssl/provider.h>

#include <cstdlib>
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

namespace ferry::platform::detail {

namespace fs = std::filesystem;

// Providers are looked for beside the libcrypto in use, so a copy carried with the programs on a drive
// finds its own rather than the path it was built with (OPENSSL_MODULES, when set, still decides).
void useProvidersBesideLibrary() {
    if (std::getenv("OPENSSL_MODULES") != nullptr)
        return;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OSSL_PROVIDER_load), &info) == 0 || info.dli_fname == nullptr)
        return;
    std::error_code ec;
    const fs::path modules = fs::path(info.dli_fname).parent_path() / "ossl-modules";
    if (fs::is_directory(modules, ec))
        OSSL_PROVIDER_set_default_search_path(nullptr, modules.c_str());
}

namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return {};
}

} // namespace

fs::path certStoresRoot(CertStoreLocation location) {
    if (const char* root = std::getenv("FERRY_CERTSTORE_DIR"); root != nullptr && root[0] != '\0')
        return fs::path(root) / (location == CertStoreLocation::CurrentUser ? "user" : "machine");
    if (location == CertStoreLocation::LocalMachine)
        return "/etc/ferry/certstores";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg) / "ferry" / "certstores";
    const std::string home = homeDirectory();
    if (home.empty())
        return {};
    return fs::path(home) / ".local" / "share" / "ferry" / "certstores";
}

void readSystemStore(std::u16string_view, CertStoreLocation, std::vector<Certificate>&) {}

} // namespace ferry::platform::detail
