// How each command's cost grows with the store: agents (every worktree kept, and
// as maintenance leaves them when all but the live agent stopped working a month
// ago), set-aside entries, the history of an agent's branch, and loose objects
// past git's gc threshold; agents and entries also in a store maintained at each
// size, and entries as background syncs make them. Each command runs as the host runs it, a whole
// `vorn` process; the figure for a size is the fastest of a few runs, and each curve ends with its
// largest size's time over its smallest's ("ratio").
#include "core/os/process.hpp"
#include "support/kit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr const char* kAgent = "tovik";
constexpr const char* kPromptEvent =
    R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";

// A store of its own under a fresh folder, with a bare remote beside it.
class Store {
  public:
    Store() {
        std::ofstream(root_ / "gitconfig") << "[user]\n\tname = bench\n\temail = bench@localhost\n";
        ok(git({"init", "-q", "--bare", remote().string()}));
        ok(vorn({"agent", "ensure", kAgent}));
        commit_file("seed.txt");
        // The host runs this agent, and no other.
        fs::create_directories(root_ / ".claude");
        std::ofstream(root_ / ".claude" / "LIVE_AGENT_IDS.json")
            << R"({"ids": [")" << kAgent << R"("]})";
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    fs::path seed() const { return home_.seed_repo(); }
    fs::path worktree(const std::string& id = kAgent) const { return home_.worktree(id); }
    fs::path remote() const { return root_ / "remote.git"; }

    std::optional<process::Output> vorn(std::vector<std::string> args,
                                        std::optional<std::string> input = std::nullopt) const {
        return run(home_.command(std::move(args), std::move(input)));
    }
    std::optional<process::Output> git(std::vector<std::string> args,
                                       std::optional<std::string> input = std::nullopt) const {
        return run({.program = "git",
                    .args = std::move(args),
                    .set_env = home_.env(),
                    .input = std::move(input)});
    }
    static void ok(const std::optional<process::Output>& output) {
        if (!output || !output->success()) {
            std::fprintf(stderr, "bench setup failed: %s\n",
                         output ? output->err.c_str() : "no process");
            std::abort();
        }
    }

    void commit_file(const std::string& name) {
        std::ofstream(worktree() / name) << name << '\n';
        ok(vorn({"agent", "commit", kAgent, "-m", name, name}));
    }

    int serial() { return ++serial_; }

  private:
    // Git, vorn's included, reads only the store's configuration.
    std::optional<process::Output> run(process::Command command) const {
        command.set_env.emplace_back("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string());
        command.set_env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
        auto ran = process::run(command, std::nullopt);
        return ran ? std::optional(ran->output) : std::nullopt;
    }

    vorn::test::TempDir dir_{"vorn-bench-growth"};
    fs::path root_ = dir_.path();
    vorn::test::VornHome home_{VORN_EXE,
                               {.qel = root_ / "home", .user = root_, .machine = "bench-host"}};
    int serial_ = 0;
};

// One command as the host runs it. A commit writes a file of its own first; one
// that syncs runs with sync on towards the store's remote, switched on and off
// around the timed run.
struct Command {
    const char* name;
    bool commits = false;
    bool syncs = false;
    std::vector<std::string> args{};
    std::optional<std::string> input{};
};

const std::vector<Command>& commands() {
    static const std::vector<Command> all{
        {.name = "commit", .commits = true},
        {.name = "commit+sync", .commits = true, .syncs = true},
        {.name = "ensure", .args = {"agent", "ensure", kAgent}},
        {.name = "hook-prompt", .args = {"hook-prompt"}, .input = kPromptEvent},
        {.name = "status", .args = {"sync", "status"}},
        {.name = "status-agent", .args = {"sync", "status", "--agent", kAgent}},
        {.name = "maintain", .args = {"maintain"}},
        {.name = "set-aside", .args = {"agent", "set-aside", kAgent}},
    };
    return all;
}

// Fastest of kRuns, in milliseconds, after one run that warms the caches up.
std::optional<double> fastest(Store& store, const Command& command) {
    std::optional<double> best;
    for (int run = -1; run < kRuns; ++run) {
        if (command.syncs && !store.vorn({"sync", "enable", store.remote().string()})) {
            return std::nullopt;
        }
        auto args = command.args;
        if (command.commits) {
            const auto name = "r" + std::to_string(store.serial()) + ".txt";
            std::ofstream(store.worktree() / name) << name << '\n';
            args = {"agent", "commit", kAgent, "-m", name, name};
        }
        const auto start = SteadyClock::now();
        const auto output = store.vorn(std::move(args), command.input);
        const double ms =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        if (command.syncs) {
            (void)store.vorn({"sync", "disable"});
        }
        if (!output || !output->success()) {
            return std::nullopt;
        }
        if (run >= 0) {
            best = best ? std::min(*best, ms) : ms;
        }
    }
    return best;
}

// Grows the store from one size to the next.
struct Dimension {
    const char* name;
    std::vector<int> sizes;
    std::function<void(Store&, int from, int to)> grow;
};

// Eight ensures at a time, as hosts with many agents start them.
void add_agents(Store& store, int from, int to) {
    constexpr int kAtOnce = 8;
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < kAtOnce; ++worker) {
        workers.emplace_back([&store, from, to, worker] {
            for (int i = std::max(from, 1) + worker; i < to; i += kAtOnce) {
                Store::ok(store.vorn({"agent", "ensure", "agent" + std::to_string(i)}));
            }
        });
    }
}

// As maintenance leaves a store whose other agents stopped working a month ago:
// their worktrees retired, the live agent's kept. A thousand at a time, as days of
// work would make them: each worktree add reads every worktree there is.
void add_retired_agents(Store& store, int from, int to) {
    constexpr int kPerDay = 1000;
    for (int start = from; start < to; start += kPerDay) {
        add_agents(store, start, std::min(to, start + kPerDay));
        const auto month_ago = fs::file_time_type::clock::now() - std::chrono::hours(31 * 24);
        for (const auto& gitdir : fs::directory_iterator(store.seed() / "worktrees")) {
            for (const auto* name : {"index", "HEAD", "logs/HEAD"}) {
                std::error_code ignored;
                fs::last_write_time(gitdir.path() / name, month_ago, ignored);
            }
        }
        Store::ok(store.vorn({"maintain"}));
    }
}

// VORN_BENCH_MAX_AGENTS stops the agents' curves early: every worktree kept, each
// add reads all the others, so 10,000 of them take hours to make.
std::vector<int> agent_sizes() {
    std::vector<int> sizes{1, 10, 100, 1000, 10000};
    if (const char* most = std::getenv("VORN_BENCH_MAX_AGENTS")) {
        const int limit = std::atoi(most);
        std::erase_if(sizes, [limit](int size) { return limit > 0 && size > limit; });
    }
    return sizes;
}

// Each entry as sync makes one: a draft stashed from the agent's worktree.
void add_set_aside(Store& store, int from, int to) {
    const auto dir = store.worktree().string();
    for (int i = from; i < to; ++i) {
        std::ofstream(store.worktree() / ("draft" + std::to_string(i) + ".md")) << i << '\n';
        Store::ok(store.git({"-C", dir, "stash", "--include-untracked"}));
    }
}

// Each entry as the prompt hooks make one: a draft that a background sync sets
// aside, and that sync's own upkeep of the store.
void add_set_aside_by_syncs(Store& store, int from, int to) {
    Store::ok(store.vorn({"sync", "enable", store.remote().string()}));
    for (int i = from; i < to; ++i) {
        std::ofstream(store.worktree() / ("draft" + std::to_string(i) + ".md")) << i << '\n';
        Store::ok(store.vorn({"sync-pull", "--background", "--agent", kAgent}));
    }
    Store::ok(store.vorn({"sync", "disable"}));
}

// Commits on the agent's branch, written at once with fast-import.
void add_history(Store& store, int from, int to) {
    std::string stream;
    const auto branch = std::string("refs/heads/a-") + kAgent;
    for (int i = std::max(from, 1); i < to; ++i) {
        const auto line = "h " + std::to_string(i) + "\n";
        stream += "commit " + branch + "\ncommitter bench <bench@localhost> " +
                  std::to_string(1700000000 + i) + " +0000\ndata 2\nh\n";
        if (i == std::max(from, 1)) {
            stream += "from " + branch + "^0\n";
        }
        stream +=
            "M 100644 inline history.txt\ndata " + std::to_string(line.size()) + "\n" + line + "\n";
    }
    if (stream.empty()) {
        return;
    }
    Store::ok(
        store.git({"-C", store.seed().string(), "fast-import", "--quiet", "--force"}, stream));
    Store::ok(store.git({"-C", store.worktree().string(), "reset", "--quiet", "--hard"}));
}

// Loose objects past git's gc threshold (6,700), with gc unable to detach, as on
// Windows.
void add_loose_objects(Store& store, int from, int to) {
    Store::ok(store.git({"-C", store.seed().string(), "config", "gc.autoDetach", "false"}));
    const auto folder = store.worktree().parent_path().parent_path() / "loose";
    fs::create_directories(folder);
    std::string paths;
    for (int i = from; i < to; ++i) {
        const auto path = folder / std::to_string(i);
        std::ofstream(path) << "loose object " << i << '\n';
        paths += path.string() + "\n";
    }
    Store::ok(
        store.git({"-C", store.seed().string(), "hash-object", "-w", "--stdin-paths"}, paths));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The same growth, each size measured in a store just maintained, as the prompt
// hook leaves it about once a day: objects and refs packed.
Dimension maintained(const char* name, const Dimension& loose) {
    return {name, loose.sizes, [grow = loose.grow](Store& store, int from, int to) {
                grow(store, from, to);
                Store::ok(store.vorn({"maintain"}));
            }};
}

const std::vector<Dimension>& dimensions() {
    static const Dimension agents{"agents", agent_sizes(), add_agents};
    static const Dimension set_aside{"set_aside", {10, 100, 1000}, add_set_aside};
    static const std::vector<Dimension> all{
        agents,
        maintained("agents_maintained", agents),
        {"agents_retired", agent_sizes(), add_retired_agents},
        set_aside,
        maintained("set_aside_maintained", set_aside),
        {"set_aside_by_syncs", {10, 100, 1000}, add_set_aside_by_syncs},
        {"history", {1, 10000, 100000}, add_history},
        {"loose_objects", {0, 8000}, add_loose_objects},
    };
    return all;
}

void BM_Growth(benchmark::State& state, const Dimension& dimension) {
    for (auto _ : state) {
        Store store;
        std::map<std::string, std::vector<double>> times;
        int size = 0;
        for (const int next : dimension.sizes) {
            dimension.grow(store, size, next);
            size = next;
            for (const auto& command : commands()) {
                const auto ms = fastest(store, command);
                if (!ms) {
                    state.SkipWithError((std::string(command.name) + " failed").c_str());
                    return;
                }
                times[command.name].push_back(*ms);
                state.counters[std::string(command.name) + "@" + std::to_string(next) + "_ms"] =
                    *ms;
            }
        }
        for (const auto& [name, curve] : times) {
            state.counters[name + "_ratio"] = curve.back() / curve.front();
        }
    }
}

void register_all() {
    for (const auto& dimension : dimensions()) {
        benchmark::RegisterBenchmark(
            ("BM_Growth/" + std::string(dimension.name)).c_str(),
            [&dimension](benchmark::State& state) { BM_Growth(state, dimension); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
