/*
 * Draws a refreshing progress line on stderr from a background thread while workers add bytes
 * through atomic counters. The constructor starts that thread only when enabled. finish(), which
 * the destructor also calls, sets the stop flag under the mutex, wakes and joins the thread, then
 * erases the line if one was drawn. The thread stays silent for the first second, then redraws
 * every 250 ms.
 */
#include "progress.h"

#include "text.h"

#include "platform/console.h"

#include <cstdio>
#include <string>

namespace ferry::cli {

using namespace std::chrono_literals;

bool Progress::stderrIsTerminal() {
    return ferry::platform::isTerminal(ferry::platform::StandardStream::Error);
}

Progress::Progress(std::uint64_t totalBytes, bool enabled)
    : m_total(totalBytes), m_enabled(enabled), m_start(std::chrono::steady_clock::now()) {
    if (m_enabled)
        m_thread = std::thread([this] { run(); });
}

Progress::~Progress() {
    finish();
}

void Progress::finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second call returns here, for example an explicit finish() followed by the destructor,
        // so the thread is joined only once.
        if (m_stop)
            return;
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_drawn) {
        // Carriage return plus the ANSI erase-to-end-of-line sequence removes the last drawn line,
        // so later output starts on a clean row.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Progress::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Quiet for the first second: short runs print nothing.
    if (m_cv.wait_for(lock, 1s, [this] { return m_stop; }))
        return;
    while (!m_stop) {
        draw();
        m_cv.wait_for(lock, 250ms, [this] { return m_stop; });
    }
}

void Progress::draw() {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    double done = static_cast<double>(m_done.load());
    double total = static_cast<double>(m_total.load());
    double rate = elapsed > 0 ? done / elapsed : 0;
    std::string line = "\r";
    line.append(formatBytes(done)).append(" / ").append(formatBytes(total)).append("  ");
    line.append(formatBytes(rate)).append("/s");
    if (rate > 0 && total > done) {
        // Seconds left are rounded to the nearest second; 600 MB remaining at 40 MB/s gives 15 s,
        // printed as "0:15 left".
        long left = static_cast<long>((total - done) / rate + 0.5);
        char buf[48];
        std::snprintf(buf, sizeof buf, "  %ld:%02ld left", left / 60, left % 60);
        line += buf;
    }
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    m_drawn = true;
}

} // namespace ferry::cli
