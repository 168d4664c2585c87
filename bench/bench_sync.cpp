// What the sync engine costs beyond its git commands: one sync of one new commit
// through sync_after_commit, over git:// on 127.0.0.1, against the same git
// commands started one after another straight through the process layer. With
// nothing new on the remote those are a fetch, a count of the incoming commits and
// a push: no file of the worktree is touched.
#include "bench_support.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"
#include "support/kit.hpp"
#include "support/servers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
namespace servers = vorn::test::servers;
namespace sync = vorn::common::sync;
namespace tracked = vorn::common::tracked;
namespace vornery = vorn::common::vornery;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kAgent = "bench";

std::optional<process::Output> git(const fs::path& dir, std::vector<std::string> args) {
    process::Command command{.program = "git", .args = {"-C", dir.string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto child = process::Child::spawn(command);
    if (!child) {
        return std::nullopt;
    }
    child->feed_input();
    auto output = child->communicate();
    if (!output) {
        return std::nullopt;
    }
    return std::move(*output);
}

bool git_ok(const fs::path& dir, std::vector<std::string> args) {
    const auto output = git(dir, std::move(args));
    return output && output->success();
}

std::string git_text(const fs::path& dir, std::vector<std::string> args) {
    const auto output = git(dir, std::move(args));
    std::string text = output && output->success() ? output->out : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A home under a temporary directory whose agent worktree syncs with a bare
// repository served by git's daemon. The process's git configuration is pinned
// so that the machine's own settings neither leak in nor add work.
class SyncedStore {
  public:
    static SyncedStore* get() {
        static const std::unique_ptr<SyncedStore> store = make();
        return store.get();
    }
    SyncedStore(const SyncedStore&) = delete;
    SyncedStore& operator=(const SyncedStore&) = delete;

    const fs::path& worktree() const { return worktree_; }
    const fs::path& remote() const { return remote_; }
    const std::string& branch() const { return branch_; }

    // One commit that the remote does not have yet, made with plain git.
    bool commit_new_payload() {
        const std::string text = "payload " + std::to_string(++written_) + "\n";
        std::ofstream(worktree_ / "payload.md") << text;
        return git_ok(worktree_, {"add", "--", "payload.md"}) &&
               git_ok(worktree_, {"-c", "user.name=bench", "-c", "user.email=bench@localhost",
                                  "commit", "-q", "-m", text, "--", "payload.md"});
    }

    // The remote holds exactly what the worktree's branch holds.
    bool in_step() const {
        const std::string local = git_text(worktree_, {"rev-parse", "HEAD"});
        return !local.empty() && local == git_text(remote_, {"rev-parse", branch_});
    }

  private:
    SyncedStore() = default;

    static std::unique_ptr<SyncedStore> make() {
        std::unique_ptr<SyncedStore> store(new SyncedStore());
        if (!store->set_up()) {
            return nullptr;
        }
        return store;
    }

    bool set_up() {
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "served");
        std::ofstream(root_ / "gitconfig").flush();
        vorn::bench::enter_store_root(root_);

        if (const auto missing = servers::GitDaemon::unavailable()) {
            std::fprintf(stderr, "%s\n", missing->c_str());
            return false;
        }
        try {
            remote_ = servers::bare_repo(root_ / "served", "bench.git");
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "bare repository: %s\n", error.what());
            return false;
        }
        auto daemon = servers::GitDaemon::start(root_ / "served");
        if (!daemon) {
            std::fprintf(stderr, "git daemon: %s\n", daemon.error().c_str());
            return false;
        }
        daemon_.emplace(std::move(*daemon));

        vornery::SyncSettings settings;
        settings.state = vornery::SyncState::Enabled;
        settings.remote_url = daemon_->url("bench.git");
        if (!vornery::save_sync_settings(settings)) {
            return false;
        }
        const auto worktree = tracked::ensure_agent_worktree(kAgent);
        if (!worktree) {
            std::fprintf(stderr, "worktree: %s\n", tracked::debug_string(worktree.error()).c_str());
            return false;
        }
        worktree_ = *worktree;
        branch_ = vornery::branch_name(vornery::WorktreeKind::Agent, kAgent);
        // The branch exists on the remote before the first timed sync, so that
        // every iteration of both kinds does the same work.
        return commit_new_payload() && git_ok(worktree_, {"push", "-q", "origin", branch_}) &&
               git_ok(worktree_, {"fetch", "-q", "origin", branch_});
    }

    vorn::test::TempDir dir_{"vorn-bench-sync"};
    fs::path root_ = dir_.path();
    // Declared after the folder: the daemon stops before its folder goes.
    std::optional<servers::GitDaemon> daemon_;
    fs::path remote_;
    fs::path worktree_;
    std::string branch_;
    std::int64_t written_ = 0;
};

bool direct_sync(const fs::path& worktree, const std::string& branch) {
    return git_ok(worktree, {"fetch", "origin", branch}) &&
           git_text(worktree, {"rev-list", "--count", "HEAD..origin/" + branch}) == "0" &&
           git_ok(worktree, {"push", "origin", branch});
}

bool library_sync(const fs::path& worktree, const std::string& branch) {
    sync::sync_after_commit(branch, worktree);
    // The engine reports nothing; a failure shows in the settings it records.
    return vornery::load_sync_settings().consecutive_failures == 0;
}

// Both kinds of sync in every iteration, taking turns at going first, so that a
// changing machine load falls on both alike. Each sync has one new commit to
// push, made before its clock starts. "ratio" is the library's time over the
// direct commands'.
void BM_SyncAfterCommitOverDirectRatio(benchmark::State& state) {
    SyncedStore* store = SyncedStore::get();
    if (store == nullptr) {
        state.SkipWithError("no synced store (see above)");
        return;
    }
    const fs::path& worktree = store->worktree();
    const std::string& branch = store->branch();
    const auto timed = [&](bool use_library) {
        if (!store->commit_new_payload()) {
            state.SkipWithError("cannot make a commit");
            return SteadyClock::duration{};
        }
        const auto start = SteadyClock::now();
        const bool ok =
            use_library ? library_sync(worktree, branch) : direct_sync(worktree, branch);
        const auto elapsed = SteadyClock::now() - start;
        if (!ok || !store->in_step()) {
            state.SkipWithError(use_library ? "the library's sync failed"
                                            : "the direct commands failed");
        }
        return elapsed;
    };
    vorn::bench::time_alternating(state, timed, "library", "direct");
}
BENCHMARK(BM_SyncAfterCommitOverDirectRatio)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(30.0);

}  // namespace

BENCHMARK_MAIN();
