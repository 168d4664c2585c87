// Payload commits: stage the listed files in a worktree and commit them under the
// store's identity, stamped with where the work was done.
#include "core/base/portable_path.hpp"
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/git/git_command.hpp"
#include "core/git/stamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"
#include "core/sync/sync.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace {

using namespace std::chrono_literals;

constexpr auto kPayloadLimit = 500ms;

std::string full_message(std::string_view message, const std::string& stamp) {
    std::string full(message);
    if (!stamp.empty()) {
        full += "\n\n";
        full += stamp;
    }
    return full;
}

std::expected<void, TrackedError> run_step(const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
    const std::expected<std::string, git::GitError> result =
        git::run_git(args, std::nullopt, limit);
    if (!result) {
        return std::unexpected(TrackedError::from(result.error()));
    }
    return {};
}

// Hashing a file is what an add spends its time on: one that outlasts the limit
// is, as a rule, a file too big to commit within it.
TrackedError added_error(const git::GitError& error, const std::string& file,
                         std::chrono::milliseconds limit) {
    if (error.kind() == git::GitError::Kind::TimedOut) {
        return TrackedError::git_failed("git timed out adding " + file + " (limit " +
                                        std::to_string(limit.count()) +
                                        " ms): too large to commit in time, or the machine "
                                        "is too busy");
    }
    return TrackedError::from(error);
}

// Whether every file is as the branch has it, in the index and in the worktree:
// git then refuses the commit with its "nothing to commit" on standard output, and
// nothing on standard error to pass on.
bool unchanged_since_head(const std::string& dir, std::span<const std::string> files) {
    std::vector<std::string> status{"-C",          dir,  "--literal-pathspecs",   "status",
                                    "--porcelain", "-z", "--untracked-files=all", "--"};
    status.insert(status.end(), files.begin(), files.end());
    const auto listed = git::run_git(status, std::nullopt, detail::kReadLimit);
    return listed && listed->empty();
}

std::string joined(std::span<const std::string> files) {
    std::string text;
    for (const auto& file : files) {
        text += (text.empty() ? "" : ", ") + file;
    }
    return text;
}

// The listed paths that are a file (or a link) in the worktree now.
std::vector<std::string> files_present(const fs::path& worktree,
                                       std::span<const std::string> files) {
    std::vector<std::string> present;
    for (const auto& file : files) {
        const auto at = os_text::path_from_argument(file);
        if (!at) {
            continue;
        }
        std::error_code error;
        const auto status = fs::symlink_status(worktree / *at, error);
        if (fs::is_regular_file(status) || fs::is_symlink(status)) {
            present.push_back(file);
        }
    }
    return present;
}

// Names as git wrote them, whatever bytes they hold.
std::expected<std::vector<std::string>, TrackedError> listed_names(
    const std::vector<std::string>& args) {
    auto output = git::run_git_raw(args, std::nullopt, detail::kReadLimit);
    if (!output) {
        return std::unexpected(TrackedError::from(output.error()));
    }
    if (!output->success()) {
        return std::unexpected(TrackedError::git_failed(text::decode_lossy(output->err)));
    }
    return text::nul_separated_names(output->out);
}

// The path git stages for `file`: its names from the worktree's top joined by '/'
// ("" for the top itself); nullopt for a path outside the worktree.
std::optional<std::string> tree_path(const fs::path& worktree, const fs::path& file) {
    const fs::path relative =
        file.is_absolute() ? file.lexically_normal().lexically_relative(worktree.lexically_normal())
                           : file.lexically_normal();
    if (relative.empty()) {
        return std::nullopt;
    }
    std::string path;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") {
            continue;
        }
        const auto name = os_text::path_to_argument(part);
        if (part == ".." || !name) {
            return std::nullopt;
        }
        path += (path.empty() ? "" : "/") + *name;
    }
    return path;
}

bool is_present(const fs::path& at) {
    std::error_code error;
    return fs::exists(fs::symlink_status(at, error));
}

// Each path of the index and each of its folders by case key, as the index spells it.
using Spellings = std::map<std::string, std::string, std::less<>>;

Spellings spellings_of(const std::vector<std::string>& index) {
    Spellings spellings;
    for (const auto& path : index) {
        for (auto slash = path.find('/');; slash = path.find('/', slash + 1)) {
            const auto prefix = path.substr(0, slash);
            spellings.try_emplace(portable_path::case_key(prefix), prefix);
            if (slash == std::string::npos) {
                break;
            }
        }
    }
    return spellings;
}

bool same_file(const fs::path& worktree, const std::string& one, const std::string& other) {
    const auto one_at = os_text::path_from_argument(one);
    const auto other_at = os_text::path_from_argument(other);
    std::error_code error;
    return one_at && other_at && fs::equivalent(worktree / *one_at, worktree / *other_at, error);
}

// Where the file system ignores letter case, a path named in another case than
// the index's is the file the index holds, and git stages it under the index's
// spelling, folders included.
std::string as_indexed(const fs::path& worktree, const std::string& path,
                       const Spellings& spellings) {
    std::string spelled;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        std::string prefix =
            (spelled.empty() ? "" : spelled + "/") + path.substr(start, slash - start);
        const auto found = spellings.find(portable_path::case_key(prefix));
        if (found != spellings.end() && found->second != prefix &&
            same_file(worktree, prefix, found->second)) {
            prefix = found->second;
        }
        spelled = std::move(prefix);
        if (slash == std::string::npos) {
            return spelled;
        }
        start = slash + 1;
    }
}

// The files a commit brings into the tree and those it takes out of it.
struct CommitPaths {
    std::vector<std::string> adding;
    std::set<std::string, std::less<>> gone;
    // For each named file that is there: its place in the list given, and in `adding`.
    std::vector<std::pair<std::size_t, std::size_t>> named_present;
    // Each named path that is neither in the worktree nor in the index: its place
    // in the list given, and its path in the tree.
    std::vector<std::pair<std::size_t, std::string>> nowhere;
};

// A named file is looked at as it is named; a folder for what git would stage
// there (no ignored file, no file git holds unchanged); no name at all for what
// is staged already. A named path that is nowhere still has its name looked at:
// git refuses it later.
std::expected<CommitPaths, TrackedError> paths_brought_in(
    const fs::path& worktree, const std::string& dir, std::span<const std::string> files,
    const std::set<std::string, std::less<>>& indexed) {
    CommitPaths paths;
    if (files.empty()) {
        auto staged = listed_names({"-C", dir, "diff", "--cached", "--name-only", "--no-renames",
                                    "--diff-filter=d", "-z"});
        if (!staged) {
            return std::unexpected(staged.error());
        }
        paths.adding = std::move(*staged);
    }
    std::vector<std::string> folders;
    for (std::size_t named = 0; named < files.size(); ++named) {
        const auto at = os_text::path_from_argument(files[named]);
        const auto path = at ? tree_path(worktree, *at) : std::nullopt;
        if (!path) {
            continue;  // git refuses it when it stages it
        }
        std::error_code error;
        const auto status = fs::symlink_status(at->is_absolute() ? *at : worktree / *at, error);
        if (fs::is_directory(status)) {
            folders.push_back(path->empty() ? "." : *path);
        } else if (fs::exists(status)) {
            paths.named_present.emplace_back(named, paths.adding.size());
            paths.adding.push_back(*path);
        } else if (!indexed.contains(*path)) {
            paths.nowhere.emplace_back(named, *path);
            paths.adding.push_back(*path);
        } else {
            paths.gone.insert(*path);
        }
    }
    if (folders.empty()) {
        return paths;
    }
    std::vector<std::string> args{"-C",       dir,          "--literal-pathspecs", "ls-files", "-z",
                                  "--others", "--modified", "--exclude-standard",  "--"};
    args.insert(args.end(), folders.begin(), folders.end());
    auto changed = listed_names(args);
    if (!changed) {
        return std::unexpected(changed.error());
    }
    for (auto& path : *changed) {
        if (path.ends_with('/')) {
            path.pop_back();  // a repository of its own, staged as one entry
        }
        const auto at = os_text::path_from_argument(path);
        if (at && is_present(worktree / *at)) {
            paths.adding.push_back(std::move(path));
        } else {
            paths.gone.insert(std::move(path));
        }
    }
    return paths;
}

// A named path that is nowhere now but that the branch's history held was deleted
// already, here or by history a sync brought in: nothing is left to stage, and
// git would refuse the whole commit for its name. A name the history never held
// stays, for git to refuse.
std::vector<std::string> without_deleted(
    const std::string& dir, std::vector<std::string> files,
    const std::vector<std::pair<std::size_t, std::string>>& nowhere) {
    std::vector<bool> deleted(files.size(), false);
    for (const auto& [named, path] : nowhere) {
        const std::vector<std::string> args{
            "-C", dir, "--literal-pathspecs", "rev-list", "-1", "HEAD", "--", path};
        const auto last = git::run_git(args, std::nullopt, detail::kReadLimit);
        deleted[named] = last && !text::trim(*last).empty();
    }
    std::vector<std::string> left;
    for (std::size_t named = 0; named < files.size(); ++named) {
        if (!deleted[named]) {
            left.push_back(std::move(files[named]));
        }
    }
    return left;
}

// Refuses, before anything is staged, a commit that would bring in a path that a
// Windows machine cannot check out or that differs only in letter case from
// another path of the tree: every machine that syncs the branch must hold it.
// Named files cost one listing of the index; a folder one more, of what git
// would stage under it. Yields the files to hand to git: a file named in another
// letter case than the index's (one file, where the file system ignores case) in
// the index's, which git's commit would otherwise not find; none deleted already.
std::expected<std::vector<std::string>, TrackedError> files_for_git(
    const fs::path& worktree, const std::string& dir, std::span<const std::string> files) {
    const auto index = listed_names({"-C", dir, "ls-files", "-z"});
    if (!index) {
        return std::unexpected(index.error());
    }
    const std::set<std::string, std::less<>> indexed(index->begin(), index->end());
    auto paths = paths_brought_in(worktree, dir, files, indexed);
    if (!paths) {
        return std::unexpected(paths.error());
    }
    std::vector<std::string> for_git(files.begin(), files.end());
    auto& adding = paths->adding;
    if (adding.empty()) {
        return for_git;
    }
    const auto spellings = spellings_of(*index);
    std::vector<bool> respelled(adding.size(), false);
    for (std::size_t added = 0; added < adding.size(); ++added) {
        auto spelled = as_indexed(worktree, adding[added], spellings);
        respelled[added] = spelled != adding[added];
        adding[added] = std::move(spelled);
    }
    for (const auto& [named, added] : paths->named_present) {
        if (respelled[added]) {
            for_git[named] = adding[added];
        }
    }
    std::vector<std::string> kept;
    for (const auto& path : *index) {
        if (!paths->gone.contains(path)) {
            kept.push_back(path);
        }
    }
    const auto faults = portable_path::commit_faults(kept, adding);
    if (faults.empty()) {
        return paths->nowhere.empty() ? for_git
                                      : without_deleted(dir, std::move(for_git), paths->nowhere);
    }
    std::string listed;
    for (const auto& fault : faults) {
        listed +=
            (listed.empty() ? "" : ", ") + text::quoted(fault.path) + " (" + fault.reason + ")";
    }
    return std::unexpected(TrackedError::unportable_paths(std::move(listed)));
}

}  // namespace

std::expected<void, TrackedError> commit_files(const fs::path& worktree,
                                               std::span<const std::string> named,
                                               std::string_view message, bool omit_project,
                                               std::chrono::milliseconds limit) {
    const auto dir_text = detail::dir_argument(worktree);
    if (!dir_text) {
        return std::unexpected(dir_text.error());
    }
    const std::string& dir = *dir_text;
    const auto for_git = files_for_git(worktree, dir, named);
    if (!for_git) {
        return std::unexpected(for_git.error());
    }
    if (for_git->empty() && !named.empty()) {
        return std::unexpected(TrackedError::unchanged(joined(named)));
    }
    const std::span<const std::string> files(*for_git);
    std::size_t staged = 0;
    // A failed commit leaves the index as it found it: a file left staged would be
    // swept into the stash by the next sync and vanish from the worktree.
    const auto unstage_on_failure = [&](std::expected<void, TrackedError> result) {
        if (!result && staged > 0) {
            std::vector<std::string> reset{"-C", dir, "reset", "--quiet", "--"};
            reset.insert(reset.end(), files.begin(),
                         files.begin() + static_cast<std::ptrdiff_t>(staged));
            (void)run_step(reset, detail::kReadLimit);
        }
        return result;
    };
    for (const std::string& file : files) {
        // "--" keeps a file named like an option ("-A", "--all") a file.
        const std::vector<std::string> add{"-C", dir, "add", "--", file};
        if (auto added = git::run_git(add, std::nullopt, limit); !added) {
            return unstage_on_failure(std::unexpected(added_error(added.error(), file, limit)));
        }
        ++staged;
    }
    const std::string stamp = git::MachineStamp::current().render(omit_project);
    std::vector<std::string> commit{"-C",     dir,
                                    "-c",     "user.name=" + std::string(kCommitName),
                                    "-c",     "user.email=" + std::string(kCommitEmail),
                                    "commit", "--allow-empty-message",
                                    "-m",     full_message(message, stamp)};
    // Named, the files are committed on top of the branch as git finds it, so a
    // commit made holds them. Unnamed, git commits its index, which it reads
    // before locking it: another git in this worktree could write an older one
    // back in between, and the commit would lack the files just added.
    if (files.empty()) {
        return unstage_on_failure(run_step(commit, limit));
    }
    const auto unnamed_size = commit.size();
    commit.emplace_back("--");
    commit.insert(commit.end(), files.begin(), files.end());
    auto committed = git::run_git(commit, std::nullopt, limit);
    // A path that turned from a file into a folder, or back, is one git cannot
    // commit by name: it takes the folder for a submodule, and no longer knows the
    // file that the folder replaced. Named by the files that are there now, the
    // commit still records the whole switch. A file that is there and still
    // unknown to git stays named, and the commit fails.
    if (!committed && committed.error().kind() == git::GitError::Kind::Failed) {
        const auto present = files_present(worktree, files);
        if (!present.empty() && present.size() < files.size()) {
            commit.resize(unnamed_size + 1);
            commit.insert(commit.end(), present.begin(), present.end());
            committed = git::run_git(commit, std::nullopt, limit);
        }
    }
    if (!committed) {
        if (committed.error().kind() == git::GitError::Kind::Failed &&
            unchanged_since_head(dir, files)) {
            return std::unexpected(TrackedError::unchanged(joined(files)));
        }
        return unstage_on_failure(std::unexpected(TrackedError::from(committed.error())));
    }
    return {};
}

std::expected<void, TrackedError> commit_in_agent_worktree(std::string_view agent_id,
                                                           std::span<const std::string> files,
                                                           std::string_view message,
                                                           std::chrono::milliseconds limit) {
    const std::expected<fs::path, TrackedError> worktree = ensure_agent_worktree(agent_id);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    // A rebase that a killed process left half-way holds a detached head: a commit
    // made there would be on no branch once the rebase is undone.
    (void)sync::abort_interrupted_rebase(*worktree);
    // Nor is a commit made on a HEAD that the ensure could not bring back.
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
    if (git::symbolic_head(*worktree) != "refs/heads/" + branch) {
        return std::unexpected(TrackedError::off_branch(branch));
    }
    return commit_files(*worktree, files, message, false, limit);
}

std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                       std::span<const std::string> files,
                                                       std::string_view message) {
    const auto lock = lock_agent(agent_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return commit_agent_payload(*lock, files, message);
}

std::expected<void, TrackedError> commit_agent_payload(const AgentLock& held,
                                                       std::span<const std::string> files,
                                                       std::string_view message) {
    const auto& agent_id = held.agent_id();
    if (auto committed = commit_in_agent_worktree(agent_id, files, message, kPayloadLimit);
        !committed) {
        return committed;
    }
    sync::sync_after_commit(vornery::branch_name(vornery::WorktreeKind::Agent, agent_id),
                            vornery::agent_dir(agent_id));
    return {};
}

}  // namespace vorn::common::tracked
