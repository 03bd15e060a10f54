// Basic data types shared across Ferry: wide strings, byte buffers and the zeroing buffer for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

// UTF-16 text, as the file format and the key derivation need it.
using wstring16 = std::u16string;

// A growable sequence of bytes.
using ByteBuffer = std::vector<std::uint8_t>;

namespace ferry {

// Overwrites memory in a way the optimiser may not remove.
void secureWipe(void* p, std::size_t n) noexcept;

// An allocator that wipes memory before giving it back. Only for trivially copyable element types,
// so that wiping the bytes is the whole story.
template <class T>
struct ZeroingAllocator {
    static_assert(std::is_trivially_copyable_v<T>, "ZeroingAllocator holds trivially copyable types only");
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

// Keys, passwords and plaintext chunks live in these.
using SecureBuffer = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecureWString = std::basic_string<char16_t, std::char_traits<char16_t>, ZeroingAllocator<char16_t>>;

} // namespace ferry
