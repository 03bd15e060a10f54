// ferry_fuzz_corpus OUTDIR: writes the seed corpora of the fuzz targets, made by the project's own
// writers, into OUTDIR/<target>/, and the test identity the certificate seeds are wrapped for into
// OUTDIR/identity.pem (kept when it is already there, so a grown corpus stays openable). The targets find
// the identity through FERRY_FUZZ_IDENTITY.
#include "fuzz_support.h"
#include "samples.h"

#include "container/rs_file_parser.h"
#include "crypto/rsutil.h"
#include "keywrap/certificate_handler.h"
#include "keywrap/password_handler.h"
#include "keywrap/workstation_handler.h"
#include "macformat/rs_util.h"
#include "platform/cert_store.h"
#include "policy/policy_block.h"
#include "tlv/key_request.h"
#include "tlv/tag_length_value.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace ferry::fuzz;

namespace {

// The output folder, set once by main before any seed is written.
fs::path g_out;
// Counts every seed file written, for the summary line; unwrapSeeds also uses it to make the names
// of the tlv entry seeds unique.
int g_written = 0;

// Creates the target's folder on demand and replaces any seed of the same name. A failed write
// aborts the whole run through fail rather than leaving a partial corpus.
void put(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        fail("cannot write a seed");
    ++g_written;
}

// Text seeds go through the byte overload unchanged; no terminator is added.
void put(const std::string& target, const std::string& name, std::string_view text) {
    put(target, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Every XML word and text seed goes through this conversion, so the seeds and dictionaries carry
// the same UTF-16 bytes the readers parse.
ByteBuffer utf16le(std::u16string_view text) {
    ByteBuffer out;
    wstrToBuf(text, out);
    return out;
}

// Files: every sample, and a few that are not (or not quite) encrypted.
void fileSeeds(const std::vector<Sample>& samples) {
    // The three whole-file targets get the same set of seeds.
    for (const char* target : {"windows_reader", "mac_reader", "whole_file"}) {
        for (const Sample& s : samples)
            put(target, s.name, s.file);
        put(target, "plain-text", "just a plain text file\n");
        put(target, "empty", std::string_view());
        // samples must not be empty, and the first sample's headerBytes must be at least 4 for the
        // cut below.
        const Sample& first = samples.front();
        // The exact header of the first sample with no content after it.
        put(target, "header-only", std::span(first.file).first(first.headerBytes));
        // The header with its final 4 bytes dropped, so it no longer ends where the complete
        // header does.
        put(target, "no-end-tag", std::span(first.file).first(first.headerBytes - 4));
    }
}

void headerSeeds(const std::vector<Sample>& samples) {
    // Each sample's header alone, cut at headerBytes.
    for (const Sample& s : samples)
        put("header_queries", s.name, std::span(s.file).first(s.headerBytes));
    // Header text with no prolog before it and no closing tags.
    put("header_queries", "not-xml", utf16le(u"<KVTEncryptedDataFile><AlignmentLength>512"));
}

// The WrappedKeys element of each sample, once for every way into the key handlers.
void unwrapSeeds(const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        ByteBuffer snippet;
        // A sample whose header yields no WrappedKeys element aborts the run, since every
        // key_unwrap seed is built from that element.
        if (CRSFileParser().getWrappedKeysSnippet(std::span(s.file).first(s.headerBytes), snippet) != S_OK)
            fail("a sample's header has no WrappedKeys element");
        for (std::uint8_t way = 0; way < 4; ++way) {
            // A key_unwrap seed is one leading byte from 0 to 3 choosing the way in, followed by
            // the element's bytes.
            ByteBuffer seed{way};
            seed.insert(seed.end(), snippet.begin(), snippet.end());
            put("key_unwrap", s.name + "-way" + std::to_string(way), seed);
        }
        // Only samples with a one-byte plaintext and 256-bit AES contribute request entries, so
        // each handler adds one tlv seed per such sample.
        if (s.recipe.plaintextSize == 1 && s.recipe.aesBits == 256) {
            // the request entries the handlers build from the element
            CRSKHPasswordHandler p;
            CRSKHCertificateHandler c;
            CRSKHWorkstationHandler w;
            for (CRSKeyHandlerBase* h :
                 {static_cast<CRSKeyHandlerBase*>(&p), static_cast<CRSKeyHandlerBase*>(&c),
                  static_cast<CRSKeyHandlerBase*>(&w)}) {
                ferry::SecureBuffer entry;
                // A handler that cannot build an entry from the element writes nothing; g_written
                // in the name keeps entries of different handlers and samples apart.
                if (h->createKeyRequestTLV(snippet, entry) == S_OK)
                    put("tlv", s.name + "-entry-" + std::to_string(g_written), entry);
            }
        }
    }
}

void tlvSeeds() {
    put("tlv", "request-passwords", passwordRequest());
    put("tlv", "request-workstation", workstationRequest());
    put("tlv", "request-passwords-workstation", fullRequest());
    // The three flags choose passwords, certificate and workstation key; "request-certificate" has
    // only the certificate one set.
    put("tlv", "request-every-method", wrapRequest(true, true, true));
    put("tlv", "request-certificate", wrapRequest(false, true, false));
    ferry::SecureBuffer success;
    ferry::tlv::encodeSuccessRecord(u"correct horse battery", success);
    put("tlv", "success", success);
    // A success tag followed by its length with nothing added between them.
    CTagLengthValue empty;
    empty.addTag(ferry::tlv::kTagSuccess);
    empty.addLength();
    put("tlv", "empty-container", empty.data());
}

void base64Seeds() {
    // 0 to 3 bytes cover every padding case; 57 bytes encode to exactly 76 characters, and 56 and
    // 58 sit on either side of it.
    for (std::size_t n : {0, 1, 2, 3, 16, 32, 56, 57, 58, 100, 300}) {
        // The seed is n + 7, so each length gets its own deterministic bytes.
        const ByteBuffer bytes = patternBytes(n, static_cast<std::uint32_t>(n) + 7);
        ByteBuffer windows;
        base64EncodeBuffer(bytes, windows);
        put("base64", "windows-" + std::to_string(n), windows);
        put("base64", "mac-" + std::to_string(n), RSUtil::base64EncodedString(bytes));
    }
    // The explicit length of 12 keeps the embedded NUL and the trailing "E=" that a C-string view
    // would cut off.
    put("base64", "junk", std::string_view("QU J\r\nD=R\0E=", 12));
}

ByteBuffer sha1(std::span<const std::uint8_t> bytes) {
    // SHA-1 digests are 20 bytes.
    ByteBuffer out(20);
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

void policySeeds() {
    namespace policy = ferry::policy;
    // Each policy seed is executableBytes of filler (seed 99) followed by the serialised block. A
    // block that does not serialise aborts the run.
    auto putBlock = [](const std::string& name, const policy::PolicyBlock& block,
                       std::size_t executableBytes) {
        ByteBuffer bytes;
        if (policy::serializePolicyBlock(block, bytes) != S_OK)
            fail("a policy block does not serialise");
        ByteBuffer file = patternBytes(executableBytes, 99);
        file.insert(file.end(), bytes.begin(), bytes.end());
        put("policy_block", name, file);
    };
    putBlock("defaults", policy::PolicyBlock{}, 0);

    policy::PolicyBlock rules;
    rules.minPasswordLength = 10;
    rules.minSpecialChars = 2;
    rules.minUpperCaseChars = 1;
    rules.minLowerCaseChars = 1;
    rules.minDigits = 3;
    rules.maxIncorrectPasswordAttempts = 5;
    rules.validSpecialChars = u"!#%";
    rules.encryptionMethod = 3;
    rules.alternateHash = 1;
    putBlock("rules", rules, 0);

    policy::PolicyBlock admin;
    admin.adminKeyEnabled = 1;
    if (policy::wrapAdminKey(u"AdminKey0123456x", admin.adminKeyText) != S_OK)
        fail("cannot wrap an administrator key");
    putBlock("admin-key", admin, 0);

    // The default certificate as a serialized store element: property 32 holds the DER.
    policy::PolicyBlock cert;
    cert.defaultCertEnabled = 1;
    const ByteBuffer der = testIdentity().der();
    const std::uint32_t length = static_cast<std::uint32_t>(der.size());
    // Twelve header bytes: property 32, then 1, then the DER length, each as a little-endian
    // 32-bit value. A 600-byte DER gives length bytes 0x58, 0x02, 0, 0.
    ByteBuffer blob = {32,
                       0,
                       0,
                       0,
                       1,
                       0,
                       0,
                       0,
                       static_cast<std::uint8_t>(length),
                       static_cast<std::uint8_t>(length >> 8),
                       static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 24)};
    blob.insert(blob.end(), der.begin(), der.end());
    // The blob must fit the policy block's fixed field; an identity too large for it aborts the
    // run.
    if (blob.size() > policy::kDefaultCertBlobSize)
        fail("the test certificate does not fit the policy block");
    cert.defaultCertBlob = blob;
    cert.defaultCertBlobLength = static_cast<std::int32_t>(blob.size());
    cert.defaultCertStoreName = u"Vaultmere Removable Storage";
    std::u16string thumb;
    // Upper-case hex of the DER's SHA-1, two characters per byte (0xA5 becomes "A5"), 40
    // characters in all.
    for (std::uint8_t b : sha1(der)) {
        const char16_t* digits = u"0123456789ABCDEF";
        thumb.push_back(digits[b >> 4]);
        thumb.push_back(digits[b & 15]);
    }
    cert.defaultCertRegistryPath =
        u"SOFTWARE\\Microsoft\\SystemCertificates\\Vaultmere Removable Storage\\certificates\\" + thumb;
    cert.defaultCertIssuer = u"CN=ferry fuzz";
    // Matches the serial number 0x01A0 that makeIdentity gives the test certificate.
    cert.defaultCertSerialNumber = u"01A0";
    putBlock("default-certificate", cert, 0);
    // The same certificate block after 700 filler bytes, as when a block follows other file
    // content.
    putBlock("appended-to-executable", cert, 700);
}

// libFuzzer dictionaries (OUTDIR/<target>.dict): the format's words as the targets see them, so
// mutations can put whole element names, tags and markers in place.
std::string dictEntry(std::span<const std::uint8_t> bytes) {
    // Every byte is written as a \xNN escape, so quotes, backslashes and NULs never need their own
    // handling. The bytes '=' and 0 give the line "\x3D\x00".
    std::string out = "\"";
    char hex[5];
    for (std::uint8_t b : bytes) {
        // hex holds four characters and the terminator, which is exactly what one escape needs.
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
    }
    return out + "\"\n";
}

// One dictionary per target, written beside the target folders as <target>.dict, replacing any
// older one.
void putDictionary(const std::string& target, const std::vector<ByteBuffer>& words) {
    std::string text;
    for (const ByteBuffer& w : words)
        text += dictEntry(w);
    std::ofstream out(g_out / (target + ".dict"), std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        fail("cannot write a dictionary");
}

void dictionaries() {
    std::vector<ByteBuffer> xml;
    for (std::u16string_view word :
         {std::u16string_view(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--KVTRSFileHeaderSize=0x"),
          std::u16string_view(u"-->"),
          std::u16string_view(u"</KVTEncryptedDataFile>\r\n"),
          std::u16string_view(u"<KVTEncryptedDataFile version=\"8.2.1\">"),
          std::u16string_view(u"<FileInformation>"),
          std::u16string_view(u"<filename><![CDATA["),
          std::u16string_view(u"]]></filename>"),
          std::u16string_view(u"<AlignmentLength>"),
          std::u16string_view(u"</AlignmentLength>"),
          std::u16string_view(u"<WrappedKeys"),
          std::u16string_view(u"</WrappedKeys>\r\n"),
          std::u16string_view(u" SHAFunction=\"hash2\""),
          std::u16string_view(u" iv=\""),
          std::u16string_view(u" hash=\""),
          std::u16string_view(u"<Password hashmethod=\"kdf2\">"),
          std::u16string_view(u"</Password>"),
          std::u16string_view(u"<Certificate hashmethod=\"kdf2\">"),
          std::u16string_view(u"</Certificate>"),
          std::u16string_view(u"<UPC hashmethod=\"kdf2\">"),
          std::u16string_view(u"</UPC>"),
          std::u16string_view(u"<wrappedkey method=\"rc4\">"),
          std::u16string_view(u"<wrappedkey>"),
          std::u16string_view(u"</wrappedkey>"),
          std::u16string_view(u"512"),
          std::u16string_view(u"&amp;")})
        xml.push_back(utf16le(word));
    // The targets that read XML headers share one dictionary.
    for (const char* target : {"windows_reader", "mac_reader", "header_queries", "key_unwrap", "whole_file"})
        putDictionary(target, xml);

    std::vector<ByteBuffer> tags;
    // Each known tag is written in the byte form CTagLengthValue produces, so a mutation can drop
    // a whole tag in place.
    for (std::int32_t tag : ferry::fuzz::kKnownTags) {
        const auto b = CTagLengthValue::intToBYTES(tag);
        tags.emplace_back(b.begin(), b.end());
    }
    putDictionary("tlv", tags);

    // Padding, line break, the two non-alphanumeric base64 characters and a NUL.
    putDictionary("base64", {ByteBuffer{'='}, ByteBuffer{'\r', '\n'}, ByteBuffer{'+', '/'}, ByteBuffer{0}});
    const std::string_view trailer = ferry::policy::kPolicyTrailer;
    // The policy trailer, and two UTF-16 store texts that appear in certificate blocks.
    putDictionary("policy_block", {ByteBuffer(trailer.begin(), trailer.end()), utf16le(u"MY"),
                                   utf16le(u"SOFTWARE\\Microsoft\\SystemCertificates\\")});
}

// Inputs longer than the fuzzer's limit, for the replay: a prolog with no end tag within the reader's
// bound, and an end tag just past it.
void largeSeeds() {
    // The prolog is UTF-16, but the padding is single 'A' bytes, 4096 bytes past 1 MiB in all.
    ByteBuffer big = utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!--KVTRSFileHeaderSize=0x");
    big.resize((1u << 20) + 4096, 'A');
    for (const char* target : {"windows_reader", "whole_file"})
        put(target, "prolog-without-end-tag-over-1MiB", big);
    // The end tag is appended after the padding, so it starts at 1 MiB + 4096 bytes, and 1024 zero
    // bytes follow it.
    const ByteBuffer end = utf16le(u"</KVTEncryptedDataFile>\r\n");
    big.insert(big.end(), end.begin(), end.end());
    big.resize(big.size() + 1024, 0);
    for (const char* target : {"windows_reader", "whole_file"})
        put(target, "end-tag-past-1MiB", big);
}

} // namespace

// Exits with 2 on wrong usage. Every other failure aborts through fail.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    fs::create_directories(g_out);
    const fs::path identityFile = g_out / "identity.pem";
    // A missing file reads as no bytes, which yields no identity, so a fresh one is made and
    // written.
    const ByteBuffer kept = readWholeFile(identityFile);
    if (identityFromPem(std::string(kept.begin(), kept.end())).empty()) {
        const Identity fresh = makeIdentity();
        if (fresh.certificate.empty())
            fail("cannot make a test identity");
        std::ofstream out(identityFile, std::ios::binary | std::ios::trunc);
        out << fresh.pem;
        if (!out)
            fail("cannot write the identity");
    }
    ::setenv("FERRY_FUZZ_IDENTITY", identityFile.c_str(), 1);
    // The variable set just above must be in place before this call, which loads the identity from
    // it once for the whole process; the samples below are wrapped for that identity.
    initialise();

    // Every recipe is turned into a sample before any seed is written, because fileSeeds,
    // headerSeeds and unwrapSeeds all read the same list.
    std::vector<Sample> samples;
    for (const SampleRecipe& recipe : corpusRecipes())
        samples.push_back(makeSample(recipe));
    fileSeeds(samples);
    headerSeeds(samples);
    unwrapSeeds(samples);
    tlvSeeds();
    base64Seeds();
    policySeeds();
    largeSeeds();
    dictionaries();
    std::printf("%d seeds in %s\n", g_written, g_out.c_str());
    return 0;
}
