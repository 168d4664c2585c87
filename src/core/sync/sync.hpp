// The opt-in sync engine: origin wiring, pull and push, outcome recording with
// backoff, interrupted-rebase recovery. It never reports a failure to its caller
// and prints nothing; outcomes go to the settings file.
#pragma once

#include "core/git/git.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_lock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::common::sync {

namespace fs = std::filesystem;

void ensure_origin_remote(const fs::path& worktree);
// Points origin of the store, which every worktree shares, at `url` (added when
// missing); before the store exists there is nothing to do. Yields the URL it
// replaced. A URL with a password or a token leaves the store's configuration owner-only.
[[nodiscard]] std::expected<std::optional<std::string>, git::GitError> point_origin_at(
    const std::string& url);

// Long enough for a handshake and a login over a slow line; a person waits for it.
inline constexpr std::chrono::milliseconds kReachLimit{std::chrono::seconds(10)};
// Whether `url` answers now, with the machine's credentials and no prompt: its
// refs are asked for as a fetch would ask, from the store when there is one (its
// configuration applies), within kReachLimit. Nothing is written.
[[nodiscard]] std::expected<void, git::GitError> reach_remote(const vornery::Home& home,
                                                              const std::string& url);

// True when sync is Enabled and no retry wait is pending at `now` (a timestamp text);
// a retry time further ahead than the longest wait is none.
[[nodiscard]] bool sync_due(const vornery::SyncSettings& settings, std::string_view now);

// Files whose upstream version a rebase replaced with the local one, and the
// commit that holds the upstream version (`git show <commit>:<file>`).
struct Replaced {
    std::string commit{};
    std::vector<std::string> files{};

    bool operator==(const Replaced&) const = default;
};

// A file that a sync set aside and could not put back, and why.
struct KeptAside {
    std::string file;
    std::string why;

    bool operator==(const KeptAside&) const = default;
};

// A path of upstream's tree given a name every platform can hold.
struct Renamed {
    std::string from{};
    std::string to{};

    bool operator==(const Renamed&) const = default;
};

// The commit a sync made on top of upstream's history to rename what not every
// platform can hold, and its renames, outermost first.
struct Healed {
    std::string commit{};
    std::vector<Renamed> renamed{};

    bool operator==(const Healed&) const = default;
};

// Each step of one sync: "ok", the reason its failure is recorded with, or
// "skipped" when it did not run. The stash runs only when there is something to
// rebase onto and something in its way; `put_back` then returns what it set aside.
// `index_reset` runs only when git could not stash what the index held: the index
// is rebuilt from HEAD, every file kept. What the rebase settled in favour of the
// local side is in `replaced`, what stayed set aside in `kept_aside`. `heal` runs
// only when the fetched history holds names that not every platform can hold; the
// rebase then goes onto the commit in `healed`.
struct SyncSteps {
    std::string stash = "skipped";
    std::string fetch = "skipped";
    std::string rebase = "skipped";
    std::string push = "skipped";
    std::string index_reset = "skipped";
    std::string put_back = "skipped";
    Replaced replaced{};
    std::vector<KeptAside> kept_aside{};
    std::string heal = "skipped";
    Healed healed{};

    bool operator==(const SyncSteps&) const = default;
};

struct SyncRun {
    std::expected<void, git::GitError> pulled;
    std::expected<void, git::GitError> pushed;
    SyncSteps steps;
};

// The caller holds the agent's lock (tracked::lock_agent) for any of these that
// change the worktree: sync_after_commit, run_sync, sync_pull.
void sync_after_commit(std::string_view branch, const fs::path& worktree);
// Pull, then push, and one line in the sync log; what the log does never changes
// the outcome. A failure that another sync running at the same time has recorded
// already is one outage seen twice, and is not counted again.
[[nodiscard]] SyncRun run_sync(std::string_view branch, const fs::path& worktree);
[[nodiscard]] std::expected<void, git::GitError> sync_pull(std::string_view branch,
                                                           const fs::path& worktree);
[[nodiscard]] std::expected<void, git::GitError> sync_push(std::string_view branch,
                                                           const fs::path& worktree);

// Writes the version that set-aside entry `entry` (a stash commit) holds of each
// path into the worktree, its index left alone: `tracked` from the entry itself,
// `untracked` from its untracked files.
[[nodiscard]] std::expected<void, git::GitError> write_from_entry(
    const fs::path& worktree, const std::string& entry, const std::vector<std::string>& tracked,
    const std::vector<std::string>& untracked);

// The store-wide lock under which the stash list that every worktree shares is
// changed, so that no entry moves between being found and being dropped. Holders
// run one stash, or a restore's few local steps, each bounded by its limit.
inline constexpr std::chrono::milliseconds kStashListWait{std::chrono::seconds(60)};
[[nodiscard]] std::expected<file_lock::FileLock, file_lock::LockFailure> lock_stash_list();

// One entry of the stash list that every worktree of the store shares.
struct StashRecord {
    std::size_t index = 0;  // k in stash@{k}
    std::string commit;
    std::string subject;
};
// Newest first, from the list's log in the repository's `common` folder, no
// commit read; empty when nothing was ever stashed.
[[nodiscard]] std::expected<std::vector<StashRecord>, git::GitError> stash_records(
    const fs::path& common);

void record_sync_outcome(const std::expected<std::string, git::GitError>& outcome);
// The failure record as one sync found it when it began.
struct FailureMark {
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_failure_ts;

    bool operator==(const FailureMark&) const = default;
};
[[nodiscard]] FailureMark failure_mark(const vornery::SyncSettings& settings);
// As record_sync_outcome, except that a failure counts nothing when another
// failure has been counted since the record read `began`: a sync that ran at the
// same time has counted that outage. Syncs one after the other each count theirs,
// within one second too. True when this counted a failure.
[[nodiscard]] bool record_sync_outcome_unless_counted(
    const std::expected<std::string, git::GitError>& outcome, const FailureMark& began);
// The reason text a failure is recorded with ("nonzero: ...", "remote-404", ...).
using git::failure_reason;
using git::is_remote_not_found;
// Seconds to wait after the failure with the given zero-based index.
[[nodiscard]] std::uint32_t retry_backoff(std::uint32_t failure_index);
// The wait after every failure from some count on: no retry time a true clock
// recorded lies further ahead.
[[nodiscard]] std::uint32_t longest_retry_backoff();

// Settles the conflicts of a stopped rebase the way "-X theirs" settles hunks:
// the commit being replayed wins, with its version of each conflicting file or
// its deletion. False when nothing was left to settle or a step failed.
[[nodiscard]] bool settle_stopped_rebase(const fs::path& worktree);

// Undoes a rebase left half-way, which puts every file back as the branch has it.
// Keep: a rebase that a killed process left stopped; what was written into the
// worktree since (each file that differs from the stopped state, and each
// untracked one) is written back over what the undo left. Drop: a sync's own
// rebase that failed, whose differences are git's half-done work, the drafts
// having been set aside before it. `branch`, where known, is the worktree's own,
// for a rebase whose state no longer names the branch it began on.
enum class Drafts : std::uint8_t { Keep, Drop };
[[nodiscard]] bool abort_interrupted_rebase(const fs::path& worktree, Drafts drafts = Drafts::Keep,
                                            std::string_view branch = {});
[[nodiscard]] bool gitdir_rebase_in_progress(const fs::path& worktree);
void count_aborted_rebase();

// The sync log: one JSON line per sync run, in vornery::sync_log_path(), with one
// older generation beside it once it reaches kSyncLogLimit.
inline constexpr std::uintmax_t kSyncLogLimit = std::uintmax_t{1} << 20;

struct SyncLogEntry {
    std::string ts;
    std::string branch;
    SyncSteps steps;
    std::int64_t duration_ms = 0;

    bool operator==(const SyncLogEntry&) const = default;
};

[[nodiscard]] std::string format_sync_log_line(const SyncLogEntry& entry);
[[nodiscard]] std::optional<SyncLogEntry> parse_sync_log_line(std::string_view line);
// Moves a log that the line would take past the limit aside first.
[[nodiscard]] std::expected<void, std::error_code> append_sync_log(const SyncLogEntry& entry);
// The last `count` entries, oldest first, of `branch` alone when given; lines that
// do not parse are left out.
[[nodiscard]] std::vector<SyncLogEntry> read_sync_log(std::size_t count,
                                                      const std::optional<std::string>& branch);

}  // namespace vorn::common::sync
