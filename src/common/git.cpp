// Running git as a child under a time limit that a watchdog thread enforces.
#include "common/git.hpp"

#include "common/process.hpp"
#include "common/text.hpp"

namespace vorn::common::git {

namespace {

constexpr std::chrono::milliseconds kQuickLimit{500};

}  // namespace

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit) {
    process::Command command{.program = "git", .args = {args.begin(), args.end()}};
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
    process::Command command{.program = "git", .args = {"-C", std::move(*dir_text)}};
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
