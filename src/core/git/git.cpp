// Running git as a child under a time limit that a watchdog thread enforces.
#include "core/git/git.hpp"

#include "core/base/text.hpp"
#include "core/git/git_command.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace vorn::common::git {

namespace {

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

// What changes git's behaviour from the environment alone, whatever the
// configuration says: the index format, where attributes are read from, the hash
// of a new repository, and how pathspecs match.
constexpr auto kBehaviourVariables = std::to_array<const char*>({
    "GIT_INDEX_VERSION",
    "GIT_ATTR_SOURCE",
    "GIT_DEFAULT_HASH",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
});

#ifdef _WIN32
constexpr std::string_view kNullDevice = "NUL";
#else
constexpr std::string_view kNullDevice = "/dev/null";
#endif

struct Setting {
    std::string_view key;
    std::string_view value;
};

// Given as GIT_CONFIG_KEY_n, each ranks with "-c": over every configuration file,
// the user's global and system ones included. Together they keep what the store
// commits, checks out and reads back the same on every machine. What only reaches
// the remote (credential helpers, url rewrites, proxies, certificates, the ssh
// command) and what the repository's own configuration says per platform (file
// modes, case) stay as they are.
constexpr auto kStoreSettings = std::to_array<Setting>({
    // The store's identity covers what git commits on its own (stash, rebase); a
    // hooks path that holds no folder means no hook of the user's runs.
    {"user.name", kCommitName},
    {"user.email", kCommitEmail},
    {"commit.gpgSign", "false"},
    {"push.gpgSign", "false"},
    {"core.hooksPath", kNullDevice},
    // git's automatic maintenance would pack a large store inside whichever step
    // came next, past its limit (it cannot detach on Windows): the store is
    // maintained on its own instead (maintenance.cpp).
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
    // Git for Windows refuses paths past 260 characters without it, which an
    // agent's nested notes pass; other gits ignore it.
    {"core.longpaths", "true"},
    // Files go in and come out byte for byte: the store's own info/attributes
    // (tracked_repo.cpp) outranks any in the tree, and the user's are not read. A
    // link comes out as a plain file holding its target, as Git for Windows makes
    // it by default: one leading out of the store would take the next write there.
    {"core.autocrlf", "false"},
    {"core.eol", "lf"},
    {"core.symlinks", "false"},
    {"core.attributesFile", kNullDevice},
    {"core.excludesFile", kNullDevice},
    // Every change is seen, and written where and as git writes it by default.
    {"core.ignoreStat", "false"},
    {"core.fsmonitor", "false"},
    {"core.untrackedCache", "false"},
    {"core.splitIndex", "false"},
    {"index.version", "2"},
    {"index.skipHash", "false"},
    {"core.logAllRefUpdates", "true"},
    {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"},
    {"push.recurseSubmodules", "no"},
    {"branch.autoSetupMerge", "false"},
    {"branch.autoSetupRebase", "never"},
    // Messages are kept as given, in UTF-8 (a replayed one goes through the
    // editor's cleanup).
    {"commit.cleanup", "default"},
    {"core.commentChar", "#"},
    {"i18n.commitEncoding", "UTF-8"},
    {"i18n.logOutputEncoding", "UTF-8"},
    // A sync's rebase replays the commits alone, one by one, as merges of text.
    {"rebase.autoStash", "false"},
    {"rebase.backend", "merge"},
    {"rebase.updateRefs", "false"},
    {"rebase.autoSquash", "false"},
    {"rebase.rebaseMerges", "false"},
    {"rerere.enabled", "false"},
    {"rerere.autoUpdate", "false"},
    {"merge.renames", "true"},
    {"merge.directoryRenames", "conflict"},
    {"merge.renormalize", "false"},
    {"merge.conflictStyle", "merge"},
    {"diff.algorithm", "myers"},
    // Output that is read comes in git's plain default form.
    {"log.showSignature", "false"},
    {"diff.noprefix", "false"},
    {"diff.mnemonicPrefix", "false"},
    {"diff.relative", "false"},
    {"status.showUntrackedFiles", "normal"},
    {"color.ui", "false"},
    {"color.diff", "false"},
    {"color.status", "false"},
    {"color.branch", "false"},
    {"color.push", "false"},
    {"color.remote", "false"},
    {"color.transport", "false"},
    {"color.advice", "false"},
    // A command this git lacks fails as such, instead of running a near name.
    {"help.autocorrect", "0"},
    // Every store hashes alike, or no two could share the seed commit.
    {"init.defaultObjectFormat", "sha1"},
});

}  // namespace

process::Command git_command(std::vector<std::string> args,
                             std::span<const std::string> dropped_settings) {
    process::Command command{.program = "git", .args = std::move(args)};
    command.unset_env.assign(kCallersOwn.begin(), kCallersOwn.end());
    command.unset_env.insert(command.unset_env.end(), kBehaviourVariables.begin(),
                             kBehaviourVariables.end());
    // git looks no further than a GIT_ASKPASS that is set, even when empty, and
    // runs no askpass program for an empty one: core.askPass and SSH_ASKPASS are
    // never reached. ssh asks through SSH_ASKPASS on its own, whenever DISPLAY is
    // set or SSH_ASKPASS_REQUIRE says so.
    command.unset_env.emplace_back("SSH_ASKPASS");
    // git words its messages in the user's language, and the store reads them:
    // LANGUAGE outranks every locale variable (Git for Windows' choice of the
    // display language too) wherever the locale is not C, and in C git speaks
    // English anyway; LC_MESSAGES stands in where LANGUAGE is not read.
    command.set_env = {
        {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}, {"SSH_ASKPASS_REQUIRE", "never"},
        {"GCM_INTERACTIVE", "never"}, {"GIT_EDITOR", ":"}, {"LANGUAGE", "C"},
        {"LC_MESSAGES", "C"}};
    std::size_t count = 0;
    for (const auto& setting : kStoreSettings) {
        if (std::ranges::find(dropped_settings, setting.key) != dropped_settings.end()) {
            continue;
        }
        command.set_env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count),
                                     std::string(setting.key));
        command.set_env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count),
                                     std::string(setting.value));
        ++count;
    }
    // The caller's GIT_CONFIG_COUNT is among the variables removed above; the
    // store's own takes its place.
    std::erase(command.unset_env, "GIT_CONFIG_COUNT");
    command.set_env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
    return command;
}

namespace {

// The store's maintenance prunes object folders that have become empty; a git
// that writes an object into one in that moment fails before it changes anything.
bool lost_an_object_folder(const process::Output& output) {
    return !output.success() &&
           output.err.find("unable to create temporary file: No such file or directory") !=
               std::string::npos;
}

struct Run {
    std::vector<std::string> args;
    std::optional<std::string_view> input;
    std::optional<std::chrono::milliseconds> limit;
    const Variables& variables;
    std::span<const std::string> dropped_settings;
    // Whether the folder is the store's, where an ended git's locks are cleared.
    bool in_store = true;
    bool capture_stderr = true;
    // A git that succeeded before its limit ended what it left running answers.
    bool answered_counts = false;
};

std::expected<process::Output, GitError> execute_once(const Run& run) {
    auto command = git_command(run.args, run.dropped_settings);
    for (const auto& [name, value] : run.variables) {
        std::erase(command.unset_env, name);
        std::erase_if(command.set_env, [&](const auto& set) { return set.first == name; });
        command.set_env.emplace_back(name, value);
    }
    command.capture_stderr = run.capture_stderr;
    if (run.input) {
        command.input = std::string(*run.input);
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

    std::optional<process::Watchdog> watchdog;
    if (run.limit) {
        watchdog.emplace(*child, *run.limit);
    }
    auto output = child->communicate();
    const bool timed_out = watchdog && watchdog->finish();

    if (timed_out && run.answered_counts && output && output->success()) {
        return std::move(*output);
    }
    // Even when git finished at the moment the limit passed.
    if (timed_out) {
        const std::span<const std::string> args = run.args;
        if (run.in_store && args.size() >= 2 && args[0] == "-C") {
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

std::expected<process::Output, GitError> execute(const Run& run) {
    auto output = execute_once(run);
    for (int retry = 0; run.in_store && retry < 2 && output && lost_an_object_folder(*output);
         ++retry) {
        output = execute_once(run);
    }
    return output;
}

std::expected<std::string, GitError> trimmed_output(
    std::expected<process::Output, GitError> output) {
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    if (!output->success()) {
        return std::unexpected(GitError::failed(text::decode_lossy(output->err)));
    }
    return std::string(text::trim(text::decode_lossy(output->out)));
}

}  // namespace

std::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                             std::optional<std::string_view> input,
                                             std::chrono::milliseconds limit,
                                             const Variables& variables) {
    return trimmed_output(execute({.args = {args.begin(), args.end()},
                                   .input = input,
                                   .limit = limit,
                                   .variables = variables,
                                   .dropped_settings = {},
                                   .in_store = true,
                                   .capture_stderr = true,
                                   .answered_counts = false}));
}

namespace {

std::expected<std::string, GitError> dir_argument(const fs::path& dir) {
    auto text = os_text::path_to_argument(dir);
    if (!text) {
        return std::unexpected(GitError::io(text.error()));
    }
    return std::move(*text);
}

}  // namespace

std::expected<Git, GitError> Git::in(const fs::path& dir, std::chrono::milliseconds limit) {
    auto argument = dir_argument(dir);
    if (!argument) {
        return std::unexpected(std::move(argument.error()));
    }
    return Git(std::move(*argument), limit, false);
}

std::expected<Git, GitError> Git::outside(const fs::path& dir, std::chrono::milliseconds limit) {
    auto argument = dir_argument(dir);
    if (!argument) {
        return std::unexpected(std::move(argument.error()));
    }
    return Git(std::move(*argument), limit, true);
}

Git Git::with_limit(std::chrono::milliseconds limit) const {
    Git copy = *this;
    copy.limit_ = limit;
    return copy;
}

Git Git::with_no_limit() const {
    Git copy = *this;
    copy.limit_.reset();
    return copy;
}

Git Git::with_literal_pathspecs() const {
    Git copy = *this;
    copy.literal_pathspecs_ = true;
    return copy;
}

Git Git::with_variables(const Variables& variables) const {
    Git copy = *this;
    copy.variables_.insert(copy.variables_.end(), variables.begin(), variables.end());
    return copy;
}

Git Git::without_settings(std::vector<std::string> keys) const {
    Git copy = *this;
    copy.dropped_settings_.insert(copy.dropped_settings_.end(),
                                  std::make_move_iterator(keys.begin()),
                                  std::make_move_iterator(keys.end()));
    return copy;
}

namespace {

std::vector<std::string> in_folder(const std::string& dir, bool literal_pathspecs,
                                   std::vector<std::string> args) {
    std::vector<std::string> full{"-C", dir};
    if (literal_pathspecs) {
        full.emplace_back("--literal-pathspecs");
    }
    full.insert(full.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    return full;
}

}  // namespace

std::expected<process::Output, GitError> Git::execute_here(std::vector<std::string> args,
                                                           std::optional<std::string_view> input,
                                                           bool answered_counts) const {
    return execute({.args = in_folder(dir_, literal_pathspecs_, std::move(args)),
                    .input = input,
                    .limit = limit_,
                    .variables = variables_,
                    .dropped_settings = dropped_settings_,
                    .in_store = !outside_,
                    .capture_stderr = !outside_,
                    .answered_counts = answered_counts});
}

std::expected<process::Output, GitError> Git::raw(std::vector<std::string> args,
                                                  std::optional<std::string_view> input) const {
    return execute_here(std::move(args), input, false);
}

std::expected<std::string, GitError> Git::run(std::vector<std::string> args,
                                              std::optional<std::string_view> input) const {
    return trimmed_output(raw(std::move(args), input));
}

std::optional<std::string> Git::ask(std::vector<std::string> args) const {
    const auto output = execute_here(std::move(args), std::nullopt, true);
    if (!output || !output->success() || !text::is_valid_utf8(output->out)) {
        return std::nullopt;
    }
    return std::string(text::trim(output->out));
}

std::optional<std::string> git_query(const fs::path& dir, std::span<const std::string> args,
                                     std::chrono::milliseconds limit) {
    const auto git = Git::outside(dir, limit);
    if (!git) {
        return std::nullopt;
    }
    return git->ask({args.begin(), args.end()});
}

}  // namespace vorn::common::git
