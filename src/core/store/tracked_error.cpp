// The tracked store's error value: display texts, the diagnostic forms, and the
// conversion of git runner errors with its once-per-process warning.
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/os/console.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace vorn::common::tracked {

namespace {

// Shared by to_string and by the one-time warning in TrackedError::from, so both say the same. The
// three escaped bytes are the UTF-8 form of an em dash; the space after them also ends the last
// hex escape.
constexpr std::string_view kGitUnavailableText =
    "git unavailable \xE2\x80\x94 tracked-dir not versioned";

// Set by the first GitError of kind Unavailable that TrackedError::from converts, and not cleared
// in this file. Atomic because conversions may run on several threads at once.
std::atomic<bool> git_unavailable_warned{false};

// The names go into debug_string's output only; to_string has its own texts. A new Kind needs a
// case here, or it shows up as Unknown.
std::string_view kind_name(TrackedError::Kind kind) {
    switch (kind) {
        case TrackedError::Kind::GitUnavailable:
            return "GitUnavailable";
        case TrackedError::Kind::GitFailed:
            return "GitFailed";
        case TrackedError::Kind::Io:
            return "Io";
        case TrackedError::Kind::InvalidId:
            return "InvalidId";
        case TrackedError::Kind::WorktreeFailed:
            return "WorktreeFailed";
        case TrackedError::Kind::InvalidTrigger:
            return "InvalidTrigger";
        case TrackedError::Kind::NoWorktree:
            return "NoWorktree";
        case TrackedError::Kind::NoSetAside:
            return "NoSetAside";
        case TrackedError::Kind::RebaseStopped:
            return "RebaseStopped";
        case TrackedError::Kind::WouldOverwrite:
            return "WouldOverwrite";
        case TrackedError::Kind::Busy:
            return "Busy";
        case TrackedError::Kind::OffBranch:
            return "OffBranch";
        case TrackedError::Kind::Unchanged:
            return "Unchanged";
        case TrackedError::Kind::UnportablePaths:
            return "UnportablePaths";
    }
    return "Unknown";
}

// Category, value and message: enough to tell ENOENT from a generic failure.
std::string io_diagnostic(std::error_code error) {
    // On Linux a missing file reported through the generic category begins with "generic:2",
    // followed by the quoted system message.
    return std::string(error.category().name()) + ":" + std::to_string(error.value()) + " " +
           tracked::quoted(error.message());
}

}  // namespace

// What error.text() holds depends on the kind: the rejected id for InvalidId, a branch name for
// OffBranch, git's own words for GitFailed. Io is the exception, as its message comes from
// io_error(). Whoever builds an error must therefore fill the text to fit the sentence made here.
std::string to_string(const TrackedError& error) {
    switch (error.kind()) {
        case TrackedError::Kind::GitUnavailable:
            return std::string(kGitUnavailableText);
        case TrackedError::Kind::GitFailed:
            return "git failed: " + error.text();
        case TrackedError::Kind::Io:
            return "io error: " + error.io_error().message();
        case TrackedError::Kind::InvalidId:
            // Length is tested first, so an id that is too long and also holds bad characters is
            // reported only for its length. An id of exactly kMaxIdLength bytes, or an empty one,
            // gets the pattern message instead.
            if (error.text().size() > kMaxIdLength) {
                return "invalid id: " + tracked::quoted(error.text()) + " is " +
                       std::to_string(error.text().size()) + " bytes long (at most " +
                       std::to_string(kMaxIdLength) + ")";
            }
            return "invalid id: " + tracked::quoted(error.text()) + " (must match [A-Za-z0-9_-]+)";
        case TrackedError::Kind::WorktreeFailed:
            return "worktree add failed: " + error.text();
        case TrackedError::Kind::InvalidTrigger:
            return "invalid trigger: " + tracked::quoted(error.text()) +
                   " (must be one of boot|pulse|commune|signoff)";
        case TrackedError::Kind::NoWorktree:
            return "agent " + tracked::quoted(error.text()) + " has no worktree";
        case TrackedError::Kind::NoSetAside:
            return "no set-aside " + error.text();
        case TrackedError::Kind::RebaseStopped:
            return "a rebase is stopped in the worktree of " + error.text() +
                   "; nothing restored (finish or abort it first)";
        case TrackedError::Kind::WouldOverwrite:
            return "nothing restored: it would overwrite files that differ in the worktree "
                   "now: " +
                   error.text();
        // No prefix is added: lock_error already builds a whole sentence with the lock's name, its
        // holder and the time waited.
        case TrackedError::Kind::Busy:
            return error.text();
        case TrackedError::Kind::OffBranch:
            return "nothing committed: the worktree's HEAD is not on " + error.text() +
                   ", and going back to it would leave commits behind (switch to " + error.text() +
                   " in the worktree once they are safe)";
        case TrackedError::Kind::Unchanged:
            return "nothing to commit: " + error.text() + " unchanged";
        case TrackedError::Kind::UnportablePaths:
            return "nothing committed: not every platform can hold " + error.text();
    }
    // Reached only by a value that no case names; the caller then gets an empty string.
    return {};
}

// Gives the kind's name with its payload in parentheses: nothing for GitUnavailable, the error
// code for Io, the quoted text for the rest. A kind added later falls into the default branch and
// is shown by its text.
std::string debug_string(const TrackedError& error) {
    std::string name(kind_name(error.kind()));
    switch (error.kind()) {
        case TrackedError::Kind::GitUnavailable:
            return name;
        case TrackedError::Kind::Io:
            return name + "(" + io_diagnostic(error.io_error()) + ")";
        default:
            return name + "(" + tracked::quoted(error.text()) + ")";
    }
}

// Folds the runner's errors into fewer kinds: a timeout and a failed run both become GitFailed and
// differ only in their text. Code that must tell a timeout apart has to look at the GitError
// before it is converted here.
TrackedError TrackedError::from(const git::GitError& error) {
    switch (error.kind()) {
        case git::GitError::Kind::Unavailable:
            // exchange returns the old value and sets the flag in one step, so when two threads
            // get here together only one sees false and prints the warning. The error itself is
            // returned every time.
            if (!git_unavailable_warned.exchange(true)) {
                console::write_line("WARNING: " + std::string(kGitUnavailableText) +
                                    " (commune/signoff still functional)");
            }
            return git_unavailable();
        case git::GitError::Kind::TimedOut:
            return git_failed("git timed out");
        case git::GitError::Kind::Failed:
            return git_failed(error.stderr_text());
        case git::GitError::Kind::Io:
            return io(error.io_error());
    }
    return git_unavailable();
}

namespace detail {

bool mentions(std::string_view git_output, std::string_view needle) {
    // Only the output is lower-cased, so a needle with an ASCII capital would not be found. An
    // empty needle matches everything.
    return text::to_lower(git_output).find(needle) != std::string::npos;
}

// The limit is handed to the Git object here, not to each run: a caller that needs another limit
// asks for another Git or derives one, as seed_commit does with with_no_limit.
std::expected<git::Git, TrackedError> git_in(const fs::path& dir, std::chrono::milliseconds limit) {
    auto git = git::Git::in(dir, limit);
    if (!git) {
        return std::unexpected(TrackedError::from(git.error()));
    }
    return std::move(*git);
}

std::expected<std::string, TrackedError> run_in(const git::Git& git, std::vector<std::string> args,
                                                std::optional<std::string_view> input) {
    // The input is only a view, so its bytes must live until the run is over. An empty view is not
    // the same as none: ensure_seed_branch passes an empty one to hash an empty tree.
    auto output = git.run(std::move(args), input);
    if (!output) {
        return std::unexpected(TrackedError::from(output.error()));
    }
    return std::move(*output);
}

}  // namespace detail

}  // namespace vorn::common::tracked
