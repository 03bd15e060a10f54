// A fresh folder for one test under the system's temporary folder, on every system.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace test_support {

inline std::filesystem::path makeTempFolder(const std::string& prefix) {
    std::random_device random;
    const auto root = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 64; ++attempt) {
        const auto candidate = root / (prefix + "-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec))
            return candidate;
    }
    return {};
}

// Sets (or, with nullptr, removes) an environment variable of this process, on every system.
inline void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value == nullptr ? "" : value);
#else
    if (value == nullptr)
        ::unsetenv(name);
    else
        ::setenv(name, value, 1);
#endif
}

} // namespace test_support
