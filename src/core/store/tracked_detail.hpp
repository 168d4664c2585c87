// Private: small pieces shared by the tracked store's sources.
#pragma once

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

// Repository set-up and worktree creation, and the worktree prunes.
inline constexpr std::chrono::milliseconds kSetupLimit{2000};
inline constexpr std::chrono::milliseconds kPruneLimit{500};
// Reading state, and the local steps of a restore.
inline constexpr std::chrono::milliseconds kReadLimit{5000};

// True when git's (valid UTF-8) output, lower-cased, contains `needle`, which is
// given in lower case.
bool mentions(std::string_view git_output, std::string_view needle);

// A folder as git's "-C" argument: exactly the folder, never a lossy text that
// could name another one.
std::expected<std::string, TrackedError> dir_argument(const fs::path& dir);

// One line on standard error; a failed write is ignored.
void write_line(std::string_view line);

// A lock on `what` that was not taken: Busy, naming the holder, or Io.
TrackedError lock_error(std::string_view what, const file_lock::LockFailure& failure,
                        std::chrono::milliseconds wait);

// A repository's folder of worktree git dirs, as written and as resolved, read
// once: a worktree is the repository's when its git dir is in it.
class GitdirFolder {
  public:
    explicit GitdirFolder(const fs::path& common);
    // The worktree's git dir, as its .git file names it.
    std::optional<fs::path> gitdir_of(const fs::path& worktree) const;

  private:
    fs::path written_;
    fs::path resolved_;
};

// True when `worktree` is a linked worktree of the repository at `repo`.
bool is_worktree_of(const fs::path& repo, const fs::path& worktree);

// The store's root, found without creating it: reading state writes nothing.
fs::path tracked_root();
// The agent's worktree when it exists; never creates one.
std::expected<fs::path, TrackedError> existing_agent_worktree(std::string_view agent_id);

// One entry of the stash list that every worktree of the store shares.
using StashRecord = sync::StashRecord;
// The branch sync (or a person) stashed it from; none for a detached head.
std::optional<std::string_view> stashed_branch(const StashRecord& record);
// How many entries the listing of each of `branches` shows, read for all of them
// at once in `dir`, any worktree: a branch that has none is left out.
std::expected<std::map<std::string, std::size_t, std::less<>>, TrackedError> set_aside_counts(
    const fs::path& dir, const std::vector<StashRecord>& records,
    const std::set<std::string, std::less<>>& branches);

}  // namespace vorn::common::tracked::detail
