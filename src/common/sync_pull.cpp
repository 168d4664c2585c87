// Pull (rebase recovery, stash, fetch, rebase) and push after a commit.
#include "common/sync.hpp"
#include "common/sync_detail.hpp"

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::common::sync {

namespace {

using Outcome = std::expected<std::string, git::GitError>;

std::string step_text(const Outcome& outcome) {
    return outcome ? "ok" : failure_reason(outcome.error());
}

// One sync: where its steps are logged, and how their outcomes are recorded.
class Run {
  public:
    // `began`: when this sync started, for a run that may overlap others; nullopt
    // records every outcome as it comes.
    explicit Run(std::optional<std::string> began) : began_(std::move(began)) {}

    void record(const Outcome& outcome) {
        // Once this sync has counted a failure of its own, its later steps count as
        // they always do: the overlap rule is about other syncs' failures.
        if (began_ && !counted_) {
            counted_ = record_sync_outcome_since(outcome, *began_);
        } else {
            record_sync_outcome(outcome);
        }
    }

    SyncSteps steps;

  private:
    std::optional<std::string> began_;
    bool counted_ = false;
};

Outcome run_step(const std::string& dir, std::initializer_list<std::string_view> args) {
    std::vector<std::string> command{"-C", dir};
    command.insert(command.end(), args.begin(), args.end());
    return git::run_git(command, std::nullopt, detail::kLongLimit);
}

// Sets the worktree's uncommitted work aside in the shared stash. An index that git
// cannot stash (a killed git may leave one holding a path both as a file and as a
// folder) is rebuilt from HEAD, every file in the worktree kept, and the stash tried
// once more: otherwise every later sync would stop right here.
void stash_changes(const std::string& dir, Run& run) {
    const auto stash_lock = lock_stash_list();
    if (!stash_lock) {
        // Not stashed: the rebase then refuses a worktree with changes, and says so.
        run.steps.stash = stash_lock.error().busy() ? "busy: the stash list stayed locked"
                                                    : "io: " + stash_lock.error().error.message();
        return;
    }
    auto stashed = run_step(dir, {"stash", "--include-untracked"});
    if (!stashed && stashed.error().kind() == git::GitError::Kind::Failed) {
        const auto reset = run_step(dir, {"reset", "--quiet", "--mixed"});
        run.steps.index_reset = step_text(reset);
        if (reset) {
            stashed = run_step(dir, {"stash", "--include-untracked"});
        }
    }
    run.steps.stash = step_text(stashed);
}

std::expected<void, git::GitError> pull(std::string_view branch, const fs::path& worktree,
                                        Run& run) {
    (void)abort_interrupted_rebase(worktree);
    const auto dir = detail::path_text(worktree);
    const std::string branch_text(branch);

    // Never re-applied: leftovers stay in the stash rather than block the rebase.
    stash_changes(dir, run);

    auto fetched = run_step(dir, {"fetch", "origin", branch_text});
    run.steps.fetch = step_text(fetched);
    if (!fetched) {
        // A branch not yet on the remote ends here too; that is no failure to record.
        return std::unexpected(std::move(fetched.error()));
    }

    // "theirs" during a rebase is the commit being replayed, i.e. the local one.
    // Only exact renames are followed: a file deleted on one side and a new, merely
    // similar one would be paired, and the local edit written into the wrong file.
    // A local commit whose change is upstream already (two machines made the same
    // deletion) stays, empty: it was reported as made, and its message and stamp
    // would otherwise be on no branch.
    auto rebased = run_step(dir, {"rebase", "--reapply-cherry-picks", "--empty=keep", "-X",
                                  "theirs", "-X", "find-renames=100%", "origin/" + branch_text});
    // Each stop settles the same way, commit after commit; every round either
    // replays at least one more commit or ends the loop.
    while (!rebased && rebased.error().kind() == git::GitError::Kind::Failed &&
           settle_stopped_rebase(worktree)) {
        rebased = run_step(dir, {"rebase", "--continue"});
    }
    run.record(rebased);
    run.steps.rebase = step_text(rebased);
    if (!rebased) {
        // Never left stopped: the next commit would land on its detached head and
        // be lost when the rebase is undone.
        (void)abort_interrupted_rebase(worktree);
        return std::unexpected(rebased.error());
    }
    return {};
}

std::expected<void, git::GitError> push(std::string_view branch, const fs::path& worktree,
                                        Run& run) {
    const auto pushed = run_step(detail::path_text(worktree), {"push", "origin", branch});
    run.record(pushed);
    run.steps.push = step_text(pushed);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    return {};
}

}  // namespace

bool sync_due(const vornery::SyncSettings& settings, std::string_view now) {
    if (settings.state != vornery::SyncState::Enabled) {
        return false;
    }
    // Stored times share one fixed-width form, so text order is time order; at
    // the stored second itself the wait is over.
    return !settings.next_retry_after_ts || now >= *settings.next_retry_after_ts;
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    if (!sync_due(vornery::load_sync_settings(), vornery::now_timestamp())) {
        return;
    }
    (void)run_sync(branch, worktree);
}

SyncRun run_sync(std::string_view branch, const fs::path& worktree) {
    const auto began = vornery::now_timestamp();
    Run run(began);
    const auto start = std::chrono::steady_clock::now();
    auto pulled = pull(branch, worktree, run);
    // Also after a failed fetch or a stopped rebase: a new branch is created by
    // the push, and a rejected push is what gets recorded.
    auto pushed = push(branch, worktree, run);
    const SyncLogEntry entry{
        .ts = began,
        .branch = std::string(branch),
        .steps = run.steps,
        .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count(),
    };
    (void)append_sync_log(entry);
    return {std::move(pulled), std::move(pushed), entry.steps};
}

std::expected<void, git::GitError> sync_pull(std::string_view branch, const fs::path& worktree) {
    Run run(std::nullopt);
    return pull(branch, worktree, run);
}

std::expected<void, git::GitError> sync_push(std::string_view branch, const fs::path& worktree) {
    Run run(std::nullopt);
    return push(branch, worktree, run);
}

std::expected<file_lock::FileLock, file_lock::LockFailure> lock_stash_list() {
    return file_lock::FileLock::acquire(vornery::lock_path("stash"), kStashListWait);
}

}  // namespace vorn::common::sync
