/*
 * Tracks planned and finished byte counts for one long-running operation and reports them to a
 * UiPort, limited by time. Callers announce known sizes with plan, mark each item with
 * itemStarted, add completed bytes with bytesDone and end with finish, all sharing the counters
 * under one mutex. Reports begin only once the run has lasted kShowAfterSeconds and then come at
 * most every kReportEverySeconds. If the UI answers false to a report, the shared CancelFlag is
 * set. finish sends a last, finished report only if an earlier one was shown.
 */
#include "win/progress_meter.h"

#include "platform/text.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace ferry::win {

namespace {

// A run is shown once it has lasted this long, and then reported this often at most.
constexpr double kShowAfterSeconds = 1.0;
constexpr double kReportEverySeconds = 0.1;

// Uses the steady clock, so changing the wall clock cannot make elapsed time jump or go backwards;
// now gives seconds since that clock's epoch.
class SteadyRunClock final : public RunClock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleepFor(double seconds) const override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

// Widens each byte to one char16_t, which matches only for ASCII; the texts formatted below hold
// only digits, ASCII letters, spaces and dots.
std::u16string ascii(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != 0; ++p)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

// Keeps only the part after the last '/', converted from UTF-8; a path without a slash is used
// whole, and one ending in '/' gives an empty name.
std::u16string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return ferry::text::fromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

} // namespace

// One shared instance, built on first use.
const RunClock& systemRunClock() {
    static const SteadyRunClock clock;
    return clock;
}

// m_start is read at construction, so the show delay and the rates count from when the meter is
// made.
ProgressMeter::ProgressMeter(UiPort& ui, WaitKind kind, CancelFlag& cancel, const RunClock& clock)
    : m_ui(ui), m_kind(kind), m_cancel(cancel), m_clock(clock), m_start(clock.now()) {}

// Amounts add up per path, so planning the same path twice counts both.
void ProgressMeter::plan(const std::string& path, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_total += bytes;
    m_planned[path] += bytes;
}

void ProgressMeter::itemStarted(const std::string& path, std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_planned.find(path);
        const std::uint64_t planned = it == m_planned.end() ? 0 : it->second;
        // The total only grows here: planned 100 and started with 150 raises the total by 50 and
        // records 150; a smaller size changes nothing.
        if (bytes > planned) {
            m_total += bytes - planned;
            m_planned[path] = bytes;
        }
        m_item = path;
    }
    // The lock is released first because maybeReport takes the same mutex.
    maybeReport();
}

void ProgressMeter::bytesDone(std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done += bytes;
    }
    maybeReport();
}

void ProgressMeter::finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing was shown yet, so a short run ends without any report.
    if (!m_shown)
        return;
    ProgressReport r = reportLocked(m_clock.now());
    r.finished = true;
    m_ui.reportProgress(r);
    // Cleared so a second finish sends nothing.
    m_shown = false;
}

ProgressReport ProgressMeter::current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return reportLocked(m_clock.now());
}

ProgressReport ProgressMeter::reportLocked(double now) const {
    ProgressReport r;
    r.kind = m_kind;
    r.done = m_done;
    // Keeping total at least done stops total - m_done below from wrapping when more bytes arrive
    // than were planned.
    r.total = std::max(m_total, m_done);
    r.item = nameOf(m_item);
    const double elapsed = now - m_start;
    // Rate is the average since start: 50 MB done after 10 s gives 5 MB/s, and with 100 MB total,
    // 10 s left. Both stay unset when nothing is done or no time has passed, avoiding a division
    // by zero.
    if (elapsed > 0 && m_done > 0) {
        r.bytesPerSecond = static_cast<double>(m_done) / elapsed;
        r.secondsLeft = static_cast<double>(r.total - m_done) / r.bytesPerSecond;
    }
    return r;
}

void ProgressMeter::maybeReport() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const double now = m_clock.now();
    if (now - m_start < kShowAfterSeconds)
        return;
    // A negative m_lastReport is treated as no report yet.
    if (m_lastReport >= 0 && now - m_lastReport < kReportEverySeconds)
        return;
    m_lastReport = now;
    m_shown = true;
    // The UI is called while the mutex is held; a false answer only sets the cancel flag, and the
    // meter keeps counting.
    if (!m_ui.reportProgress(reportLocked(now)))
        m_cancel.cancel();
}

// Steps are powers of 1024: 1536 gives "2 KB", 5242880 gives "5.0 MB".
std::u16string byteCountText(std::uint64_t bytes) {
    char buf[32];
    const double b = static_cast<double>(bytes);
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (b < 1024.0 * 1024)
        std::snprintf(buf, sizeof buf, "%.0f KB", b / 1024);
    else if (b < 1024.0 * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MB", b / (1024.0 * 1024));
    else
        std::snprintf(buf, sizeof buf, "%.2f GB", b / (1024.0 * 1024 * 1024));
    return ascii(buf);
}

// Negative, infinite or NaN input gives empty text.
std::u16string timeLeftText(double seconds) {
    if (seconds < 0 || !std::isfinite(seconds))
        return {};
    char buf[48];
    // Seconds round up, minutes to nearest: 90 s gives "about 2 minutes left", 5400 s gives "about
    // 1.5 hours left".
    const long s = std::lround(std::ceil(seconds));
    if (s < 60)
        std::snprintf(buf, sizeof buf, "about %ld second%s left", s, s == 1 ? "" : "s");
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "about %ld minute%s left", (s + 30) / 60,
                      (s + 30) / 60 == 1 ? "" : "s");
    else
        std::snprintf(buf, sizeof buf, "about %.1f hours left", static_cast<double>(s) / 3600);
    return ascii(buf);
}

} // namespace ferry::win
