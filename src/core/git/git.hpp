// Running git under a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::git {

namespace fs = std::filesystem;

// Identity of every commit the store makes, and of the commits a sync replays.
inline constexpr std::string_view kCommitName = "qel-bootstrap";
inline constexpr std::string_view kCommitEmail = "qel-bootstrap@localhost";

// Outcome of a git run that did not succeed. It has no texts of its own: callers
// give each kind its words.
class GitError {
  public:
    enum class Kind : std::uint8_t { Unavailable, TimedOut, Failed, Io };

    static GitError unavailable() { return GitError{Kind::Unavailable, {}, {}}; }
    static GitError timed_out() { return GitError{Kind::TimedOut, {}, {}}; }
    static GitError failed(std::string stderr_text) {
        return GitError{Kind::Failed, std::move(stderr_text), {}};
    }
    static GitError io(std::error_code error) { return GitError{Kind::Io, {}, error}; }

    Kind kind() const { return kind_; }
    // git's standard error, untrimmed; empty unless kind() is Failed.
    const std::string& stderr_text() const { return stderr_text_; }
    // The I/O error; empty unless kind() is Io.
    std::error_code io_error() const { return io_error_; }

    bool operator==(const GitError&) const = default;

  private:
    GitError(Kind kind, std::string stderr_text, std::error_code io_error)
        : kind_(kind), stderr_text_(std::move(stderr_text)), io_error_(io_error) {}

    Kind kind_;
    std::string stderr_text_;
    std::error_code io_error_;
};

// Variables a run sets for git on top of the store's own environment; each takes
// the place of the store's setting or removal of that name.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Runs `git <args...>` on the store; yields standard output (invalid UTF-8
// replaced, trimmed). A run in a worktree ("-C <worktree>") that its limit ended
// leaves no lock behind there (see clear_locks_left_by_ended_git): the user's own
// repositories are asked through git_query, which never touches their files.
std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit,
                                             const Variables& variables = {});

// Runs `git -C <dir> <args...>`; yields trimmed standard output only when git
// succeeded within the limit and wrote valid UTF-8.
std::optional<std::string> git_query(const fs::path& dir, std::span<const std::string> args,
                                     std::chrono::milliseconds limit);
std::optional<std::string> git_query_quick(const fs::path& dir, std::span<const std::string> args);

// The git directories that the "gitdir:" lines of a linked worktree's .git file
// name, in order; none when .git is not such a file.
std::vector<fs::path> linked_gitdirs(const fs::path& worktree);
// The repository's shared git dir, which a worktree's git dir names in "commondir"
// (relative to itself unless absolute); `gitdir` itself when it names none.
fs::path common_dir(const fs::path& gitdir);
// The ref a linked worktree's HEAD names ("refs/heads/<branch>"); none when HEAD
// is detached or cannot be read.
std::optional<std::string> symbolic_head(const fs::path& worktree);

}  // namespace vorn::common::git
