// Private: small pieces shared by the tracked store's sources.
#pragma once

#include "core/git/git.hpp"
#include "core/os/file_lock.hpp"
#include "core/sync/sync.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::tracked {
class TrackedError;
}

namespace vorn::common::tracked::detail {

namespace fs = std::filesystem;

using git::kPayloadLimit;
using git::kQuickLimit;
using git::kReadLimit;
using git::kSetupLimit;

// True when git's (valid UTF-8) output, lower-cased, contains `needle`, which is
// given in lower case.
[[nodiscard]] bool mentions(std::string_view git_output, std::string_view needle);

// git in a folder of the store, or the error of one that git cannot be given.
[[nodiscard]] std::expected<git::Git, TrackedError> git_in(const fs::path& dir,
                                                           std::chrono::milliseconds limit);
// Standard output of a run that succeeded, its failure as the store reports it.
[[nodiscard]] std::expected<std::string, TrackedError> run_in(
    const git::Git& git, std::vector<std::string> args, std::optional<std::string_view> input = {});

// The main branch every agent's branch starts from, set to the seed commit: in a
// repository being made, or in one left without it (an older version's race),
// under the worktrees' lock.
[[nodiscard]] std::expected<void, TrackedError> ensure_seed_branch(const git::Git& repo);
[[nodiscard]] bool has_seed_branch(const git::Git& repo);

// The store-wide lock under which worktrees are added, pruned and removed: a git
// adding one reads the records of all the others, and a prune takes a record
// that is still being written. Each holder runs a few steps of kSetupLimit.
inline constexpr std::chrono::milliseconds kWorktreeRecordsWait{std::chrono::seconds(60)};
[[nodiscard]] std::expected<file_lock::FileLock, TrackedError> lock_worktree_records(
    const vornery::Home& home);

// A lock on `what` that was not taken: Busy, naming the holder, or Io.
[[nodiscard]] TrackedError lock_error(std::string_view what, const file_lock::LockFailure& failure,
                                      std::chrono::milliseconds wait);

// A repository's folder of worktree git dirs, as written and as resolved, read
// once: a worktree is the repository's when its git dir is in it.
class GitdirFolder {
  public:
    explicit GitdirFolder(const fs::path& common);
    // The worktree's git dir, as its .git file names it.
    [[nodiscard]] std::optional<fs::path> gitdir_of(const fs::path& worktree) const;

  private:
    fs::path written_;
    fs::path resolved_;
};

// True when `worktree` is a linked worktree of the repository at `repo`.
[[nodiscard]] bool is_worktree_of(const fs::path& repo, const fs::path& worktree);

// The agent whose worktree the store holds; never creates one. Reading state
// writes nothing.
[[nodiscard]] std::expected<vornery::AgentRef, TrackedError> existing_agent(
    std::string_view agent_id);
// NoWorktree unless the store holds the agent's worktree.
[[nodiscard]] std::expected<void, TrackedError> check_worktree(const vornery::AgentRef& agent);

// One entry of the stash list that every worktree of the store shares.
using StashRecord = sync::StashRecord;
// The branch sync (or a person) stashed it from; none for a detached head.
[[nodiscard]] std::optional<std::string_view> stashed_branch(const StashRecord& record);
// How many entries the listing of each of `branches` shows, read for all of them
// at once in `dir`, any worktree: a branch that has none is left out.
[[nodiscard]] std::expected<std::map<std::string, std::size_t, std::less<>>, TrackedError>
set_aside_counts(const fs::path& dir, const std::vector<StashRecord>& records,
                 const std::set<std::string, std::less<>>& branches);

}  // namespace vorn::common::tracked::detail
