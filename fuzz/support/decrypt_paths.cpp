/*
 * Decrypts one file end to end through the file engine and reduces the result to one of three
 * kinds: plain, refused with a reason name, or decrypted with the plaintext. Both public entry
 * points share decryptThroughEngine and differ only in the reader layout, the file name's encoding
 * and the message a bad piece raises. The key request must be one the harness built, since a
 * request that does not decode aborts. Keys come from a fixed provider, and volumes come from the
 * fixed test volumes of driveVolumes.
 */
#include "decrypt_paths.h"

#include "fuzz_support.h"

#include "engine/operations.h"
#include "platform/text.h"
#include "tlv/key_request.h"

#include <algorithm>
#include <mutex>

namespace ferry::fuzz {

namespace {

// A refusal carries only a reason name and no plaintext.
Outcome refused(std::string reason) {
    Outcome out;
    out.kind = Outcome::Kind::Refused;
    out.reason = std::move(reason);
    return out;
}

} // namespace

const char* kindName(Outcome::Kind kind) {
    switch (kind) {
    case Outcome::Kind::Plain:
        return "plain";
    case Outcome::Kind::Refused:
        return "refused";
    case Outcome::Kind::Decrypted:
        return "decrypted";
    }
    // Reached only for a value outside the three kinds.
    return "?";
}

namespace {

// Decrypts through the engine with the given reader and keys, checking that the pieces of plaintext
// cover exactly what the file holds.
Outcome decryptThroughEngine(const std::string& file, std::span<const std::uint8_t> requestTLV,
                             ferry::engine::Layout reader, const char* who) {
    namespace engine = ferry::engine;
    ferry::tlv::KeyRequest keys;
    if (ferry::tlv::decodeKeyRequest(requestTLV, keys) != S_OK)
        fail("a request the harness built does not decode");
    engine::FixedKeys provider(std::move(keys));
    engine::RunOptions options;
    options.volumes = &driveVolumes();
    // Only the key provider seam is filled; the other three are left null.
    engine::Run run(engine::Seams{&provider, nullptr, nullptr, nullptr}, options);
    engine::Outcome failure;
    const auto source = engine::sourceAt(file, failure);
    if (!source)
        return refused(engine::reasonName(failure.reason));

    Outcome out;
    std::uint64_t length = 0;
    std::uint64_t delivered = 0;
    std::mutex mutex;
    const engine::Outcome o = engine::verifyItem(
        run, *source, engine::ReadSettings{reader}, &length,
        [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            // Written so it cannot overflow: with length 100, offset 90 and n 20, 20 > 100 - 90
            // fails, where offset + n could wrap.
            check(offset <= length && n <= length - offset, who);
            // The plaintext buffer is sized to length and zeroed on the first piece, once
            // verifyItem has set length.
            if (out.plaintext.size() != length)
                out.plaintext.assign(static_cast<std::size_t>(length), 0);
            std::copy(data, data + n, out.plaintext.begin() + static_cast<std::ptrdiff_t>(offset));
            delivered += n;
        });
    // A file the engine does not see as encrypted counts as plain, whatever else happened.
    if (o.reason == engine::Reason::NotEncrypted) {
        out.kind = Outcome::Kind::Plain;
        return out;
    }
    if (!o.ok())
        return refused(o.reason == engine::Reason::Damaged ? engine::damageName(o.damage)
                                                           : engine::reasonName(o.reason));
    // The total bytes delivered must equal the reported length. An empty plaintext with no pieces
    // passes and leaves the buffer empty after the resize.
    check(delivered == length, "the pieces do not cover the plaintext");
    out.plaintext.resize(static_cast<std::size_t>(length));
    out.kind = Outcome::Kind::Decrypted;
    return out;
}

} // namespace

Outcome decryptLikeTool(const std::filesystem::path& file, std::span<const std::uint8_t> requestTLV) {
    // The path's native form is passed as is.
    return decryptThroughEngine(file.native(), requestTLV, ferry::engine::Layout::Windows,
                                "tool: a piece lies outside the plaintext");
}

Outcome decryptLikeMac(const std::u16string& file, std::span<const std::uint8_t> requestTLV) {
    // The UTF-16 name is converted to UTF-8 for the engine.
    return decryptThroughEngine(ferry::text::toUtf8(file), requestTLV, ferry::engine::Layout::Mac,
                                "mac: a piece lies outside the plaintext");
}

} // namespace ferry::fuzz
