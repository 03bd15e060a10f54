/*
 * Reads a table in mountinfo format and parses each line into a MountTableEntry, skipping lines
 * that do not parse. readMountTable reads the whole file with readToEnd before splitting it on
 * newlines. parseMountInfoLine walks the blank-separated fields with nextField and unescapes the
 * mount point, type and source. hasOption tests the comma-separated option strings taken from
 * those entries.
 */
#include "linux/mount_table.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace ferry::platform::linux_mounts {

namespace {

// Undoes the kernel's octal escapes (\040 blank, \011 tab, \012 newline, \134 backslash).
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a backslash followed by three octal digits, the first 0-3, is decoded, which keeps
        // the value within one byte: \134 gives 1*64 + 3*8 + 4 = 92, a backslash. Any other
        // backslash is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool parseNumber(std::string_view text, unsigned& value) {
    const auto* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    // Accepts only non-empty text that parses completely into an unsigned: "8" passes, while "8a"
    // and "" fail.
    return ec == std::errc() && p == end && !text.empty();
}

// The next blank-separated field of `line` from `pos`; empty at the end.
std::string_view nextField(std::string_view line, std::size_t& pos) {
    // Runs of blanks between fields are skipped; only the space character separates fields, so a
    // tab stays inside a field.
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ')
        ++pos;
    return line.substr(start, pos - start);
}

} // namespace

bool parseMountInfoLine(std::string_view line, MountTableEntry& entry) {
    std::size_t pos = 0;
    // The two ids are read only to move past them.
    nextField(line, pos); // mount id
    nextField(line, pos); // parent id
    const std::string_view devno = nextField(line, pos);
    const std::string_view root = nextField(line, pos);
    const std::string_view mountPoint = nextField(line, pos);
    const std::string_view options = nextField(line, pos);
    // For "8:17" major is 8 and minor 17; a missing colon or a non-number rejects the line.
    const auto colon = devno.find(':');
    if (colon == std::string_view::npos || root.empty() || mountPoint.empty() || options.empty() ||
        !parseNumber(devno.substr(0, colon), entry.major) ||
        !parseNumber(devno.substr(colon + 1), entry.minor))
        return false;
    // Optional fields ("shared:1", "master:2", ...) run up to a lone "-".
    for (std::string_view field = nextField(line, pos); field != "-"; field = nextField(line, pos))
        if (field.empty())
            return false;
    const std::string_view type = nextField(line, pos);
    if (type.empty())
        return false;
    entry.mountPoint = unescape(mountPoint);
    entry.options = std::string(options);
    entry.type = unescape(type);
    entry.source = unescape(nextField(line, pos)); // may be missing on odd mounts
    // Empty when the field is absent.
    entry.superOptions = std::string(nextField(line, pos));
    return true;
}

// Appends 16 KiB chunks until read returns 0. EINTR is retried, and any other error returns false
// with content partly filled.
bool readToEnd(int fd, std::string& content) {
    content.clear();
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<MountTableEntry> readMountTable(const std::string& path) {
    std::vector<MountTableEntry> entries;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return entries;
    std::string content;
    const bool read = readToEnd(fd, content);
    ::close(fd);
    if (!read)
        return entries;
    std::string_view rest(content);
    // The last line needs no trailing newline, and blank lines fail to parse and are skipped.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        MountTableEntry entry;
        if (parseMountInfoLine(rest.substr(0, end), entry))
            entries.push_back(std::move(entry));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return entries;
}

bool hasOption(std::string_view options, std::string_view option) {
    std::size_t pos = 0;
    // Walks the items between commas: for "rw,nosuid" and "nosuid" it compares "rw", then
    // "nosuid". After the last item pos becomes size + 1 and the loop ends, and empty items, as in
    // "a,,b", are compared too.
    while (pos <= options.size()) {
        const auto comma = options.find(',', pos);
        const auto end = comma == std::string_view::npos ? options.size() : comma;
        if (options.substr(pos, end - pos) == option)
            return true;
        pos = end + 1;
    }
    return false;
}

} // namespace ferry::platform::linux_mounts
