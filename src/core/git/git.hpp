// Running git under a time limit.
#pragma once

#include "core/os/process.hpp"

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

    [[nodiscard]] static GitError unavailable() { return GitError{Kind::Unavailable, {}, {}}; }
    [[nodiscard]] static GitError timed_out() { return GitError{Kind::TimedOut, {}, {}}; }
    [[nodiscard]] static GitError failed(std::string stderr_text) {
        return GitError{Kind::Failed, std::move(stderr_text), {}};
    }
    [[nodiscard]] static GitError io(std::error_code error) {
        return GitError{Kind::Io, {}, error};
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // git's standard error, untrimmed; empty unless kind() is Failed.
    [[nodiscard]] const std::string& stderr_text() const { return stderr_text_; }
    // The I/O error; empty unless kind() is Io.
    [[nodiscard]] std::error_code io_error() const { return io_error_; }

    bool operator==(const GitError&) const = default;

  private:
    GitError(Kind kind, std::string stderr_text, std::error_code io_error)
        : kind_(kind), stderr_text_(std::move(stderr_text)), io_error_(io_error) {}

    Kind kind_;
    std::string stderr_text_;
    std::error_code io_error_;
};

// A failure in words, for a person: "git unavailable", "git timed out", git's own
// first "fatal:" or "error:" line (else its first line), "io error: ...". Here and
// in the reason below, the URLs git names come as text::redact_url_secrets shows them.
[[nodiscard]] std::string describe(const GitError& error);
// The reason a failure is recorded with, in the settings and the sync log:
// "spawn-failed", "timeout", "remote-404", "nonzero: <what git said>", "io: ...".
[[nodiscard]] std::string failure_reason(const GitError& error);
// Whether git's error output says the remote has no such repository.
[[nodiscard]] bool is_remote_not_found(std::string_view error_text);

// Why a remote did not answer, as a person acts on it.
enum class RemoteTrouble : std::uint8_t {
    TimedOut,
    NotFound,
    LoginNeeded,
    HostUnknown,
    HostKeyUnknown,
    CertificateUntrusted,
    CannotConnect,
    GitUnavailable,
    Other,
};
// What a failed fetch, push or ls-remote says of the remote.
[[nodiscard]] RemoteTrouble remote_trouble(const GitError& error);
// "timed out", "not found", "login needed", "host unknown", "host key unknown",
// "certificate not trusted", "cannot connect", "git unavailable", "failed".
[[nodiscard]] std::string_view to_string(RemoteTrouble trouble);

// The time limits of the store's git steps, by what the step is.
// A question that must never hold anyone up (the stamp's), and a worktree prune.
inline constexpr std::chrono::milliseconds kQuickLimit{500};
// A payload commit, from its first git step to its last.
inline constexpr std::chrono::milliseconds kPayloadLimit{500};
// Creating the repository or a worktree, and a commit of the migration.
inline constexpr std::chrono::milliseconds kSetupLimit{2000};
// Reading state, wiring the remote, undoing a rebase, a restore's local steps.
inline constexpr std::chrono::milliseconds kReadLimit{5000};
// What may cross the network or rewrite a whole worktree: stash, fetch, rebase, push.
inline constexpr std::chrono::milliseconds kStepLimit{30000};

// Variables a run sets for git on top of the store's own environment; each takes
// the place of the store's setting or removal of that name.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Runs `git <args...>` on the store; yields standard output (invalid UTF-8
// replaced, trimmed). A run in a worktree ("-C <worktree>") that its limit ended
// leaves no lock behind there (see clear_locks_left_by_ended_git).
[[nodiscard]] std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                                           std::optional<std::string_view> input,
                                                           std::chrono::milliseconds limit,
                                                           const Variables& variables = {});

// git in one folder ("-C <folder>"), under one limit: the one way the library runs
// git. A copy with other options is made by the `with_...` members.
class Git {
  public:
    // In a folder of the store: a run its limit ended leaves no lock behind there.
    // Fails when the folder cannot be passed to git exactly as it is.
    [[nodiscard]] static std::expected<Git, GitError> in(const fs::path& dir,
                                                         std::chrono::milliseconds limit);
    // In a repository of the user's (the stamp's questions): nothing there is
    // touched, what git says on standard error is not read, and a git that cannot
    // start or finish is told from one that answers with a failure.
    [[nodiscard]] static std::expected<Git, GitError> outside(const fs::path& dir,
                                                              std::chrono::milliseconds limit);

    [[nodiscard]] Git with_limit(std::chrono::milliseconds limit) const;
    // For the one step nothing can be built without: the seed commit.
    [[nodiscard]] Git with_no_limit() const;
    // Pathspecs name paths, never patterns.
    [[nodiscard]] Git with_literal_pathspecs() const;
    [[nodiscard]] Git with_variables(const Variables& variables) const;
    // Without the store settings of these keys: for the one step that must see
    // what the store's own configuration says of them.
    [[nodiscard]] Git without_settings(std::vector<std::string> keys) const;

    // The folder as git's "-C" argument.
    [[nodiscard]] const std::string& dir() const { return dir_; }
    // None for a run without a limit.
    [[nodiscard]] std::optional<std::chrono::milliseconds> limit() const { return limit_; }

    // Standard output, trimmed and with invalid UTF-8 replaced, of a run that
    // succeeded; git's standard error in the error of one that did not.
    [[nodiscard]] std::expected<std::string, GitError> run(
        std::vector<std::string> args, std::optional<std::string_view> input = std::nullopt) const;
    // The output as git wrote it, whatever its exit code: for listings of paths, and
    // for commands whose exit code 1 is an answer.
    [[nodiscard]] std::expected<process::Output, GitError> raw(
        std::vector<std::string> args, std::optional<std::string_view> input = std::nullopt) const;
    // Standard output, trimmed, of a run that succeeded and wrote valid UTF-8, also
    // when the limit then had to end what git left running.
    [[nodiscard]] std::optional<std::string> ask(std::vector<std::string> args) const;

  private:
    Git(std::string dir, std::chrono::milliseconds limit, bool outside)
        : dir_(std::move(dir)), limit_(limit), outside_(outside) {}

    // `answered_counts`: a git that succeeded before its limit ended what it left
    // running still answers.
    [[nodiscard]] std::expected<process::Output, GitError> execute_here(
        std::vector<std::string> args, std::optional<std::string_view> input,
        bool answered_counts) const;

    std::string dir_;
    std::optional<std::chrono::milliseconds> limit_;
    bool outside_ = false;
    bool literal_pathspecs_ = false;
    Variables variables_;
    std::vector<std::string> dropped_settings_;
};

// `git -C <dir> <args...>` in a repository of the user's: Git::outside's ask.
[[nodiscard]] std::optional<std::string> git_query(const fs::path& dir,
                                                   std::span<const std::string> args,
                                                   std::chrono::milliseconds limit);

// The git directories that the "gitdir:" lines of a linked worktree's .git file
// name, in order; none when .git is not such a file.
[[nodiscard]] std::vector<fs::path> linked_gitdirs(const fs::path& worktree);
// The repository's shared git dir, which a worktree's git dir names in "commondir"
// (relative to itself unless absolute); `gitdir` itself when it names none.
[[nodiscard]] fs::path common_dir(const fs::path& gitdir);
// The ref a linked worktree's HEAD names ("refs/heads/<branch>"); none when HEAD
// is detached or cannot be read.
[[nodiscard]] std::optional<std::string> symbolic_head(const fs::path& worktree);

}  // namespace vorn::common::git
