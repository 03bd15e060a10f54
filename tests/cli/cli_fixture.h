// Runs the ferry program as a user would, in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ferry::test {

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs build/bin/ferry with the arguments; extra environment on top of a clean one.
    RunResult ferry(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                    const std::string& stdinText = "");

    // Starts ferry without waiting for it (output discarded); returns its process id.
    pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
    // The environment every run gets: private settings and certificate stores in the test folder.
    std::vector<std::string> environment(const std::map<std::string, std::string>& env) const;

    std::filesystem::path path(const std::string& rel) const { return m_dir / rel; }
    void writeFile(const std::string& rel, const std::string& content);
    std::string readFile(const std::string& rel) const;
    std::string randomBytes(std::size_t n);
    // Every regular file below a folder, relative, sorted.
    std::vector<std::string> filesBelow(const std::string& rel) const;

    std::filesystem::path m_dir;
    std::filesystem::path m_exe;
    unsigned m_seed = 12345;
};

} // namespace ferry::test
