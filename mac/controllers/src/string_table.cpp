#include "mac/string_table.h"

#include "platform/text.h"

#include <fstream>
#include <iterator>
#include <optional>

namespace ferry::mac {

namespace {

// The table's text as UTF-16, from UTF-8 or BOM-marked UTF-16 bytes.
std::u16string decode(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // A leading FF FE means little-endian UTF-16 and FE FF big-endian. The mark itself is skipped,
    // and an odd trailing byte is dropped.
    if (bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        const bool little = byte(0) == 0xFF;
        std::u16string out;
        out.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            out.push_back(little ? static_cast<char16_t>(byte(i) | byte(i + 1) << 8)
                                 : static_cast<char16_t>(byte(i) << 8 | byte(i + 1)));
        return out;
    }
    // A UTF-8 byte order mark is removed before conversion.
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        bytes.remove_prefix(3);
    return text::fromUtf8(bytes);
}

// m_pos only moves forward through the decoded text, and run fills the map one entry at a time.
class Parser {
public:
    explicit Parser(std::u16string_view text) : m_text(text) {}

    // Each loop reads a key, an optional = value and a required semicolon. Entries parsed before a
    // failure stay in the map.
    bool run(std::unordered_map<std::string, std::u16string>& entries, std::string* error) {
        while (true) {
            if (!skipSpaceAndComments())
                return fail(error, "a comment is not closed");
            if (m_pos >= m_text.size())
                return true;
            std::u16string key;
            if (!word(key))
                return fail(error, "a key was expected");
            if (!skipSpaceAndComments())
                return fail(error, "a comment is not closed");
            std::u16string value;
            if (peek() == u'=') {
                ++m_pos;
                if (!skipSpaceAndComments())
                    return fail(error, "a comment is not closed");
                if (!word(value))
                    return fail(error, "a value was expected after \"=\"");
                if (!skipSpaceAndComments())
                    return fail(error, "a comment is not closed");
            } else {
                value = key; // "KEY"; stands for "KEY" = "KEY";
            }
            if (peek() != u';')
                return fail(error, "\";\" was expected");
            ++m_pos;
            // For a duplicate key, the last assignment wins.
            entries[text::toUtf8(key)] = std::move(value);
        }
    }

private:
    // Returns 0 at the end of the text, so the checks for = and ; fail there instead of reading
    // past the end.
    char16_t peek() const { return m_pos < m_text.size() ? m_text[m_pos] : 0; }

    bool fail(std::string* error, const char* what) const {
        if (error != nullptr) {
            // The line number is one plus the count of newlines before the failure point.
            std::size_t line = 1;
            for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i)
                line += m_text[i] == u'\n';
            *error = "line " + std::to_string(line) + ": " + what;
        }
        return false;
    }

    // False when a block comment runs to the end of the text.
    bool skipSpaceAndComments() {
        while (m_pos < m_text.size()) {
            const char16_t c = m_text[m_pos];
            if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v') {
                ++m_pos;
            } else if (c == u'/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'/') {
                while (m_pos < m_text.size() && m_text[m_pos] != u'\n')
                    ++m_pos;
            } else if (c == u'/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'*') {
                const auto end = m_text.find(u"*/", m_pos + 2);
                if (end == std::u16string_view::npos)
                    return false;
                m_pos = end + 2;
            } else {
                return true;
            }
        }
        return true;
    }

    // Characters allowed in an unquoted word; any other character ends the word.
    static bool isBareChar(char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_' || c == u'.' || c == u'$' || c == u'/' || c == u':' || c == u'-';
    }

    static std::optional<unsigned> hexValue(char16_t c) {
        const int v = text::hexDigitValue(c);
        return v < 0 ? std::nullopt : std::optional<unsigned>(static_cast<unsigned>(v));
    }

    bool word(std::u16string& out) {
        if (peek() != u'"') {
            const std::size_t start = m_pos;
            while (m_pos < m_text.size() && isBareChar(m_text[m_pos]))
                ++m_pos;
            out.assign(m_text.substr(start, m_pos - start));
            // An empty bare word, as at a stray character, counts as a parse error.
            return m_pos > start;
        }
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char16_t c = m_text[m_pos++];
            if (c == u'"')
                return true;
            if (c != u'\\') {
                out.push_back(c);
                continue;
            }
            // A backslash as the last character leaves the string unclosed.
            if (m_pos >= m_text.size())
                return false;
            const char16_t e = m_text[m_pos++];
            switch (e) {
            case u'n':
                out.push_back(u'\n');
                break;
            case u'r':
                out.push_back(u'\r');
                break;
            case u't':
                out.push_back(u'\t');
                break;
            case u'U':
            case u'u': {
                unsigned v = 0;
                std::size_t digits = 0;
                while (digits < 4 && m_pos < m_text.size()) {
                    const auto d = hexValue(m_text[m_pos]);
                    if (!d)
                        break;
                    v = v * 16 + *d;
                    ++m_pos;
                    ++digits;
                }
                if (digits == 0)
                    out.push_back(e);
                else
                    out.push_back(static_cast<char16_t>(v));
                break;
            }
            default: // \" \\ \' and anything else: the character itself
                out.push_back(e);
            }
        }
        return false; // the text ended inside the quotes
    }

    std::u16string_view m_text;
    std::size_t m_pos = 0;
};

std::u16string integerText(std::int64_t v) {
    return text::fromUtf8(std::to_string(v));
}

// Integers are printed in decimal; any other argument must hold the string alternative.
std::u16string argumentText(const FormatArgument& a) {
    if (const auto* n = std::get_if<std::int64_t>(&a))
        return integerText(*n);
    return std::get<std::u16string>(a);
}

} // namespace

bool StringTable::parse(std::string_view bytes, std::string* error) {
    const std::u16string text = decode(bytes);
    return Parser(text).run(m_entries, error);
}

bool StringTable::load(const std::filesystem::path& file, std::string* error) {
    // The file is read as raw bytes; decode decides the encoding.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (error != nullptr)
            *error = "cannot read " + file.string();
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(bytes, error);
}

std::u16string StringTable::localizedString(std::string_view key, std::u16string_view fallback) const {
    const auto it = m_entries.find(std::string(key));
    return it == m_entries.end() ? std::u16string(fallback) : it->second;
}

bool StringTable::contains(std::string_view key) const {
    return m_entries.find(std::string(key)) != m_entries.end();
}

std::u16string formatMessage(std::u16string_view format, std::span<const FormatArgument> args) {
    std::u16string out;
    std::size_t next = 0; // the argument of the next directive without a position
    std::size_t i = 0;
    while (i < format.size()) {
        const char16_t c = format[i];
        // A % as the very last character is copied as is.
        if (c != u'%' || i + 1 >= format.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (format[i + 1] == u'%') {
            out.push_back(u'%');
            i += 2;
            continue;
        }
        // %[n$][l|ll](@|d|i|u)
        std::size_t j = i + 1;
        std::optional<std::size_t> position;
        std::size_t n = 0;
        std::size_t digits = 0;
        // Up to four digits followed by $ and a nonzero value select an argument by 1-based
        // position. Otherwise j goes back to just after the %. So %2$@ uses args[1], while %0$@
        // and %12 are not positions.
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9' && digits < 4) {
            n = n * 10 + (format[j] - u'0');
            ++j;
            ++digits;
        }
        if (digits > 0 && j < format.size() && format[j] == u'$' && n > 0) {
            position = n - 1;
            ++j;
        } else {
            j = i + 1;
        }
        std::size_t longs = 0;
        // At most two l's are read, and %@ accepts none, so %l@ is kept as written.
        while (j < format.size() && format[j] == u'l' && longs < 2) {
            ++j;
            ++longs;
        }
        const char16_t conversion = j < format.size() ? format[j] : 0;
        const bool known = conversion == u'@'
                               ? longs == 0
                               : (conversion == u'd' || conversion == u'i' || conversion == u'u');
        // Positional directives do not advance next, so in "%2$@ %@" the plain %@ still takes
        // args[0].
        const std::size_t index = position ? *position : next;
        if (!known || index >= args.size()) {
            // Only the % itself is copied here; the characters after it are then copied as
            // ordinary text.
            out.push_back(c); // kept as written
            ++i;
            continue;
        }
        out += argumentText(args[index]);
        if (!position)
            ++next;
        i = j + 1;
    }
    return out;
}

} // namespace ferry::mac
