// The tracked store: one bare repository under the home and one worktree per
// agent or project, with payload commits, agent records and the legacy migration.
#pragma once

#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_lock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace fs = std::filesystem;

using git::kCommitEmail;
using git::kCommitName;

class TrackedError {
  public:
    enum class Kind : std::uint8_t {
        GitUnavailable,
        GitFailed,
        Io,
        InvalidId,
        WorktreeFailed,
        InvalidTrigger,
        NoWorktree,
        NoSetAside,
        RebaseStopped,
        WouldOverwrite,
        Busy,
        OffBranch,
        Unchanged,
        UnportablePaths,
    };

    [[nodiscard]] static TrackedError git_unavailable() {
        return TrackedError{Kind::GitUnavailable, {}, {}};
    }
    [[nodiscard]] static TrackedError git_failed(std::string text) {
        return TrackedError{Kind::GitFailed, std::move(text), {}};
    }
    [[nodiscard]] static TrackedError io(std::error_code error) {
        return TrackedError{Kind::Io, {}, error};
    }
    [[nodiscard]] static TrackedError invalid_id(std::string id) {
        return TrackedError{Kind::InvalidId, std::move(id), {}};
    }
    [[nodiscard]] static TrackedError worktree_failed(std::string text) {
        return TrackedError{Kind::WorktreeFailed, std::move(text), {}};
    }
    [[nodiscard]] static TrackedError invalid_trigger(std::string word) {
        return TrackedError{Kind::InvalidTrigger, std::move(word), {}};
    }
    [[nodiscard]] static TrackedError no_worktree(std::string id) {
        return TrackedError{Kind::NoWorktree, std::move(id), {}};
    }
    // `what` names the entry that is missing, e.g. "entry 2 of a-tovik".
    [[nodiscard]] static TrackedError no_set_aside(std::string what) {
        return TrackedError{Kind::NoSetAside, std::move(what), {}};
    }
    [[nodiscard]] static TrackedError rebase_stopped(std::string branch) {
        return TrackedError{Kind::RebaseStopped, std::move(branch), {}};
    }
    // `files`: the colliding paths, each quoted, separated by ", ".
    [[nodiscard]] static TrackedError would_overwrite(std::string files) {
        return TrackedError{Kind::WouldOverwrite, std::move(files), {}};
    }
    // `branch`: the branch the worktree's HEAD left, and could not go back to.
    [[nodiscard]] static TrackedError off_branch(std::string branch) {
        return TrackedError{Kind::OffBranch, std::move(branch), {}};
    }
    // `files`: the files named for a commit, none of which has changed.
    [[nodiscard]] static TrackedError unchanged(std::string files) {
        return TrackedError{Kind::Unchanged, std::move(files), {}};
    }
    // `paths`: each path a commit would bring in that not every platform can hold,
    // quoted, with the reason after it in parentheses, separated by ", ".
    [[nodiscard]] static TrackedError unportable_paths(std::string paths) {
        return TrackedError{Kind::UnportablePaths, std::move(paths), {}};
    }
    // `text`: what is busy and who holds it, e.g. "a-tovik is busy: process 4242 ...".
    [[nodiscard]] static TrackedError busy(std::string text) {
        return TrackedError{Kind::Busy, std::move(text), {}};
    }
    // Unavailable becomes GitUnavailable after a once-per-process warning.
    [[nodiscard]] static TrackedError from(const git::GitError& error);
    [[nodiscard]] static TrackedError from(std::error_code error) { return io(error); }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The text payload; empty for GitUnavailable and Io.
    [[nodiscard]] const std::string& text() const { return text_; }
    // The I/O payload; empty unless kind() is Io.
    [[nodiscard]] std::error_code io_error() const { return io_error_; }

    bool operator==(const TrackedError&) const = default;

  private:
    TrackedError(Kind kind, std::string text, std::error_code io_error)
        : kind_(kind), text_(std::move(text)), io_error_(io_error) {}

    Kind kind_;
    std::string text_;
    std::error_code io_error_;
};

// Display text, shown to a person.
[[nodiscard]] std::string to_string(const TrackedError& error);
// Diagnostic form, e.g. GitFailed("git timed out").
[[nodiscard]] std::string debug_string(const TrackedError& error);
// `text` between double quotes with quotes, backslashes and what is not printable escaped.
using text::quoted;

[[nodiscard]] std::expected<fs::path, TrackedError> ensure_tracked_repo();
[[nodiscard]] std::expected<fs::path, TrackedError> ensure_tracked_repo(const vornery::Home& home);

using vornery::AgentRef;
using vornery::is_valid_id;
using vornery::kMaxIdLength;
// Where an id enters the library: checked once, then passed on as the agent.
[[nodiscard]] std::expected<AgentRef, TrackedError> agent_ref(const vornery::Home& home,
                                                              std::string_view agent_id);
// In the home the environment names.
[[nodiscard]] std::expected<AgentRef, TrackedError> agent_ref(std::string_view agent_id);

[[nodiscard]] std::expected<fs::path, TrackedError> ensure_worktree(vornery::WorktreeKind kind,
                                                                    std::string_view id);
[[nodiscard]] std::expected<fs::path, TrackedError> ensure_agent_worktree(
    std::string_view agent_id);
[[nodiscard]] std::expected<fs::path, TrackedError> ensure_agent_worktree(const AgentRef& agent);
[[nodiscard]] std::expected<fs::path, TrackedError> salvage_worktree(
    std::string_view repo, std::string_view location, std::string_view branch,
    const fs::path& worktree, std::chrono::milliseconds limit);

// The lock of one agent's worktree, held by whatever changes it: a payload commit
// from its ensure through its sync, every sync of the agent, a restore. A second
// caller waits up to `wait` (zero: one try) and then fails with Busy, naming the
// holder. The default wait is the budget of a waiting writer, not of any git step
// (each keeps its own limit): it outlasts a sync whose fetch and push both run into
// their 30 s limits, so a commit queued behind a sync against a hung remote still
// gets its turn. The kernel drops the lock of a holder that dies.
inline constexpr std::chrono::milliseconds kAgentLockWait{std::chrono::seconds(120)};

class [[nodiscard]] AgentLock {
  public:
    [[nodiscard]] const std::string& agent_id() const { return agent_.id; }
    [[nodiscard]] const AgentRef& agent() const { return agent_; }

  private:
    friend std::expected<AgentLock, TrackedError> lock_agent(const AgentRef& agent,
                                                             std::chrono::milliseconds wait);
    AgentLock(file_lock::FileLock lock, AgentRef agent)
        : lock_(std::move(lock)), agent_(std::move(agent)) {}

    file_lock::FileLock lock_;
    AgentRef agent_;
};

[[nodiscard]] std::expected<AgentLock, TrackedError> lock_agent(
    std::string_view agent_id, std::chrono::milliseconds wait = kAgentLockWait);
[[nodiscard]] std::expected<AgentLock, TrackedError> lock_agent(
    const AgentRef& agent, std::chrono::milliseconds wait = kAgentLockWait);

// A commit by name: the branch's tree with each named path, and everything under
// it, as the worktree holds it now, which is what `git add --all -- <files>` and a
// commit make where nothing else is staged; what others staged stays staged and
// out of it. A name that nothing holds now but that the branch's history held is
// passed over. Yields the paths the commit added, changed or removed, as the tree
// spells them. Takes the agent's lock for the ensure, the commit and its sync.
[[nodiscard]] std::expected<std::vector<std::string>, TrackedError> commit_agent_changes(
    std::string_view agent_id, std::span<const std::string> files, std::string_view message);
[[nodiscard]] std::expected<std::vector<std::string>, TrackedError> commit_agent_changes(
    const AgentRef& agent, std::span<const std::string> files, std::string_view message);
[[nodiscard]] std::expected<std::vector<std::string>, TrackedError> commit_agent_changes(
    const AgentLock& held, std::span<const std::string> files, std::string_view message);

// Takes the agent's lock for the ensure, the commit and its sync. A failed commit
// leaves the index as it found it: what it staged is unstaged, the files stay.
[[nodiscard]] std::expected<void, TrackedError> commit_agent_payload(
    std::string_view agent_id, std::span<const std::string> files, std::string_view message);
// The same for a writer that took the lock before it wrote its files, so that no
// sync of another process sets them aside in between.
[[nodiscard]] std::expected<void, TrackedError> commit_agent_payload(
    const AgentLock& held, std::span<const std::string> files, std::string_view message);
[[nodiscard]] std::expected<void, TrackedError> commit_in_agent_worktree(
    std::string_view agent_id, std::span<const std::string> files, std::string_view message,
    std::chrono::milliseconds limit);
[[nodiscard]] std::expected<void, TrackedError> commit_in_agent_worktree(
    const AgentRef& agent, std::span<const std::string> files, std::string_view message,
    std::chrono::milliseconds limit);
// An empty list commits what the worktree's index holds.
[[nodiscard]] std::expected<std::vector<std::string>, TrackedError> commit_worktree_files(
    const fs::path& worktree, std::span<const std::string> files, std::string_view message,
    bool omit_project, std::chrono::milliseconds limit);
[[nodiscard]] std::expected<void, TrackedError> commit_files(const fs::path& worktree,
                                                             std::span<const std::string> files,
                                                             std::string_view message,
                                                             bool omit_project,
                                                             std::chrono::milliseconds limit);

// Writes the agent's info.json from its legacy record; never replaces one.
[[nodiscard]] bool seed_tracked_agent_info(std::string_view agent_id);

// One agent's worktree as the last fetch left it.
struct AgentSyncStatus {
    std::string id;
    // nullopt on a detached head; during a stopped rebase, the branch being rebased.
    std::optional<std::string> branch;
    // Both nullopt while the branch or origin's copy of it is unknown here.
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
    bool rebase_in_progress = false;
    std::size_t set_aside = 0;
    // When origin's copy last moved here (push or fetch), as a settings timestamp.
    std::optional<std::string> last_sync_ts;

    bool operator==(const AgentSyncStatus&) const = default;
};

// Read-only: no network, nothing written, no worktree created. Sorted by id.
[[nodiscard]] std::expected<std::vector<AgentSyncStatus>, TrackedError> agent_sync_statuses();
[[nodiscard]] std::expected<AgentSyncStatus, TrackedError> agent_sync_status(
    std::string_view agent_id);

// Which worktrees maintenance may retire: those of agents not live whose worktree
// has not changed for `unchanged_for`.
struct RetireRules {
    std::set<std::string, std::less<>> live;
    std::chrono::hours unchanged_for{};
};
// Removes each agent's worktree that the rules let go and that holds nothing the
// branch does not: on its branch, clean (nothing modified, untracked or ignored),
// no rebase stopped, no set-aside entry, and its agent's lock free. The branch
// stays; the next ensure makes the worktree again. Yields the ids retired, sorted.
[[nodiscard]] std::vector<std::string> retire_idle_worktrees(const RetireRules& rules);
// The agents with a branch and no worktree.
[[nodiscard]] std::expected<std::size_t, TrackedError> retired_worktree_count();

// A stash entry that sync made from an agent's worktree.
struct SetAsideEntry {
    std::size_t n = 0;      // 0 = the agent's newest
    std::string stash_ref;  // stash@{k} in the shared list, at listing time
    std::string commit;
    std::string ts;
    std::vector<std::string> files;  // tracked changes and untracked files, sorted

    bool operator==(const SetAsideEntry&) const = default;
};

// What a restore did with each file of the entry.
struct RestoredEntry {
    SetAsideEntry entry;
    std::vector<std::string> restored{};  // back at its path
    // Its path held other content: that stays, and the entry's version was written
    // beside it under the second name.
    std::vector<std::pair<std::string, std::string>> put_beside{};
    // The entry deleted it, and its path holds other content now: that stays.
    std::vector<std::string> left_as_is{};

    bool operator==(const RestoredEntry&) const = default;
};

[[nodiscard]] std::expected<std::vector<SetAsideEntry>, TrackedError> list_set_aside(
    std::string_view agent_id);
// Writes entry n's files into the worktree and drops it, under the agent's lock and
// the stash list's, the index left alone. A file whose path now holds content that
// is neither its old nor its new version is never overwritten: the entry's version
// goes beside it as "<stem>.set-aside-<YYYYMMDDTHHMMSSZ><extension>", named after
// when the entry was made.
[[nodiscard]] std::expected<RestoredEntry, TrackedError> restore_set_aside(
    std::string_view agent_id, std::size_t n);

// Drops entries from the stash, never the worktree's files, under the stash list's
// lock: entry n as list_set_aside numbers it, or every entry made more than `age`
// ago (those dropped, newest first). Sync never drops one: only these and a
// restore do.
[[nodiscard]] std::expected<SetAsideEntry, TrackedError> drop_set_aside(std::string_view agent_id,
                                                                        std::size_t n);
[[nodiscard]] std::expected<std::vector<SetAsideEntry>, TrackedError> drop_set_aside_older_than(
    std::string_view agent_id, std::chrono::seconds age);

// Runs at most once per thread; yields the number of agents migrated.
[[nodiscard]] std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery);

}  // namespace vorn::common::tracked
