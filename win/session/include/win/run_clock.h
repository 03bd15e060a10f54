// The clock the workflows measure time with (lock-outs, retries of a file in use, the rate and time left of
// a run): a steady clock that tests replace.
#pragma once

namespace ferry::win {

class RunClock {
public:
    virtual ~RunClock() = default;
    // Seconds on a steady clock (only differences mean anything).
    virtual double now() const = 0;
    virtual void sleepFor(double seconds) const = 0;
};

// The computer's steady clock.
const RunClock& systemRunClock();

} // namespace ferry::win
