// A private folder of real files for the engine's tests, and the program-side seams the engine asks
// (key provider, overwrite decision, progress) as scripted fakes.
#pragma once

#include "support/engine_support.h"
#include "support/test_certs.h"

#include "engine/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ferry::test {

namespace engine = ferry::engine;

inline constexpr const char* kPassword = "Engine-Passw0rd";

// Offers the scripted requests one by one, then gives up (or cancels); remembers what it was told.
class ScriptedKeys final : public engine::KeyProvider {
public:
    std::deque<engine::KeyOffer> script;
    bool cancelAtEnd = false;
    struct Told {
        int attempt;
        bool opened;
        std::string openedWith;
        engine::HeaderMethods methods;
    };
    std::vector<Told> told;
    std::vector<std::string> askedFor; // plain names

    engine::KeyOffer nextKey(const engine::FileToUnlock& file) override {
        askedFor.push_back(file.plainName());
        if (script.empty())
            return cancelAtEnd ? engine::KeyOffer::cancel() : engine::KeyOffer::giveUp();
        engine::KeyOffer offer = std::move(script.front());
        script.pop_front();
        return offer;
    }
    void tried(const engine::FileToUnlock& file, const engine::KeyOffer&,
               const engine::KeyTry& result) override {
        told.push_back({file.attempt, result.opened,
                        std::string(result.openedWith.begin(), result.openedWith.end()), file.methods()});
    }
};

inline engine::KeyOffer passwords(std::initializer_list<const char*> list) {
    ferry::tlv::KeyRequest keys;
    for (const char* p : list)
        keys.passwords.push_back(wide(p));
    return engine::KeyOffer::tryKeys(std::move(keys));
}

class CountingProgress final : public engine::ProgressSink {
public:
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> announced{0};
    std::atomic<int> items{0};
    engine::CancelToken* cancelAfterFirstBytes = nullptr;
    void itemStarted(const std::string&, std::uint64_t n) override {
        items.fetch_add(1);
        announced.fetch_add(n);
    }
    void bytesDone(std::uint64_t n) override {
        bytes.fetch_add(n);
        if (cancelAfterFirstBytes != nullptr)
            cancelAfterFirstBytes->cancel();
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& rel) const { return (m_dir.path() / rel).string(); }
    void writeFile(const std::string& rel, const std::string& content, mode_t mode = 0644);
    std::string readFile(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    std::string randomBytes(std::size_t n);
    // Every regular file below a folder, relative, sorted.
    std::vector<std::string> filesBelow(const std::string& rel) const;
    std::vector<std::string> temporaryLeftovers(const std::string& rel) const;

    engine::Source source(const std::string& rel) const;
    std::shared_ptr<engine::Folder> folder(const std::string& rel) const;
    // Settings with one password (the Windows layout, AES-256).
    static engine::EncryptSettings settingsFor(std::initializer_list<const char*> passwords,
                                               engine::Layout layout = engine::Layout::Windows,
                                               int aesBits = 256);
    // The plaintext of an encrypted file with the test password, by the given reader.
    std::optional<std::string> plain(const std::string& rel, engine::Layout reader = engine::Layout::Windows,
                                     const char* password = kPassword) const;
    // Open descriptors of this process.
    static int openDescriptors();

    ferry::testing::TempDir m_dir;
    unsigned m_seed = 4242;
};

} // namespace ferry::test
