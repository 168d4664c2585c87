// Pull (rebase recovery, stash, fetch, rebase) and push after a commit.
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/os/file_io.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::sync {

namespace {

using detail::Worktree;

using detail::Outcome;
using detail::step_text;

// One sync: where its steps are logged, and how their outcomes are recorded.
class Run {
  public:
    // `began`: the failure record as this sync found it, for a run that may
    // overlap others; nullopt records every outcome as it comes.
    explicit Run(std::optional<FailureMark> began) : began_(std::move(began)) {}

    void record(const Outcome& outcome) {
        // Once this sync has counted a failure of its own, its later steps count as
        // they always do: the overlap rule is about other syncs' failures.
        if (began_ && !counted_) {
            counted_ = record_sync_outcome_unless_counted(outcome, *began_);
        } else {
            record_sync_outcome(outcome);
        }
    }

    SyncSteps steps;

  private:
    std::optional<FailureMark> began_;
    bool counted_ = false;
};

// The files where the rebase will put the local side over a change from
// upstream: those a merge of the two finds in conflict. Asked before the rebase,
// which leaves one history of the two.
Replaced replaced_by_rebase(const Worktree& wt, const std::string& upstream) {
    const auto merged = wt.local(
        {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", "HEAD", upstream});
    // Exit code 1 is a merge with conflicts; anything else has none to name.
    if (!merged || merged->exit_code != 1) {
        return {};
    }
    auto listed = text::nul_separated_names(merged->out);
    if (listed.size() < 2) {
        return {};
    }
    const auto commit = wt.step({"rev-parse", "--verify", "--quiet", upstream + "^{commit}"});
    if (!commit) {
        return {};
    }
    listed.erase(listed.begin());  // the merged tree
    std::ranges::sort(listed);
    listed.erase(std::ranges::unique(listed).begin(), listed.end());
    return {*commit, std::move(listed)};
}

// Whether upstream has commits that HEAD lacks; when unsure, it has.
bool has_incoming(const Worktree& wt, const std::string& upstream) {
    const auto count = wt.step({"rev-list", "--count", "HEAD.." + upstream});
    return !count || *count != "0";
}

std::expected<void, git::GitError> rebase(const Worktree& wt, const std::string& upstream,
                                          Run& run) {
    // "theirs" during a rebase is the commit being replayed, i.e. the local one.
    // Only exact renames are followed: a file deleted on one side and a new, merely
    // similar one would be paired, and the local edit written into the wrong file.
    // A local commit whose change is upstream already (two machines made the same
    // deletion) stays, empty: it was reported as made, and its message and stamp
    // would otherwise be on no branch.
    auto rebased = wt.step({"rebase", "--reapply-cherry-picks", "--empty=keep", "-X", "theirs",
                            "-X", "find-renames=100%", upstream});
    // Each stop settles the same way, commit after commit; every round either
    // replays at least one more commit or ends the loop.
    while (!rebased && rebased.error().kind() == git::GitError::Kind::Failed &&
           settle_stopped_rebase(wt.path())) {
        rebased = wt.step({"rebase", "--continue"});
    }
    run.record(rebased);
    run.steps.rebase = step_text(rebased);
    if (!rebased) {
        run.steps.replaced = {};
        // Never left stopped: the next commit would land on its detached head and
        // be lost when the rebase is undone.
        (void)abort_interrupted_rebase(wt.path(), Drafts::Drop);
        return std::unexpected(rebased.error());
    }
    return {};
}

std::expected<void, git::GitError> pull(std::string_view branch, const Worktree& wt, Run& run) {
    (void)abort_interrupted_rebase(wt.path(), Drafts::Keep, branch);
    const std::string branch_text(branch);
    // Origin's copy, until a commit healing its names takes its place.
    std::string upstream = "origin/" + branch_text;

    auto fetched = wt.step({"fetch", "origin", branch_text});
    run.steps.fetch = step_text(fetched);
    if (!fetched) {
        // A branch not yet on the remote ends here too; that is no failure to record.
        return std::unexpected(std::move(fetched.error()));
    }

    // Nothing to replay the branch onto: the worktree stays exactly as it is.
    if (!has_incoming(wt, upstream)) {
        run.record(std::string());
        return {};
    }
    upstream = detail::heal_upstream(wt, upstream, run.steps);
    const auto set_aside = detail::set_aside_for_rebase(wt, upstream, run.steps);
    if (!set_aside) {
        run.steps.rebase = "not run: what is in its way could not be set aside: " +
                           failure_reason(set_aside.error());
        return std::unexpected(set_aside.error());
    }
    run.steps.replaced = replaced_by_rebase(wt, upstream);
    auto rebased = rebase(wt, upstream, run);
    // Whatever came of the rebase: an aborted one left every path as it was.
    if (*set_aside) {
        detail::put_back(wt, branch, **set_aside, run.steps);
    }
    return rebased;
}

// Whether the repository's configuration names origin's copy as the branch's
// upstream in the words git writes; any other form reads as "no" and is written
// again, which changes nothing.
bool upstream_recorded(const fs::path& worktree, std::string_view branch) {
    const auto config = file_io::read_bytes(detail::common_dir_of(worktree) / "config");
    if (!config) {
        return false;
    }
    const std::string header = "[branch \"" + std::string(branch) + "\"]";
    const std::string merge = "merge = refs/heads/" + std::string(branch);
    bool in_section = false;
    bool remote = false;
    bool merged = false;
    std::string_view rest = *config;
    while (!rest.empty()) {
        const auto raw = text::first_line(rest);
        rest.remove_prefix(std::min(rest.size(), raw.size() + 1));
        const auto decoded = text::decode_lossy(raw);
        const auto line = text::trim(decoded);
        if (line.starts_with('[')) {
            in_section = line == header;
        } else if (in_section) {
            remote = remote || line == "remote = origin";
            merged = merged || line == merge;
        }
    }
    return remote && merged;
}

std::expected<void, git::GitError> push(std::string_view branch, const Worktree& wt, Run& run) {
    const auto pushed = wt.step({"push", "origin", std::string(branch)});
    run.record(pushed);
    run.steps.push = step_text(pushed);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    // Once per branch: status then reads every branch's ahead and behind from git
    // in one go. Not a step of the sync: a failure is tried again next time.
    if (!upstream_recorded(wt.path(), branch)) {
        const std::string name(branch);
        (void)wt.step({"branch", "--set-upstream-to=origin/" + name, "--", name});
    }
    return {};
}

}  // namespace

bool sync_due(const vornery::SyncSettings& settings, std::string_view now) {
    if (settings.state != vornery::SyncState::Enabled) {
        return false;
    }
    if (!settings.next_retry_after_ts) {
        return true;
    }
    // Stored times share one fixed-width form, so text order is time order; at
    // the stored second itself the wait is over. A time further ahead than the
    // longest wait was recorded while the clock ran fast: waiting for it could
    // stop every sync for years.
    const auto& retry = *settings.next_retry_after_ts;
    const auto latest = vornery::timestamp_plus(now, longest_retry_backoff());
    return now >= retry || retry > latest;
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    if (!sync_due(vornery::load_sync_settings(), vornery::now_timestamp())) {
        return;
    }
    (void)run_sync(branch, worktree);
}

SyncRun run_sync(std::string_view branch, const fs::path& worktree) {
    const auto began = vornery::now_timestamp();
    Run run(failure_mark(vornery::load_sync_settings()));
    const auto start = std::chrono::steady_clock::now();
    // One git for the whole sync, given the worktree once.
    const auto wt = Worktree::at(worktree);
    const auto not_run = [&] {
        return std::expected<void, git::GitError>(std::unexpect, wt.error());
    };
    auto pulled = wt ? pull(branch, *wt, run) : not_run();
    // Also after a failed fetch or a stopped rebase: a new branch is created by
    // the push, and a rejected push is what gets recorded.
    auto pushed = wt ? push(branch, *wt, run) : not_run();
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
    const auto wt = Worktree::at(worktree);
    if (!wt) {
        return std::unexpected(wt.error());
    }
    Run run(std::nullopt);
    return pull(branch, *wt, run);
}

std::expected<void, git::GitError> sync_push(std::string_view branch, const fs::path& worktree) {
    const auto wt = Worktree::at(worktree);
    if (!wt) {
        return std::unexpected(wt.error());
    }
    Run run(std::nullopt);
    return push(branch, *wt, run);
}

}  // namespace vorn::common::sync
