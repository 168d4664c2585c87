// Private: small pieces shared by the sync engine's source files.
#pragma once

#include "core/git/git.hpp"
#include "core/os/process.hpp"
#include "core/sync/sync.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::sync {
struct SyncSteps;
}

namespace vorn::common::sync::detail {

namespace fs = std::filesystem;

inline std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// The repository's folder that all of its worktrees share, `worktree`'s among them.
[[nodiscard]] fs::path common_dir_of(const fs::path& worktree);

using Outcome = std::expected<std::string, git::GitError>;
using RawOutcome = std::expected<process::Output, git::GitError>;
using PathSet = std::set<std::string, std::less<>>;

// The worktree a sync works in, and git there: the steps that may cross the
// network or rewrite the worktree under the step limit, the local ones under the
// read limit.
class Worktree {
  public:
    // Fails when the folder cannot be passed to git exactly as it is.
    [[nodiscard]] static std::expected<Worktree, git::GitError> at(const fs::path& path);

    [[nodiscard]] const fs::path& path() const { return path_; }
    // A step: its output trimmed.
    [[nodiscard]] Outcome step(std::vector<std::string> args) const;
    // A local step whose output comes back as git wrote it, whatever its exit code;
    // pathspecs are literal.
    [[nodiscard]] RawOutcome local(std::vector<std::string> args,
                                   std::optional<std::string_view> input = std::nullopt) const;
    // A local step: its output trimmed.
    [[nodiscard]] Outcome local_step(std::vector<std::string> args) const;

  private:
    Worktree(fs::path path, const git::Git& steps)
        : path_(std::move(path)), steps_(steps), local_(steps.with_limit(git::kReadLimit)) {}

    fs::path path_;
    git::Git steps_;
    git::Git local_;
};

// A raw run as a step outcome: exit code 0 alone is success.
[[nodiscard]] Outcome as_outcome(RawOutcome raw);
// "ok", or the reason a failure is recorded with.
[[nodiscard]] std::string step_text(const Outcome& outcome);

// Paths as a "-z" listing, for standard input.
[[nodiscard]] std::string nul_separated(const std::vector<std::string>& paths);
// Whether `path`, or a folder it is in, or something inside it, is among `paths`.
[[nodiscard]] bool meets(const PathSet& paths, std::string_view path);

// One entry of a tree as `ls-tree` and `mktree` word it: "<mode> <type> <object>\t<path>".
struct TreeEntry {
    std::string mode;
    std::string type;  // "blob", "tree" or "commit"
    std::string object;
    std::string path;  // from the top of the tree read; a name alone in a tree written

    bool operator==(const TreeEntry&) const = default;
};

enum class TreeDepth {
    Top,              // the tree's own entries
    Files,            // every file under it
    FilesAndFolders,  // every file and every folder under it
};

// The entries of `treeish`, to `depth`.
[[nodiscard]] std::expected<std::vector<TreeEntry>, git::GitError> read_tree(
    const Worktree& wt, const std::string& treeish, TreeDepth depth);
// The tree of `entries` (names, no folders) from git's objects alone: no index,
// so no worktree's moves. Their objects come from trees read, so none is looked up.
[[nodiscard]] Outcome write_tree(const Worktree& wt, const std::vector<TreeEntry>& entries);

// What a sync set aside for its rebase: the stash entry, and which of its files
// were ignored ones.
struct SetAside {
    std::string entry;
    PathSet ignored;
};

// Sets aside, in one entry of the shared stash, only what a rebase onto `upstream`
// cannot run with: every uncommitted change of a tracked file (git refuses to
// rebase over one), and untracked or ignored files where the incoming history
// writes. Nullopt when nothing went.
[[nodiscard]] std::expected<std::optional<SetAside>, git::GitError> set_aside_for_rebase(
    const Worktree& wt, const std::string& upstream, SyncSteps& steps);
// Puts back every draft of the entry, over what the rebase left at its path, and
// drops the entry; what cannot go back (written again since, a file where a
// folder is now or the other way round, an ignored file whose path the incoming
// history took) stays set aside, alone in an entry of its own, and is named in
// steps.kept_aside.
void put_back(const Worktree& wt, std::string_view branch, const SetAside& set_aside,
              SyncSteps& steps);

// After a fetch that brought history into `upstream`: when that holds names not
// every platform can hold, commits their renames on top of it (git's objects
// alone, nothing checked out) and yields that commit for the rebase to go onto;
// otherwise yields `upstream`. The outcome goes to `steps` (sync_heal.cpp).
[[nodiscard]] std::string heal_upstream(const Worktree& wt, const std::string& upstream,
                                        SyncSteps& steps);

}  // namespace vorn::common::sync::detail
