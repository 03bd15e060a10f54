// The operating system's entropy sources: getrandom(2), /dev/urandom, clocks and ids.
#include "platform/entropy.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace ferry::platform {
namespace {

// Implements IEntropySource with Linux system calls; systemEntropy hands out its single instance.
class LinuxEntropy final : public IEntropySource {
public:
    Result systemRandom(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            // With flags 0, getrandom can return fewer bytes than asked, so done advances by n
            // until the span is full. An empty span returns Ok without any call.
            const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // ENOSYS means the kernel has no getrandom and is reported as Unavailable, which
                // lets a caller fall back to deviceRandom. Any other error is Failed.
                return errno == ENOSYS ? Result::Unavailable : Result::Failed;
            }
            done += static_cast<std::size_t>(n);
        }
        return Result::Ok;
    }

    Result deviceRandom(std::span<std::uint8_t> out) override {
        const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return Result::Unavailable;
        std::size_t done = 0;
        Result result = Result::Ok;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of 0 (end of file) counts as failure, so the span is never reported Ok while
            // partly unfilled.
            if (n <= 0) {
                result = Result::Failed;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return result;
    }

    std::uint32_t tickCount() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Milliseconds from an unspecified monotonic start, truncated to 32 bits, so the value
        // wraps about every 49.7 days. For example, 5 s and 250 000 000 ns give 5250.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
    }

    std::uint32_t threadId() override { return static_cast<std::uint32_t>(gettid()); }
    std::uint32_t processId() override { return static_cast<std::uint32_t>(getpid()); }

    LocalTime localTime() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        // tm_year counts from 1900 and tm_mon from 0, hence the offsets. The weekday stays 0–6
        // from Sunday, and the last field is milliseconds of the realtime clock.
        return LocalTime{
            static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
            static_cast<std::uint16_t>(tm.tm_wday),        static_cast<std::uint16_t>(tm.tm_mday),
            static_cast<std::uint16_t>(tm.tm_hour),        static_cast<std::uint16_t>(tm.tm_min),
            static_cast<std::uint16_t>(tm.tm_sec),         static_cast<std::uint16_t>(ts.tv_nsec / 1000000)};
    }
};

} // namespace

IEntropySource& systemEntropy() {
    // A function-local static is built on first use, with thread-safe initialisation, and every
    // call returns that same object.
    static LinuxEntropy source;
    return source;
}

} // namespace ferry::platform
