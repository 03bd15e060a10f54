// The program's localisable string table: every text the user sees is looked up by its key, with a
// fallback value given at each lookup for a key the table does not hold.
//
// The table is a text file in the string-table syntax of the Mac programs:
//     /* A comment */
//     "MESSAGE_NTFS_DRIVE" = "This drive uses the NTFS file system ...";
// one entry per key, keys and values quoted (a bare word is accepted too), escapes \" \\ \n \r \t and
// \Uxxxx, C and C++ comments anywhere between entries. UTF-8 (with or without a byte-order mark) or
// UTF-16 with its byte-order mark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace ferry::mac {

class StringTable {
public:
    // Reads a table from its bytes. On a fault the entries read before it are kept and `error` (when
    // given) says where it is ("line 12: ..."); false then.
    bool parse(std::string_view bytes, std::string* error = nullptr);
    // Reads the file; false (with the reason) when it cannot be read or holds a fault.
    bool load(const std::filesystem::path& file, std::string* error = nullptr);

    // The text of `key`, or `fallback` when the table has none.
    std::u16string localizedString(std::string_view key, std::u16string_view fallback = u"default") const;
    bool contains(std::string_view key) const;
    std::size_t size() const { return m_entries.size(); }

private:
    std::unordered_map<std::string, std::u16string> m_entries;
};

// One argument of a message format: an integer or a text.
using FormatArgument = std::variant<std::int64_t, std::u16string>;

// Applies a message format taken from the table. Directives: %@ (text), %d %i %u %ld %lu %lld %llu
// (integers), %% (a per-cent sign), and the positional forms %1$@, %2$d .... An argument of the other
// kind is shown as its text; a directive without its argument, or one this formatter does not know, is
// kept as written. Never fails and never reads beyond `args`, whatever the format holds.
std::u16string formatMessage(std::u16string_view format, std::span<const FormatArgument> args);

} // namespace ferry::mac
