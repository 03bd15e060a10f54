// policy show / policy write: the administrator's view of the policy block of an executable.
#include "commands.h"
#include "credentials.h"
#include "policy_text.h"

#include "platform/text.h"
#include "policy/policy_block.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

using json = nlohmann::ordered_json;

namespace ferry::cli {

namespace {

using ferry::policy::PolicyBlock;

// Each byte becomes two uppercase digits, high half first: the byte 167 gives 'A' (167 >> 4 = 10)
// then '7' (167 & 15 = 7).
std::string hexOf(const ByteBuffer& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Reverses hexOf and accepts either case. `field` names the setting in each error message.
ByteBuffer bytesOfHex(const std::string& field, const std::string& hex) {
    ByteBuffer out;
    // Rejecting an odd length first means the loop below can always read hex[i + 1].
    if (hex.size() % 2 != 0)
        throw UsageError(field + ": odd number of hexadecimal digits");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            // Any other character ends the whole parse with a UsageError, so a bad blob never
            // reaches the block.
            throw UsageError(field + ": not hexadecimal");
        };
        // High digit first: "0a" gives 0 * 16 + 10 = 10.
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

// One row per field of the block, in block order, with how to print and parse it.
struct Field {
    // The key used in files and in the output of policy show.
    const char* name;
    // Renders the field as text, and that text is also what policyFromFile expects back.
    std::function<std::string(const PolicyBlock&)> get;
    // Parses and range-checks `value`, throwing UsageError before the block is touched.
    std::function<void(PolicyBlock&, const std::string&)> set;
    // True makes the JSON output of policy show emit a number instead of a string.
    bool isInteger;
};

// Accepts only a whole base-10 string that fits in 32 bits. "12x" stops with used = 2, not 3, and
// "3000000000" is above INT32_MAX. Both, and the invalid_argument std::stoll throws on "", fall
// into the catch and become one UsageError.
std::int32_t parseInt(const std::string& field, const std::string& v) {
    try {
        std::size_t used = 0;
        long long n = std::stoll(v, &used, 10);
        if (used != v.size() || n < INT32_MIN || n > INT32_MAX)
            throw std::out_of_range(v);
        return static_cast<std::int32_t>(n);
    } catch (const std::exception&) {
        throw UsageError(field + ": not a 32-bit integer: " + v);
    }
}

// Builds a row for an int32 member given as a pointer-to-member, so one template serves every
// integer field.
template <std::int32_t PolicyBlock::*M> Field intField(const char* name) {
    return {name, [](const PolicyBlock& b) { return std::to_string(b.*M); },
            [name](PolicyBlock& b, const std::string& v) { b.*M = parseInt(name, v); }, true};
}

// The limit counts UTF-16 code units after conversion, so a character outside the Basic
// Multilingual Plane uses two of them.
template <std::u16string PolicyBlock::*M> Field textField(const char* name, std::size_t maxUnits) {
    return {name, [](const PolicyBlock& b) { return ferry::text::toUtf8(b.*M); },
            [name, maxUnits](PolicyBlock& b, const std::string& v) {
                std::u16string t = ferry::text::fromUtf8(v);
                if (t.size() > maxUnits)
                    throw UsageError(std::string(name) + ": at most " + std::to_string(maxUnits) +
                                     " characters");
                b.*M = t;
            },
            false};
}

// Built once on first use, with static lifetime, so the Field pointers policyFromFile keeps stay
// valid. The order here is the order policy show prints in.
const std::vector<Field>& fields() {
    static const std::vector<Field> all = {
        intField<&PolicyBlock::reserved0>("reserved0"),
        intField<&PolicyBlock::minPasswordLength>("minPasswordLength"),
        intField<&PolicyBlock::minSpecialChars>("minSpecialChars"),
        intField<&PolicyBlock::minUpperCaseChars>("minUpperCaseChars"),
        intField<&PolicyBlock::minLowerCaseChars>("minLowerCaseChars"),
        intField<&PolicyBlock::minDigits>("minDigits"),
        intField<&PolicyBlock::reserved24>("reserved24"),
        intField<&PolicyBlock::maxIncorrectPasswordAttempts>("maxIncorrectPasswordAttempts"),
        intField<&PolicyBlock::adminKeyEnabled>("adminKeyEnabled"),
        intField<&PolicyBlock::defaultCertEnabled>("defaultCertEnabled"),
        intField<&PolicyBlock::defaultCertBlobLength>("defaultCertBlobLength"),
        textField<&PolicyBlock::validSpecialChars>("validSpecialChars", 99),
        {"adminKeyText", [](const PolicyBlock& b) { return b.adminKeyText; },
         [](PolicyBlock& b, const std::string& v) {
             // This limit counts bytes of the UTF-8 text as given; no conversion is done.
             if (v.size() > 255)
                 throw UsageError("adminKeyText: at most 255 characters");
             b.adminKeyText = v;
         },
         false},
        {"defaultCertBlob", [](const PolicyBlock& b) { return hexOf(b.defaultCertBlob); },
         [](PolicyBlock& b, const std::string& v) {
             ByteBuffer blob = bytesOfHex("defaultCertBlob", v);
             // The limit is compared after decoding, so it applies to bytes and not to hex digits.
             if (blob.size() > ferry::policy::kDefaultCertBlobSize)
                 throw UsageError("defaultCertBlob: at most 2000 bytes");
             b.defaultCertBlob = blob;
         },
         false},
        textField<&PolicyBlock::defaultCertRegistryPath>("defaultCertRegistryPath", 259),
        textField<&PolicyBlock::defaultCertIssuer>("defaultCertIssuer", 499),
        textField<&PolicyBlock::defaultCertSerialNumber>("defaultCertSerialNumber", 99),
        textField<&PolicyBlock::defaultCertStoreName>("defaultCertStoreName", 99),
        intField<&PolicyBlock::reserved4420>("reserved4420"),
        intField<&PolicyBlock::encryptionMethod>("encryptionMethod"),
        intField<&PolicyBlock::alternateHash>("alternateHash"),
    };
    return all;
}

// CR is stripped along with blanks, so files with CRLF line ends parse the same as LF ones: "  a =
// 1\r" gives "a = 1". A blank line gives "".
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

} // namespace

int runPolicyShow(const PolicyShowOptions& options) {
    PolicyBlock block;
    HRESULT hr = ferry::policy::readPolicyBlock(options.executable, block);
    // Only S_OK counts as carrying a block. In every other case the block is still printed as it
    // stands after the read.
    bool present = hr == S_OK;
    if (!present && !options.out.quiet)
        std::cerr << "ferry policy: " << options.executable
                  << " carries no policy block; these are the defaults\n";
    if (options.out.json) {
        json j;
        j["executable"] = options.executable;
        j["policy_block"] = present;
        for (const auto& f : fields())
            j[f.name] = f.isInteger ? json(std::stoll(f.get(block))) : json(f.get(block));
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << "# policy of " << options.executable << (present ? "" : " (no policy block: defaults)")
                  << "\n";
        for (const auto& f : fields())
            std::cout << f.name << " = " << f.get(block) << "\n";
    }
    // Returns success even when the executable has no block.
    return kExitOk;
}

// `block` is taken by value as the starting point, so fields the file does not name keep their
// values. A field named twice ends with its last value.
ferry::policy::PolicyBlock policyFromFile(const std::string& file, ferry::policy::PolicyBlock block) {
    std::ifstream in(file);
    if (!in)
        throw UsageError("cannot read " + file);
    std::map<std::string, const Field*> byName;
    for (const auto& f : fields())
        byName[f.name] = &f;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        // Whole-line comments only; a '#' after a value is part of the value.
        if (t.empty() || t[0] == '#')
            continue;
        // Splits at the first '=', so a value may itself contain '='.
        std::size_t eq = t.find('=');
        if (eq == std::string::npos)
            throw UsageError(file + ":" + std::to_string(number) + ": expected 'field = value'");
        std::string name = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        // "adminKey" is not in fields(), so it is checked before the table lookup; "adminKeyText"
        // sets the stored form directly.
        if (name == "adminKey") {
            // Convenience: the administrator key in clear, wrapped here as the block stores it.
            std::string wrapped;
            if (ferry::policy::wrapAdminKey(ferry::text::fromUtf8(value), wrapped) != S_OK)
                throw UsageError(file + ":" + std::to_string(number) + ": cannot wrap the administrator key");
            block.adminKeyText = wrapped;
            continue;
        }
        auto it = byName.find(name);
        if (it == byName.end())
            throw UsageError(file + ":" + std::to_string(number) + ": unknown field '" + name + "'");
        // A rejected value throws from inside set, without the file and line prefix the other
        // errors carry.
        it->second->set(block, value);
    }
    return block;
}

int runPolicyWrite(const PolicyWriteOptions& options) {
    // Start from what the executable carries, so a file may name only the fields it changes.
    PolicyBlock block;
    (void)ferry::policy::readPolicyBlock(options.executable, block);
    // Every check runs on the whole file before anything is written, so a bad line leaves the
    // executable untouched.
    block = policyFromFile(options.file, block);
    HRESULT hr = ferry::policy::writePolicyBlock(options.executable, block);
    if (hr != S_OK) {
        std::cerr << "ferry policy write: " << options.executable << ": cannot write the policy block\n";
        return kExitItemFailed;
    }
    if (!options.out.quiet)
        std::cout << "wrote the policy block of " << options.executable << "\n";
    return kExitOk;
}

} // namespace ferry::cli
