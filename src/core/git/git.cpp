// Running git as a child under a time limit that a watchdog thread enforces.
#include "core/git/git.hpp"

#include "core/base/text.hpp"
#include "core/git/git_command.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vorn::common::git {

namespace {

constexpr std::chrono::milliseconds kQuickLimit{500};

// What `git rev-parse --local-env-vars` lists: each would point git at the
// caller's repository whatever "-C" says. And the caller's identity, which
// would otherwise win over the store's.
constexpr std::array<const char*, 22> kCallersOwn{
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
    "GIT_AUTHOR_NAME",
    "GIT_AUTHOR_EMAIL",
    "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE",
};

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

}  // namespace

process::Command git_command(std::vector<std::string> args) {
    process::Command command{.program = "git", .args = std::move(args)};
    command.unset_env.assign(kCallersOwn.begin(), kCallersOwn.end());
    // Configuration given this way ranks with "-c": over every file's. The
    // store's identity covers what git commits on its own (stash, rebase); a
    // hooks path that holds no folder means no hook of the user's runs. git's
    // automatic maintenance would pack a large store inside whichever step came
    // next, past its limit (it cannot detach on Windows): the store is maintained
    // on its own instead (maintenance.cpp). Git for Windows refuses paths past
    // 260 characters without core.longpaths, which an agent's nested notes pass;
    // other gits ignore it.
    const std::array<std::pair<std::string, std::string>, 8> settings{{
        {"user.name", std::string(kCommitName)},
        {"user.email", std::string(kCommitEmail)},
        {"commit.gpgSign", "false"},
        {"push.gpgSign", "false"},
        {"core.hooksPath", kNullDevice},
        {"gc.auto", "0"},
        {"maintenance.auto", "false"},
        {"core.longpaths", "true"},
    }};
    // git looks no further than a GIT_ASKPASS that is set, even when empty, and
    // runs no askpass program for an empty one: core.askPass and SSH_ASKPASS are
    // never reached. ssh asks through SSH_ASKPASS on its own, whenever DISPLAY is
    // set or SSH_ASKPASS_REQUIRE says so.
    command.unset_env.emplace_back("SSH_ASKPASS");
    command.set_env = {{"GIT_TERMINAL_PROMPT", "0"},
                       {"GIT_ASKPASS", ""},
                       {"SSH_ASKPASS_REQUIRE", "never"},
                       {"GCM_INTERACTIVE", "never"},
                       {"GIT_EDITOR", ":"},
                       {"GIT_CONFIG_COUNT", std::to_string(settings.size())}};
    for (std::size_t i = 0; i < settings.size(); ++i) {
        command.set_env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), settings[i].first);
        command.set_env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].second);
    }
    return command;
}

std::expected<process::Output, GitError> run_git_raw(std::span<const std::string> args,
                                                     std::optional<std::string_view> input,
                                                     std::chrono::milliseconds limit) {
    auto command = git_command({args.begin(), args.end()});
    if (input) {
        command.input = std::string(*input);
    }
    const auto started = fs::file_time_type::clock::now();
    auto child = process::Child::spawn(command);
    if (!child) {
        // An argument that cannot be passed intact is no sign of a missing git.
        if (child.error().category() == process::nul_byte_category()) {
            return std::unexpected(GitError::io(child.error()));
        }
        return std::unexpected(GitError::unavailable());
    }
    // Before the limit starts, and not bounded by it.
    child->feed_input();

    process::Watchdog watchdog(*child, limit);
    auto output = child->communicate();
    const bool timed_out = watchdog.finish();

    // Even when git finished at the moment the limit passed.
    if (timed_out) {
        if (args.size() >= 2 && args[0] == "-C") {
            if (const auto worktree = os_text::path_from_argument(args[1])) {
                clear_locks_left_by_ended_git(*worktree, args.subspan(2), started);
            }
        }
        return std::unexpected(GitError::timed_out());
    }
    if (!output) {
        return std::unexpected(GitError::io(output.error()));
    }
    return std::move(*output);
}

namespace {

// The store's maintenance prunes object folders that have become empty; a git
// that writes an object into one in that moment fails before it changes anything.
bool lost_an_object_folder(const process::Output& output) {
    return !output.success() &&
           output.err.find("unable to create temporary file: No such file or directory") !=
               std::string::npos;
}

}  // namespace

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit) {
    auto output = run_git_raw(args, input, limit);
    for (int retry = 0; retry < 2 && output && lost_an_object_folder(*output); ++retry) {
        output = run_git_raw(args, input, limit);
    }
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    if (!output->success()) {
        return std::unexpected(GitError::failed(text::decode_lossy(output->err)));
    }
    return std::string(text::trim(text::decode_lossy(output->out)));
}

std::optional<std::string> git_query(const fs::path& dir, std::span<const std::string> args,
                                     std::chrono::milliseconds limit) {
    auto dir_text = os_text::path_to_argument(dir);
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
