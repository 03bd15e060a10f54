// Entry point of ferry_bench; the benchmarks live in their own files beside this one.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
