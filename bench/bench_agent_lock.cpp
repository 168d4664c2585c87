// What the per-agent lock costs. Uncontended: a payload commit through
// commit_agent_payload (which takes the lock) against the same commit and sync
// without it, and the lock alone. Contended: four writer processes sharing 100
// commits into one agent against one process making all 100, with sync off and
// with sync on against a local bare repository.
#include "bench_support.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"
#include "support/kit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
namespace sync = vorn::common::sync;
namespace tracked = vorn::common::tracked;
namespace vornery = vorn::common::vornery;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kAgent = "bench";
// commit_agent_payload's own limit for each git step of the commit.
constexpr auto kPayloadLimit = 500ms;

std::optional<std::string> git_text(const fs::path& dir, std::vector<std::string> args) {
    process::Command command{.program = "git", .args = {"-C", dir.string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = process::run(command, 30s);
    if (!result || result->timed_out || !result->output.success()) {
        return std::nullopt;
    }
    std::string text = std::move(result->output.out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A home under a temporary directory with the agent's worktree made, optionally
// syncing with a bare repository beside it. The process's git configuration and
// host lookup are pinned so that the machine's own settings neither leak in nor
// add work; the writer processes inherit them.
class Store {
  public:
    static Store* get(bool synced) {
        static std::map<bool, std::unique_ptr<Store>> stores;
        auto& store = stores[synced];
        if (!store) {
            store.reset(new Store(synced));
            if (!store->set_up()) {
                store.reset();
                return nullptr;
            }
        }
        store->enter();
        return store.get();
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const fs::path& worktree() const { return worktree_; }
    const std::string& branch() const { return branch_; }

    std::optional<std::int64_t> commit_count() const {
        const auto count = git_text(worktree_, {"rev-list", "--count", "HEAD"});
        return count ? std::optional<std::int64_t>(std::stoll(*count)) : std::nullopt;
    }

    // With sync: the remote holds what the branch holds and no sync has failed.
    bool in_step() const {
        if (!synced_) {
            return true;
        }
        const auto local = git_text(worktree_, {"rev-parse", "HEAD"});
        return local && local == git_text(remote_, {"rev-parse", branch_}) &&
               vornery::load_sync_settings().consecutive_failures == 0;
    }

  private:
    explicit Store(bool synced) : synced_(synced) {}

    void enter() const {
        vorn::bench::enter_store_root(root_);
        // Outside any git repository, as the writer processes are, so that the
        // commit stamp's queries do the same work here as there.
        fs::current_path(root_ / "home");
    }

    bool set_up() {
        fs::create_directories(root_ / "home");
        // Thousands of commits pile up loose objects: a gc that git starts on its
        // own would land on one side of a comparison only.
        std::ofstream(root_ / "gitconfig") << "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";
        enter();
        if (synced_) {
            remote_ = root_ / "remote.git";
            if (!git_text(root_, {"init", "--bare", "-q", remote_.string()})) {
                std::fprintf(stderr, "cannot create the bare repository\n");
                return false;
            }
            vornery::SyncSettings settings;
            settings.state = vornery::SyncState::Enabled;
            settings.remote_url = remote_.string();
            if (!vornery::save_sync_settings(settings)) {
                std::fprintf(stderr, "cannot save the sync settings\n");
                return false;
            }
        }
        const auto worktree = tracked::ensure_agent_worktree(kAgent);
        if (!worktree) {
            std::fprintf(stderr, "worktree: %s\n", tracked::debug_string(worktree.error()).c_str());
            return false;
        }
        worktree_ = *worktree;
        branch_ = vornery::branch_name(vornery::WorktreeKind::Agent, kAgent);
        // One commit before the clocks start; with sync it puts the branch on the
        // remote, so that every timed sync fetches, rebases and pushes alike.
        std::ofstream(worktree_ / "first.txt") << "first\n";
        const std::vector<std::string> files{"first.txt"};
        if (const auto committed = tracked::commit_agent_payload(kAgent, files, "first");
            !committed) {
            std::fprintf(stderr, "first commit: %s\n",
                         tracked::debug_string(committed.error()).c_str());
            return false;
        }
        if (!in_step()) {
            std::fprintf(stderr, "the first sync left the remote behind\n");
            return false;
        }
        return true;
    }

    bool synced_;
    vorn::test::TempDir dir_{"vorn-bench-lock"};
    fs::path root_ = dir_.path();
    fs::path remote_;
    fs::path worktree_;
    std::string branch_;
};

// A file of its own for every commit, also across repeated runs.
std::string write_new_file(const fs::path& worktree) {
    static std::int64_t written = 0;
    const std::string name = "payload-" + std::to_string(++written) + ".md";
    std::ofstream(worktree / name) << name << '\n';
    return name;
}

double min_of(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::ranges::min_element(values);
}

// Both kinds of commit in every iteration, taking turns at going first, so that a
// changing machine load falls on both alike. Each commits a new file, written
// before its clock starts. "ratio" is the locked commit's time over the unlocked.
void BM_LockedCommitOverUnlockedRatio(benchmark::State& state) {
    Store* store = Store::get(false);
    if (store == nullptr) {
        state.SkipWithError("no store (see above)");
        return;
    }
    const fs::path agent_dir = vornery::agent_dir(kAgent);
    const auto timed = [&](bool with_lock) {
        const std::vector<std::string> files{write_new_file(store->worktree())};
        const auto start = SteadyClock::now();
        bool ok = true;
        if (with_lock) {
            ok = tracked::commit_agent_payload(kAgent, files, "bench").has_value();
        } else {
            // What commit_agent_payload did before it took the lock.
            ok = tracked::commit_in_agent_worktree(kAgent, files, "bench", kPayloadLimit)
                     .has_value();
            if (ok) {
                sync::sync_after_commit(store->branch(), agent_dir);
            }
        }
        const auto elapsed = SteadyClock::now() - start;
        if (!ok) {
            state.SkipWithError(with_lock ? "the locked commit failed"
                                          : "the unlocked commit failed");
        }
        return elapsed;
    };
    vorn::bench::time_alternating(state, timed, "locked", "unlocked");
}
BENCHMARK(BM_LockedCommitOverUnlockedRatio)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(8.0)
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of);

// Taking the agent's lock and letting it go, nobody else holding it.
void BM_LockAgent(benchmark::State& state) {
    if (Store::get(false) == nullptr) {
        state.SkipWithError("no store (see above)");
        return;
    }
    for (auto _ : state) {
        auto lock = tracked::lock_agent(kAgent);
        if (!lock) {
            state.SkipWithError(("lock failed: " + debug_string(lock.error())).c_str());
            break;
        }
        benchmark::DoNotOptimize(lock);
    }
}
BENCHMARK(BM_LockAgent)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of);

// A batch of writers: how long it took and the longest any of them waited for
// the lock before one commit.
struct Batch {
    SteadyClock::duration elapsed{};
    double longest_wait_ms = 0.0;
};

// Starts `processes` writers at once, each making `commits_each` commits into the
// agent, and waits for all of them; their start and exit are on the clock.
std::optional<Batch> run_writers(int processes, int commits_each, std::string& error) {
    static std::int64_t batch_number = 0;
    // Appended, not "b" + ...: GCC 12 warns falsely (-Wrestrict) on the sum.
    std::string tag = "b";
    tag += std::to_string(++batch_number);
    const auto start = SteadyClock::now();
    std::vector<process::Child> writers;
    writers.reserve(static_cast<std::size_t>(processes));
    for (int i = 0; i < processes; ++i) {
        const process::Command command{
            .program = VORN_BENCH_LOCK_WRITER,
            .args = {std::string(kAgent), std::to_string(commits_each),
                     tag + "-w" + std::to_string(i)},
        };
        auto child = process::Child::spawn(command);
        if (!child) {
            error = "cannot start a writer: " + child.error().message();
            return std::nullopt;
        }
        writers.push_back(std::move(*child));
    }
    Batch batch;
    bool ok = true;
    for (auto& writer : writers) {
        const auto output = writer.communicate();
        double longest = 0.0;
        if (!output || !output->success() ||
            std::sscanf(output->out.c_str(), "wait_max_ms %lf", &longest) != 1) {
            ok = false;
            // Every writer's reason: the first failure may cause the others'.
            error += output ? "a writer failed: " + output->err : "cannot wait for a writer\n";
        }
        batch.longest_wait_ms = std::max(batch.longest_wait_ms, longest);
    }
    batch.elapsed = SteadyClock::now() - start;
    return ok ? std::optional(batch) : std::nullopt;
}

constexpr int kCommits = 100;
constexpr int kWriters = 4;

// Four writers sharing the commits and one making them all, taking turns at going
// first. Each batch must land all its commits (and with sync, the remote must
// hold them). "ratio" is the four writers' time over the one writer's;
// "longest_wait_ms" the longest wait for the lock before one commit of the four.
void BM_FourWritersOverOneRatio(benchmark::State& state) {
    Store* store = Store::get(state.range(0) != 0);
    if (store == nullptr) {
        state.SkipWithError("no store (see above)");
        return;
    }
    double longest_wait_ms = 0.0;

    const auto timed = [&](bool shared) {
        const auto before = store->commit_count();
        std::string error;
        const auto batch = shared ? run_writers(kWriters, kCommits / kWriters, error)
                                  : run_writers(1, kCommits, error);
        if (!batch) {
            state.SkipWithError(error.c_str());
            return SteadyClock::duration{};
        }
        const auto after = store->commit_count();
        if (!before || !after || *after - *before != kCommits || !store->in_step()) {
            state.SkipWithError("a batch did not land all its commits");
        }
        if (shared) {
            longest_wait_ms = std::max(longest_wait_ms, batch->longest_wait_ms);
        }
        return batch->elapsed;
    };
    vorn::bench::time_alternating(state, timed, "four_writers", "one_writer");
    if (state.iterations() == 0 || state.error_occurred()) {
        return;
    }
    // How long the unluckiest commit waited for the lock.
    state.counters["longest_wait_ms"] = longest_wait_ms;
}
// Argument: 0 sync off, 1 sync on against a local bare repository.
BENCHMARK(BM_FourWritersOverOneRatio)
    ->ArgName("sync")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2)
    ->Repetitions(3)
    ->ComputeStatistics("min", min_of);

}  // namespace

BENCHMARK_MAIN();
