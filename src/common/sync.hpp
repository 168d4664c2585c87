// The opt-in sync engine: origin wiring, pull and push, outcome recording with
// backoff, interrupted-rebase recovery. It never reports a failure to its caller
// and prints nothing; outcomes go to the settings file.
#pragma once

#include "common/git.hpp"
#include "common/vornery.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::sync {

namespace fs = std::filesystem;

void ensure_origin_remote(const fs::path& worktree);

// True when sync is Enabled and no retry wait is pending at `now` (a timestamp text).
bool sync_due(const vornery::SyncSettings& settings, std::string_view now);

void sync_after_commit(std::string_view branch, const fs::path& worktree);
std::expected<void, git::GitError> sync_pull(std::string_view branch, const fs::path& worktree);
std::expected<void, git::GitError> sync_push(std::string_view branch, const fs::path& worktree);

void record_sync_outcome(const std::expected<std::string, git::GitError>& outcome);
bool is_remote_not_found(std::string_view error_text);
// Seconds to wait after the failure with the given zero-based index.
std::uint32_t retry_backoff(std::uint32_t failure_index);

// Settles the conflicts of a stopped rebase the way "-X theirs" settles hunks:
// the commit being replayed wins, with its version of each conflicting file or
// its deletion. False when nothing was left to settle or a step failed.
bool settle_stopped_rebase(const fs::path& worktree);

bool abort_interrupted_rebase(const fs::path& worktree);
bool gitdir_rebase_in_progress(const fs::path& worktree);
// The git directories that the "gitdir:" lines of a linked worktree's .git file
// name, in order; none when .git is not such a file.
std::vector<fs::path> linked_gitdirs(const fs::path& worktree);
void count_aborted_rebase();

}  // namespace vorn::common::sync
