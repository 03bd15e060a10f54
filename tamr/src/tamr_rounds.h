// Calls a function template instantiated for the round count of a key schedule (10, 12 or 14), so that
// every round loop is unrolled at compile time. Internal linkage on purpose: files compiled for different
// instruction sets include this, and none of them may share a copy of code with another.
#pragma once

namespace tamr {
namespace {

template <unsigned N> struct Rounds { static constexpr unsigned value = N; };

template <class F> inline void withRounds(unsigned nr, F&& f) {
    if (nr == 10)
        f(Rounds<10>{});
    else if (nr == 12)
        f(Rounds<12>{});
    else
        f(Rounds<14>{});
}

} // namespace
} // namespace tamr
