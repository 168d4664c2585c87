// Pull (rebase recovery, stash, fetch, rebase) and push after a commit.
#include "core/base/text.hpp"
#include "core/git/git_command.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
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

using RawOutcome = std::expected<process::Output, git::GitError>;

RawOutcome run_raw(const std::string& dir, std::initializer_list<std::string_view> args,
                   std::optional<std::string_view> input = std::nullopt) {
    std::vector<std::string> command{"-C", dir, "--literal-pathspecs"};
    command.insert(command.end(), args.begin(), args.end());
    return git::run_git_raw(command, input, detail::kShortLimit);
}

// A raw run as a step outcome: exit code 0 alone is success.
Outcome as_outcome(RawOutcome raw) {
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    if (!raw->success()) {
        return std::unexpected(git::GitError::failed(text::decode_lossy(raw->err)));
    }
    return std::move(raw->out);
}

// The names of a "-z" listing.
std::vector<std::string> names_of(std::string_view listing) {
    std::vector<std::string> names;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        if (end != 0) {
            names.emplace_back(listing.substr(0, end));
        }
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    }
    return names;
}

std::string nul_separated(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        joined.append(path).push_back('\0');
    }
    return joined;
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

// Whether `path`, or a folder it is in, or something inside it, is among `paths`.
bool meets(const std::set<std::string, std::less<>>& paths, std::string_view path) {
    if (paths.contains(path)) {
        return true;
    }
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        if (paths.contains(path.substr(0, slash))) {
            return true;
        }
    }
    const std::string folder = std::string(path) + '/';
    const auto inside = paths.lower_bound(folder);
    return inside != paths.end() && inside->starts_with(folder);
}

// No stash takes ignored files, and the rebase overwrites (or deletes) any that
// the incoming history has a say about: those are set aside, in an entry of their
// own, before it runs.
Outcome set_aside_ignored_in_the_way(const std::string& dir, const std::string& upstream) {
    auto ignored =
        as_outcome(run_raw(dir, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard"}));
    if (!ignored || ignored->empty()) {
        return ignored;
    }
    auto incoming = as_outcome(
        run_raw(dir, {"diff", "--name-only", "--no-renames", "-z", "HEAD", upstream, "--"}));
    if (!incoming) {
        return incoming;
    }
    const auto changed_names = names_of(*incoming);
    const std::set<std::string, std::less<>> changed(changed_names.begin(), changed_names.end());
    std::vector<std::string> in_the_way;
    for (auto& path : names_of(*ignored)) {
        if (meets(changed, path)) {
            in_the_way.push_back(std::move(path));
        }
    }
    if (in_the_way.empty()) {
        return std::string();
    }
    const auto stash_lock = lock_stash_list();
    if (!stash_lock) {
        return std::unexpected(git::GitError::io(stash_lock.error().error));
    }
    return as_outcome(
        run_raw(dir,
                {"stash", "push", "--all", "--quiet", "-m", "ignored files in the way of a sync",
                 "--pathspec-from-file=-", "--pathspec-file-nul"},
                nul_separated(in_the_way)));
}

// The files where the rebase will put the local side over a change from
// upstream: those a merge of the two finds in conflict. Asked before the rebase,
// which leaves one history of the two.
Replaced replaced_by_rebase(const std::string& dir, const std::string& upstream) {
    const auto merged = run_raw(dir, {"merge-tree", "--write-tree", "--name-only", "--no-messages",
                                      "-z", "HEAD", upstream});
    // Exit code 1 is a merge with conflicts; anything else has none to name.
    if (!merged || merged->exit_code != 1) {
        return {};
    }
    auto listed = names_of(merged->out);
    if (listed.size() < 2) {
        return {};
    }
    const auto commit = run_step(dir, {"rev-parse", "--verify", "--quiet", upstream + "^{commit}"});
    if (!commit) {
        return {};
    }
    listed.erase(listed.begin());  // the merged tree
    std::ranges::sort(listed);
    listed.erase(std::ranges::unique(listed).begin(), listed.end());
    return {*commit, std::move(listed)};
}

// Whether upstream has commits that HEAD lacks; when unsure, it has.
bool has_incoming(const std::string& dir, const std::string& upstream) {
    const auto count = run_step(dir, {"rev-list", "--count", "HEAD.." + upstream});
    return !count || *count != "0";
}

std::expected<void, git::GitError> pull(std::string_view branch, const fs::path& worktree,
                                        Run& run) {
    (void)abort_interrupted_rebase(worktree);
    const auto dir_text = detail::dir_argument(worktree);
    if (!dir_text) {
        return std::unexpected(dir_text.error());
    }
    const std::string& dir = *dir_text;
    const std::string branch_text(branch);
    // Origin's copy, until a commit healing its names takes its place.
    std::string upstream = "origin/" + branch_text;

    // Never re-applied: leftovers stay in the stash rather than block the rebase.
    stash_changes(dir, run);

    auto fetched = run_step(dir, {"fetch", "origin", branch_text});
    run.steps.fetch = step_text(fetched);
    if (!fetched) {
        // A branch not yet on the remote ends here too; that is no failure to record.
        return std::unexpected(std::move(fetched.error()));
    }

    if (has_incoming(dir, upstream)) {
        upstream = detail::heal_upstream(dir, upstream, run.steps);
        // Not set aside, they would be overwritten: no rebase then.
        const auto set_aside = set_aside_ignored_in_the_way(dir, upstream);
        if (!set_aside) {
            run.steps.rebase =
                "not run: ignored files in the way could not be set aside: " + step_text(set_aside);
            return std::unexpected(set_aside.error());
        }
        run.steps.replaced = replaced_by_rebase(dir, upstream);
    }

    // "theirs" during a rebase is the commit being replayed, i.e. the local one.
    // Only exact renames are followed: a file deleted on one side and a new, merely
    // similar one would be paired, and the local edit written into the wrong file.
    // A local commit whose change is upstream already (two machines made the same
    // deletion) stays, empty: it was reported as made, and its message and stamp
    // would otherwise be on no branch.
    auto rebased = run_step(dir, {"rebase", "--reapply-cherry-picks", "--empty=keep", "-X",
                                  "theirs", "-X", "find-renames=100%", upstream});
    // Each stop settles the same way, commit after commit; every round either
    // replays at least one more commit or ends the loop.
    while (!rebased && rebased.error().kind() == git::GitError::Kind::Failed &&
           settle_stopped_rebase(worktree)) {
        rebased = run_step(dir, {"rebase", "--continue"});
    }
    run.record(rebased);
    run.steps.rebase = step_text(rebased);
    if (!rebased) {
        run.steps.replaced = {};
        // Never left stopped: the next commit would land on its detached head and
        // be lost when the rebase is undone.
        (void)abort_interrupted_rebase(worktree);
        return std::unexpected(rebased.error());
    }
    return {};
}

// Whether the repository's configuration names origin's copy as the branch's
// upstream in the words git writes; any other form reads as "no" and is written
// again, which changes nothing.
bool upstream_recorded(const fs::path& worktree, std::string_view branch) {
    const auto gitdirs = git::linked_gitdirs(worktree);
    fs::path common = gitdirs.empty() ? worktree / ".git" : gitdirs.front();
    if (const auto written = file_io::read_bytes(common / "commondir")) {
        common = common / os_text::path_from_utf8_lossy(text::trim(text::decode_lossy(*written)));
    }
    const auto config = file_io::read_bytes(common / "config");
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

std::expected<void, git::GitError> push(std::string_view branch, const fs::path& worktree,
                                        Run& run) {
    const auto dir_text = detail::dir_argument(worktree);
    if (!dir_text) {
        return std::unexpected(dir_text.error());
    }
    const std::string& dir = *dir_text;
    const auto pushed = run_step(dir, {"push", "origin", branch});
    run.record(pushed);
    run.steps.push = step_text(pushed);
    if (!pushed) {
        return std::unexpected(pushed.error());
    }
    // Once per branch: status then reads every branch's ahead and behind from git
    // in one go. Not a step of the sync: a failure is tried again next time.
    if (!upstream_recorded(worktree, branch)) {
        const std::string name(branch);
        (void)run_step(dir, {"branch", "--set-upstream-to=origin/" + name, "--", name});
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
