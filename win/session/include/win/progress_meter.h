// The progress of one run as the user sees it: bytes done of the bytes planned, the rate and the time
// left, handed to the UI port once the run has lasted about a second and then every tenth of a second at
// most. When the port says the user wants to stop, the run's cancel flag is set.
#pragma once

#include "win/file_work.h"
#include "win/run_clock.h"
#include "win/ui_port.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ferry::win {

class ProgressMeter final : public engine::ProgressSink {
public:
    ProgressMeter(UiPort& ui, WaitKind kind, CancelFlag& cancel, const RunClock& clock = systemRunClock());

    // An item the run will process, with its size: planned before the run starts, so that the time left
    // covers the whole run.
    void plan(const std::string& path, std::uint64_t bytes);

    // engine::ProgressSink: an item that processes more than its planned size (a checked encryption reads its
    // source twice) adds the difference.
    void itemStarted(const std::string& path, std::uint64_t bytes) override;
    void bytesDone(std::uint64_t bytes) override;

    // The run is over: a shown progress is taken away.
    void finish();

    // A report made now (tests).
    ProgressReport current() const;

private:
    ProgressReport reportLocked(double now) const;
    void maybeReport();

    UiPort& m_ui;
    WaitKind m_kind;
    CancelFlag& m_cancel;
    const RunClock& m_clock;
    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_planned;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    std::string m_item;
    double m_start = 0;
    double m_lastReport = -1;
    bool m_shown = false;
};

// "1.5 MB", "820 KB", "3.2 GB": a byte count for people.
std::u16string byteCountText(std::uint64_t bytes);
// "about 12 seconds", "about 3 minutes": a time left for people.
std::u16string timeLeftText(double seconds);

} // namespace ferry::win
