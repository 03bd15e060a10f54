// ls and info: looking at a drive without any key.
#include "commands.h"
#include "report.h"
#include "text.h"

#include "container/file_format.h"
#include "container/header_probe.h"
#include "container/header_summary.h"
#include "engine/operations.h"
#include "engine/parallel.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/io_seam.h"
#include "platform/text.h"
#include "platform/volume.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <iostream>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace ferry::cli {

namespace {

// One listed path. Workers fill in everything after isDir, each writing only its own entry.
struct Entry {
    fs::path path;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool encrypted = false;
    std::string plainName;
    std::string error;
    std::string line; // the entry as printed, made by the worker that examined it
};

// Local time with its UTC offset (%z), for JSON output.
std::string isoTime(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ferry::platform::localTimeOf(static_cast<std::int64_t>(tt), tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    return buf;
}

// Minute precision in local time, for the text listing.
std::string shortTime(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ferry::platform::localTimeOf(static_cast<std::int64_t>(tt), tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// A name for JSON: valid UTF-8 always; when the name is not UTF-8, `<key>_base64` gives its bytes.
void putName(json& j, const char* key, const std::string& name) {
    // utf8ForJson clears `exact` when it had to alter the name.
    bool exact = true;
    j[key] = utf8ForJson(name, exact);
    if (!exact)
        j[std::string(key) + "_base64"] = base64Of(name);
}

// One entry as a compact JSON object (the listing prints one per line inside an array).
std::string jsonLine(const Entry& e) {
    // Size and the encryption fields are only written for files; a folder gets just its type, path
    // and time.
    json j;
    putName(j, "path", e.path.string());
    j["type"] = e.isDir ? "folder" : "file";
    if (!e.isDir)
        j["size"] = e.size;
    j["modified"] = isoTime(e.mtime);
    if (!e.isDir) {
        j["encrypted"] = e.encrypted;
        if (e.encrypted)
            putName(j, "plain_name", e.plainName);
    }
    if (!e.error.empty())
        j["error"] = e.error;
    // The replace handler substitutes invalid UTF-8, such as an error text, instead of letting
    // dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string textLine(const Entry& e) {
    // A four-character tag column: "dir ", "enc " or blanks.
    std::string line = e.isDir ? "dir " : e.encrypted ? "enc " : "    ";
    char size[24];
    // The size is right-aligned in 14 columns, and folders get 14 blanks so later columns line up.
    std::snprintf(size, sizeof size, "%14llu", static_cast<unsigned long long>(e.size));
    line += e.isDir ? std::string(14, ' ') : size;
    line += "  " + shortTime(e.mtime) + "  " + escapeForTerminal(e.path.string());
    if (e.isDir)
        line += "/";
    if (e.encrypted)
        line += "  -> " + escapeForTerminal(e.plainName);
    return line;
}

// Lists what is below `folder` (recursively when asked), sorted, with the type the directory itself
// reports; sizes and times are filled in later, in parallel.
void collectFolder(const fs::path& folder, bool recursive, std::vector<Entry>& out, Reporter& reporter) {
    std::vector<std::pair<fs::path, bool>> children; // path, is a folder
    std::error_code ec;
    // An iteration error ends the loop, but the entries found before it are still listed.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // The type the listing carries: no look-up per entry (links are neither followed nor listed).
        std::error_code tec;
        // Entries that are neither folders nor regular files, and any whose type cannot be read,
        // are left out.
        if (it->is_symlink(tec))
            continue;
        const bool isDir = it->is_directory(tec);
        if (isDir || it->is_regular_file(tec))
            children.emplace_back(it->path(), isDir);
    }
    if (ec)
        reporter.failed(folder.string(), ec.message());
    // Pairs sort by path first, so output order does not depend on the order the directory
    // returns.
    std::sort(children.begin(), children.end());
    for (const auto& [path, isDir] : children) {
        // The folder goes in before its contents, so a recursive listing shows each folder just
        // above what it holds.
        out.push_back({path, isDir, 0, 0, false, {}, {}, {}});
        if (isDir && recursive)
            collectFolder(path, recursive, out, reporter);
    }
}

void collect(const fs::path& p, bool recursive, std::vector<Entry>& out, Reporter& reporter) {
    ferry::platform::FileStatus st;
    // Anything that is neither a folder nor a regular file is skipped without a report.
    if (!ferry::platform::statusOfPath(ferry::platform::pathText(p).c_str(), st, false)) {
        reporter.failed(p.string(), std::strerror(errno));
        return;
    }
    if (st.kind == ferry::platform::FileKind::Folder)
        collectFolder(p, recursive, out, reporter);
    else if (st.kind == ferry::platform::FileKind::Regular)
        out.push_back({p, false, 0, 0, false, {}, {}, {}});
}

} // namespace

int runLs(const LsOptions& options) {
    Reporter reporter("ls", options.out);
    std::vector<Entry> entries;
    for (const auto& p : options.paths)
        collect(p, options.recursive, entries, reporter);

    // One open, one status, one read per file: the reader's own decision (format::probeHeader) on the
    // first 2048 bytes, without the rest of the reader's work.
    ferry::platform::FolderVolumeCache volumes;
    // Each worker writes only entries[i], so the pass needs no lock. The volume cache is the only
    // object the workers share.
    ferry::engine::runParallel(entries.size(), ferry::engine::workerCount(), nullptr, [&](std::size_t i) {
        Entry& e = entries[i];
        ferry::platform::FileStatus st;
        const std::string path = ferry::platform::pathText(e.path);
        if (e.isDir) {
            // Folders get only a modification time; their size stays 0.
            if (!ferry::platform::statusOfPath(path.c_str(), st, false))
                e.error = std::strerror(errno);
            e.mtime = st.modifiedSec;
            return;
        }
        ferry::platform::UniqueFd fd(ferry::io::openFile(path.c_str(), ferry::io::Open::ReadExisting));
        if (!fd.valid() || !ferry::platform::statusOf(fd.get(), st)) {
            // errno is saved before the fallback status call below, which could change it.
            e.error = std::strerror(errno);
            // Even when the file cannot be opened, its size and time are filled in from the path
            // when possible.
            if (ferry::platform::statusOfPath(path.c_str(), st, false)) {
                e.size = st.size;
                e.mtime = st.modifiedSec;
            }
            return;
        }
        e.size = st.size;
        e.mtime = st.modifiedSec;
        if (st.kind != ferry::platform::FileKind::Regular)
            return;
#ifdef _WIN32
        ByteBuffer text; // no thread-local objects with destructors in the Windows build (MinGW's runtime)
#else
        // Reused by each worker thread across the files it takes, so the buffer is not reallocated
        // per file.
        thread_local ByteBuffer text;
#endif
        const ferry::format::HeaderProbe probe = ferry::format::probeHeader(fd.get(), text);
        // A zero header length means the probe found no encrypted header, so the file stays plain.
        if (probe.headerBytes == 0)
            return;
        std::uint32_t sector = ferry::platform::kDefaultSectorSize;
        // An unknown or unusable sector size falls back to the default, so trailerFits always gets
        // a valid alignment.
        if (!volumes.sectorSize(path, sector) || !ferry::format::isUsableAlignment(sector))
            sector = ferry::platform::kDefaultSectorSize;
        // A header alone is not enough: the file's size must also leave room for the trailer the
        // alignment requires.
        if (ferry::format::trailerFits(probe.headerBytes, probe.alignmentOr(sector), e.size)) {
            e.encrypted = true;
            e.plainName = ferry::format::plaintextFileName(ferry::platform::pathText(e.path.filename()));
        }
    });
    // The printed lines are made in parallel too; only writing them out is left in order.
    ferry::engine::runParallel(entries.size(), ferry::engine::workerCount(), nullptr, [&](std::size_t i) {
        entries[i].line = options.out.json ? jsonLine(entries[i]) : textLine(entries[i]);
    });

    std::string out;
    if (options.out.json)
        out += entries.empty() ? "[" : "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (options.out.json)
            out += "  ";
        out += entries[i].line;
        // Commas go between JSON items only, never after the last.
        out += options.out.json && i + 1 < entries.size() ? ",\n" : "\n";
    }
    if (options.out.json)
        out += "]\n";
    // The whole listing is written in one call, after every line is built.
    std::cout << out;
    for (const auto& e : entries)
        if (!e.error.empty())
            reporter.failed(e.path.string(), e.error);
    return reporter.failures() ? kExitItemFailed : kExitOk;
}

int runInfo(const InfoOptions& options) {
    Reporter reporter("info", options.out);
    ferry::engine::Run run;
    json list = json::array();
    for (const auto& f : options.files) {
        ferry::engine::Outcome failure;
        // sourceAt fills `failure` when it cannot give a source, and that outcome is reported like
        // one from inspect.
        const auto source = ferry::engine::sourceAt(f, failure);
        ferry::engine::FileFacts facts;
        const ferry::engine::Outcome o = source ? ferry::engine::inspect(run, *source, facts) : failure;
        if (!o.ok()) {
            reporter.failed(o, f);
            continue;
        }
        if (!facts.encrypted) {
            reporter.failed(f, "not an encrypted file");
            continue;
        }
        const ferry::format::HeaderSummary s = ferry::format::summarizeHeader(facts.header);
        json j;
        putName(j, "file", f);
        j["layout"] = s.macLayout ? "mac" : "windows";
        // Reports twice header.size(), the same figure the text output prints as the header's
        // bytes.
        j["header_bytes"] = facts.header.size() * 2;
        j["alignment"] = facts.alignment;
        j["pad_count"] = facts.padCount;
        j["content_offset"] = facts.contentOffset;
        j["content_length"] = facts.contentLength;
        j["plaintext_length"] =
            facts.contentLength >= facts.padCount ? facts.contentLength - facts.padCount : 0;
        j["password_elements"] = s.passwordElements;
        j["certificate_elements"] = s.certificateElements;
        j["upc_elements"] = s.upcElements;
        // An empty value becomes JSON null, so "absent" differs from a text value.
        j["sha_function"] = s.shaFunction.empty() ? json(nullptr) : json(s.shaFunction);
        j["iv_present"] = s.hasIv;
        j["version"] = s.version;
        j["created"] = s.created;
        j["filename"] = s.fileName;
        // An XML parse failure takes precedence, so damage is reported only for headers that
        // parsed.
        if (!s.parsed)
            j["problem"] = "the header is not valid XML";
        else if (facts.damage != ferry::engine::Damage::None)
            j["problem"] = describeDamage(facts.damage);
        // JSON objects are collected and printed in one array at the end; text is printed file by
        // file.
        if (options.out.json) {
            list.push_back(std::move(j));
            continue;
        }
        std::cout << escapeForTerminal(f) << "\n";
        auto row = [](const char* k, const std::string& v) {
            std::cout << "  " << k << escapeForTerminal(v) << "\n";
        };
        row("layout:          ", s.macLayout ? "Mac" : "Windows");
        row("file name:       ", s.fileName);
        row("created:         ", s.created);
        row("version:         ", s.version);
        row("alignment:       ", std::to_string(facts.alignment) + " (header says \"" + s.alignment + "\")");
        row("header:          ", std::to_string(facts.header.size() * 2) + " bytes, content at " +
                                     std::to_string(facts.contentOffset));
        row("content length:  ", std::to_string(facts.contentLength));
        row("pad count:       ", std::to_string(facts.padCount));
        row("unlock methods:  ", std::to_string(s.passwordElements) + " password, " +
                                     std::to_string(s.certificateElements) + " certificate, " +
                                     std::to_string(s.upcElements) + " workstation key");
        // "hash2" in any case selects the SHA-256 derivation; anything else, or nothing, KDF2.
        row("hash function:   ", s.hashChoice == 1 ? "SHA-256 (" + s.shaFunction + ")"
                                 : s.shaFunction.empty()
                                     ? std::string("KDF2 (SHA-1)")
                                     : "KDF2 (SHA-1; unknown value \"" + s.shaFunction + "\")");
        row("IV present:      ", s.hasIv ? "yes" : "no");
        if (!s.parsed)
            row("problem:         ", "the header is not valid XML");
        else if (facts.damage != ferry::engine::Damage::None)
            row("problem:         ", describeDamage(facts.damage));
    }
    if (options.out.json)
        std::cout << list.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    return reporter.failures() ? kExitItemFailed : kExitOk;
}

} // namespace ferry::cli
