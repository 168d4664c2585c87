// Shared by the benchmarks that time the library against the same git commands
// started directly.
#pragma once

#include "support/kit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vorn::bench {

// Points the library and git at a store under `root`, for the rest of the run: its
// home is root/home, the user's home root itself, and git reads only
// root/gitconfig, never the machine's. A benchmark that cannot do so ends here.
inline void enter_store_root(const std::filesystem::path& root) {
    const std::pair<const char*, std::string> variables[] = {
        {"QEL_HOME", (root / "home").string()},
        {"HOME", root.string()},
        {"GIT_CONFIG_GLOBAL", (root / "gitconfig").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"COMPUTERNAME", "bench-host"},
    };
    for (const auto& [name, value] : variables) {
        if (const auto set = vorn::test::set_env(name, value); !set) {
            std::fprintf(stderr, "cannot set %s: %s\n", name, set.error().c_str());
            std::abort();
        }
    }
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

// Times two sides in pairs, one run of each per iteration, with the side that goes
// first alternating, so that a changing machine load falls on both alike.
// `timed(is_first_side)` runs one side and says how long it took; it fails the
// benchmark itself when the run went wrong. Reports both sides (report_ratio) and
// the median of the pairs' ratios, the figure least moved by a load that comes
// and goes.
template <class Timed>
void time_alternating(benchmark::State& state, Timed timed, const std::string& first_name,
                      const std::string& second_name) {
    using Duration = std::chrono::steady_clock::duration;
    Duration first_total{};
    Duration second_total{};
    std::vector<double> pair_ratios;
    std::int64_t turn = 0;
    for (auto _ : state) {
        const bool first_side_first = (turn++ % 2) == 0;
        const Duration earlier = timed(first_side_first);
        if (state.error_occurred()) {
            break;
        }
        const Duration later = timed(!first_side_first);
        if (state.error_occurred()) {
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(earlier + later).count());
        const auto [first, second] =
            first_side_first ? std::pair{earlier, later} : std::pair{later, earlier};
        first_total += first;
        second_total += second;
        pair_ratios.push_back(std::chrono::duration<double>(first).count() /
                              std::chrono::duration<double>(second).count());
    }
    if (state.iterations() == 0 || state.error_occurred()) {
        return;
    }
    report_ratio(state, first_total, second_total, first_name, second_name);
    std::ranges::sort(pair_ratios);
    state.counters["median_pair_ratio"] = pair_ratios[pair_ratios.size() / 2];
}

}  // namespace vorn::bench
