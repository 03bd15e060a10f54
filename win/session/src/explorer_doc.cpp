/*
 * Models one drive's folder tree for an explorer view, with every path tested against a bound root
 * whose trailing slashes are trimmed. listRows turns platform folder entries into rows. Folders
 * and links are settled as Plain at once; other entries stay Pending until recogniseRows probes
 * each one's header against a sector size from folderSectorSize. The remaining free functions fill
 * row columns: a size rounded up to kilobytes, a local date, Yes/No for the encrypted state, and a
 * type that looks past the ".xml" added to encrypted names.
 */
#include "win/explorer_doc.h"

#include "container/file_format.h"
#include "container/header_probe.h"
#include "platform/file_io.h"
#include "platform/folder_listing.h"
#include "platform/text.h"
#include "win/messages.h"

#include <array>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace ferry::win {

CKVExplorerDoc::CKVExplorerDoc(std::string boundRoot) : m_root(std::move(boundRoot)) {
    // Trimming stops at one character, so "/" stays "/" while "/media/usb//" becomes "/media/usb".
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
}

std::string CKVExplorerDoc::rootLabel() const {
    const auto slash = m_root.find_last_of('/');
    if (slash == std::string::npos)
        return m_root;
    // For "/media/usb" the label is "usb"; for "/" the part after the slash is empty, so the root
    // itself is the label.
    const std::string name = m_root.substr(slash + 1);
    return name.empty() ? m_root : name;
}

bool CKVExplorerDoc::contains(const std::string& path) const {
    if (path == m_root)
        return true;
    // The root "/" is handled apart because the general test would need a second slash right after
    // it.
    if (m_root == "/")
        return !path.empty() && path.front() == '/';
    // The separator check keeps "/media/usb2" from counting as inside the root "/media/usb".
    return path.size() > m_root.size() && path.compare(0, m_root.size(), m_root) == 0 &&
           path[m_root.size()] == '/';
}

namespace {
std::string join(const std::string& folder, const std::string& name) {
    // No slash is added when the folder already ends in one, so listing "/" gives "/name" and not
    // "//name".
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}
} // namespace

FolderRows CKVExplorerDoc::listRows(const std::string& folder) {
    FolderRows out;
    platform::FolderListing listing = platform::listFolder(folder);
    out.error = listing.error;
    out.rows.reserve(listing.entries.size());
    for (auto& e : listing.entries) {
        FileRow row;
        row.path = join(folder, e.name);
        row.name = std::move(e.name);
        row.isFolder = e.isFolder;
        row.isLink = e.isLink;
        row.size = e.size;
        row.modified = e.modified;
        // Only regular entries are left Pending; recogniseRows later settles them, and
        // encryptedText shows nothing until then.
        row.recognition = e.isFolder || e.isLink ? Recognition::Plain : Recognition::Pending;
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::vector<std::string> CKVExplorerDoc::subfolders(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : platform::listFolder(folder, platform::ListWhat::FoldersOnly).entries)
        out.push_back(join(folder, e.name));
    return out;
}

bool isEncryptedFile(const std::string& path, std::uint32_t sectorSize) {
    // O_NOFOLLOW makes a link fail to open, so it reads as not encrypted. O_NONBLOCK keeps a FIFO
    // from blocking the open, and fstat then rejects anything that is not a regular file.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The buffer is reused across calls on the same thread, as in the loop of recogniseRows.
    thread_local ByteBuffer text;
    const format::HeaderProbe probe = format::probeHeader(fd.get(), text);
    // A zero header length means the probe found no header it recognises.
    if (probe.headerBytes == 0)
        return false;
    // Beyond the header, the verdict depends on the file size, checked against the header length
    // and the alignment the header gives, or the volume's sector size when it gives none.
    return format::trailerFits(probe.headerBytes, probe.alignmentOr(sectorSize),
                               static_cast<std::uint64_t>(st.st_size));
}

std::uint32_t folderSectorSize(const std::string& folder, const platform::VolumeInfo& volumes) {
    std::uint32_t sector = platform::kDefaultSectorSize;
    // Both a failed lookup and a value that isUsableAlignment rejects fall back to the default.
    if (!volumes.sectorSize(folder, sector) || !format::isUsableAlignment(sector))
        sector = platform::kDefaultSectorSize;
    return sector;
}

void recogniseRows(std::span<FileRow> rows, std::uint32_t sectorSize) {
    for (auto& row : rows)
        if (row.recognition == Recognition::Pending)
            row.recognition =
                isEncryptedFile(row.path, sectorSize) ? Recognition::Encrypted : Recognition::Plain;
}

std::uint64_t sizeInKilobytes(std::uint64_t bytes) {
    // Rounds up: 0 bytes give 0, 1 to 1024 bytes give 1, and 1025 bytes give 2.
    return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
}

std::u16string dateText(std::int64_t modified) {
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<std::time_t>(modified);
    std::tm tm{};
    // A time that localtime_r cannot convert gives an empty cell; the month check also guards the
    // array index.
    if (::localtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11)
        return {};
    char buf[32];
    // Dash-separated month abbreviation, two-digit day and four-digit year; tm_year counts from
    // 1900.
    std::snprintf(buf, sizeof buf, "%s-%02d-%04d", months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_mday,
                  tm.tm_year + 1900);
    return ferry::text::fromUtf8(buf);
}

std::u16string encryptedText(const FileRow& row) {
    switch (row.recognition) {
    case Recognition::Encrypted:
        return std::u16string(text::kYes);
    case Recognition::Plain:
        return std::u16string(text::kNo);
    // A row not yet recognised shows an empty cell rather than No.
    case Recognition::Pending:
        break;
    }
    return {};
}

namespace {
std::string lastExtension(std::string_view name) {
    const auto dot = name.find_last_of('.');
    // No extension when there is no dot, when the only dot starts the name (".profile"), or when
    // the name ends in a dot.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return std::string(name.substr(dot + 1));
}
} // namespace

std::string typeExtension(const FileRow& row) {
    if (row.isFolder)
        return {};
    std::string_view name = row.name;
    // An encrypted row's name loses a trailing ".xml" in any letter case, so "report.pdf.xml"
    // gives "pdf". A name of exactly ".xml" is kept as it is.
    if (row.recognition == Recognition::Encrypted && name.size() > 4) {
        const std::string_view tail = name.substr(name.size() - 4);
        bool isXml = tail.size() == 4 && tail[0] == '.';
        for (std::size_t i = 1; isXml && i < 4; ++i)
            isXml = (tail[i] | 0x20) == ".xml"[i];
        if (isXml)
            name = name.substr(0, name.size() - 4);
    }
    return lastExtension(name);
}

std::u16string fallbackTypeName(const std::string& extension) {
    if (extension.empty())
        return u"File";
    // Only ASCII letters are raised: "pdf" becomes "PDF File", and an empty extension gives plain
    // "File".
    std::string upper = extension;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return ferry::text::fromUtf8(upper) + u" File";
}

} // namespace ferry::win
