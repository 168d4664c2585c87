// What the host pays for `vorn hook-prompt` on every prompt with sync off: the
// whole process, from start to exit, against a bare program started the same way.
#include "bench_support.hpp"
#include "core/os/process.hpp"
#include "support/kit.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPromptEvent =
    R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";

// Start to exit; nullopt when the program did not start or did not succeed.
std::optional<SteadyClock::duration> run_whole(const process::Command& command) {
    const auto start = SteadyClock::now();
    auto result = process::run(command, std::nullopt);
    const auto took = SteadyClock::now() - start;
    if (!result || !result->output.success()) {
        return std::nullopt;
    }
    return took;
}

void BM_HookPromptOverBareProgram(benchmark::State& state) {
    // An empty home of its own: sync was never enabled there.
    const vorn::test::VornHome home(VORN_EXE);
    const auto hook = home.command({"hook-prompt"}, kPromptEvent);
    // The same stdin pipe for both, so that only the programs differ.
    const process::Command bare{.program = "/bin/true", .input = std::string(kPromptEvent)};

    SteadyClock::duration vorn{};
    SteadyClock::duration baseline{};
    std::int64_t turn = 0;
    for (auto _ : state) {
        const bool vorn_first = (turn++ % 2) == 0;
        const auto first = run_whole(vorn_first ? hook : bare);
        const auto second = run_whole(vorn_first ? bare : hook);
        if (!first || !second) {
            state.SkipWithError("a program did not run to success");
            return;
        }
        vorn += vorn_first ? *first : *second;
        baseline += vorn_first ? *second : *first;
        state.SetIterationTime(std::chrono::duration<double>(*first + *second).count());
    }
    vorn::bench::report_ratio(state, vorn, baseline, "hook", "bare");
}
BENCHMARK(BM_HookPromptOverBareProgram)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
