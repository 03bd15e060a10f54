// drive prepare: puts the portable bundle (scripts/package) onto a drive, file by file, each copy read
// back and checked against the bundle's manifest, and writes the administrator's policy into the drive's
// Ferrywin. Files of the user that are newer than the bundle's are left as they are.
#include "commands.h"
#include "credentials.h"
#include "policy_text.h"
#include "report.h"

#include "crypto/file_cipher.h"
#include "crypto/key_derivation.h"
#include "platform/drives.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "policy/policy_block.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferry::cli {

namespace {

namespace fs = std::filesystem;
using ferry::policy::PolicyBlock;

constexpr const char* kSupportFolder = "FerryFiles"; // libraries, plugins, icons, documents
constexpr const char* kManifest = "FerryFiles/manifest.sha256";
constexpr const char* kWinProgram = "ferrywin";
// A drive's clock may be coarse (FAT keeps times to 2 seconds): only a file later by more is newer.
constexpr auto kTimeSlack = std::chrono::seconds(2);

struct Entry {
    std::string rel;  // path in the bundle and on the drive, '/'-separated
    std::string hash; // SHA-256, lower-case hexadecimal
};

enum class Placement { Placed, Replaced, Unchanged, PolicyKept, KeptNewer };

struct Item {
    Entry entry;
    Placement how = Placement::Placed;
    std::string hashOnDrive;
};

std::string sha256Hex(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> digest{};
    if (ferry::crypto::sha256(data, digest) != S_OK)
        throw std::runtime_error("the crypto module cannot hash");
    return ferry::text::hexLower(digest.data(), digest.size());
}

std::optional<ByteBuffer> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    ByteBuffer bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

bool isHex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A relative path of plain names: nothing in the manifest may point outside the drive.
bool isSafeRelative(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || rel.back() == '/')
        return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        const std::string_view part(rel.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// "HASH  path" lines, as sha256sum writes them.
std::vector<Entry> readManifest(const fs::path& bundle) {
    std::ifstream in(bundle / kManifest);
    if (!in)
        throw UsageError("cannot read " + (bundle / kManifest).string());
    std::vector<Entry> entries;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty())
            continue;
        Entry e;
        if (line.size() > 66 && line[64] == ' ' && (line[65] == ' ' || line[65] == '*')) {
            e.hash = line.substr(0, 64);
            e.rel = line.substr(66);
        }
        if (!isHex64(e.hash) || !isSafeRelative(e.rel) || e.rel == kManifest)
            throw UsageError((bundle / kManifest).string() + ":" + std::to_string(number) +
                             ": not a line of the bundle's manifest");
        entries.push_back(std::move(e));
    }
    return entries;
}

bool isBundle(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / kManifest, ec);
}

// The bundle named by --bundle; else the one this ferry runs from; else build/bundle beside build/bin.
fs::path findBundle(const std::string& given) {
    std::error_code ec;
    if (!given.empty()) {
        if (!isBundle(given))
            throw UsageError(given + ": not a Ferry bundle (it has no " + kManifest +
                             "; scripts/package makes one)");
        return fs::canonical(given, ec);
    }
    const fs::path exe = ferry::platform::systemInfo().executablePath();
    for (const fs::path& candidate : {exe.parent_path(), exe.parent_path().parent_path() / "bundle"})
        if (!exe.empty() && isBundle(candidate))
            return fs::canonical(candidate, ec);
    throw UsageError("no bundle beside this ferry or in its build folder: make one with scripts/package, "
                     "or name one with --bundle DIR");
}

// The Mac program's files are those in a top-level folder other than the shared one.
bool isMacFile(const std::string& rel) {
    const std::size_t slash = rel.find('/');
    return slash != std::string::npos && rel.substr(0, slash) != kSupportFolder;
}

fs::path checkedTarget(const DrivePrepareOptions& options, const fs::path& bundle) {
    std::error_code ec;
    const fs::path target = fs::canonical(options.mountPoint, ec);
    if (ec || !fs::is_directory(target, ec))
        throw UsageError(options.mountPoint + ": not a folder");
    if (target == bundle)
        throw UsageError(options.mountPoint + ": this is the bundle itself");
    if (options.anyFolder)
        return target;
    const auto drives = ferry::platform::linuxDriveFacts();
    const auto volume = drives->volumeOf(target.string());
    if (!volume || !ferry::platform::isRemovableStorage(*volume))
        throw UsageError(options.mountPoint +
                         ": not on a removable drive (--any-folder prepares any folder)");
    if (fs::canonical(volume->mountPoint, ec) != target)
        throw UsageError(options.mountPoint +
                         ": not the top of its drive; the programs must stand at the top of " +
                         volume->mountPoint);
    if (volume->readOnly)
        throw UsageError(options.mountPoint + ": the drive is mounted read-only");
    return target;
}

std::optional<fs::file_time_type> modified(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    return ec ? std::nullopt : std::optional(t);
}

// Writes the bytes under a temporary name beside `dst`, flushed, with the source's mode and time, then
// renames it over `dst`. The page cache is dropped so that the check reads what reached the drive.
void writeFile(const fs::path& dst, const ByteBuffer& bytes, const struct stat& source) {
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    if (ec)
        throw std::runtime_error("cannot make the folder " + dst.parent_path().string() + ": " +
                                 ec.message());
    std::string tmp = (dst.parent_path() / ".ferry-prepare-XXXXXX").string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot write in its folder: ") + std::strerror(errno));
    auto fail = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::string(what) + ": " + std::strerror(err));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write");
        done += static_cast<std::size_t>(n);
    }
    (void)::fchmod(fd, (source.st_mode & S_IXUSR) ? 0755 : 0644); // a FAT drive has no modes
    const timespec times[2] = {source.st_atim, source.st_mtim};
    (void)::futimens(fd, times);
    if (::fsync(fd) != 0)
        fail("cannot flush");
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::string("cannot close: ") + std::strerror(errno));
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(std::string("cannot rename into place: ") + std::strerror(err));
    }
    if (const int dir = ::open(dst.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

class Preparation {
public:
    Preparation(const DrivePrepareOptions& options, fs::path bundle, fs::path target)
        : m_options(options), m_bundle(std::move(bundle)), m_target(std::move(target)),
          m_report("drive prepare", options.out) {}

    int run(const std::vector<Entry>& entries) {
        // A damaged bundle puts nothing on the drive.
        std::vector<Entry> chosen;
        for (const Entry& e : entries) {
            if (isMacFile(e.rel) && !m_options.withMac)
                continue;
            const auto bytes = readAll(m_bundle / e.rel);
            if (!bytes || sha256Hex(*bytes) != e.hash)
                throw std::runtime_error("the bundle is damaged: " + (m_bundle / e.rel).string() +
                                         " does not match its manifest (make it again with scripts/package)");
            chosen.push_back(e);
        }
        if (m_options.withMac &&
            !std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return isMacFile(e.rel); }))
            m_report.warning(m_bundle.string(), "the bundle carries no Mac program");
        for (const Entry& e : chosen) {
            try {
                m_items.push_back(place(e));
            } catch (const std::exception& ex) {
                m_report.failed((m_target / e.rel).string(), ex.what());
            }
        }
        if (!m_options.policyFile.empty() || m_carriedPolicy)
            writePolicy();
        writeManifest();
        summarize();
        return m_report.failures() > 0 ? kExitItemFailed : kExitOk;
    }

private:
    Item place(const Entry& e) {
        const fs::path src = m_bundle / e.rel;
        const fs::path dst = m_target / e.rel;
        struct stat source {};
        if (::stat(src.c_str(), &source) != 0)
            throw std::runtime_error(std::string("cannot read the bundle's copy: ") + std::strerror(errno));
        const auto bytes = readAll(src);
        if (!bytes || sha256Hex(*bytes) != e.hash)
            throw std::runtime_error("the bundle's copy changed while preparing");

        Item item{e, Placement::Placed, e.hash};
        struct stat existing {};
        if (::lstat(dst.c_str(), &existing) == 0) {
            if (!S_ISREG(existing.st_mode))
                throw std::runtime_error("something other than a file is in its place; left alone");
            const auto onDrive = readAll(dst);
            if (!onDrive)
                throw std::runtime_error("cannot read the file in its place");
            if (sha256Hex(*onDrive) == e.hash) {
                item.how = Placement::Unchanged;
                return item;
            }
            if (e.rel == kWinProgram && carriesPolicyOver(*onDrive, bytes->size(), e.hash)) {
                // Ferrywin as placed before, with its policy: kept unless a new policy is to be written.
                if (m_options.policyFile.empty()) {
                    item.how = Placement::PolicyKept;
                    item.hashOnDrive = sha256Hex(*onDrive);
                    return item;
                }
            } else if (const auto theirs = modified(dst), ours = modified(src);
                       theirs && ours && *theirs > *ours + kTimeSlack) {
                item.how = Placement::KeptNewer;
                return item;
            }
            // An older Ferrywin's policy goes over into the new one.
            PolicyBlock carried;
            if (e.rel == kWinProgram && onDrive->size() >= ferry::policy::kPolicyBlockSize &&
                ferry::policy::parsePolicyBlock(std::span(*onDrive).last(ferry::policy::kPolicyBlockSize),
                                                carried) == S_OK)
                m_carriedPolicy = carried;
            item.how = Placement::Replaced;
        }
        writeFile(dst, *bytes, source);
        const auto copy = readAll(dst);
        if (!copy || sha256Hex(*copy) != e.hash)
            throw std::runtime_error("the copy on the drive does not match the bundle's (a failing drive?)");
        return item;
    }

    // The drive's file is the bundle's program with a policy block appended.
    static bool carriesPolicyOver(const ByteBuffer& onDrive, std::size_t programSize,
                                  const std::string& hash) {
        if (onDrive.size() != programSize + ferry::policy::kPolicyBlockSize)
            return false;
        PolicyBlock block;
        return sha256Hex(std::span(onDrive).first(programSize)) == hash &&
               ferry::policy::parsePolicyBlock(std::span(onDrive).subspan(programSize), block) == S_OK;
    }

    // Compared as stored: reading fills the fixed areas (the certificate blob to its full size).
    static bool samePolicy(const PolicyBlock& a, const PolicyBlock& b) {
        ByteBuffer x, y;
        return ferry::policy::serializePolicyBlock(a, x) == S_OK &&
               ferry::policy::serializePolicyBlock(b, y) == S_OK && x == y;
    }

    Item* find(const std::string& rel) {
        for (Item& i : m_items)
            if (i.entry.rel == rel)
                return &i;
        return nullptr;
    }

    void writePolicy() {
        const fs::path exe = m_target / kWinProgram;
        Item* item = find(kWinProgram);
        if (item == nullptr) {
            m_report.failed(exe.string(), "the policy was not written: Ferrywin was not placed");
            return;
        }
        if (item->how == Placement::KeptNewer) {
            m_report.failed(exe.string(),
                            "the policy was not written: the drive's Ferrywin is newer than the "
                            "bundle's and was kept");
            return;
        }
        // The drive's Ferrywin is the bundle's now; a block the bundle's carried is replaced.
        const auto program = readAll(exe);
        if (!program || sha256Hex(*program) != item->entry.hash) {
            m_report.failed(exe.string(), "the policy was not written: the drive's Ferrywin changed");
            return;
        }
        PolicyBlock block;
        const bool hadBlock = ferry::policy::readPolicyBlock(exe.string(), block) == S_OK;
        if (!hadBlock)
            block = PolicyBlock{};
        if (!m_options.policyFile.empty())
            block = policyFromFile(m_options.policyFile, block);
        else
            block = *m_carriedPolicy;
        const std::size_t programSize = program->size() - (hadBlock ? ferry::policy::kPolicyBlockSize : 0);
        if (ferry::policy::writePolicyBlock(exe.string(), block) != S_OK) {
            m_report.failed(exe.string(), "cannot write the policy block");
            return;
        }
        const auto written = readAll(exe);
        PolicyBlock back;
        if (!written || written->size() != programSize + ferry::policy::kPolicyBlockSize ||
            !std::equal(program->begin(), program->begin() + static_cast<std::ptrdiff_t>(programSize),
                        written->begin()) ||
            ferry::policy::readPolicyBlock(exe.string(), back) != S_OK || !samePolicy(back, block)) {
            m_report.failed(exe.string(), "the policy read back differs from the one written");
            return;
        }
        item->hashOnDrive = sha256Hex(*written);
        m_policyWritten = true;
    }

    // The drive's own manifest: what this run left on it, with the hashes it has there.
    void writeManifest() {
        std::ostringstream text;
        for (const Item& i : m_items)
            if (i.how != Placement::KeptNewer)
                text << i.hashOnDrive << "  " << i.entry.rel << "\n";
        const std::string s = text.str();
        struct stat mode {};
        mode.st_mode = S_IFREG | 0644;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        mode.st_mtim.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        mode.st_atim = mode.st_mtim;
        try {
            writeFile(m_target / kManifest, ByteBuffer(s.begin(), s.end()), mode);
        } catch (const std::exception& ex) {
            m_report.failed((m_target / kManifest).string(), ex.what());
        }
    }

    void summarize() {
        std::map<Placement, int> counts;
        std::map<std::string, int> perFolder; // top-level folder -> files placed or replaced in it
        for (const Item& i : m_items) {
            ++counts[i.how];
            const fs::path dst = m_target / i.entry.rel;
            const std::size_t slash = i.entry.rel.find('/');
            switch (i.how) {
            case Placement::KeptNewer:
                m_report.warning(dst.string(), "newer than the bundle's copy: kept, not replaced");
                break;
            case Placement::Placed:
            case Placement::Replaced:
                if (slash != std::string::npos && !m_options.out.verbose)
                    ++perFolder[i.entry.rel.substr(0, slash)];
                else
                    m_report.note(std::string(i.how == Placement::Placed ? "placed    " : "replaced  ") +
                                  dst.string());
                break;
            case Placement::Unchanged:
            case Placement::PolicyKept:
                m_report.succeeded(std::string("unchanged ") + dst.string() +
                                   (i.how == Placement::PolicyKept ? " (its policy kept)" : ""));
                break;
            }
        }
        for (const auto& [folder, n] : perFolder)
            m_report.note("placed    " + (m_target / folder).string() + "/ (" + std::to_string(n) +
                          (n == 1 ? " file)" : " files)"));
        if (m_policyWritten)
            m_report.note(std::string("policy    ") +
                          (m_options.policyFile.empty() ? "of the replaced Ferrywin carried over into "
                                                        : "written into ") +
                          (m_target / kWinProgram).string() + " and read back");
        const int placed = counts[Placement::Placed] + counts[Placement::Replaced];
        const int same = counts[Placement::Unchanged] + counts[Placement::PolicyKept];
        std::string line = std::to_string(placed) + " placed, " + std::to_string(same) + " unchanged";
        if (counts[Placement::KeptNewer] > 0)
            line += ", " + std::to_string(counts[Placement::KeptNewer]) + " kept (newer on the drive)";
        if (m_report.failures() > 0)
            line += ", " + std::to_string(m_report.failures()) + " failed";
        else
            line += "; every file verified";
        m_report.note(line + " (from " + m_bundle.string() + ")");
    }

    const DrivePrepareOptions& m_options;
    fs::path m_bundle;
    fs::path m_target;
    Reporter m_report;
    std::vector<Item> m_items;
    bool m_policyWritten = false;
    std::optional<PolicyBlock> m_carriedPolicy; // the policy of a Ferrywin being replaced
};

} // namespace

int runDrivePrepare(const DrivePrepareOptions& options) {
    if (!options.policyFile.empty())
        (void)policyFromFile(options.policyFile, PolicyBlock{}); // a bad policy file stops before any copy
    const fs::path bundle = findBundle(options.bundle);
    const fs::path target = checkedTarget(options, bundle);
    const std::vector<Entry> entries = readManifest(bundle);
    if (setupTAMR() != S_OK)
        throw std::runtime_error("the crypto module failed its self test");
    return Preparation(options, bundle, target).run(entries);
}

} // namespace ferry::cli
