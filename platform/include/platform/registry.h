// The registry: keys holding typed values in two hives, the machine's (administrator settings) and the
// current user's. Key and value names are case-insensitive (ASCII letters), key paths use "\" between
// their parts ("SOFTWARE\\Vaultmere\\Removable Storage"; empty parts are ignored, "" is the hive's root).
//
// The default implementation keeps each hive as a text file in the ".reg" format administrators know
// (see FileRegistry). Tests point the process at other files (FERRY_REGISTRY_DIR, or setRegistry with a
// FileRegistry of their own) or at a MemoryRegistry.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::platform {

enum class RegHive { LocalMachine, CurrentUser };

// Rights asked for when a key is opened. A key opened without write access refuses writes; opening for
// writing fails when the caller may not change the hive.
enum RegAccess : unsigned {
    RegAccessRead = 1u,
    RegAccessWrite = 2u,
    RegAccessReadWrite = 3u,
};

// Value types, numbered as in the file format (the N of "hex(N):").
enum RegType : std::uint32_t {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegMultiSz = 7,
    RegQword = 11,
};

// A value as stored: its type and its raw data. Strings are UTF-16LE with their NUL terminator and a
// DWORD is four bytes, little-endian, exactly as the file format's hex forms spell them.
struct RegValue {
    std::uint32_t type = RegNone;
    ByteBuffer data;

    static RegValue string(std::u16string_view s, std::uint32_t type = RegSz);
    static RegValue dword(std::uint32_t v);
    static RegValue binary(std::span<const std::uint8_t> bytes);

    bool operator==(const RegValue&) const = default;
};

// Result codes used by the registry (besides S_OK):
inline constexpr HRESULT REG_E_NOT_FOUND = HRESULT_FROM_ERRNO(2);       // ENOENT: no such key or value
inline constexpr HRESULT REG_E_ACCESS_DENIED = HRESULT_FROM_ERRNO(13);  // EACCES
inline constexpr HRESULT REG_E_INVALID = HRESULT_FROM_ERRNO(22);        // EINVAL: bad argument
inline constexpr HRESULT REG_E_MALFORMED_HIVE = HRESULT_FROM_ERRNO(74); // EBADMSG: hive file has errors

// The registry interface. Every operation is thread-safe and never throws.
class Registry {
public:
    virtual ~Registry() = default;

    // Succeeds when the key exists and the access may be granted.
    virtual HRESULT openKey(RegHive hive, std::u16string_view path, unsigned access) = 0;
    // Like openKey, creating the key and its missing parents first (which needs write access).
    virtual HRESULT createKey(RegHive hive, std::u16string_view path, unsigned access) = 0;
    virtual HRESULT queryValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                               RegValue& out) = 0;
    // The key must exist. Writes are durable when this returns S_OK.
    virtual HRESULT setValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                             const RegValue& value) = 0;
    virtual HRESULT deleteValue(RegHive hive, std::u16string_view path, std::u16string_view name) = 0;
    // Removes the key with all its subkeys. The root cannot be removed.
    virtual HRESULT deleteKey(RegHive hive, std::u16string_view path) = 0;
    // Names of the direct subkeys / of the values, as spelled when created, in case-insensitive order.
    virtual HRESULT enumSubKeys(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) = 0;
    virtual HRESULT enumValues(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) = 0;

    // Looks for changes made behind this object's back (other processes, hand edits) and calls
    // notifyRegistryChanged when it finds one. Called on every registryChangeStamp(), so it must be cheap.
    virtual void pollExternalChanges() noexcept {}
};

// The process-wide change stamp: it moves whenever a value read through the registry may have changed.
// Every write through the layer moves it before the write returns, and so does setRegistry; changes made
// by other processes move it once the current registry's pollExternalChanges notices them (FileRegistry:
// within a few milliseconds). Cheap enough to call on every log line.
std::uint64_t registryChangeStamp() noexcept;
void notifyRegistryChanged() noexcept;

// The registry the process uses: a FileRegistry with the default locations until setRegistry is called.
std::shared_ptr<Registry> registry();
// Points the process at another registry (nullptr: back to the default files). Earlier instances stay
// alive until the process ends, so a handle or a reader on another thread never sees one vanish.
void setRegistry(std::shared_ptr<Registry> reg);

// An open key, as callers of the registry keep one between open and close.
class RegKey {
public:
    RegKey() = default;

    // Opens an existing key / creates it (with missing parents) and opens it. `reg` defaults to registry().
    static HRESULT open(RegHive hive, std::u16string_view path, unsigned access, RegKey& out,
                        std::shared_ptr<Registry> reg = nullptr);
    static HRESULT create(RegHive hive, std::u16string_view path, unsigned access, RegKey& out,
                          std::shared_ptr<Registry> reg = nullptr);

    bool isOpen() const { return m_reg != nullptr; }
    void close();

    // Reads need RegAccessRead, writes RegAccessWrite (REG_E_ACCESS_DENIED otherwise).
    HRESULT queryValue(std::u16string_view name, RegValue& out) const;
    // A REG_DWORD of four bytes.
    HRESULT queryDword(std::u16string_view name, std::uint32_t& out) const;
    // A REG_SZ or REG_EXPAND_SZ with an even byte count ending in NUL; the text up to its first NUL.
    HRESULT queryString(std::u16string_view name, std::u16string& out) const;
    HRESULT setValue(std::u16string_view name, const RegValue& value) const;
    HRESULT deleteValue(std::u16string_view name) const;
    HRESULT enumSubKeys(std::vector<std::u16string>& out) const;
    HRESULT enumValues(std::vector<std::u16string>& out) const;

    RegHive hive() const { return m_hive; }
    const std::u16string& path() const { return m_path; }

private:
    static HRESULT openOrCreate(bool create, RegHive hive, std::u16string_view path, unsigned access,
                                RegKey& out, std::shared_ptr<Registry> reg);

    std::shared_ptr<Registry> m_reg;
    RegHive m_hive = RegHive::LocalMachine;
    std::u16string m_path;
    unsigned m_access = 0;
};

// The file-backed registry. Each hive is a ".reg" text file ("Windows Registry Editor Version 5.00",
// "[HKEY_LOCAL_MACHINE\\SOFTWARE\\...]", "\"DebugLevel\"=dword:00000004", "\"TechLogsDir\"=\"/var/log\"",
// "hex:" and "hex(N):" data, "\\\\" and "\\\"" escapes), read as UTF-8 or as UTF-16LE with a byte-order
// mark and written as UTF-8.
// - Reads see the file as it is now (it is re-read whenever it changed on disk).
// - Writes lock "<hive>.lock" beside the hive, re-read the file, apply the change and replace the file
//   atomically (temporary file in the same folder, fsync, rename), so concurrent writers in other
//   processes do not lose each other's updates and a crash never leaves a half-written hive.
// - A hive file with malformed lines is read without them, but not rewritten (REG_E_MALFORMED_HIVE), so
//   a hand edit is never silently destroyed.
// - Write access is granted when access(2) allows writing the hive file (if it exists) and its folder
//   (or the nearest existing ancestor folder when it does not exist yet).
#ifdef _WIN32
// The system's own registry (HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER): the default on Windows.
std::shared_ptr<Registry> windowsRegistry();
#endif

class FileRegistry : public Registry {
public:
    FileRegistry(std::string machineHivePath, std::string userHivePath);
    ~FileRegistry() override;

    // The default locations: $FERRY_REGISTRY_DIR/{machine,user}.reg when that variable is set, else
    // /etc/ferry/machine.reg and $XDG_CONFIG_HOME/ferry/user.reg (~/.config/ferry/user.reg).
    static std::shared_ptr<FileRegistry> withDefaultLocations();
    static std::string defaultMachineHivePath();
    static std::string defaultUserHivePath();

    const std::string& hivePath(RegHive hive) const;
    // Messages for the malformed lines of the hive file as last read ("line 7: ...").
    std::vector<std::string> hiveErrors(RegHive hive);

    HRESULT openKey(RegHive hive, std::u16string_view path, unsigned access) override;
    HRESULT createKey(RegHive hive, std::u16string_view path, unsigned access) override;
    HRESULT queryValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                       RegValue& out) override;
    HRESULT setValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                     const RegValue& value) override;
    HRESULT deleteValue(RegHive hive, std::u16string_view path, std::u16string_view name) override;
    HRESULT deleteKey(RegHive hive, std::u16string_view path) override;
    HRESULT enumSubKeys(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) override;
    HRESULT enumValues(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) override;
    // Stats the two hive files and their folders at most once every 2 ms (coarse monotonic clock).
    void pollExternalChanges() noexcept override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A registry held in memory: for tests of code above the registry. Both hives start empty and writable;
// setWritable(hive, false) makes write access to a hive fail as for a user without the right.
class MemoryRegistry : public Registry {
public:
    MemoryRegistry();
    ~MemoryRegistry() override;

    void setWritable(RegHive hive, bool writable);

    HRESULT openKey(RegHive hive, std::u16string_view path, unsigned access) override;
    HRESULT createKey(RegHive hive, std::u16string_view path, unsigned access) override;
    HRESULT queryValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                       RegValue& out) override;
    HRESULT setValue(RegHive hive, std::u16string_view path, std::u16string_view name,
                     const RegValue& value) override;
    HRESULT deleteValue(RegHive hive, std::u16string_view path, std::u16string_view name) override;
    HRESULT deleteKey(RegHive hive, std::u16string_view path) override;
    HRESULT enumSubKeys(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) override;
    HRESULT enumValues(RegHive hive, std::u16string_view path, std::vector<std::u16string>& out) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ferry::platform
