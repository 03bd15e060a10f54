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
#include "platform/file_io.h"
#include "platform/io_seam.h"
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

namespace ferry::cli {

namespace {

namespace fs = std::filesystem;
using ferry::platform::UniqueFd;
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

// The folder part and the name of a manifest path ("" for a file at the top).
std::string folderOf(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string nameOf(const std::string& rel) {
    return rel.substr(rel.rfind('/') + 1);
}

std::string errnoText(int err) {
    if (err == ELOOP)
        return "a symbolic link stands on the way (never followed)";
    if (err == ENOTDIR)
        return "something other than a folder stands on the way";
    return std::strerror(err);
}

// t later than u by more than the drive's clock can blur.
bool laterThan(const timespec& t, const timespec& u) {
    const auto ns = [](const timespec& x) {
        return std::chrono::seconds(x.tv_sec) + std::chrono::nanoseconds(x.tv_nsec);
    };
    return ns(t) > ns(u) + kTimeSlack;
}

// A file of the bundle or the drive, reached through the open folders of its path.
struct Spot {
    UniqueFd folder;
    std::string name;
};

class Preparation {
public:
    Preparation(const DrivePrepareOptions& options, fs::path bundle, fs::path target)
        : m_options(options), m_bundle(std::move(bundle)), m_target(std::move(target)),
          m_report("drive prepare", options.out) {
        m_bundleTop = ferry::platform::openFolderByPath(m_bundle.string());
        if (!m_bundleTop.valid())
            throw UsageError(m_bundle.string() + ": cannot open the bundle: " + std::strerror(errno));
        m_top = ferry::platform::openFolderByPath(m_target.string());
        if (!m_top.valid())
            throw UsageError(m_target.string() + ": cannot open the folder: " + std::strerror(errno));
    }

    int run(const std::vector<Entry>& entries) {
        // A damaged bundle puts nothing on the drive.
        std::vector<Entry> chosen;
        for (const Entry& e : entries) {
            if (isMacFile(e.rel) && !m_options.withMac)
                continue;
            ByteBuffer bytes;
            if (!readBundleFile(e.rel, bytes) || sha256Hex(bytes) != e.hash)
                throw std::runtime_error("the bundle is damaged: " + (m_bundle / e.rel).string() +
                                         " does not match its manifest (make it again with scripts/package)");
            chosen.push_back(e);
        }
        if (m_options.withMac &&
            !std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return isMacFile(e.rel); }))
            m_report.warning(m_bundle.string(), "the bundle carries no Mac program");
        refuseLinkedFolders(chosen);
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
    bool readBundleFile(const std::string& rel, ByteBuffer& out) {
        const UniqueFd folder = ferry::platform::openFolderBeneath(m_bundleTop.get(), folderOf(rel), false);
        return folder.valid() && ferry::platform::readFileAt(folder.get(), nameOf(rel), out);
    }

    // Every folder the bundle's files go into must be a folder of the drive, or not be there yet: a link
    // there (to a folder off the drive, say the computer's libraries) would have the copies land where it
    // points. Checked for all before anything is written; each write walks its folders again without
    // following a link, so one put there meanwhile fails that write.
    void refuseLinkedFolders(const std::vector<Entry>& chosen) const {
        std::vector<std::string> folders;
        for (const Entry& e : chosen)
            for (std::string f = folderOf(e.rel); !f.empty(); f = folderOf(f))
                if (std::find(folders.begin(), folders.end(), f) == folders.end())
                    folders.push_back(f);
        std::sort(folders.begin(), folders.end()); // a folder before the folders inside it
        for (const std::string& f : folders) {
            const UniqueFd folder = ferry::platform::openFolderBeneath(m_top.get(), f, false);
            if (folder.valid() || errno == ENOENT)
                continue;
            const int err = errno;
            const std::string what = err == ELOOP     ? "is a symbolic link"
                                     : err == ENOTDIR ? "is not a folder"
                                                      : std::string("cannot be opened: ") + std::strerror(err);
            throw std::runtime_error((m_target / f).string() + " " + what +
                                     "; the bundle's files go into a folder of that name on the drive, so "
                                     "nothing was written (remove it, then prepare the drive again)");
        }
    }

    // The folder of a file on the drive, made where missing; never through a link.
    Spot driveSpot(const std::string& rel) {
        Spot spot{ferry::platform::openFolderBeneath(m_top.get(), folderOf(rel), true), nameOf(rel)};
        if (!spot.folder.valid())
            throw std::runtime_error("cannot reach its folder: " + errnoText(errno));
        return spot;
    }

    // Writes the bytes under a temporary name beside the file, flushed, with the given mode and times,
    // renames it over the file and reads it back from the device.
    static void writeVerified(const Spot& spot, const ByteBuffer& bytes, mode_t mode, const timespec* times,
                              const std::string& hash) {
        // The mode and times as far as the drive keeps them: FAT has no modes, and refuses most.
        const HRESULT hr = ferry::platform::replaceFileAtomicallyAt(
            spot.folder.get(), spot.name, ferry::platform::kModeSetByWriter, [&](int fd) {
                if (ferry::io::writeFull(fd, bytes.data(), bytes.size()) != 0)
                    return false;
                (void)ferry::io::changeMode(fd, mode);
                if (times != nullptr)
                    (void)ferry::io::setFileTimes(fd, times);
                return true;
            });
        if (hr != S_OK)
            throw std::runtime_error("cannot write it: " + errnoText(static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFFFF)));
        ByteBuffer copy;
        if (!ferry::platform::readFileAt(spot.folder.get(), spot.name, copy, true) || sha256Hex(copy) != hash)
            throw std::runtime_error("the copy on the drive does not match the bundle's (a failing drive?)");
    }

    Item place(const Entry& e) {
        const UniqueFd from = ferry::platform::openFolderBeneath(m_bundleTop.get(), folderOf(e.rel), false);
        struct stat source {};
        ByteBuffer bytes;
        if (!from.valid() || ferry::io::statAt(from.get(), nameOf(e.rel).c_str(), &source) != 0 ||
            !ferry::platform::readFileAt(from.get(), nameOf(e.rel), bytes))
            throw std::runtime_error("cannot read the bundle's copy: " + errnoText(errno));
        if (sha256Hex(bytes) != e.hash)
            throw std::runtime_error("the bundle's copy changed while preparing");

        const Spot dst = driveSpot(e.rel);
        Item item{e, Placement::Placed, e.hash};
        struct stat existing {};
        if (ferry::io::statAt(dst.folder.get(), dst.name.c_str(), &existing) == 0) {
            if (!S_ISREG(existing.st_mode))
                throw std::runtime_error("something other than a file is in its place; left alone");
            ByteBuffer onDrive;
            if (!ferry::platform::readFileAt(dst.folder.get(), dst.name, onDrive))
                throw std::runtime_error("cannot read the file in its place: " + errnoText(errno));
            if (sha256Hex(onDrive) == e.hash) {
                item.how = Placement::Unchanged;
                return item;
            }
            if (e.rel == kWinProgram && carriesPolicyOver(onDrive, bytes.size(), e.hash)) {
                // Ferrywin as placed before, with its policy: kept unless a new policy is to be written.
                if (m_options.policyFile.empty()) {
                    item.how = Placement::PolicyKept;
                    item.hashOnDrive = sha256Hex(onDrive);
                    return item;
                }
            } else if (laterThan(existing.st_mtim, source.st_mtim)) {
                item.how = Placement::KeptNewer;
                return item;
            }
            // An older Ferrywin's policy goes over into the new one.
            PolicyBlock carried;
            if (e.rel == kWinProgram && onDrive.size() >= ferry::policy::kPolicyBlockSize &&
                ferry::policy::parsePolicyBlock(std::span(onDrive).last(ferry::policy::kPolicyBlockSize),
                                                carried) == S_OK)
                m_carriedPolicy = carried;
            item.how = Placement::Replaced;
        }
        const timespec times[2] = {source.st_atim, source.st_mtim};
        writeVerified(dst, bytes, (source.st_mode & S_IXUSR) ? 0755 : 0644, times, e.hash);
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
        try {
            // The drive's Ferrywin is the bundle's now; a block the bundle's carried is replaced.
            const Spot spot = driveSpot(kWinProgram);
            ByteBuffer program;
            if (!ferry::platform::readFileAt(spot.folder.get(), spot.name, program) ||
                sha256Hex(program) != item->entry.hash) {
                m_report.failed(exe.string(), "the policy was not written: the drive's Ferrywin changed");
                return;
            }
            PolicyBlock block;
            const bool hadBlock =
                program.size() >= ferry::policy::kPolicyBlockSize &&
                ferry::policy::parsePolicyBlock(std::span(program).last(ferry::policy::kPolicyBlockSize),
                                                block) == S_OK;
            if (!hadBlock)
                block = PolicyBlock{};
            if (!m_options.policyFile.empty())
                block = policyFromFile(m_options.policyFile, block);
            else
                block = *m_carriedPolicy;
            ByteBuffer serialized;
            if (ferry::policy::serializePolicyBlock(block, serialized) != S_OK) {
                m_report.failed(exe.string(), "cannot write the policy block");
                return;
            }
            program.resize(program.size() - (hadBlock ? ferry::policy::kPolicyBlockSize : 0));
            program.insert(program.end(), serialized.begin(), serialized.end());
            const std::string hash = sha256Hex(program);
            writeVerified(spot, program, 0755, nullptr, hash);
            PolicyBlock back;
            ByteBuffer written;
            if (!ferry::platform::readFileAt(spot.folder.get(), spot.name, written, true) ||
                written.size() < ferry::policy::kPolicyBlockSize ||
                ferry::policy::parsePolicyBlock(std::span(written).last(ferry::policy::kPolicyBlockSize),
                                                back) != S_OK ||
                !samePolicy(back, block)) {
                m_report.failed(exe.string(), "the policy read back differs from the one written");
                return;
            }
            item->hashOnDrive = hash;
            m_policyWritten = true;
        } catch (const std::exception& ex) {
            m_report.failed(exe.string(), std::string("the policy was not written: ") + ex.what());
        }
    }

    // The drive's own manifest: what this run left on it, with the hashes it has there.
    void writeManifest() {
        std::ostringstream text;
        for (const Item& i : m_items)
            if (i.how != Placement::KeptNewer)
                text << i.hashOnDrive << "  " << i.entry.rel << "\n";
        const std::string s = text.str();
        try {
            writeVerified(driveSpot(kManifest), ByteBuffer(s.begin(), s.end()), 0644, nullptr,
                          sha256Hex(ByteBuffer(s.begin(), s.end())));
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
    UniqueFd m_bundleTop; // the bundle's folder and the drive's top, every file reached below them
    UniqueFd m_top;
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
