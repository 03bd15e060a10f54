// A fresh folder for one test under the system's temporary folder, on every system.
#pragma once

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

} // namespace test_support
