// Shared by the benchmarks that time the library against the same git commands
// started directly.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace vorn::bench {

// The benchmarks point the library at homes of their own through the environment.
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// Milliseconds per iteration of each side ("<name>_ms") and the first's over the
// second's ("ratio").
inline void report_ratio(benchmark::State& state, std::chrono::steady_clock::duration first,
                         std::chrono::steady_clock::duration second,
                         const std::string& first_name = "library",
                         const std::string& second_name = "direct") {
    const auto ms = [&](std::chrono::steady_clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters[first_name + "_ms"] = ms(first);
    state.counters[second_name + "_ms"] = ms(second);
    state.counters["ratio"] = ms(first) / ms(second);
}

}  // namespace vorn::bench
