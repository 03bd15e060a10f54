// The tool's report lines: one line on stderr per failed item ("ferry decrypt: d/a.txt.xml: wrong
// password"), success lines with --verbose, the summary unless --quiet. Names are escaped for the
// terminal. Thread-safe.
#pragma once

#include "options.h"

#include "engine/outcome.h"

#include <atomic>
#include <mutex>
#include <string>

namespace ferry::cli {

// The words for an outcome that is not a success ("wrong password", "no space left on the destination").
std::string describe(const ferry::engine::Outcome& outcome);
// "damaged file: the content is not a whole number of blocks".
std::string describeDamage(ferry::engine::Damage damage);

class Reporter {
public:
    Reporter(std::string command, const Output& out) : m_command(std::move(command)), m_out(out) {}
    // `item` is a path as the file system spells it; it is escaped here.
    void failed(const std::string& item, const std::string& reason);
    void failed(const ferry::engine::Outcome& outcome, const std::string& item);
    void warning(const std::string& item, const std::string& text); // on stderr, not a failure
    void succeeded(const std::string& line);                        // printed with --verbose
    void note(const std::string& line);                             // printed unless --quiet
    int failures() const { return m_failures.load(); }
    int successes() const { return m_successes.load(); }
    void countSuccess() { m_successes.fetch_add(1); }

private:
    std::string m_command;
    Output m_out;
    std::mutex m_mutex;
    std::atomic<int> m_failures{0};
    std::atomic<int> m_successes{0};
};

} // namespace ferry::cli
