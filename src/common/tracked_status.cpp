// Each agent worktree's standing against origin, read from what is on disk.
#include "common/git.hpp"
#include "common/sync.hpp"
#include "common/sync_detail.hpp"
#include "common/text.hpp"
#include "common/tracked.hpp"
#include "common/tracked_detail.hpp"
#include "common/vornery.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::common::tracked {

namespace {

using Args = std::vector<std::string>;

// nullopt for git's quiet "no" (exit 1, nothing on standard error).
std::expected<std::optional<std::string>, TrackedError> git_read(const fs::path& dir, Args args) {
    args.insert(args.begin(), {"-C", detail::path_text(dir)});
    auto output = git::run_git(args, std::nullopt, detail::kReadLimit);
    if (output) {
        return std::optional<std::string>(std::move(*output));
    }
    if (output.error().kind() == git::GitError::Kind::Failed &&
        output.error().stderr_text().empty()) {
        return std::optional<std::string>();
    }
    return std::unexpected(TrackedError::from(output.error()));
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A stopped rebase leaves HEAD detached; the branch it rebases is in its state.
std::optional<std::string> rebased_branch(const fs::path& worktree) {
    for (const auto& gitdir : sync::linked_gitdirs(worktree)) {
        for (const char* state : {"rebase-merge", "rebase-apply"}) {
            std::ifstream file(gitdir / state / "head-name", std::ios::binary);
            std::string line;
            if (file && std::getline(file, line)) {
                constexpr std::string_view kHeads = "refs/heads/";
                line = std::string(text::trim(text::decode_lossy(line)));
                return line.starts_with(kHeads) ? line.substr(kHeads.size()) : line;
            }
        }
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, TrackedError> current_branch(const fs::path& worktree,
                                                                       bool rebasing) {
    auto branch = git_read(worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (branch && !*branch && rebasing) {
        return rebased_branch(worktree);
    }
    return branch;
}

struct Counts {
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
};

std::expected<Counts, TrackedError> ahead_behind(const fs::path& worktree, const std::string& local,
                                                 const std::string& remote) {
    for (const auto& ref : {local, remote}) {
        const auto found = git_read(worktree, {"rev-parse", "--verify", "--quiet", ref});
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!*found) {
            return Counts{};
        }
    }
    const auto counted =
        git_read(worktree, {"rev-list", "--left-right", "--count", local + "..." + remote, "--"});
    if (!counted) {
        return std::unexpected(counted.error());
    }
    const std::string text = counted->value_or("");
    const std::string_view view = text;
    const auto tab = view.find('\t');
    if (tab == std::string_view::npos) {
        return Counts{};
    }
    return Counts{parse_count(view.substr(0, tab)), parse_count(view.substr(tab + 1))};
}

// The newest reflog entry of origin's copy: pushes and fetches both move it.
// With unix dates its selector reads "<ref>@{<seconds>}".
std::expected<std::optional<std::string>, TrackedError> last_moved(const fs::path& worktree,
                                                                   const std::string& remote) {
    const auto found = git_read(worktree, {"rev-parse", "--verify", "--quiet", remote});
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!*found) {
        return std::optional<std::string>();
    }
    const auto selector =
        git_read(worktree, {"log", "-g", "-n1", "--date=unix", "--format=%gd", remote, "--"});
    if (!selector) {
        return std::unexpected(selector.error());
    }
    const std::string text = selector->value_or("");
    const auto open = text.rfind("@{");
    if (open == std::string::npos || !text.ends_with('}')) {
        return std::optional<std::string>();
    }
    const std::string_view digits = std::string_view(text).substr(open + 2, text.size() - open - 3);
    std::int64_t seconds = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(vornery::format_timestamp(
        std::chrono::system_clock::time_point(std::chrono::seconds(seconds))));
}

std::expected<AgentSyncStatus, TrackedError> status_of(
    const fs::path& worktree, std::string_view agent_id,
    const std::vector<detail::StashRecord>& stash) {
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
    const auto remote = "refs/remotes/origin/" + branch;
    AgentSyncStatus status;
    status.id = std::string(agent_id);
    status.rebase_in_progress = sync::gitdir_rebase_in_progress(worktree);
    auto current = current_branch(worktree, status.rebase_in_progress);
    if (!current) {
        return std::unexpected(current.error());
    }
    status.branch = std::move(*current);
    const auto counts = ahead_behind(worktree, "refs/heads/" + branch, remote);
    if (!counts) {
        return std::unexpected(counts.error());
    }
    status.ahead = counts->ahead;
    status.behind = counts->behind;
    status.set_aside = static_cast<std::size_t>(std::ranges::count_if(
        stash,
        [&](const detail::StashRecord& record) { return detail::stashed_from(record, branch); }));
    auto moved = last_moved(worktree, remote);
    if (!moved) {
        return std::unexpected(moved.error());
    }
    status.last_sync_ts = std::move(*moved);
    return status;
}

}  // namespace

std::expected<AgentSyncStatus, TrackedError> agent_sync_status(std::string_view agent_id) {
    const auto worktree = detail::existing_agent_worktree(agent_id);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    const auto stash = detail::stash_records(*worktree);
    if (!stash) {
        return std::unexpected(stash.error());
    }
    return status_of(*worktree, agent_id, *stash);
}

std::expected<std::vector<AgentSyncStatus>, TrackedError> agent_sync_statuses() {
    const auto root = detail::tracked_root();
    const auto agents = root / vornery::dir_name(vornery::WorktreeKind::Agent);
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    for (fs::directory_iterator it(agents, error), end; !error && it != end; it.increment(error)) {
        const auto name = text::exact_path_text(it->path().filename());
        if (name && is_valid_id(*name) && detail::is_worktree_of(root / "seed", it->path())) {
            found.emplace_back(*name, it->path());
        }
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(TrackedError::io(error));
    }
    std::ranges::sort(found);
    std::vector<AgentSyncStatus> statuses;
    if (found.empty()) {
        return statuses;
    }
    // One list for the whole store, read once.
    const auto stash = detail::stash_records(found.front().second);
    if (!stash) {
        return std::unexpected(stash.error());
    }
    for (const auto& [id, worktree] : found) {
        auto status = status_of(worktree, id, *stash);
        if (!status) {
            return std::unexpected(status.error());
        }
        statuses.push_back(std::move(*status));
    }
    return statuses;
}

}  // namespace vorn::common::tracked
