// Basic data types shared across Ferry: wide strings, byte buffers and the zeroing buffer for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <initializer_list>
#include <string>
#include <string_view>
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

// Passwords as text. The wiping allocator sees only memory it hands out, and a short string would keep
// its characters inside the string object itself (the small-string buffer). So this string always keeps
// its text in allocated memory, from the first character on, and wipes whatever buffer it holds when it
// goes away.
class SecureWString : public std::basic_string<char16_t, std::char_traits<char16_t>, ZeroingAllocator<char16_t>> {
public:
    using Base = std::basic_string<char16_t, std::char_traits<char16_t>, ZeroingAllocator<char16_t>>;

    SecureWString() { Base::reserve(kMinimumCapacity); }
    SecureWString(const SecureWString& other) : SecureWString() { Base::assign(other); }
    SecureWString(SecureWString&& other) noexcept : Base(std::move(other)) {}
    SecureWString(const Base& other) : SecureWString() { Base::assign(other); }
    SecureWString(const char16_t* text) : SecureWString() { Base::assign(text); }
    SecureWString(const char16_t* text, size_type n) : SecureWString() { Base::assign(text, n); }
    SecureWString(size_type n, char16_t c) : SecureWString() { Base::assign(n, c); }
    SecureWString(std::initializer_list<char16_t> units) : SecureWString() { Base::assign(units); }
    template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
    SecureWString(It first, It last) : SecureWString() {
        Base::assign(first, last);
    }
    explicit SecureWString(std::u16string_view text) : SecureWString() { Base::assign(text); }

    ~SecureWString() { secureWipe(Base::data(), (Base::capacity() + 1) * sizeof(char16_t)); }

    // Assignments keep the text out of the object's own bytes too: the new text goes into allocated
    // memory before the old one is wiped and released.
    SecureWString& operator=(const SecureWString& other) { return assignFrom(other); }
    SecureWString& operator=(SecureWString&& other) noexcept {
        if (this != &other) {
            secureWipe(Base::data(), (Base::capacity() + 1) * sizeof(char16_t));
            Base::operator=(std::move(other));
        }
        return *this;
    }
    SecureWString& operator=(const Base& other) { return assignFrom(other); }
    SecureWString& operator=(const char16_t* text) { return assignFrom(text); }
    SecureWString& operator=(std::u16string_view text) { return assignFrom(text); }

private:
    static constexpr size_type kMinimumCapacity = 32; // beyond any small-string buffer

    template <class T>
    SecureWString& assignFrom(const T& value) {
        SecureWString fresh;
        fresh.Base::assign(value);
        swap(fresh);
        return *this;
    }
};

} // namespace ferry
