// Running git as a child under a time limit that a watchdog thread enforces.
#include "common/git.hpp"

#include "common/process.hpp"
#include "common/text.hpp"

#include <vector>

namespace vorn::common::git {

namespace {

constexpr std::chrono::milliseconds kQuickLimit{500};

// Git runs in the background of the host and must never ask anyone anything: no
// login prompt, no credential window, no editor. A credential helper that answers
// without asking still does.
process::Command git_command(std::vector<std::string> args) {
    return {.program = "git",
            .args = std::move(args),
            .set_env = {
                {"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}, {"GIT_EDITOR", ":"}}};
}

}  // namespace

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit) {
    auto command = git_command({args.begin(), args.end()});
    if (input) {
        command.input = std::string(*input);
    }
    auto child = process::Child::spawn(command);
    if (!child) {
        return std::unexpected(GitError::unavailable());
    }
    // Before the limit starts, and not bounded by it.
    child->feed_input();

    process::Watchdog watchdog(*child, limit);
    auto output = child->communicate();
    const bool timed_out = watchdog.finish();

    if (!output) {
        return std::unexpected(GitError::io(output.error()));
    }
    // Even when git finished at the moment the limit passed.
    if (timed_out) {
        return std::unexpected(GitError::timed_out());
    }
    if (!output->success()) {
        return std::unexpected(GitError::failed(text::decode_lossy(output->err)));
    }
    return std::string(text::trim(text::decode_lossy(output->out)));
}

std::optional<std::string> git_query(const fs::path& dir, std::span<const std::string> args,
                                     std::chrono::milliseconds limit) {
    auto dir_text = process::path_text(dir);
    if (!dir_text) {
        return std::nullopt;
    }
    auto command = git_command({"-C", std::move(*dir_text)});
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.capture_stderr = false;
    auto child = process::Child::spawn(command);
    if (!child) {
        return std::nullopt;
    }

    process::Watchdog watchdog(*child, limit);
    auto output = child->communicate();
    watchdog.finish();

    if (!output || !output->success() || !text::is_valid_utf8(output->out)) {
        return std::nullopt;
    }
    return std::string(text::trim(output->out));
}

std::optional<std::string> git_query_quick(const fs::path& dir, std::span<const std::string> args) {
    return git_query(dir, args, kQuickLimit);
}

}  // namespace vorn::common::git
