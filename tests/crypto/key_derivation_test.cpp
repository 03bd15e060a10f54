// The cache of password keys a run keeps: what it returns is what a fresh derivation gives, kept apart
// by password, derivation and length; it serves only the threads that put it in use; it forgets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/file_cipher.h"
#include "crypto/key_derivation.h"
#include "tamr/tamr.h"

namespace {

using ferry::SecureBuffer;
using ferry::crypto::DerivedKeyCache;
using ferry::crypto::deriveKey;
using ferry::crypto::derivePasswordKey;

class PasswordKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(setupTAMR(), S_OK); }
};

SecureBuffer bytesOf(const std::string& s) {
    return SecureBuffer(s.begin(), s.end());
}

// A key of `length` bytes derived without any cache.
SecureBuffer fresh(const SecureBuffer& source, int hashChoice, std::size_t length) {
    SecureBuffer key(length, 0);
    EXPECT_EQ(deriveKey(source, key, hashChoice), S_OK);
    return key;
}

SecureBuffer cached(const SecureBuffer& source, int hashChoice, std::size_t length) {
    SecureBuffer key(length, 0);
    EXPECT_EQ(derivePasswordKey(source, key, hashChoice), S_OK);
    return key;
}

TEST_F(PasswordKeys, CachedKeysAreFreshDerivationsKeptPerPasswordDerivationAndLength) {
    DerivedKeyCache cache;
    const DerivedKeyCache::Use use(&cache);
    const std::vector<SecureBuffer> passwords = {bytesOf("Pass"), bytesOf("Past"), bytesOf("x")};
    for (int round = 0; round < 2; ++round) {
        for (const SecureBuffer& p : passwords) {
            for (const int choice : {0, 1, 5}) { // 5 selects KDF2 as 0 does
                for (const std::size_t length : {16u, 32u}) {
                    SCOPED_TRACE("choice " + std::to_string(choice) + " length " + std::to_string(length));
                    EXPECT_EQ(cached(p, choice, length), fresh(p, choice, length));
                }
            }
        }
        // Three passwords, two derivations, two lengths; the second round adds nothing.
        EXPECT_EQ(cache.size(), 12u) << "round " << round;
    }
    // Different derivations of one password are different keys, and neither stands in for the other.
    EXPECT_NE(cached(passwords[0], 0, 32), cached(passwords[0], 1, 32));

    // A kept key is not derived again: with the module out of service it is still there, while a new
    // password cannot be derived at all.
    TamrSetState(TAMR_STATE_ERROR);
    SecureBuffer key(32, 0);
    EXPECT_EQ(derivePasswordKey(passwords[1], key, 1), S_OK);
    SecureBuffer unknown(32, 0);
    EXPECT_EQ(derivePasswordKey(bytesOf("never seen"), unknown, 1), E_FAIL);
    TamrSetState(TAMR_STATE_POWER_ON);
    ASSERT_EQ(setupTAMR(), S_OK);
    EXPECT_EQ(key, fresh(passwords[1], 1, 32));
    EXPECT_EQ(cache.size(), 12u);

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PasswordKeys, OnlyThreadsThatPutTheCacheInUseGoThroughIt) {
    DerivedKeyCache cache;
    const SecureBuffer password = bytesOf("Engine-Passw0rd");
    cached(password, 0, 32); // no cache in use
    EXPECT_EQ(cache.size(), 0u);
    {
        const DerivedKeyCache::Use use(&cache);
        std::thread([&] { cached(password, 0, 32); }).join(); // another thread: not in use there
        EXPECT_EQ(cache.size(), 0u);
        {
            const DerivedKeyCache::Use off(nullptr);
            cached(password, 0, 32);
            EXPECT_EQ(cache.size(), 0u);
        }
        cached(password, 0, 32);
        EXPECT_EQ(cache.size(), 1u);
        // The empty source stands for a setting, which may change: never kept.
        cached(SecureBuffer{}, 0, 32);
        EXPECT_EQ(cache.size(), 1u);
    }
    cached(bytesOf("after the run"), 0, 32);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(PasswordKeys, TheThreadsOfARunShareItAndItStaysBounded) {
    DerivedKeyCache cache;
    std::vector<SecureBuffer> passwords;
    for (int i = 0; i < 4; ++i)
        passwords.push_back(bytesOf("shared-" + std::to_string(i)));
    std::vector<SecureBuffer> expected;
    for (const SecureBuffer& p : passwords)
        expected.push_back(fresh(p, 0, 32));
    auto worker = [&](int& wrongHere) {
        const DerivedKeyCache::Use use(&cache);
        for (int i = 0; i < 400; ++i)
            if (cached(passwords[i % 4], 0, 32) != expected[i % 4])
                ++wrongHere;
    };
    int wrongA = 0, wrongB = 0;
    std::thread a(worker, std::ref(wrongA)), b(worker, std::ref(wrongB));
    a.join();
    b.join();
    EXPECT_EQ(wrongA + wrongB, 0);
    EXPECT_EQ(cache.size(), 4u);

    // A user who types many different passwords in one run: the oldest go, the newest stay right.
    const DerivedKeyCache::Use use(&cache);
    for (int i = 0; i < 100; ++i)
        cached(bytesOf("typed-" + std::to_string(i)), 1, 32);
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(cached(bytesOf("typed-99"), 1, 32), fresh(bytesOf("typed-99"), 1, 32));
    EXPECT_EQ(cached(passwords[0], 0, 32), expected[0]); // derived afresh after it was pushed out
}

} // namespace
