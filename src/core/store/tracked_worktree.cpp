// Agent and project worktrees: created on first use and repaired on the way when
// a lock, a leftover branch or a pre-populated directory stands in the way.
#include "core/git/git.hpp"
#include "core/home/vornery.hpp"
#include "core/os/console.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"
#include "core/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::common::tracked {

namespace {

// An empty lock this old belongs to a git that died, not to one still running.
constexpr std::chrono::seconds kStaleLockAge{60};

bool has_entry(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void prune(const git::Git& repo) {
    (void)repo.with_limit(detail::kQuickLimit).run({"worktree", "prune"});
}

bool is_stale(const fs::path& lock) {
    std::error_code error;
    const auto size = fs::file_size(lock, error);
    if (error || size != 0) {
        return false;
    }
    const auto modified = fs::last_write_time(lock, error);
    if (error) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        fs::file_time_type::clock::now() - modified);
    return age > kStaleLockAge;
}

// Never fails the ensure: the worst outcome is a warning and a lock left in place.
void clear_stale_lock(const fs::path& repo, std::string_view id) {
    const fs::path lock = repo / "worktrees" / id / "index.lock";
    if (!is_stale(lock)) {
        return;
    }
    std::error_code error;
    if (!fs::remove(lock, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    const auto shown = vornery::normalize_path(lock);
    if (error) {
        console::write_line("WARNING: failed to remove stale index.lock at " + shown + ": " +
                            error.message() + " (continuing)");
    } else {
        console::write_line("tracked: removed stale index.lock at " + shown +
                            " (>60s old, 0 bytes)");
    }
}

// The default mapping, but with the step's own words for a time-out.
TrackedError add_error(const git::GitError& error, std::string_view timeout_text) {
    if (error.kind() == git::GitError::Kind::TimedOut) {
        return TrackedError::git_failed(std::string(timeout_text));
    }
    return TrackedError::from(error);
}

struct Placement {
    git::Git repo;
    fs::path worktree;
    std::string target;
    std::string branch;
};

bool succeeds(const fs::path& dir, std::vector<std::string> args) {
    const auto git = git::Git::in(dir, detail::kSetupLimit);
    return git && git->run(std::move(args)).has_value();
}

// A HEAD that left the worktree's branch (a checkout of the user's) goes back to
// it when no commit is left behind that way: the branch holds HEAD's commit, or
// HEAD only adds commits to it, which the branch then takes. A rebase in progress
// is left to be undone, which puts HEAD back by itself.
void return_to_branch(const Placement& place) {
    const auto head = git::symbolic_head(place.worktree);
    if ((head && *head == "refs/heads/" + place.branch) ||
        sync::gitdir_rebase_in_progress(place.worktree)) {
        return;
    }
    if (succeeds(place.worktree, {"merge-base", "--is-ancestor", "HEAD", place.branch})) {
        (void)succeeds(place.worktree, {"switch", "--quiet", place.branch});
    } else if (succeeds(place.worktree, {"merge-base", "--is-ancestor", place.branch, "HEAD"})) {
        (void)succeeds(place.worktree, {"checkout", "--quiet", "-B", place.branch});
    }
}

bool branch_exists(const Placement& place) {
    return place.repo.run({"rev-parse", "--verify", "--quiet", "refs/heads/" + place.branch})
        .has_value();
}

std::expected<fs::path, TrackedError> add_on_existing_branch(const Placement& place) {
    prune(place.repo);
    auto added = place.repo.run({"worktree", "add", place.target, place.branch});
    if (added) {
        return place.worktree;
    }
    const auto& error = added.error();
    if (error.kind() != git::GitError::Kind::Failed) {
        return std::unexpected(add_error(error, "worktree add (fallback) timed out"));
    }
    const auto& text = error.stderr_text();
    std::error_code status_error;
    const bool plain_directory =
        fs::is_directory(place.worktree, status_error) && !has_entry(place.worktree / ".git");
    if (detail::mentions(text, "already exists") && plain_directory) {
        auto salvaged = salvage_worktree(place.repo.dir(), place.target, place.branch,
                                         place.worktree, detail::kSetupLimit);
        if (salvaged) {
            return std::move(*salvaged);
        }
    }
    return std::unexpected(TrackedError::worktree_failed(text));
}

// Makes the worktree that is not there; the caller holds the worktrees' lock.
std::expected<fs::path, TrackedError> add_worktree(const Placement& place) {
    // What deleted worktrees left is pruned only where one is made: the prune
    // reads every worktree's records, which would make each ensure of a worktree
    // that is there cost as many reads as the store has agents.
    prune(place.repo);
    if (!detail::has_seed_branch(place.repo)) {
        if (auto seeded = detail::ensure_seed_branch(place.repo); !seeded) {
            return std::unexpected(std::move(seeded.error()));
        }
    }
    auto added = place.repo.run({"worktree", "add", place.target, "-b", place.branch, "main"});
    if (added) {
        return place.worktree;
    }
    const auto& error = added.error();
    if (error.kind() != git::GitError::Kind::Failed) {
        return std::unexpected(add_error(error, "worktree add timed out"));
    }
    const auto& text = error.stderr_text();
    // A gc's worktree prune may take the new worktree's folder in git's moment
    // between making it and locking it; the branch is made by then.
    const bool pruned_while_added =
        detail::mentions(text, "could not open 'worktrees/") && branch_exists(place);
    if (detail::mentions(text, "already exists") ||
        detail::mentions(text, "already used by worktree") || pruned_while_added) {
        return add_on_existing_branch(place);
    }
    return std::unexpected(TrackedError::worktree_failed(text));
}

// The worktree of `id`, checked by the caller, at `worktree` on `branch`.
std::expected<fs::path, TrackedError> ensure_checked_worktree(const vornery::Home& home,
                                                              vornery::WorktreeKind kind,
                                                              std::string_view id,
                                                              std::string branch,
                                                              fs::path worktree) {
    auto repo = ensure_tracked_repo(home);
    if (!repo) {
        return std::unexpected(std::move(repo.error()));
    }
    auto repo_git = detail::git_in(*repo, detail::kSetupLimit);
    if (!repo_git) {
        return std::unexpected(std::move(repo_git.error()));
    }
    const Placement place{
        .repo = std::move(*repo_git),
        .worktree = std::move(worktree),
        .target = "../" + std::string(vornery::dir_name(kind)) + "/" + std::string(id),
        .branch = std::move(branch),
    };
    if (has_entry(place.worktree / ".git")) {
        // A repository cloned there is not ours to commit into.
        if (!detail::is_worktree_of(*repo, place.worktree)) {
            return std::unexpected(
                TrackedError::worktree_failed(vornery::normalize_path(place.worktree) +
                                              " holds a repository of its own, not a worktree of " +
                                              vornery::normalize_path(*repo)));
        }
        clear_stale_lock(*repo, id);
        return_to_branch(place);
        return place.worktree;
    }

    const auto records = detail::lock_worktree_records(home);
    if (!records) {
        return std::unexpected(records.error());
    }
    // Another ensure of this agent may have made it meanwhile.
    if (has_entry(place.worktree / ".git") && detail::is_worktree_of(*repo, place.worktree)) {
        return place.worktree;
    }
    return add_worktree(place);
}

}  // namespace

std::expected<AgentRef, TrackedError> agent_ref(const vornery::Home& home,
                                                std::string_view agent_id) {
    if (!is_valid_id(agent_id)) {
        return std::unexpected(TrackedError::invalid_id(std::string(agent_id)));
    }
    return home.agent(agent_id);
}

std::expected<AgentRef, TrackedError> agent_ref(std::string_view agent_id) {
    if (!is_valid_id(agent_id)) {
        return std::unexpected(TrackedError::invalid_id(std::string(agent_id)));
    }
    return vornery::Home::from_environment().agent(agent_id);
}

std::expected<fs::path, TrackedError> ensure_worktree(vornery::WorktreeKind kind,
                                                      std::string_view id) {
    if (!is_valid_id(id)) {
        return std::unexpected(TrackedError::invalid_id(std::string(id)));
    }
    const auto home = vornery::Home::from_environment();
    return ensure_checked_worktree(home, kind, id, vornery::branch_name(kind, id),
                                   home.worktree(kind, id));
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(const AgentRef& agent) {
    auto worktree = ensure_checked_worktree(agent.home, vornery::WorktreeKind::Agent, agent.id,
                                            agent.branch, agent.worktree);
    if (worktree) {
        sync::ensure_origin_remote(*worktree);
    }
    return worktree;
}

std::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view agent_id) {
    const auto agent = agent_ref(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    return ensure_agent_worktree(*agent);
}

namespace detail {

// Git keeps a linked worktree's own files in <repo>/worktrees/<name>, which its
// .git file names.
GitdirFolder::GitdirFolder(const fs::path& common) : written_(common / "worktrees") {
    std::error_code error;
    resolved_ = fs::weakly_canonical(written_, error);
    if (error) {
        resolved_.clear();
    }
}

std::optional<fs::path> GitdirFolder::gitdir_of(const fs::path& worktree) const {
    if (resolved_.empty()) {
        return std::nullopt;
    }
    for (const auto& gitdir : git::linked_gitdirs(worktree)) {
        auto path = gitdir.lexically_normal();
        if (!path.has_filename()) {
            path = path.parent_path();  // written with a final separator
        }
        // As git writes it, nothing to resolve; else resolved as git would.
        if (path.parent_path() == written_ || path.parent_path() == resolved_) {
            return gitdir;
        }
        std::error_code error;
        auto resolved = fs::weakly_canonical(gitdir, error);
        if (!resolved.has_filename()) {
            resolved = resolved.parent_path();
        }
        if (!error && resolved.parent_path() == resolved_) {
            return gitdir;
        }
    }
    return std::nullopt;
}

bool is_worktree_of(const fs::path& repo, const fs::path& worktree) {
    return GitdirFolder(repo).gitdir_of(worktree).has_value();
}

}  // namespace detail

}  // namespace vorn::common::tracked
