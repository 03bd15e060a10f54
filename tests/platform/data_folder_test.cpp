// addDataFolder: the data a program carries joins the system's data folders, after them, once.
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

// Answers nullopt when XDG_DATA_DIRS is unset, so each case can tell an unset variable from one
// set to the empty string.
std::optional<std::string> dataDirs() {
    const char* v = std::getenv("XDG_DATA_DIRS");
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// addDataFolder only appends folders that exist, so the carried folder is made under the test's
// temporary directory before the cases run and removed after them.
TEST(AddDataFolder, AppendsAnExistingFolderOnceAfterTheSystemFolders) {
    const auto saved = dataDirs();
    const std::string carried = ::testing::TempDir() + "ferry-carried-share";
    std::filesystem::create_directories(carried);
    struct Case {
        std::optional<std::string> before;
        std::string folder;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {std::nullopt, carried, "/usr/local/share:/usr/share:" + carried}, // unset: the default first
        {"", carried, "/usr/local/share:/usr/share:" + carried},
        {"/opt/share", carried, "/opt/share:" + carried},
        {"/opt/share:" + carried, carried, "/opt/share:" + carried}, // listed already
        {"/opt/share", carried + "/missing", "/opt/share"},          // no such folder
        {"/opt/share", "", "/opt/share"},
    };
    // Every case sets or unsets the variable itself before the call, so no case depends on what an
    // earlier one left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.value_or("(unset)") + " + " + c.folder);
        if (c.before)
            ::setenv("XDG_DATA_DIRS", c.before->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_DIRS");
        ferry::platform::addDataFolder(c.folder);
        EXPECT_EQ(dataDirs(), c.after);
    }
    // Put back the value found at the start, so later tests see the environment unchanged.
    if (saved)
        ::setenv("XDG_DATA_DIRS", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_DIRS");
    std::filesystem::remove_all(carried);
}

} // namespace
