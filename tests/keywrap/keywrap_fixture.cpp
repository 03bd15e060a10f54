// The environment of every key-wrapping test: the crypto module self-tested once, as the program does
// at start-up, and an empty in-memory registry (so no test reads or writes the machine's settings).
#include "crypto/file_cipher.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class KeywrapEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(setupTAMR(), S_OK);
        ferry::platform::setRegistry(std::make_shared<ferry::platform::MemoryRegistry>());
    }
};

::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeywrapEnvironment);

} // namespace
