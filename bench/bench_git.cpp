// What the git runner costs: the watchdog and draining against a bare start and
// wait of the same command, and how soon a run returns after its time limit
// while the caller spends (almost) no CPU waiting.
#include "core/git/git.hpp"
#include "core/os/process.hpp"
#include "support/kit.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace git = vorn::common::git;
namespace process = vorn::common::process;
using namespace std::chrono_literals;

const std::vector<std::string> kVersion = {"--version"};

void BM_RunGitVersion(benchmark::State& state) {
    for (auto _ : state) {
        auto result = git::run_git(kVersion, std::nullopt, 10s);
        if (!result) {
            state.SkipWithError("git --version failed");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RunGitVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same child through the process layer alone: no watchdog thread.
void BM_BareStartAndWait(benchmark::State& state) {
    const process::Command command{.program = "git", .args = kVersion};
    for (auto _ : state) {
        auto child = process::Child::spawn(command);
        if (!child) {
            state.SkipWithError("git cannot start");
            return;
        }
        child->feed_input();
        auto output = child->communicate();
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_BareStartAndWait)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both kinds of run side by side in every iteration, so that a changing load on
// the machine weighs on both alike; "ratio" is run_git's time over the bare one.
void BM_RunGitOverBareRatio(benchmark::State& state) {
    const process::Command command{.program = "git", .args = kVersion};
    std::chrono::steady_clock::duration bare{};
    std::chrono::steady_clock::duration runner{};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto child = process::Child::spawn(command);
        if (!child) {
            state.SkipWithError("git cannot start");
            return;
        }
        child->feed_input();
        benchmark::DoNotOptimize(child->communicate());
        bare += std::chrono::steady_clock::now() - start;

        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(git::run_git(kVersion, std::nullopt, 10s));
        runner += std::chrono::steady_clock::now() - start;
    }
    state.counters["ratio"] =
        std::chrono::duration<double>(runner).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_RunGitOverBareRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifndef _WIN32
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A `git` that outlives any limit, first on PATH while the benchmark runs.
class SlowGit {
  public:
    explicit SlowGit(const std::string& body) {
        std::ofstream(dir_ / "git") << "#!/bin/sh\n" << body << "\n";
        fs::permissions(dir_ / "git", fs::perms::owner_all);
    }

  private:
    vorn::test::TempDir dir_{"vorn-bench-git"};
    vorn::test::ScopedEnv path_{
        "PATH", dir_.path().string() + ":" + vorn::test::get_env("PATH").value_or("")};
};

// Wall time is the time to return; "overshoot_ms" is how far past the limit that
// is; "process_cpu_ms" is this process's CPU time per run, watchdog included.
void timed_out_run(benchmark::State& state, const std::string& script) {
    const SlowGit slow(script);
    constexpr auto kLimit = 100ms;
    double overshoot_ms = 0;
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = git::run_git(std::vector<std::string>{"fetch"}, std::nullopt, kLimit);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (result || result.error().kind() != git::GitError::Kind::TimedOut) {
            state.SkipWithError("expected a time-out");
            return;
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        state.SetIterationTime(seconds);
        overshoot_ms += seconds * 1000.0 - static_cast<double>(kLimit.count());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["overshoot_ms"] = overshoot_ms / runs;
    state.counters["process_cpu_ms"] = (process_cpu_seconds() - cpu_before) * 1000.0 / runs;
}

void BM_TimeOutSleepingGit(benchmark::State& state) {
    timed_out_run(state, "exec sleep 30");
}
BENCHMARK(BM_TimeOutSleepingGit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_TimeOutGrandchildHoldsPipes(benchmark::State& state) {
    timed_out_run(state, "sleep 30 &\nprintf 'done\\n'\nexit 0");
}
BENCHMARK(BM_TimeOutGrandchildHoldsPipes)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
#endif

}  // namespace

BENCHMARK_MAIN();
