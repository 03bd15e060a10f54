// One registry hive in memory, and its ".reg" text form. Shared by the file-backed and the in-memory
// registry.
#pragma once

#include "platform/registry.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::platform::detail {

// Case-insensitive form of a name (ASCII letters folded to upper case).
std::u16string foldName(std::u16string_view name);

// Splits a key path on "\", dropping empty parts. False when a part is longer than 255 units.
bool splitKeyPath(std::u16string_view path, std::vector<std::u16string>& parts);

struct HiveValue {
    std::u16string name; // as first spelled
    RegValue value;
};

struct HiveKey {
    std::u16string path;                        // as first spelled; "" for the root
    std::map<std::u16string, HiveValue> values; // by folded name
};

class Hive {
public:
    Hive();

    // Keys by folded path; "" is the root, always present.
    const HiveKey* findKey(std::u16string_view path) const;
    HiveKey* findKey(std::u16string_view path);
    // Creates the key and its missing parents. Null when the path is invalid.
    HiveKey* createKey(std::u16string_view path);
    // Removes a key with its subkeys; false when it does not exist or is the root.
    bool deleteKey(std::u16string_view path);
    std::vector<std::u16string> subKeyNames(std::u16string_view path) const;

    const std::map<std::u16string, HiveKey>& keys() const { return m_keys; }

    // Reads ".reg" text (UTF-8, or UTF-16LE after a byte-order mark). `rootNames` are the accepted
    // spellings of the hive's root ("HKEY_LOCAL_MACHINE", "HKLM"). Malformed lines are skipped and
    // described in `errors`; nothing in the input can make this fail otherwise.
    static Hive parse(std::string_view fileBytes, const std::vector<std::u16string>& rootNames,
                      std::vector<std::string>& errors);
    // The ".reg" text of the hive (UTF-8), with `rootName` as the root's spelling.
    std::string format(std::u16string_view rootName) const;

private:
    bool hasSubKeys(const std::u16string& foldedPath) const;

    std::map<std::u16string, HiveKey> m_keys;
};

// The result-code forms of the hive operations both registries share.
HRESULT hiveQueryValue(const Hive& hive, std::u16string_view path, std::u16string_view name, RegValue& out);
HRESULT hiveSetValue(Hive& hive, std::u16string_view path, std::u16string_view name, const RegValue& value);
HRESULT hiveDeleteValue(Hive& hive, std::u16string_view path, std::u16string_view name);
HRESULT hiveEnumSubKeys(const Hive& hive, std::u16string_view path, std::vector<std::u16string>& out);
HRESULT hiveEnumValues(const Hive& hive, std::u16string_view path, std::vector<std::u16string>& out);

const std::vector<std::u16string>& rootNames(RegHive hive);

} // namespace ferry::platform::detail
