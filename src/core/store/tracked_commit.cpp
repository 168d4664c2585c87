// Payload commits: stage the listed files in a worktree and commit them under the
// store's identity, stamped with where the work was done.
#include "core/git/git.hpp"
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace

std::expected<void, TrackedError> commit_files(const fs::path& worktree,
                                               std::span<const std::string> files,
                                               std::string_view message, bool omit_project,
                                               std::chrono::milliseconds limit) {
    const auto dir_text = detail::dir_argument(worktree);
    if (!dir_text) {
        return std::unexpected(dir_text.error());
    }
    const std::string& dir = *dir_text;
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
