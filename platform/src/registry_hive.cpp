/*
 * Holds one registry hive as an ordered map from case-folded key path to key, where each key maps
 * folded value names to a value that keeps its first spelling. Hive::parse decodes .reg bytes
 * (UTF-8, or UTF-16LE after an FF FE mark) and joins continued lines. It applies each key or value
 * line through createKey, deleteKey and the value map, and records error strings instead of
 * stopping. format walks the map in order and writes UTF-8 .reg text back. Strings sharing a
 * prefix sort together, so each key's subkeys form one contiguous run after "<key>\". deleteKey,
 * hasSubKeys and subKeyNames find that run with lower_bound. The hive* functions wrap lookups and
 * edits as HRESULT codes.
 */
#include "registry_hive.h"

#include "platform/text.h"

#include <algorithm>
#include <cstdio>

namespace ferry::platform::detail {
namespace {

// Longest single part of a key path that splitKeyPath accepts; one longer part makes the whole
// path invalid.
constexpr std::size_t kMaxKeyPartLength = 255;
// Longest value name, in UTF-16 units, that both parse and hiveSetValue accept.
constexpr std::size_t kMaxValueNameLength = 16383;
// Either header is accepted as the first meaningful line when parsing, but format always writes
// kHeader5.
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

// Only ASCII a-z are folded, so u"Run" and u"RUN" both become u"RUN", while non-ASCII letters that
// differ in case stay distinct.
char16_t foldUnit(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
}

// Case-insensitive comparison used for root spellings and for the "dword:" and "hex" prefixes of
// value data.
bool equalsFolded(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return foldUnit(x) == foldUnit(y);
           });
}

// Any unit below 0x20 (NUL, tab, newline and the like) counts, since a .reg line could not carry
// it.
bool hasControlUnit(std::u16string_view s) {
    return std::any_of(s.begin(), s.end(), [](char16_t c) { return c < 0x20; });
}

// Rebuilds a path with single separators from the parts splitKeyPath kept, so a path with doubled
// or trailing backslashes maps to the same entry as its clean form.
std::u16string joinParts(const std::vector<std::u16string>& parts) {
    std::u16string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out.push_back(u'\\');
        out += p;
    }
    return out;
}

// CR is stripped so CRLF files read like LF files, and U+FEFF is stripped so a byte-order mark
// decoded into the first line is ignored.
std::u16string_view trim(std::u16string_view s) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == 0xFEFF; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool startsWithFolded(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && equalsFolded(s.substr(0, prefix.size()), prefix);
}

// Parses 1..maxDigits hexadecimal digits making up the whole of `s`.
bool parseHexNumber(std::u16string_view s, std::size_t maxDigits, std::uint32_t& out) {
    // The digit cap keeps the result within 32 bits: 8 digits for dwords and type numbers, 2 for
    // bytes; e.g. "1A" yields 26.
    if (s.empty() || s.size() > maxDigits)
        return false;
    out = 0;
    for (char16_t c : s) {
        const int d = text::hexDigitValue(c);
        if (d < 0)
            return false;
        out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// "aa,bb, cc" (an empty list and a trailing comma are accepted).
bool parseHexBytes(std::u16string_view s, ByteBuffer& out) {
    // Each token is trimmed, so "aa, bb" works; an empty token, as in "aa,,bb", fails in
    // parseHexNumber, while "aa," ends the loop after one byte.
    out.clear();
    s = trim(s);
    while (!s.empty()) {
        const std::size_t comma = s.find(u',');
        const std::u16string_view token = trim(s.substr(0, comma));
        std::uint32_t v = 0;
        if (!parseHexNumber(token, 2, v))
            return false;
        out.push_back(static_cast<std::uint8_t>(v));
        // No further comma means this token was the last.
        if (comma == std::u16string_view::npos)
            break;
        s = trim(s.substr(comma + 1));
    }
    return true;
}

// A quoted string at the start of `s` ("\\" and "\"" are escapes; any other backslash is kept as
// written). On success `s` is left after the closing quote.
bool parseQuoted(std::u16string_view& s, std::u16string& out) {
    if (s.empty() || s.front() != u'"')
        return false;
    out.clear();
    // Scanning starts after the opening quote; e.g. the text "a\"b" yields a"b, while "C:\dir"
    // keeps its single backslash.
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
            out.push_back(s[++i]);
        } else if (c == u'"') {
            s.remove_prefix(i + 1);
            return true;
        } else {
            out.push_back(c);
        }
    }
    // No closing quote was found; `s` is left unchanged.
    return false;
}

// Only an FF FE mark selects UTF-16LE, with each unit built low byte first and an odd trailing
// byte dropped; anything else is read as UTF-8 after skipping an EF BB BF mark.
std::u16string decodeFile(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string out;
        out.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return out;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    return text::fromUtf8(bytes);
}

// REG_SZ data as stored: UTF-16LE units and then a two-byte NUL, e.g. u"ab" gives 61 00 62 00 00
// 00.
ByteBuffer utf16leWithNul(std::u16string_view s) {
    ByteBuffer out;
    out.reserve(s.size() * 2 + 2);
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The text of a REG_SZ that reads back identically from a quoted string, or false.
bool quotableString(const RegValue& v, std::u16string& out) {
    // At least the terminator and only whole units are needed.
    if (v.type != RegSz || v.data.size() < 2 || v.data.size() % 2 != 0)
        return false;
    out.clear();
    const std::size_t units = v.data.size() / 2;
    // The last unit is the terminator, so it is left out of the loop and checked on its own below.
    for (std::size_t i = 0; i + 1 < units; ++i) {
        const auto c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        if (c < 0x20)
            return false; // NUL inside, or a control character a line cannot hold
        out.push_back(c);
    }
    if (v.data[v.data.size() - 2] != 0 || v.data.back() != 0)
        return false;
    // toUtf8 turns unpaired surrogates into U+FFFD, so the round trip changes the text exactly
    // when it holds one, and the UTF-8 file could not carry it.
    return text::fromUtf8(text::toUtf8(out)) == out; // no lone surrogates
}

// Inverse of parseQuoted: only backslash and double quote get a backslash before them.
void appendEscaped(std::u16string& line, std::u16string_view s) {
    line.push_back(u'"');
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"')
            line.push_back(u'\\');
        line.push_back(c);
    }
    line.push_back(u'"');
}

// Wraps so no line runs past column 78. Before a byte whose two digits and comma would pass that
// column, it writes a backslash, a newline and a two-space indent, which parse joins back into one
// logical line. The column count starts at the line's current length.
void appendHexData(std::u16string& line, const ByteBuffer& data) {
    static const char16_t* digits = u"0123456789abcdef";
    std::size_t column = line.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (column + 3 > 78) {
            line += u"\\\n  ";
            column = 2;
        }
        line.push_back(digits[data[i] >> 4]);
        line.push_back(digits[data[i] & 0xF]);
        column += 2;
        if (i + 1 < data.size()) {
            line.push_back(u',');
            ++column;
        }
    }
}

} // namespace

// The folded form is the map key for both key paths and value names.
std::u16string foldName(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out)
        c = foldUnit(c);
    return out;
}

// Empty parts from leading, trailing or doubled backslashes are skipped, e.g. "\Software\\Ferry\"
// gives {"Software", "Ferry"}. Looping while start <= size takes the final part, and an empty path
// gives no parts, which means the root.
bool splitKeyPath(std::u16string_view path, std::vector<std::u16string>& parts) {
    parts.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start) {
            const auto part = path.substr(start, end - start);
            if (part.size() > kMaxKeyPartLength || hasControlUnit(part))
                return false;
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

// The root lives under the empty folded path, so m_keys is never empty, and createKey relies on
// begin() being the root.
Hive::Hive() {
    m_keys.emplace(std::u16string(), HiveKey{});
}

// Separators and case are normalized before lookup; an invalid path finds nothing.
const HiveKey* Hive::findKey(std::u16string_view path) const {
    std::vector<std::u16string> parts;
    if (!splitKeyPath(path, parts))
        return nullptr;
    const auto it = m_keys.find(foldName(joinParts(parts)));
    return it == m_keys.end() ? nullptr : &it->second;
}

// Reuses the const lookup; the pointer it returns refers into this non-const hive's map.
HiveKey* Hive::findKey(std::u16string_view path) {
    return const_cast<HiveKey*>(static_cast<const Hive*>(this)->findKey(path));
}

// Walks the path one prefix at a time ("A", "A\B", "A\B\C"), creating each missing ancestor, so
// every stored key always has its parents stored too.
HiveKey* Hive::createKey(std::u16string_view path) {
    std::vector<std::u16string> parts;
    if (!splitKeyPath(path, parts))
        return nullptr;
    std::u16string spelled;
    HiveKey* key = &m_keys.begin()->second; // the root: "" sorts first
    for (const auto& part : parts) {
        if (!spelled.empty())
            spelled.push_back(u'\\');
        spelled += part;
        // An existing prefix replaces the spelled text, e.g. with "SOFTWARE" stored,
        // createKey("software\x") stores "SOFTWARE\x".
        auto [it, inserted] = m_keys.try_emplace(foldName(spelled));
        if (inserted)
            it->second.path = spelled;
        else
            spelled = it->second.path; // keep the first spelling of existing parents
        key = &it->second;
    }
    // An empty path returns the root.
    return key;
}

bool Hive::deleteKey(std::u16string_view path) {
    std::vector<std::u16string> parts;
    // An empty parts list would be the root, which is never removed.
    if (!splitKeyPath(path, parts) || parts.empty())
        return false;
    const std::u16string folded = foldName(joinParts(parts));
    // createKey always stores every parent, so a key that is not found has no subkeys left to
    // remove.
    if (m_keys.erase(folded) == 0)
        return false;
    // The subkeys are the contiguous run of paths that start with "<key>\\".
    const std::u16string prefix = folded + u'\\';
    auto it = m_keys.lower_bound(prefix);
    while (it != m_keys.end() && it->first.starts_with(prefix))
        it = m_keys.erase(it);
    return true;
}

// Takes an already folded path; any key in the run after "<path>\" is a subkey.
bool Hive::hasSubKeys(const std::u16string& folded) const {
    const std::u16string prefix = folded + u'\\';
    const auto it = m_keys.lower_bound(prefix);
    return it != m_keys.end() && it->first.starts_with(prefix);
}

// Only direct children are returned, in folded order and as first spelled; an unknown or invalid
// path gives an empty list.
std::vector<std::u16string> Hive::subKeyNames(std::u16string_view path) const {
    std::vector<std::u16string> names;
    const HiveKey* key = findKey(path);
    if (key == nullptr)
        return names;
    std::u16string prefix = foldName(key->path);
    // The root's children have no leading separator, so its prefix stays "" and the scan starts at
    // the first key.
    if (!prefix.empty())
        prefix.push_back(u'\\');
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0)
            break;
        const std::u16string_view rest = std::u16string_view(it->first).substr(prefix.size());
        // A remainder with no further separator is a direct child, and deeper keys are skipped.
        // Folding keeps the length, so the child's spelling is the same-length tail of its stored
        // path; e.g. under "Software", "Software\Ferry" gives "Ferry".
        if (!rest.empty() && rest.find(u'\\') == std::u16string_view::npos)
            names.push_back(it->second.path.substr(it->second.path.size() - rest.size()));
    }
    return names;
}

Hive Hive::parse(std::string_view fileBytes, const std::vector<std::u16string>& roots,
                 std::vector<std::string>& errors) {
    Hive hive;
    const std::u16string content = decodeFile(fileBytes);
    // Text we could not write back as it was (bytes that are not UTF-8, NUL characters) makes the
    // file malformed, so that it is never rewritten.
    const bool utf16 = fileBytes.size() >= 2 && static_cast<unsigned char>(fileBytes[0]) == 0xFF &&
                       static_cast<unsigned char>(fileBytes[1]) == 0xFE;
    // For UTF-8, re-encoding the decoded text must reproduce the bytes after the mark, and any
    // sequence replaced by U+FFFD breaks that equality. For UTF-16, an odd byte count means a byte
    // was dropped.
    if (content.find(u'\0') != std::u16string::npos ||
        (utf16 ? fileBytes.size() % 2 != 0
               : text::toUtf8(content) != fileBytes.substr(fileBytes.starts_with("\xEF\xBB\xBF") ? 3 : 0)))
        errors.push_back("the file holds bytes that are not text (NUL characters or invalid UTF-8/UTF-16)");
    // Value lines go into current; it is null after a malformed, foreign or removal header, so
    // their values are dropped.
    HiveKey* current = nullptr;
    bool sawHeader = false;
    // Set after a foreign key line was reported, so its values add no error of their own.
    bool inForeignSection = false;

    // Line errors stop being added once `errors` holds 100 messages, counting the encoding
    // message.
    auto fail = [&](std::size_t lineNo, const char* what) {
        if (errors.size() < 100)
            errors.push_back("line " + std::to_string(lineNo) + ": " + what);
    };

    auto processLine = [&](std::u16string_view line, std::size_t lineNo) {
        line = trim(line);
        if (line.empty() || line.front() == u';')
            return;
        // The first meaningful line must be a header; otherwise the error is recorded and that
        // line is still handled as content below.
        if (!sawHeader) {
            sawHeader = true;
            if (line == kHeader5 || line == kHeader4)
                return;
            fail(lineNo, "the file does not start with \"Windows Registry Editor Version 5.00\"");
        }
        // current is reset before any check, so values after a malformed header never land in the
        // previous key.
        if (line.front() == u'[') {
            current = nullptr;
            inForeignSection = false;
            if (line.back() != u']') {
                fail(lineNo, "a key line must end with \"]\"");
                return;
            }
            std::u16string_view inner = line.substr(1, line.size() - 2);
            // "[-HKLM\A]" removes A and its subkeys; "[-HKLM]" alone does nothing, since deleteKey
            // refuses the root.
            const bool remove = !inner.empty() && inner.front() == u'-';
            if (remove)
                inner.remove_prefix(1);
            // The root is the text before the first separator; "[HKCU]" gives an empty path, which
            // is the root key.
            const std::size_t slash = inner.find(u'\\');
            const std::u16string_view root = inner.substr(0, slash);
            const std::u16string_view path =
                slash == std::u16string_view::npos ? std::u16string_view() : inner.substr(slash + 1);
            // Root spellings compare case-insensitively, so "hkcu" matches "HKCU".
            if (std::none_of(roots.begin(), roots.end(),
                             [&](const auto& r) { return equalsFolded(r, root); })) {
                inForeignSection = true;
                fail(lineNo, "the key is not in this hive");
                return;
            }
            if (remove) {
                hive.deleteKey(path);
                return;
            }
            current = hive.createKey(path);
            if (current == nullptr)
                fail(lineNo, "invalid key name");
            return;
        }

        if (current == nullptr) {
            if (!inForeignSection)
                fail(lineNo, "a value outside any key");
            return;
        }
        std::u16string name;
        std::u16string_view rest = line;
        // "@" is the default value, stored under an empty name.
        if (rest.front() == u'@') {
            rest.remove_prefix(1);
        } else if (!parseQuoted(rest, name)) {
            fail(lineNo, "a value name must be \"quoted\" or @");
            return;
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != u'=') {
            fail(lineNo, "\"=\" expected after the value name");
            return;
        }
        // The data forms are a quoted string, "-" for removal, "dword:", and "hex:" or "hex(N):".
        rest = trim(rest.substr(1));

        RegValue value;
        if (!rest.empty() && rest.front() == u'"') {
            std::u16string s;
            // Anything after the closing quote other than blanks is rejected.
            if (!parseQuoted(rest, s) || !trim(rest).empty()) {
                fail(lineNo, "unterminated or trailing text after a string");
                return;
            }
            value = RegValue{RegSz, utf16leWithNul(s)};
        } else if (rest == u"-") {
            current->values.erase(foldName(name));
            return;
        } else if (startsWithFolded(rest, u"dword:")) {
            std::uint32_t v = 0;
            // E.g. "dword:0000ffff" gives 65535; more than 8 digits fails.
            if (!parseHexNumber(trim(rest.substr(6)), 8, v)) {
                fail(lineNo, "dword: needs up to 8 hexadecimal digits");
                return;
            }
            value = RegValue::dword(v);
        } else if (startsWithFolded(rest, u"hex")) {
            rest.remove_prefix(3);
            std::uint32_t type = RegBinary;
            if (!rest.empty() && rest.front() == u'(') {
                const std::size_t close = rest.find(u')');
                if (close == std::u16string_view::npos ||
                    !parseHexNumber(rest.substr(1, close - 1), 8, type)) {
                    fail(lineNo, "hex(N): needs a hexadecimal type number");
                    return;
                }
                rest.remove_prefix(close + 1);
            }
            if (rest.empty() || rest.front() != u':' || !parseHexBytes(rest.substr(1), value.data)) {
                fail(lineNo, "hex data must be two-digit hexadecimal bytes separated by commas");
                return;
            }
            value.type = type;
        } else {
            fail(lineNo, "unknown value data");
            return;
        }
        // The name is checked only once the data has parsed, so a line reports one error at most.
        if (name.size() > kMaxValueNameLength || hasControlUnit(name)) {
            fail(lineNo, "invalid value name");
            return;
        }
        // A repeated name replaces the value but keeps its first spelling.
        auto [it, inserted] = current->values.try_emplace(foldName(name));
        if (inserted)
            it->second.name = name;
        it->second.value = std::move(value);
    };

    // Physical lines; a value line ending in "\" continues on the next line (long hex data).
    std::u16string logical;
    std::size_t logicalStart = 0;
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    // Looping while pos <= size handles a last line without a newline; a trailing newline yields
    // one extra empty line, which is skipped.
    while (pos <= content.size()) {
        std::size_t end = content.find(u'\n', pos);
        if (end == std::u16string::npos)
            end = content.size();
        std::u16string_view physical(content.data() + pos, end - pos);
        ++lineNo;
        pos = end + 1;

        const std::u16string_view t = trim(physical);
        if (logical.empty()) {
            logicalStart = lineNo;
            // A trailing backslash continues only value lines; key and comment lines are never
            // joined. Fragments are trimmed, so format's two-space indent disappears.
            if (!t.empty() && t.back() == u'\\' && t.front() != u'[' && t.front() != u';') {
                logical.assign(t.substr(0, t.size() - 1));
                continue;
            }
            processLine(t, lineNo);
        } else {
            if (!t.empty() && t.back() == u'\\') {
                logical.append(t.substr(0, t.size() - 1));
                continue;
            }
            // A blank line right after a continuation is reported, and the joined text is still
            // processed.
            if (t.empty())
                fail(logicalStart, "a line continued with \"\\\" is followed by nothing");
            logical.append(t);
            processLine(logical, logicalStart);
            logical.clear();
        }
    }
    // The file ended inside a continuation; what was gathered is still applied.
    if (!logical.empty()) {
        fail(logicalStart, "the last line is continued with \"\\\" but the file ends");
        processLine(logical, logicalStart);
    }
    return hive;
}

std::string Hive::format(std::u16string_view rootName) const {
    std::u16string out(kHeader5);
    out += u"\n\n";
    // Map order puts the root first and each parent before its children, so keys are written in a
    // stable sorted order.
    for (auto it = m_keys.begin(); it != m_keys.end(); ++it) {
        const HiveKey& key = it->second;
        const bool isRoot = it->first.empty();
        // Parents of other keys are implied by them; write a key when it holds values or is a leaf.
        if (key.values.empty() && (isRoot || hasSubKeys(it->first)))
            continue;
        // The root is written as rootName alone, e.g. "[HKLM]".
        out.push_back(u'[');
        out += rootName;
        if (!isRoot) {
            out.push_back(u'\\');
            out += key.path;
        }
        out += u"]\n";
        // Values are written in folded-name order, not in the order they were set.
        for (const auto& [folded, v] : key.values) {
            std::u16string line;
            if (v.name.empty())
                line.push_back(u'@');
            else
                appendEscaped(line, v.name);
            line.push_back(u'=');
            std::u16string s;
            // The string form is used only when it reads back identically; other REG_SZ data falls
            // through to hex(N).
            if (quotableString(v.value, s)) {
                appendEscaped(line, s);
            } else if (v.value.type == RegDword && v.value.data.size() == 4) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x",
                              static_cast<unsigned>(v.value.data[0] | (v.value.data[1] << 8) |
                                                    (v.value.data[2] << 16) |
                                                    (static_cast<std::uint32_t>(v.value.data[3]) << 24)));
                line += text::fromUtf8(buf);
            } else {
                // Other types write their number in lowercase hex, which parse reads back with
                // parseHexNumber.
                if (v.value.type == RegBinary) {
                    line += u"hex:";
                } else {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.value.type));
                    line += text::fromUtf8(buf);
                }
                appendHexData(line, v.value.data);
            }
            out += line;
            out.push_back(u'\n');
        }
        out.push_back(u'\n');
    }
    // Output is UTF-8 without a byte-order mark, whatever encoding was parsed.
    return text::toUtf8(out);
}

// Names match case-insensitively, and `out` is untouched on failure.
HRESULT hiveQueryValue(const Hive& hive, std::u16string_view path, std::u16string_view name, RegValue& out) {
    const HiveKey* key = hive.findKey(path);
    if (key == nullptr)
        return REG_E_NOT_FOUND;
    const auto it = key->values.find(foldName(name));
    if (it == key->values.end())
        return REG_E_NOT_FOUND;
    out = it->second.value;
    return S_OK;
}

// The name limits match parse's; the key must already exist, since nothing is created here.
HRESULT hiveSetValue(Hive& hive, std::u16string_view path, std::u16string_view name, const RegValue& value) {
    if (name.size() > kMaxValueNameLength || hasControlUnit(name))
        return REG_E_INVALID;
    HiveKey* key = hive.findKey(path);
    if (key == nullptr)
        return REG_E_NOT_FOUND;
    auto [it, inserted] = key->values.try_emplace(foldName(name));
    if (inserted)
        it->second.name = std::u16string(name);
    it->second.value = value;
    return S_OK;
}

HRESULT hiveDeleteValue(Hive& hive, std::u16string_view path, std::u16string_view name) {
    HiveKey* key = hive.findKey(path);
    if (key == nullptr || key->values.erase(foldName(name)) == 0)
        return REG_E_NOT_FOUND;
    return S_OK;
}

// The existence check separates a missing key from one with no children.
HRESULT hiveEnumSubKeys(const Hive& hive, std::u16string_view path, std::vector<std::u16string>& out) {
    if (hive.findKey(path) == nullptr)
        return REG_E_NOT_FOUND;
    out = hive.subKeyNames(path);
    return S_OK;
}

// Names come in folded order, with "" for the default value.
HRESULT hiveEnumValues(const Hive& hive, std::u16string_view path, std::vector<std::u16string>& out) {
    const HiveKey* key = hive.findKey(path);
    if (key == nullptr)
        return REG_E_NOT_FOUND;
    out.clear();
    for (const auto& [folded, v] : key->values)
        out.push_back(v.name);
    return S_OK;
}

// Any RegHive other than LocalMachine gets the user spellings.
const std::vector<std::u16string>& rootNames(RegHive hive) {
    static const std::vector<std::u16string> machine{u"HKEY_LOCAL_MACHINE", u"HKLM"};
    static const std::vector<std::u16string> user{u"HKEY_CURRENT_USER", u"HKCU"};
    return hive == RegHive::LocalMachine ? machine : user;
}

} // namespace ferry::platform::detail
