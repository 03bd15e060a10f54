/*
 * Builds the table's rows. For each path it reads stat data, formats size and date text, marks the
 * entry "YES" or "NO" by whether its content is recognised as encrypted, then asks the desktop for
 * the kind. makeFolderRows spreads the stat and recognition work for a large folder over several
 * threads, then adds kinds on the calling thread in directory order. FileRow::value serves columns
 * by key, with raw size and time as decimal text.
 */
#include "mac/file_row.h"

#include "mac/path_text.h"

#include "macformat/mac_file_reader.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace ferry::mac {

namespace {

std::u16string number(std::uint64_t n) {
    return text::fromUtf8(std::to_string(n));
}

TimePoint modificationTime(const struct stat& st) {
    // st_mtim carries seconds and nanoseconds; both are added before conversion to TimePoint's own
    // resolution.
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

} // namespace

std::optional<std::u16string> FileRow::value(std::string_view key) const {
    if (key == kColumnName)
        return name;
    if (key == kColumnSize)
        return size;
    if (key == "ActualFileSize")
        return number(actualFileSize);
    if (key == kColumnDateModified)
        return dateModified;
    // Sent out as whole seconds since the epoch, so sub-second parts are dropped here.
    if (key == "ActualDateModified")
        return text::fromUtf8(std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(actualDateModified.time_since_epoch()).count()));
    if (key == kColumnType)
        return type;
    if (key == kColumnEncrypted)
        return encrypted;
    if (key == "FullPath")
        return text::fromUtf8(fullPath);
    return std::nullopt;
}

// Integer division truncates: 1536 bytes shows "1 KB", and 5000000 bytes shows "4 MB".
std::u16string sizeText(std::uint64_t bytes) {
    if (bytes < 1024)
        return number(bytes) + u" Bytes";
    if (bytes < 1048576)
        return number(bytes / 1024) + u" KB";
    return number(bytes / 1048576) + u" MB";
}

std::u16string dateText(TimePoint when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // Gives an empty string when the time cannot be broken into local time. The format is
    // month/day/year with leading zeros, well within buf.
    if (::localtime_r(&t, &local) == nullptr)
        return u"";
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y", &local);
    return text::fromUtf8(std::string_view(buf, n));
}

bool isEncryptedFile(const std::string& path) {
    return MacFileReader::validateKVRSFileEncryption(text::fromUtf8(path));
}

std::optional<std::u16string> folderEncryptedValue(const std::string& folder) {
    std::optional<std::u16string> value;
    std::error_code ec;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // A link to a folder is not skipped but tested as a file; only real sub-folders are walked
        // into.
        if (it->is_directory(typeError) && !it->is_symlink(typeError))
            continue; // sub-folders are walked, not counted
        // The first plain entry decides "NO" at once. "YES" needs every entry to be encrypted, and
        // an empty or unlistable folder gives none.
        if (!isEncryptedFile(it->path().string()))
            return u"NO";
        value = u"YES";
    }
    return value;
}

namespace {

// Everything of a row but its kind: what the file system and the recognition tell.
std::optional<FileRow> rowWithoutKind(const std::string& path) {
    struct stat st {};
    // lstat is the fallback, so a link whose target is missing still gets a row describing the
    // link itself.
    if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileRow row;
    row.fullPath = path;
    row.name = text::fromUtf8(lastPathComponent(path));
    row.isFolder = S_ISDIR(st.st_mode);
    // Only files get a size; a folder's encrypted value is the summary from folderEncryptedValue.
    if (!row.isFolder) {
        row.actualFileSize = static_cast<std::uint64_t>(st.st_size);
        row.size = sizeText(row.actualFileSize);
    }
    row.actualDateModified = modificationTime(st);
    row.dateModified = dateText(row.actualDateModified);
    row.encrypted = row.isFolder ? folderEncryptedValue(path)
                                 : std::optional<std::u16string>(isEncryptedFile(path) ? u"YES" : u"NO");
    return row;
}

void addKind(FileRow& row, const Desktop& desktop) {
    FileKind kind = desktop.kindOf(row.fullPath, row.isFolder);
    row.type = std::move(kind.kindText);
    row.kindId = std::move(kind.kindId);
}

} // namespace

std::optional<FileRow> makeFileRow(const std::string& path, const Desktop& desktop) {
    auto row = rowWithoutKind(path);
    if (row)
        addKind(*row, desktop);
    return row;
}

std::vector<FileRow> makeFolderRows(const std::string& folder, const Desktop& desktop) {
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());

    std::vector<std::optional<FileRow>> made(names.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // next++ is atomic, so each index goes to exactly one worker and each slot of made is
        // written once. made keeps directory order whichever thread finishes first.
        for (std::size_t i = next++; i < names.size(); i = next++)
            made[i] = rowWithoutKind(prefix + names[i]);
    };
    // A few hundred entries are done sooner on this thread than by starting others.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // There are no helpers below 256 entries, otherwise up to seven; for example, 4 cores give 3
    // helpers plus this thread.
    const auto helpers = names.size() < 256 ? 0u : std::min(cores, 8u) - 1;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < helpers; ++t)
        threads.emplace_back(work);
    work();
    for (auto& t : threads)
        t.join();

    // Kinds on this thread: the desktop's type database serves one caller at a time anyway.
    std::vector<FileRow> rows;
    rows.reserve(made.size());
    for (auto& row : made) {
        // Entries that could not be examined, such as ones gone between listing and stat, are left
        // out.
        if (!row)
            continue;
        addKind(*row, desktop);
        rows.push_back(std::move(*row));
    }
    return rows;
}

} // namespace ferry::mac
