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

process::Command git_command(std::vector<std::string> args) {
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
    command.set_env = {{"GIT_TERMINAL_PROMPT", "0"},
                       {"GIT_ASKPASS", ""},
                       {"SSH_ASKPASS_REQUIRE", "never"},
                       {"GCM_INTERACTIVE", "never"},
                       {"GIT_EDITOR", ":"},
                       {"LANGUAGE", "C"},
                       {"LC_MESSAGES", "C"},
                       {"GIT_CONFIG_COUNT", std::to_string(kStoreSettings.size())}};
    for (std::size_t i = 0; i < kStoreSettings.size(); ++i) {
        command.set_env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i),
                                     std::string(kStoreSettings[i].key));
        command.set_env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i),
                                     std::string(kStoreSettings[i].value));
    }
    return command;
}

std::expected<process::Output, GitError> run_git_raw(std::span<const std::string> args,
                                                     std::optional<std::string_view> input,
                                                     std::chrono::milliseconds limit,
                                                     const Variables& variables) {
    auto command = git_command({args.begin(), args.end()});
    for (const auto& [name, value] : variables) {
        std::erase(command.unset_env, name);
        std::erase_if(command.set_env, [&](const auto& set) { return set.first == name; });
        command.set_env.emplace_back(name, value);
    }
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
                                             std::chrono::milliseconds limit,
                                             const Variables& variables) {
    auto output = run_git_raw(args, input, limit, variables);
    for (int retry = 0; retry < 2 && output && lost_an_object_folder(*output); ++retry) {
        output = run_git_raw(args, input, limit, variables);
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
