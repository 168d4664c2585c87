// How the readings of every agent's standing and of an agent's set-aside entries
// grow with the store: agent_sync_statuses() in a store of 1 agent against one of
// 150, and list_set_aside() of an agent with 10 entries against one with 300. Each
// pair runs in alternation; "ratio" is the large store's mean over the small one's.
// The git runs are the same in both; what grows is the objects and refs git reads,
// each a file of its own until the store's own maintenance packs them, so each
// curve also runs after one.
#include "bench_support.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/tracked.hpp"
#include "support/kit.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
namespace tracked = vorn::common::tracked;
namespace vornery = vorn::common::vornery;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFewAgents = 1;
constexpr int kManyAgents = 150;
constexpr int kFewEntries = 10;
constexpr int kManyEntries = 300;

[[noreturn]] void setup_failed(const std::string& what) {
    std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
    std::abort();
}

void git(const fs::path& dir, std::vector<std::string> args) {
    process::Command command{.program = "git", .args = {"-C", dir.string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    const auto ran = process::run(command, std::nullopt);
    if (!ran || !ran->output.success()) {
        setup_failed("git " + args.front() + (ran ? ": " + ran->output.err : std::string()));
    }
}

// A home with sync on towards a bare remote beside it: every agent synced by the
// library (so its branch is on origin), and `entries` drafts set aside from the
// first agent's worktree. Each curve grows one of the two, the other held.
class Store {
  public:
    Store(int agents, int entries, bool maintained) {
        fs::create_directories(root_ / "home");
        std::ofstream(root_ / "gitconfig") << "[user]\n\tname = bench\n\temail = bench@localhost\n";
        enter();
        git(root_, {"init", "--quiet", "--bare", (root_ / "remote.git").string()});
        vornery::SyncSettings settings;
        settings.state = vornery::SyncState::Enabled;
        settings.remote_url = (root_ / "remote.git").string();
        if (!vornery::save_sync_settings(settings)) {
            setup_failed("sync settings");
        }
        for (int i = 0; i < agents; ++i) {
            const auto id = agent(i);
            if (!tracked::ensure_agent_worktree(id)) {
                setup_failed("worktree " + id);
            }
            std::ofstream(vornery::agent_dir(id) / "notes.md") << id << '\n';
            const std::vector<std::string> files{"notes.md"};
            if (!tracked::commit_agent_payload(id, files, "notes")) {
                setup_failed("commit " + id);
            }
        }
        for (int i = 0; i < entries; ++i) {
            set_aside(agent(0), "draft" + std::to_string(i) + ".md");
        }
        if (maintained) {
            if (!vorn::common::maintenance::run(std::chrono::seconds(5))) {
                setup_failed("maintenance");
            }
        }
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void enter() const { vorn::bench::enter_store_root(root_); }

    static std::string agent(int i) { return "agent" + std::to_string(i); }

  private:
    // What a sync does with a draft in the worktree before it fetches.
    static void set_aside(const std::string& id, const std::string& draft) {
        const auto worktree = vornery::agent_dir(id);
        std::ofstream(worktree / draft) << draft << '\n';
        git(worktree, {"stash", "push", "--quiet", "--include-untracked"});
    }

    vorn::test::TempDir dir_{"vorn-bench-growth-status"};
    fs::path root_ = dir_.path();
};

struct Shape {
    int agents;
    int entries;
    bool maintained;
    auto operator<=>(const Shape&) const = default;
};

Store& store_with(Shape shape) {
    static std::map<Shape, std::unique_ptr<Store>> stores;
    auto& store = stores[shape];
    if (!store) {
        store = std::make_unique<Store>(shape.agents, shape.entries, shape.maintained);
    }
    return *store;
}

// Times `read` in the large store (first side) and in the small one in turn.
template <class Read>
void time_growth(benchmark::State& state, Store& large, Store& small, Read read,
                 const std::string& large_name, const std::string& small_name) {
    const auto timed = [&](bool in_large) {
        (in_large ? large : small).enter();
        const auto start = SteadyClock::now();
        const bool ok = read();
        const auto elapsed = SteadyClock::now() - start;
        if (!ok) {
            state.SkipWithError("the reading failed");
        }
        return elapsed;
    };
    vorn::bench::time_alternating(state, timed, large_name, small_name);
}

// state.range(0): 1 when the stores have been maintained.
void BM_StatusByAgents(benchmark::State& state) {
    const bool maintained = state.range(0) != 0;
    auto& small = store_with({kFewAgents, kFewEntries, maintained});
    auto& large = store_with({kManyAgents, kFewEntries, maintained});
    time_growth(
        state, large, small,
        [] {
            const auto statuses = tracked::agent_sync_statuses();
            benchmark::DoNotOptimize(statuses);
            return statuses.has_value();
        },
        "agents" + std::to_string(kManyAgents), "agents" + std::to_string(kFewAgents));
}

void BM_SetAsideByEntries(benchmark::State& state) {
    const bool maintained = state.range(0) != 0;
    auto& small = store_with({kFewAgents, kFewEntries, maintained});
    auto& large = store_with({kFewAgents, kManyEntries, maintained});
    time_growth(
        state, large, small,
        [] {
            const auto entries = tracked::list_set_aside(Store::agent(0));
            benchmark::DoNotOptimize(entries);
            return entries.has_value();
        },
        "entries" + std::to_string(kManyEntries), "entries" + std::to_string(kFewEntries));
}

}  // namespace

BENCHMARK(BM_StatusByAgents)
    ->ArgName("maintained")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(5.0);
BENCHMARK(BM_SetAsideByEntries)
    ->ArgName("maintained")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(5.0);

BENCHMARK_MAIN();
