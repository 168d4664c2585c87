// Cost of the tracked store's hot paths: a payload commit against the bare git
// commands it is made of, and how worktree ensure and commit grow with the
// number of agents in the store.
#include "bench_support.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "support/kit.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
namespace tracked = vorn::common::tracked;
namespace vornery = vorn::common::vornery;
using namespace std::chrono_literals;

// A store under a temporary directory with `agents` agent worktrees. The
// process's git configuration and host lookup are pinned so that the machine's
// own settings neither leak in nor add work.
class Store {
  public:
    explicit Store(int agents) {
        fs::create_directories(root_ / "home");
        std::ofstream(root_ / "gitconfig").flush();
        enter();
        for (int i = 0; i < agents; ++i) {
            if (!tracked::ensure_agent_worktree(agent(i))) {
                std::fprintf(stderr, "cannot create worktree %d\n", i);
                std::abort();
            }
        }
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void enter() const { vorn::bench::enter_store_root(root_); }

    static std::string agent(int i) { return "agent" + std::to_string(i); }

  private:
    vorn::test::TempDir dir_{"vorn-bench"};
    fs::path root_ = dir_.path();
};

Store& store_with(int agents) {
    static std::map<int, std::unique_ptr<Store>> stores;
    auto& store = stores[agents];
    if (!store) {
        store = std::make_unique<Store>(agents);
    }
    store->enter();
    return *store;
}

// A new payload each time, also across repeated runs of a benchmark, so every
// commit has a change to record.
void write_payload(const fs::path& worktree) {
    static std::int64_t written = 0;
    std::ofstream(worktree / "payload.md") << "payload " << ++written << "\n";
}

// Trimmed standard output of a git run that succeeded, with its index at `index`
// when one is given.
std::optional<std::string> git_out(const fs::path& dir, std::vector<std::string> args,
                                   const std::string& index = {}) {
    process::Command command{.program = "git", .args = {"-C", dir.string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    if (!index.empty()) {
        command.set_env = {{"GIT_INDEX_FILE", index}};
    }
    auto result = process::run(command, 500ms);
    if (!result || result->timed_out || !result->output.success()) {
        return std::nullopt;
    }
    auto out = result->output.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

bool git(const fs::path& dir, std::vector<std::string> args) {
    return git_out(dir, std::move(args)).has_value();
}

// The commands of one payload commit, started straight through the process layer
// in the library's order: prune(s), the three stamp questions, the tip, the tree
// built in an index of the commit's own, the worktree's index set to that tree,
// commit and ref.
bool direct_commit(const fs::path& repo, const fs::path& worktree, int prunes) {
    const fs::path here = fs::current_path();
    bool ok = true;
    for (int i = 0; i < prunes; ++i) {
        ok &= git(repo, {"worktree", "prune"});
    }
    git(here, {"rev-parse", "--show-toplevel"});
    git(here, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"});
    git(here, {"log", "-1", "--pretty=%s"});
    const auto head = git_out(worktree, {"rev-parse", "--verify", "HEAD"});
    const auto index = (fs::temp_directory_path() / "vorn-bench-index").string();
    ok &= head && git_out(worktree, {"read-tree", *head}, index).has_value();
    ok &= git_out(worktree, {"add", "--all", "--", "payload.md"}, index).has_value();
    ok &= git_out(worktree, {"diff-index", "--cached", "-z", "--name-status", *head}, index)
              .has_value();
    const auto tree = git_out(worktree, {"write-tree"}, index);
    ok &= tree && git(worktree, {"reset", "--quiet", *tree, "--", "payload.md"});
    const auto commit =
        tree && head ? git_out(worktree, {"-c", "user.name=qel-bootstrap", "-c",
                                          "user.email=qel-bootstrap@localhost", "commit-tree",
                                          *tree, "-p", *head, "-m", "bench\n\nMachine: bench-host"})
                     : std::nullopt;
    ok &= commit && git(worktree, {"update-ref", "HEAD", *commit, *head});
    return ok;
}

void BM_CommitAgentPayload(benchmark::State& state) {
    store_with(static_cast<int>(state.range(0)));
    const fs::path worktree = vornery::agent_dir(Store::agent(0));
    const std::vector<std::string> files{"payload.md"};
    for (auto _ : state) {
        write_payload(worktree);
        if (auto committed = tracked::commit_agent_payload(Store::agent(0), files, "bench");
            !committed) {
            state.SkipWithError(("commit failed: " + debug_string(committed.error())).c_str());
            break;
        }
    }
}

void BM_DirectGitCommit(benchmark::State& state) {
    store_with(1);
    const int prunes = static_cast<int>(state.range(0));
    const fs::path worktree = vornery::agent_dir(Store::agent(0));
    const fs::path repo = vornery::seed_dir();
    for (auto _ : state) {
        write_payload(worktree);
        if (!direct_commit(repo, worktree, prunes)) {
            state.SkipWithError("git failed");
            break;
        }
    }
}

// Library and bare commands in alternation, so that a changing machine load
// falls on both alike; the counters give each side's mean and their ratio.
void BM_PayloadOverheadRatio(benchmark::State& state) {
    store_with(1);
    const int prunes = static_cast<int>(state.range(0));
    const fs::path worktree = vornery::agent_dir(Store::agent(0));
    const fs::path repo = vornery::seed_dir();
    const std::vector<std::string> files{"payload.md"};
    using clock = std::chrono::steady_clock;
    clock::duration library{};
    clock::duration direct{};
    for (auto _ : state) {
        write_payload(worktree);
        const auto start = clock::now();
        const bool library_ok =
            tracked::commit_agent_payload(Store::agent(0), files, "bench").has_value();
        const auto middle = clock::now();
        write_payload(worktree);
        const bool direct_ok = direct_commit(repo, worktree, prunes);
        const auto end = clock::now();
        if (!library_ok || !direct_ok) {
            state.SkipWithError("commit failed");
            break;
        }
        library += middle - start;
        direct += end - middle;
    }
    vorn::bench::report_ratio(state, library, direct);
}

void BM_EnsureAgentWorktree(benchmark::State& state) {
    store_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto worktree = tracked::ensure_agent_worktree(Store::agent(0));
        if (!worktree) {
            state.SkipWithError("ensure failed");
            break;
        }
        benchmark::DoNotOptimize(worktree);
    }
}

}  // namespace

BENCHMARK(BM_CommitAgentPayload)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The listed sequence has one prune; the library's ensure path prunes twice
// (once for the repository, once for the worktree), so both are measured.
BENCHMARK(BM_DirectGitCommit)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PayloadOverheadRatio)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5.0);
BENCHMARK(BM_EnsureAgentWorktree)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
