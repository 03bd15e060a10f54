/*
 * Base64-encodes bytes by pushing a Base64 filter BIO onto a memory BIO, writing and flushing the
 * data, then copying the text out with its final newline removed.
 */
#include "macformat/rs_util.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace ferry::macformat {

std::string RSUtil::base64EncodedString(std::span<const std::uint8_t> data) {
    // BIO_write takes an int length, so inputs larger than an int can hold are refused.
    if (data.empty() || data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* sink = BIO_new(BIO_s_mem());
    if (b64 == nullptr || sink == nullptr) {
        BIO_free(b64);
        BIO_free(sink);
        return {};
    }
    std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(BIO_push(b64, sink), &BIO_free_all);
    // The flush emits the last partial group and its padding; without it the text would be cut
    // short.
    if (BIO_write(chain.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()) ||
        BIO_flush(chain.get()) != 1)
        return {};
    char* text = nullptr;
    const long length = BIO_get_mem_data(sink, &text);
    if (length <= 0 || text == nullptr)
        return {};
    std::string out(text, static_cast<std::size_t>(length));
    // A 32-byte hash gives 44 characters on one line. Only the final LF is removed, so longer
    // inputs keep their inner line breaks.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace ferry::macformat
