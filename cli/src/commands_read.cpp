// ls and info: looking at a drive without any key.
#include "codec.h"
#include "commands.h"
#include "header_summary.h"
#include "runner.h"
#include "session.h"

#include "container/file_format.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <ctime>
#include <iostream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace ferry::cli {

namespace {

struct Entry {
    fs::path path;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool encrypted = false;
    std::string plainName;
    std::string error;
};

std::string isoTime(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    return buf;
}

std::string shortTime(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

void collect(const fs::path& p, bool recursive, bool top, std::vector<Entry>& out, Reporter& reporter) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        reporter.failed(p.string(), std::strerror(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!top)
            out.push_back({p, true, 0, static_cast<std::int64_t>(st.st_mtime), false, {}, {}});
        if (!top && !recursive)
            return;
        std::vector<fs::path> children;
        std::error_code ec;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec)
            reporter.failed(p.string(), ec.message());
        std::sort(children.begin(), children.end());
        for (const auto& c : children)
            collect(c, recursive, false, out, reporter);
        return;
    }
    if (S_ISREG(st.st_mode))
        out.push_back({p,
                       false,
                       static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtime),
                       false,
                       {},
                       {}});
}

} // namespace

int runLs(const LsOptions& options) {
    Reporter reporter("ls", options.out);
    std::vector<Entry> entries;
    for (const auto& p : options.paths)
        collect(p, options.recursive, true, entries, reporter);

    const ferry::platform::VolumeInfo& volumes = ferry::platform::systemVolumeInfo();
    runParallel(entries.size(), workerCount(), [&](std::size_t i) {
        Entry& e = entries[i];
        if (e.isDir)
            return;
        try {
            if (recognise(e.path, volumes)) {
                e.encrypted = true;
                e.plainName = ferry::text::toUtf8(
                    ferry::format::plaintextName(ferry::text::fromUtf8(e.path.filename().native())));
            }
        } catch (const std::exception& ex) {
            e.error = ex.what();
        }
    });

    if (options.out.json) {
        json list = json::array();
        for (const auto& e : entries) {
            json j;
            j["path"] = e.path.string();
            j["type"] = e.isDir ? "folder" : "file";
            if (!e.isDir)
                j["size"] = e.size;
            j["modified"] = isoTime(e.mtime);
            if (!e.isDir) {
                j["encrypted"] = e.encrypted;
                if (e.encrypted)
                    j["plain_name"] = e.plainName;
            }
            if (!e.error.empty())
                j["error"] = e.error;
            list.push_back(std::move(j));
        }
        std::cout << list.dump(2) << "\n";
    } else {
        for (const auto& e : entries) {
            std::string line = e.isDir ? "dir " : e.encrypted ? "enc " : "    ";
            char size[24];
            std::snprintf(size, sizeof size, "%14llu", static_cast<unsigned long long>(e.size));
            line += e.isDir ? std::string(14, ' ') : size;
            line += "  " + shortTime(e.mtime) + "  " + e.path.string();
            if (e.isDir)
                line += "/";
            if (e.encrypted)
                line += "  -> " + e.plainName;
            std::cout << line << "\n";
        }
    }
    for (const auto& e : entries)
        if (!e.error.empty())
            reporter.failed(e.path.string(), e.error);
    return reporter.failures() ? kExitItemFailed : kExitOk;
}

int runInfo(const InfoOptions& options) {
    Reporter reporter("info", options.out);
    const ferry::platform::VolumeInfo& volumes = ferry::platform::systemVolumeInfo();
    json list = json::array();
    for (const auto& f : options.files) {
        std::optional<EncryptedFileFacts> facts;
        try {
            facts = recognise(f, volumes);
        } catch (const std::exception& e) {
            reporter.failed(f, e.what());
            continue;
        }
        if (!facts) {
            reporter.failed(f, "not an encrypted file");
            continue;
        }
        HeaderSummary s = summarizeHeader(facts->header);
        json j;
        j["file"] = f;
        j["layout"] = s.layout;
        j["header_bytes"] = facts->header.size() * 2;
        j["alignment"] = facts->alignment;
        j["pad_count"] = facts->padCount;
        j["content_offset"] = facts->contentOffset;
        j["content_length"] = facts->contentLength();
        j["plaintext_length"] =
            facts->contentLength() >= facts->padCount ? facts->contentLength() - facts->padCount : 0;
        j["password_elements"] = s.passwordElements;
        j["certificate_elements"] = s.certificateElements;
        j["upc_elements"] = s.upcElements;
        j["sha_function"] = s.shaFunction.empty() ? json(nullptr) : json(s.shaFunction);
        j["iv_present"] = s.hasIv;
        j["version"] = s.version;
        j["created"] = s.created;
        j["filename"] = s.fileName;
        if (!s.parsed)
            j["problem"] = "the header is not valid XML";
        if (options.out.json) {
            list.push_back(std::move(j));
            continue;
        }
        std::cout << f << "\n";
        auto row = [](const char* k, const std::string& v) { std::cout << "  " << k << v << "\n"; };
        row("layout:          ", s.layout == "mac" ? "Mac" : "Windows");
        row("file name:       ", s.fileName);
        row("created:         ", s.created);
        row("version:         ", s.version);
        row("alignment:       ", std::to_string(facts->alignment) + " (header says \"" + s.alignment + "\")");
        row("header:          ", std::to_string(facts->header.size() * 2) + " bytes, content at " +
                                     std::to_string(facts->contentOffset));
        row("content length:  ", std::to_string(facts->contentLength()));
        row("pad count:       ", std::to_string(facts->padCount));
        row("unlock methods:  ", std::to_string(s.passwordElements) + " password, " +
                                     std::to_string(s.certificateElements) + " certificate, " +
                                     std::to_string(s.upcElements) + " workstation key");
        row("hash function:   ", s.shaFunction.empty() ? "KDF2 (SHA-1)" : s.shaFunction);
        row("IV present:      ", s.hasIv ? "yes" : "no");
        if (!s.parsed)
            row("problem:         ", "the header is not valid XML");
    }
    if (options.out.json)
        std::cout << list.dump(2) << "\n";
    return reporter.failures() ? kExitItemFailed : kExitOk;
}

} // namespace ferry::cli
