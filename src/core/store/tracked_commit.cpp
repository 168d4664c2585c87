// Payload commits: commit the named paths of a worktree under the store's
// identity, stamped with where the work was done.
#include "core/base/portable_path.hpp"
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"
#include "core/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace {

using git::kPayloadLimit;

// The message as git's commit records one given with "-m": no trailing spaces on
// a line, no blank line at either end nor two in a row.
std::string tidied_message(std::string_view message) {
    std::string tidied;
    bool blank_pending = false;
    for (std::size_t start = 0; start <= message.size();) {
        auto end = message.find('\n', start);
        if (end == std::string_view::npos) {
            end = message.size();
        }
        auto line = message.substr(start, end - start);
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            blank_pending = !tidied.empty();
        } else {
            if (blank_pending) {
                tidied += '\n';
                blank_pending = false;
            }
            tidied.append(line);
            tidied += '\n';
        }
        start = end + 1;
    }
    return tidied;
}

std::string full_message(std::string_view message, const std::string& stamp) {
    std::string full(message);
    if (!stamp.empty()) {
        full += "\n\n";
        full += stamp;
    }
    return tidied_message(full);
}

std::string joined(std::span<const std::string> files) {
    std::string text;
    for (const auto& file : files) {
        text += (text.empty() ? "" : ", ") + file;
    }
    return text;
}

// git in one worktree, names taken literally, on the worktree's index or on an
// index of the commit's own.
class WorktreeGit {
  public:
    explicit WorktreeGit(const git::Git& git) : git_(git.with_literal_pathspecs()) {}

    [[nodiscard]] WorktreeGit on_index(const std::string& index) const {
        return WorktreeGit(git_.with_variables({{"GIT_INDEX_FILE", index}}));
    }

    [[nodiscard]] std::chrono::milliseconds limit() const {
        return git_.limit().value_or(kPayloadLimit);
    }

    [[nodiscard]] std::expected<process::Output, git::GitError> raw(
        std::vector<std::string> args, std::optional<std::string_view> input = std::nullopt) const {
        return git_.raw(std::move(args), input);
    }

    // Standard output, trimmed, of a run that succeeded.
    [[nodiscard]] std::expected<std::string, TrackedError> run(
        std::vector<std::string> args, std::optional<std::string_view> input = std::nullopt) const {
        return detail::run_in(git_, std::move(args), input);
    }

    // The names of a "-z" listing, whatever bytes they hold.
    [[nodiscard]] std::expected<std::vector<std::string>, TrackedError> names(
        std::vector<std::string> args) const {
        auto output = git_.with_limit(detail::kReadLimit).raw(std::move(args));
        if (!output) {
            return std::unexpected(TrackedError::from(output.error()));
        }
        if (!output->success()) {
            return std::unexpected(TrackedError::git_failed(text::decode_lossy(output->err)));
        }
        return text::nul_separated_names(output->out);
    }

  private:
    git::Git git_;
};

std::expected<process::Output, git::GitError> add_all(const WorktreeGit& git,
                                                      std::span<const std::string> files) {
    std::vector<std::string> args{"add", "--all", "--"};
    args.insert(args.end(), files.begin(), files.end());
    return git.raw(std::move(args));
}

// Why an add failed, if it did. Hashing files is what an add spends its time on:
// one that outlasts the limit is, as a rule, adding a file too big to commit
// within it.
std::optional<TrackedError> add_failure(const std::expected<process::Output, git::GitError>& added,
                                        std::span<const std::string> files,
                                        std::chrono::milliseconds limit) {
    if (added && added->success()) {
        return std::nullopt;
    }
    if (!added && added.error().kind() == git::GitError::Kind::TimedOut) {
        return TrackedError::git_failed("git timed out adding " + joined(files) + " (limit " +
                                        std::to_string(limit.count()) +
                                        " ms): too large to commit in time, or the machine "
                                        "is too busy");
    }
    return added ? TrackedError::git_failed(text::decode_lossy(added->err))
                 : TrackedError::from(added.error());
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

// Each name as a path of the tree; as given where it is none (the top, or outside).
std::vector<std::string> tree_paths_of(const fs::path& worktree,
                                       std::span<const std::string> files) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
        const auto at = os_text::path_from_argument(file);
        const auto path = at ? tree_path(worktree, *at) : std::nullopt;
        paths.push_back(path && !path->empty() ? *path : file);
    }
    return paths;
}

bool is_under(std::string_view path, std::string_view folder) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Whether the worktree's file system takes names that differ in letter case for
// one: every worktree holds ".git".
bool folds_names(const fs::path& worktree) {
    std::error_code error;
    return fs::equivalent(worktree / ".git", worktree / ".GIT", error);
}

bool same_file(const fs::path& worktree, const std::string& one, const std::string& other) {
    const auto one_at = os_text::path_from_argument(one);
    const auto other_at = os_text::path_from_argument(other);
    std::error_code error;
    return one_at && other_at && fs::equivalent(worktree / *one_at, worktree / *other_at, error);
}

// Where the file system takes two spellings for one name, a path named in another
// spelling than the tree's is the tree's file, and git finds it only under the
// tree's spelling, folders included. Each path and folder of `tree` by name key.
std::vector<std::string> as_the_tree_spells(const fs::path& worktree,
                                            const std::vector<std::string>& tree,
                                            std::vector<std::string> paths) {
    std::map<std::string, std::string, std::less<>> spellings;
    for (const auto& path : tree) {
        for (auto slash = path.find('/');; slash = path.find('/', slash + 1)) {
            const auto prefix = path.substr(0, slash);
            spellings.try_emplace(portable_path::name_key(prefix), prefix);
            if (slash == std::string::npos) {
                break;
            }
        }
    }
    for (auto& path : paths) {
        std::string spelled;
        for (std::size_t start = 0;;) {
            const auto slash = path.find('/', start);
            std::string prefix =
                (spelled.empty() ? "" : spelled + "/") + path.substr(start, slash - start);
            const auto found = spellings.find(portable_path::name_key(prefix));
            if (found != spellings.end() && found->second != prefix &&
                same_file(worktree, prefix, found->second)) {
                prefix = found->second;
            }
            spelled = std::move(prefix);
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        path = std::move(spelled);
    }
    return paths;
}

// A named path that nothing holds now, neither the worktree nor the branch's tree,
// but that the branch's history held was deleted already, here or by history a
// sync brought in: nothing is left to commit for it, and git would refuse the
// whole commit for its name. A name that nothing ever held stays, for git to
// refuse.
std::expected<std::vector<std::string>, TrackedError> without_deleted(
    const fs::path& worktree, const WorktreeGit& staging, std::span<const std::string> files) {
    std::vector<std::pair<std::size_t, std::string>> absent;
    for (std::size_t named = 0; named < files.size(); ++named) {
        const auto at = os_text::path_from_argument(files[named]);
        const auto path = at ? tree_path(worktree, *at) : std::nullopt;
        std::error_code error;
        if (path && !fs::exists(fs::symlink_status(worktree / *at, error))) {
            absent.emplace_back(named, *path);
        }
    }
    std::vector<std::string> listing{"ls-files", "-z", "--"};
    for (const auto& [named, path] : absent) {
        listing.push_back(path);
    }
    const auto held = absent.empty() ? std::vector<std::string>{} : staging.names(listing);
    if (!held) {
        return std::unexpected(held.error());
    }
    std::vector<bool> deleted(files.size(), false);
    for (const auto& [named, path] : absent) {
        if (std::ranges::any_of(*held, [&](const auto& entry) { return is_under(entry, path); })) {
            continue;
        }
        const auto last = staging.run({"rev-list", "-1", "HEAD", "--", path});
        deleted[named] = last && !last->empty();
    }
    std::vector<std::string> left;
    for (std::size_t named = 0; named < files.size(); ++named) {
        if (!deleted[named]) {
            left.push_back(files[named]);
        }
    }
    return left;
}

// One change between two trees: git's status letter and the path.
struct Change {
    char status = 0;
    std::string path;
};

std::expected<std::vector<Change>, TrackedError> staged_changes(const WorktreeGit& git,
                                                                const std::string& base) {
    const auto listed =
        git.names({"diff-index", "--cached", "-z", "--name-status", "--no-renames", base, "--"});
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<Change> changes;
    for (std::size_t at = 0; at + 1 < listed->size(); at += 2) {
        changes.push_back({(*listed)[at].front(), (*listed)[at + 1]});
    }
    return changes;
}

std::vector<std::string> paths_of(const std::vector<Change>& changes) {
    std::vector<std::string> paths;
    paths.reserve(changes.size());
    for (const auto& change : changes) {
        paths.push_back(change.path);
    }
    return paths;
}

std::optional<TrackedError> refusal_of(const std::vector<portable_path::PathFault>& faults) {
    if (faults.empty()) {
        return std::nullopt;
    }
    std::string listed;
    for (const auto& fault : faults) {
        listed +=
            (listed.empty() ? "" : ", ") + text::quoted(fault.path) + " (" + fault.reason + ")";
    }
    return TrackedError::unportable_paths(std::move(listed));
}

// Refuses a commit that would bring in a path that a Windows machine cannot check
// out, or that a case-insensitive or normalizing file system takes for another
// path of the tree it makes:
// every machine that syncs the branch must hold it. `git`'s index is that tree.
// Only a path new to the tree can be one: each path it held already stays as it
// was. The faults are named in the order of the names that brought them in.
std::expected<void, TrackedError> check_portable(const WorktreeGit& git,
                                                 const std::vector<Change>& changes,
                                                 std::span<const std::string> named) {
    std::vector<std::pair<std::size_t, std::string>> ordered;
    for (const auto& change : changes) {
        if (change.status != 'D' && change.status != 'M') {
            const auto by = std::ranges::find_if(
                named, [&](const std::string& name) { return is_under(change.path, name); });
            ordered.emplace_back(by - named.begin(), change.path);
        }
    }
    if (ordered.empty()) {
        return {};
    }
    std::ranges::stable_sort(ordered, {}, &std::pair<std::size_t, std::string>::first);
    std::vector<std::string> adding;
    for (auto& [by, path] : ordered) {
        adding.push_back(std::move(path));
    }
    const auto tree = git.names({"ls-files", "-z"});
    if (!tree) {
        return std::unexpected(tree.error());
    }
    if (auto refused = refusal_of(portable_path::commit_faults(*tree, adding))) {
        return std::unexpected(std::move(*refused));
    }
    return {};
}

// The named paths whose own names not every platform can hold.
std::optional<TrackedError> unportable_names(const fs::path& worktree,
                                             std::span<const std::string> files) {
    std::vector<portable_path::PathFault> faults;
    for (const auto& file : files) {
        const auto at = os_text::path_from_argument(file);
        const auto path = at ? tree_path(worktree, *at) : std::nullopt;
        if (path && !path->empty()) {
            std::ranges::move(portable_path::commit_faults({}, std::span(&*path, 1)),
                              std::back_inserter(faults));
        }
    }
    return refusal_of(faults);
}

// An index of the commit's own, beside the worktree's, so that what others staged
// stays out of the commit and the worktree's index changes only once it is made.
class CommitIndex {
  public:
    static std::expected<CommitIndex, TrackedError> beside(const fs::path& worktree) {
        const auto gitdirs = git::linked_gitdirs(worktree);
        CommitIndex index((gitdirs.empty() ? worktree / ".git" : gitdirs.front()) /
                          "vorn-commit-index");
        // What a killed commit left, its lock above all, would stop this one.
        std::error_code error;
        fs::remove(fs::path(index.path_).concat(".lock"), error);
        index.remove();
        // Exactly the file, never a lossy text that could name another one.
        auto argument = os_text::path_to_argument(index.path_);
        if (!argument) {
            return std::unexpected(TrackedError::io(argument.error()));
        }
        index.argument_ = std::move(*argument);
        return index;
    }

    [[nodiscard]] const std::string& argument() const { return argument_; }

    void remove() const {
        std::error_code error;
        fs::remove(path_, error);
    }

  private:
    explicit CommitIndex(fs::path path) : path_(std::move(path)) {}

    fs::path path_;
    std::string argument_;
};

// HEAD's tree with the named paths as the worktree holds them, not yet committed.
struct Staged {
    std::string head;
    std::string tree;
    std::vector<Change> changes;
};

std::expected<Staged, TrackedError> tree_with_named(const fs::path& worktree,
                                                    const WorktreeGit& git,
                                                    const WorktreeGit& staging,
                                                    std::span<const std::string> named) {
    auto head = git.run({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
    if (!head) {
        return std::unexpected(head.error());
    }
    if (auto read = staging.run({"read-tree", *head}); !read) {
        return std::unexpected(read.error());
    }
    std::vector<std::string> files(named.begin(), named.end());
    if (folds_names(worktree)) {
        const auto tree = staging.names({"ls-files", "-z"});
        if (!tree) {
            return std::unexpected(tree.error());
        }
        files = as_the_tree_spells(worktree, *tree, tree_paths_of(worktree, files));
    }
    auto added = add_all(staging, files);
    if (added && !added->success()) {
        auto left = without_deleted(worktree, staging, files);
        if (!left) {
            return std::unexpected(left.error());
        }
        if (left->empty()) {
            return std::unexpected(TrackedError::unchanged(joined(named)));
        }
        if (left->size() < files.size()) {
            files = std::move(*left);
            added = add_all(staging, files);
        }
    }
    if (auto failed = add_failure(added, files, git.limit())) {
        // A name no file system here can hold is refused for its name, whether
        // or not git found anything there.
        if (auto unportable = unportable_names(worktree, files)) {
            return std::unexpected(std::move(*unportable));
        }
        return std::unexpected(std::move(*failed));
    }
    auto changes = staged_changes(staging, *head);
    if (!changes) {
        return std::unexpected(changes.error());
    }
    if (changes->empty()) {
        return std::unexpected(TrackedError::unchanged(joined(named)));
    }
    if (auto portable = check_portable(staging, *changes, tree_paths_of(worktree, files));
        !portable) {
        return std::unexpected(portable.error());
    }
    auto tree = staging.run({"write-tree"});
    if (!tree) {
        return std::unexpected(tree.error());
    }
    return Staged{std::move(*head), std::move(*tree), std::move(*changes)};
}

// A commit of the worktree's index as it stands: what is staged, nothing else.
std::expected<std::vector<std::string>, TrackedError> commit_staged(const WorktreeGit& git,
                                                                    const std::string& message) {
    auto changes = staged_changes(git, "HEAD");
    if (!changes) {
        return std::unexpected(changes.error());
    }
    if (auto portable = check_portable(git, *changes, {}); !portable) {
        return std::unexpected(portable.error());
    }
    const auto committed = git.run({"-c", "user.name=" + std::string(kCommitName), "-c",
                                    "user.email=" + std::string(kCommitEmail), "commit",
                                    "--allow-empty-message", "-m", message});
    if (!committed) {
        return std::unexpected(committed.error());
    }
    return paths_of(*changes);
}

// Success or failure alone, for callers that need no paths.
std::expected<void, TrackedError> outcome(
    const std::expected<std::vector<std::string>, TrackedError>& committed) {
    if (!committed) {
        return std::unexpected(committed.error());
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, TrackedError> commit_worktree_files(
    const fs::path& worktree, std::span<const std::string> named, std::string_view message,
    bool omit_project, std::chrono::milliseconds limit) {
    const auto in_worktree = detail::git_in(worktree, limit);
    if (!in_worktree) {
        return std::unexpected(in_worktree.error());
    }
    const WorktreeGit git(*in_worktree);
    const auto full = full_message(message, git::MachineStamp::current().render(omit_project));
    if (named.empty()) {
        return commit_staged(git, full);
    }
    const auto index = CommitIndex::beside(worktree);
    if (!index) {
        return std::unexpected(index.error());
    }
    const auto staged = tree_with_named(worktree, git, git.on_index(index->argument()), named);
    index->remove();
    if (!staged) {
        return std::unexpected(staged.error());
    }
    // The worktree's index takes the committed paths as the new tree has them,
    // before anything is committed: it is busy when another git holds it, as it
    // is for git's own add. Whatever fails from here leaves those paths as HEAD
    // has them there: a path left staged would be swept into the stash by the next
    // sync.
    std::string changed;
    for (const auto& change : staged->changes) {
        changed += change.path;
        changed += '\0';
    }
    const auto reset_to = [&](const std::string& treeish) {
        return git.run(
            {"reset", "--quiet", treeish, "--pathspec-from-file=-", "--pathspec-file-nul"},
            changed);
    };
    const auto unstaged = [&](TrackedError error) {
        (void)reset_to("HEAD");
        return std::unexpected(std::move(error));
    };
    if (auto taken = reset_to(staged->tree); !taken) {
        return unstaged(taken.error());
    }
    const auto commit = git.run({"-c", "user.name=" + std::string(kCommitName), "-c",
                                 "user.email=" + std::string(kCommitEmail), "commit-tree",
                                 staged->tree, "-p", staged->head, "-F", "-"},
                                full);
    if (!commit) {
        return unstaged(commit.error());
    }
    // Onto the branch only if it is still where the commit was built on.
    const auto tidied = tidied_message(message);
    if (auto moved =
            git.run({"update-ref", "-m", "commit: " + std::string(text::first_line(tidied)), "HEAD",
                     *commit, staged->head});
        !moved) {
        return unstaged(moved.error());
    }
    return paths_of(staged->changes);
}

std::expected<void, TrackedError> commit_files(const fs::path& worktree,
                                               std::span<const std::string> files,
                                               std::string_view message, bool omit_project,
                                               std::chrono::milliseconds limit) {
    return outcome(commit_worktree_files(worktree, files, message, omit_project, limit));
}

namespace {

std::expected<std::vector<std::string>, TrackedError> commit_named_in_agent_worktree(
    const AgentRef& agent, std::span<const std::string> files, std::string_view message,
    std::chrono::milliseconds limit) {
    const auto worktree = ensure_agent_worktree(agent);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    // A rebase that a killed process left half-way holds a detached head: a commit
    // made there would be on no branch once the rebase is undone.
    (void)sync::abort_interrupted_rebase(*worktree, sync::Drafts::Keep, agent.branch);
    // Nor is a commit made on a HEAD that the ensure could not bring back.
    if (git::symbolic_head(*worktree) != "refs/heads/" + agent.branch) {
        return std::unexpected(TrackedError::off_branch(agent.branch));
    }
    return commit_worktree_files(*worktree, files, message, false, limit);
}

}  // namespace

std::expected<void, TrackedError> commit_in_agent_worktree(const AgentRef& agent,
                                                           std::span<const std::string> files,
                                                           std::string_view message,
                                                           std::chrono::milliseconds limit) {
    return outcome(commit_named_in_agent_worktree(agent, files, message, limit));
}

std::expected<void, TrackedError> commit_in_agent_worktree(std::string_view agent_id,
                                                           std::span<const std::string> files,
                                                           std::string_view message,
                                                           std::chrono::milliseconds limit) {
    const auto agent = agent_ref(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    return commit_in_agent_worktree(*agent, files, message, limit);
}

std::expected<std::vector<std::string>, TrackedError> commit_agent_changes(
    const AgentLock& held, std::span<const std::string> files, std::string_view message) {
    const auto& agent = held.agent();
    auto committed = commit_named_in_agent_worktree(agent, files, message, kPayloadLimit);
    if (committed) {
        sync::sync_after_commit(agent.branch, agent.worktree);
    }
    return committed;
}

std::expected<std::vector<std::string>, TrackedError> commit_agent_changes(
    const AgentRef& agent, std::span<const std::string> files, std::string_view message) {
    const auto lock = lock_agent(agent);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return commit_agent_changes(*lock, files, message);
}

std::expected<std::vector<std::string>, TrackedError> commit_agent_changes(
    std::string_view agent_id, std::span<const std::string> files, std::string_view message) {
    const auto agent = agent_ref(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    return commit_agent_changes(*agent, files, message);
}

std::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                       std::span<const std::string> files,
                                                       std::string_view message) {
    return outcome(commit_agent_changes(agent_id, files, message));
}

std::expected<void, TrackedError> commit_agent_payload(const AgentLock& held,
                                                       std::span<const std::string> files,
                                                       std::string_view message) {
    return outcome(commit_agent_changes(held, files, message));
}

}  // namespace vorn::common::tracked
