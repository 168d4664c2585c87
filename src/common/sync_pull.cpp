// Pull (rebase recovery, stash, fetch, rebase) and push after a commit.
#include "common/sync.hpp"
#include "common/sync_detail.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::common::sync {

namespace {

std::string step_text(const std::expected<std::string, git::GitError>& outcome) {
    return outcome ? "ok" : failure_reason(outcome.error());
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
    SyncLogEntry entry{.ts = vornery::now_timestamp(), .branch = std::string(branch)};
    const auto start = std::chrono::steady_clock::now();
    auto pulled = sync_pull(branch, worktree, entry.steps);
    // Also after a failed fetch or a stopped rebase: a new branch is created by
    // the push, and a rejected push is what gets recorded.
    auto pushed = sync_push(branch, worktree, entry.steps);
    entry.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    (void)append_sync_log(entry);
    return {std::move(pulled), std::move(pushed), std::move(entry.steps)};
}

std::expected<void, git::GitError> sync_pull(std::string_view branch, const fs::path& worktree) {
    SyncSteps unused;
    return sync_pull(branch, worktree, unused);
}

std::expected<void, git::GitError> sync_pull(std::string_view branch, const fs::path& worktree,
                                             SyncSteps& steps) {
    (void)abort_interrupted_rebase(worktree);
    const auto dir = detail::path_text(worktree);
    const std::string branch_text(branch);

    // Never re-applied: leftovers stay in the stash rather than block the rebase.
    const std::array<std::string, 4> stash_args{"-C", dir, "stash", "--include-untracked"};
    const auto stashed = git::run_git(stash_args, std::nullopt, detail::kLongLimit);
    steps.stash = step_text(stashed);

    const std::array<std::string, 5> fetch_args{"-C", dir, "fetch", "origin", branch_text};
    auto fetched = git::run_git(fetch_args, std::nullopt, detail::kLongLimit);
    steps.fetch = step_text(fetched);
    if (!fetched) {
        // A branch not yet on the remote ends here too; that is no failure to record.
        return std::unexpected(std::move(fetched.error()));
    }

    // "theirs" during a rebase is the commit being replayed, i.e. the local one.
    // Only exact renames are followed: a file deleted on one side and a new, merely
    // similar one would be paired, and the local edit written into the wrong file.
    const std::array<std::string, 8> rebase_args{
        "-C", dir, "rebase", "-X", "theirs", "-X", "find-renames=100%", "origin/" + branch_text};
    const std::array<std::string, 4> continue_args{"-C", dir, "rebase", "--continue"};
    auto rebased = git::run_git(rebase_args, std::nullopt, detail::kLongLimit);
    // Each stop settles the same way, commit after commit; every round either
    // replays at least one more commit or ends the loop.
    while (!rebased && rebased.error().kind() == git::GitError::Kind::Failed &&
           settle_stopped_rebase(worktree)) {
        rebased = git::run_git(continue_args, std::nullopt, detail::kLongLimit);
    }
    record_sync_outcome(rebased);
    steps.rebase = step_text(rebased);
    if (!rebased) {
        // Never left stopped: the next commit would land on its detached head and
        // be lost when the rebase is undone.
        (void)abort_interrupted_rebase(worktree);
        return std::unexpected(rebased.error());
    }
    return {};
}

std::expected<void, git::GitError> sync_push(std::string_view branch, const fs::path& worktree) {
    SyncSteps unused;
    return sync_push(branch, worktree, unused);
}

std::expected<void, git::GitError> sync_push(std::string_view branch, const fs::path& worktree,
                                             SyncSteps& steps) {
    const std::array<std::string, 5> push_args{"-C", detail::path_text(worktree), "push", "origin",
                                               std::string(branch)};
    const auto pushed = git::run_git(push_args, std::nullopt, detail::kLongLimit);
    record_sync_outcome(pushed);
    steps.push = step_text(pushed);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    return {};
}

}  // namespace vorn::common::sync
