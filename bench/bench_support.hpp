// Shared by the benchmarks that time the library against the same git commands
// started directly.
#pragma once

#include <chrono>

#include <benchmark/benchmark.h>

namespace vorn::bench {

// Milliseconds per iteration of each side, and the library's over the direct one.
inline void report_library_over_direct(benchmark::State& state,
                                       std::chrono::steady_clock::duration library,
                                       std::chrono::steady_clock::duration direct) {
    const auto ms = [&](std::chrono::steady_clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["library_ms"] = ms(library);
    state.counters["direct_ms"] = ms(direct);
    state.counters["ratio"] = ms(library) / ms(direct);
}

}  // namespace vorn::bench
