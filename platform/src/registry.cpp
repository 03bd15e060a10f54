/*
 * Holds registry keys and typed values behind a process-wide Registry that tests may replace.
 * Callers compare a change stamp to learn of changes; setRegistry and successful MemoryRegistry
 * writes bump it. RegKey handles check their access bits before forwarding to the Registry they
 * were opened on. MemoryRegistry keeps two hives in memory under one mutex. RegValue builders
 * write little-endian bytes that queryString and queryDword decode.
 */
#include "platform/registry.h"

#include "process_wide.h"
#include "registry_hive.h"

#include <atomic>
#include <mutex>

namespace ferry::platform {

// Each UTF-16 unit is stored low byte first, then two zero bytes end the string: u"Hi" gives 48 00
// 69 00 00 00.
RegValue RegValue::string(std::u16string_view s, std::uint32_t type) {
    RegValue v;
    v.type = type;
    v.data.reserve(s.size() * 2 + 2);
    for (char16_t c : s) {
        v.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        v.data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

// Little-endian, so 0x12345678 is stored as 78 56 34 12.
RegValue RegValue::dword(std::uint32_t x) {
    return RegValue{RegDword,
                    {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                     static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)}};
}

RegValue RegValue::binary(std::span<const std::uint8_t> bytes) {
    return RegValue{RegBinary, ByteBuffer(bytes.begin(), bytes.end())};
}

// ---- the process-wide registry and its change stamp ----

namespace {

// Starts at 1 and only increases; a different value says only that something changed, not what.
std::atomic<std::uint64_t> g_changeStamp{1};

std::shared_ptr<Registry> makeDefaultRegistry() {
#ifdef _WIN32
    return windowsRegistry();
#else
    return FileRegistry::withDefaultLocations();
#endif
}

detail::ProcessWide<Registry>& current() {
    static auto* c = new detail::ProcessWide<Registry>(makeDefaultRegistry);
    return *c;
}

} // namespace

void notifyRegistryChanged() noexcept {
    g_changeStamp.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<Registry> registry() {
    return current().get();
}

// Bumps the stamp after the swap, so readers see the new registry as a change.
void setRegistry(std::shared_ptr<Registry> reg) {
    current().set(std::move(reg));
    notifyRegistryChanged();
}

std::uint64_t registryChangeStamp() noexcept {
    // fast() skips the mutex. Only before the first get() does this fall back to registry(), which
    // builds the default.
    Registry* r = current().fast();
    if (r == nullptr) {
        // This function is noexcept, so a throwing default registry yields the current stamp
        // without polling.
        try {
            r = registry().get();
        } catch (...) {
            return g_changeStamp.load(std::memory_order_acquire);
        }
    }
    // Polling precedes the load, so a bump made during the poll is already in the returned value.
    r->pollExternalChanges();
    return g_changeStamp.load(std::memory_order_acquire);
}

// ---- RegKey ----

HRESULT RegKey::openOrCreate(bool create, RegHive hive, std::u16string_view path, unsigned access,
                             RegKey& out, std::shared_ptr<Registry> reg) {
    // out is closed first, so any failure leaves it empty rather than holding its earlier key.
    out.close();
    // access must hold read, write or both and no other bit; 0 or any outside bit gives
    // REG_E_INVALID.
    if ((access & RegAccessReadWrite) == 0 || (access & ~static_cast<unsigned>(RegAccessReadWrite)) != 0)
        return REG_E_INVALID;
    try {
        // A null reg means whichever registry is current now. The key keeps it even if setRegistry
        // later replaces it.
        if (!reg)
            reg = registry();
        const HRESULT hr = create ? reg->createKey(hive, path, access) : reg->openKey(hive, path, access);
        if (hr == S_OK) {
            out.m_reg = std::move(reg);
            out.m_hive = hive;
            out.m_path.assign(path);
            out.m_access = access;
        }
        return hr;
    } catch (...) {
        // Any exception, from the registry or from copying the path, is reported as E_OUTOFMEMORY.
        return E_OUTOFMEMORY;
    }
}

HRESULT RegKey::open(RegHive hive, std::u16string_view path, unsigned access, RegKey& out,
                     std::shared_ptr<Registry> reg) {
    return openOrCreate(false, hive, path, access, out, std::move(reg));
}

HRESULT RegKey::create(RegHive hive, std::u16string_view path, unsigned access, RegKey& out,
                       std::shared_ptr<Registry> reg) {
    return openOrCreate(true, hive, path, access, out, std::move(reg));
}

void RegKey::close() {
    m_reg.reset();
    m_path.clear();
    m_access = 0;
}

HRESULT RegKey::queryValue(std::u16string_view name, RegValue& out) const {
    if (!m_reg)
        return REG_E_INVALID;
    if ((m_access & RegAccessRead) == 0)
        return REG_E_ACCESS_DENIED;
    return m_reg->queryValue(m_hive, m_path, name, out);
}

HRESULT RegKey::queryDword(std::u16string_view name, std::uint32_t& out) const {
    RegValue v;
    const HRESULT hr = queryValue(name, v);
    if (hr != S_OK)
        return hr;
    if (v.type != RegDword || v.data.size() != 4)
        return REG_E_INVALID;
    // Byte 3 is widened before the shift by 24, so a value of 0x80 or more cannot reach the sign
    // bit of int.
    out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
    return S_OK;
}

HRESULT RegKey::queryString(std::u16string_view name, std::u16string& out) const {
    RegValue v;
    const HRESULT hr = queryValue(name, v);
    if (hr != S_OK)
        return hr;
    const std::size_t n = v.data.size();
    // Needs an even length of at least 2 ending in a zero unit. Text stops at the first zero unit,
    // so 41 00 00 00 42 00 00 00 yields "A".
    if ((v.type != RegSz && v.type != RegExpandSz) || n < 2 || n % 2 != 0 || v.data[n - 2] != 0 ||
        v.data[n - 1] != 0)
        return REG_E_INVALID;
    out.clear();
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const auto c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
        if (c == 0)
            break;
        out.push_back(c);
    }
    return S_OK;
}

HRESULT RegKey::setValue(std::u16string_view name, const RegValue& value) const {
    if (!m_reg)
        return REG_E_INVALID;
    if ((m_access & RegAccessWrite) == 0)
        return REG_E_ACCESS_DENIED;
    return m_reg->setValue(m_hive, m_path, name, value);
}

HRESULT RegKey::deleteValue(std::u16string_view name) const {
    if (!m_reg)
        return REG_E_INVALID;
    if ((m_access & RegAccessWrite) == 0)
        return REG_E_ACCESS_DENIED;
    return m_reg->deleteValue(m_hive, m_path, name);
}

HRESULT RegKey::enumSubKeys(std::vector<std::u16string>& out) const {
    if (!m_reg)
        return REG_E_INVALID;
    if ((m_access & RegAccessRead) == 0)
        return REG_E_ACCESS_DENIED;
    return m_reg->enumSubKeys(m_hive, m_path, out);
}

HRESULT RegKey::enumValues(std::vector<std::u16string>& out) const {
    if (!m_reg)
        return REG_E_INVALID;
    if ((m_access & RegAccessRead) == 0)
        return REG_E_ACCESS_DENIED;
    return m_reg->enumValues(m_hive, m_path, out);
}

// ---- MemoryRegistry ----

struct MemoryRegistry::Impl {
    std::mutex mutex;
    // hives[0] is LocalMachine; every other hive maps to hives[1], as index() shows.
    detail::Hive hives[2];
    bool writable[2] = {true, true};

    static int index(RegHive h) { return h == RegHive::LocalMachine ? 0 : 1; }
};

MemoryRegistry::MemoryRegistry() : m_impl(std::make_unique<Impl>()) {}
MemoryRegistry::~MemoryRegistry() = default;

// Notifies even though no data changed, since writability changes what openKey and writes return.
void MemoryRegistry::setWritable(RegHive hive, bool writable) {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->writable[Impl::index(hive)] = writable;
    }
    notifyRegistryChanged();
}

// Existence is checked before writability, so a missing key gives REG_E_NOT_FOUND even on a
// read-only hive.
HRESULT MemoryRegistry::openKey(RegHive hive, std::u16string_view path, unsigned access) {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->hives[Impl::index(hive)].findKey(path) == nullptr)
        return REG_E_NOT_FOUND;
    if ((access & RegAccessWrite) != 0 && !m_impl->writable[Impl::index(hive)])
        return REG_E_ACCESS_DENIED;
    return S_OK;
}

// An existing key succeeds without notifying, even on a read-only hive. Only a new key needs
// writability and bumps the stamp.
HRESULT MemoryRegistry::createKey(RegHive hive, std::u16string_view path, unsigned /*access*/) {
    try {
        std::lock_guard lock(m_impl->mutex);
        auto& h = m_impl->hives[Impl::index(hive)];
        if (h.findKey(path) != nullptr)
            return S_OK;
        if (!m_impl->writable[Impl::index(hive)])
            return REG_E_ACCESS_DENIED;
        if (h.createKey(path) == nullptr)
            return REG_E_INVALID;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    notifyRegistryChanged();
    return S_OK;
}

HRESULT MemoryRegistry::queryValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                                   RegValue& out) {
    try {
        std::lock_guard lock(m_impl->mutex);
        return detail::hiveQueryValue(m_impl->hives[Impl::index(hive)], path, name, out);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// Checks writability and applies the change under the lock, then notifies after the lock is
// released. Only S_OK notifies, so refused or failed writes leave the stamp alone.
template <class F> HRESULT memoryWrite(std::mutex& mutex, const bool& writable, F&& change) {
    HRESULT hr;
    try {
        std::lock_guard lock(mutex);
        if (!writable)
            return REG_E_ACCESS_DENIED;
        hr = change();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (hr == S_OK)
        notifyRegistryChanged();
    return hr;
}

} // namespace

HRESULT MemoryRegistry::setValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                                 const RegValue& value) {
    // Computed once so that the writable flag and the hive being changed are the same hive's.
    const int i = Impl::index(hive);
    return memoryWrite(m_impl->mutex, m_impl->writable[i],
                       [&] { return detail::hiveSetValue(m_impl->hives[i], path, name, value); });
}

HRESULT MemoryRegistry::deleteValue(RegHive hive, std::u16string_view path, std::u16string_view name) {
    const int i = Impl::index(hive);
    return memoryWrite(m_impl->mutex, m_impl->writable[i],
                       [&] { return detail::hiveDeleteValue(m_impl->hives[i], path, name); });
}

// A missing key gives REG_E_NOT_FOUND and leaves the stamp unchanged.
HRESULT MemoryRegistry::deleteKey(RegHive hive, std::u16string_view path) {
    const int i = Impl::index(hive);
    return memoryWrite(m_impl->mutex, m_impl->writable[i],
                       [&] { return m_impl->hives[i].deleteKey(path) ? S_OK : REG_E_NOT_FOUND; });
}

HRESULT MemoryRegistry::enumSubKeys(RegHive hive, std::u16string_view path,
                                    std::vector<std::u16string>& out) {
    try {
        std::lock_guard lock(m_impl->mutex);
        return detail::hiveEnumSubKeys(m_impl->hives[Impl::index(hive)], path, out);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT MemoryRegistry::enumValues(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) {
    try {
        std::lock_guard lock(m_impl->mutex);
        return detail::hiveEnumValues(m_impl->hives[Impl::index(hive)], path, out);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace ferry::platform
