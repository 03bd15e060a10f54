// The registry of Windows itself behind the Registry interface.
#include "platform/registry.h"

#include "win_util.h"

#include <algorithm>
#include <cwctype>
#include <vector>

namespace ferry::platform {

namespace {

HKEY rootOf(RegHive hive) {
    return hive == RegHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Empty parts of the path are dropped: "\\A\\\\B\\" is "A\\B".
std::wstring keyPath(std::u16string_view path) {
    // Each char16_t unit is copied as one wchar_t, both being UTF-16 units here, so nothing is
    // transcoded.
    std::wstring out;
    std::wstring part;
    // flush runs at each backslash and once after the loop, so the last part is kept when the path
    // does not end in a backslash.
    auto flush = [&] {
        if (part.empty())
            return;
        if (!out.empty())
            out.push_back(L'\\');
        out += part;
        part.clear();
    };
    for (char16_t c : path) {
        if (c == u'\\')
            flush();
        else
            part.push_back(static_cast<wchar_t>(c));
    }
    flush();
    return out;
}

std::wstring nameOf(std::u16string_view name) {
    return std::wstring(name.begin(), name.end());
}

// Not found covers a missing key and a missing path alike; every error other than the three named
// ones goes through the errno table, e.g. ERROR_DISK_FULL becomes ENOSPC before being made an
// HRESULT.
HRESULT resultOf(LONG error) {
    switch (error) {
    case ERROR_SUCCESS:
        return S_OK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return REG_E_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
        return REG_E_ACCESS_DENIED;
    default:
        return HRESULT_FROM_ERRNO(win::errnoFromWin32(static_cast<DWORD>(error)));
    }
}

// Asking for neither read nor write still opens for reading: access 0 gives KEY_READ, read plus
// write gives KEY_READ | KEY_WRITE.
REGSAM samOf(unsigned access) {
    REGSAM sam = 0;
    if (access & RegAccessRead)
        sam |= KEY_READ;
    if (access & RegAccessWrite)
        sam |= KEY_WRITE;
    return sam == 0 ? KEY_READ : sam;
}

// Owns one open key and closes it when the scope ends, so every early return below releases the
// handle.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h != nullptr)
            ::RegCloseKey(h);
    }
};

// Compares unit by unit after towlower; names differing only in case compare equal, so std::sort
// leaves their relative order unfixed.
bool lessIgnoringCase(const std::u16string& a, const std::u16string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
        return std::towlower(static_cast<wint_t>(x)) < std::towlower(static_cast<wint_t>(y));
    });
}

class WindowsRegistry final : public Registry {
public:
    // Opens and at once closes the key: only the result reaches the caller, telling whether the
    // key exists and grants the access asked.
    HRESULT openKey(RegHive hive, std::u16string_view path, unsigned access) override {
        Key k;
        return resultOf(::RegOpenKeyExW(rootOf(hive), keyPath(path).c_str(), 0, samOf(access), &k.h));
    }

    // Write access is always added, so a read-only request still creates missing keys; an existing
    // key is opened rather than reported as a failure.
    HRESULT createKey(RegHive hive, std::u16string_view path, unsigned access) override {
        Key k;
        return resultOf(::RegCreateKeyExW(rootOf(hive), keyPath(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          samOf(access | RegAccessWrite), nullptr, &k.h, nullptr));
    }

    // Two calls: the first asks only for type and size, the second fills a buffer of that size,
    // and the size it reports trims the buffer to what was written.
    HRESULT queryValue(RegHive hive, std::u16string_view path, std::u16string_view name, RegValue& out) override {
        Key k;
        if (const LONG e = ::RegOpenKeyExW(rootOf(hive), keyPath(path).c_str(), 0, KEY_QUERY_VALUE, &k.h))
            return resultOf(e);
        const std::wstring n = nameOf(name);
        DWORD type = 0, size = 0;
        if (const LONG e = ::RegQueryValueExW(k.h, n.c_str(), nullptr, &type, nullptr, &size))
            return resultOf(e);
        ByteBuffer data(size);
        if (const LONG e = ::RegQueryValueExW(k.h, n.c_str(), nullptr, &type, data.data(), &size))
            return resultOf(e);
        data.resize(size);
        out.type = type;
        out.data = std::move(data);
        return S_OK;
    }

    // The key must already exist; nothing is created here. The flush runs only after a successful
    // write, and its own outcome does not change the result.
    HRESULT setValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                     const RegValue& value) override {
        Key k;
        if (const LONG e = ::RegOpenKeyExW(rootOf(hive), keyPath(path).c_str(), 0, KEY_SET_VALUE, &k.h))
            return resultOf(e);
        const LONG e = ::RegSetValueExW(k.h, nameOf(name).c_str(), 0, value.type, value.data.data(),
                                        static_cast<DWORD>(value.data.size()));
        if (e == ERROR_SUCCESS)
            ::RegFlushKey(k.h);
        return resultOf(e);
    }

    HRESULT deleteValue(RegHive hive, std::u16string_view path, std::u16string_view name) override {
        Key k;
        if (const LONG e = ::RegOpenKeyExW(rootOf(hive), keyPath(path).c_str(), 0, KEY_SET_VALUE, &k.h))
            return resultOf(e);
        return resultOf(::RegDeleteValueW(k.h, nameOf(name).c_str()));
    }

    // A path that reduces to nothing, such as a lone backslash, would name the hive root itself,
    // so it is refused before any delete.
    HRESULT deleteKey(RegHive hive, std::u16string_view path) override {
        const std::wstring p = keyPath(path);
        if (p.empty())
            return REG_E_INVALID;
        // The key itself goes with everything below it.
        return resultOf(::RegDeleteTreeW(rootOf(hive), p.c_str()));
    }

    HRESULT enumSubKeys(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) override {
        return enumerate(hive, path, out, true);
    }

    HRESULT enumValues(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) override {
        return enumerate(hive, path, out, false);
    }

private:
    // Clears out first, so on a failure the caller holds an empty or partial list along with the
    // error code.
    static HRESULT enumerate(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out, bool keys) {
        out.clear();
        Key k;
        if (const LONG e = ::RegOpenKeyExW(rootOf(hive), keyPath(path).c_str(), 0, KEY_READ, &k.h))
            return resultOf(e);
        for (DWORD i = 0;; ++i) {
            wchar_t name[16384];
            // Reset every pass because each enumeration call overwrites n with the length of the
            // name it copied, without the NUL.
            DWORD n = 16384;
            const LONG e = keys ? ::RegEnumKeyExW(k.h, i, name, &n, nullptr, nullptr, nullptr, nullptr)
                                : ::RegEnumValueW(k.h, i, name, &n, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS)
                break;
            if (e != ERROR_SUCCESS)
                return resultOf(e);
            out.emplace_back(name, name + n);
        }
        // Callers get case-insensitive order whatever order the enumeration produced.
        std::sort(out.begin(), out.end(), lessIgnoringCase);
        return S_OK;
    }
};

} // namespace

// One instance per process, made on the first call; a function-local static is initialised once
// even with concurrent callers.
std::shared_ptr<Registry> windowsRegistry() {
    static const auto registry = std::make_shared<WindowsRegistry>();
    return registry;
}

} // namespace ferry::platform
