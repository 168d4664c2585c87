// Retiring the worktrees of agents that no longer work: their branches stay, and
// an ensure makes the worktree again. Every git command that walks all refs (a
// fetch's connectivity check among them) reads each worktree's HEAD, so a store's
// cost follows the worktrees it keeps.
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::common::tracked {

namespace {

using FileClock = fs::file_time_type::clock;

// When the worktree last changed as git sees it: a commit, a checkout, a reset or
// an add each rewrite one of these. A change not yet added shows as unclean.
std::optional<FileClock::time_point> last_change(const fs::path& gitdir) {
    std::optional<FileClock::time_point> newest;
    for (const auto* name : {"index", "HEAD", "logs/HEAD"}) {
        std::error_code error;
        const auto written = fs::last_write_time(gitdir / name, error);
        if (!error && (!newest || written > *newest)) {
            newest = written;
        }
    }
    return newest;
}

bool holds_nothing_of_its_own(const AgentRef& agent) {
    const auto status = agent_sync_status(agent.id);
    if (!status || status->rebase_in_progress || status->set_aside > 0 ||
        status->branch != agent.branch) {
        return false;
    }
    const auto git = git::Git::in(agent.worktree, detail::kReadLimit);
    if (!git) {
        return false;
    }
    const auto changes =
        git->raw({"status", "--porcelain", "-z", "--untracked-files=all", "--ignored=matching"});
    return changes && changes->success() && changes->out.empty();
}

}  // namespace

std::vector<std::string> retire_idle_worktrees(const RetireRules& rules) {
    const auto home = vornery::Home::from_environment();
    const detail::GitdirFolder gitdirs(home.seed());
    const auto seed = git::Git::in(home.seed(), detail::kSetupLimit);
    std::vector<std::string> retired;
    if (!seed) {
        return retired;
    }
    const auto cutoff = FileClock::now() - rules.unchanged_for;
    const auto folder = home.store() / vornery::dir_name(vornery::WorktreeKind::Agent);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto id = os_text::path_to_utf8(it->path().filename());
        if (!id || !is_valid_id(*id) || rules.live.contains(*id)) {
            continue;
        }
        const auto gitdir = gitdirs.gitdir_of(it->path());
        const auto changed = gitdir ? last_change(*gitdir) : std::nullopt;
        if (!changed || *changed > cutoff) {
            continue;
        }
        const auto agent = home.agent(*id);
        // A commit or sync at work now keeps it; the next maintenance looks again.
        const auto lock = lock_agent(agent, std::chrono::milliseconds(0));
        if (!lock || !holds_nothing_of_its_own(agent)) {
            continue;
        }
        const auto records = detail::lock_worktree_records(home);
        if (!records) {
            break;
        }
        // Without --force git refuses a worktree with anything of its own, once more.
        if (seed->run({"worktree", "remove", os_text::path_to_utf8_lossy(agent.worktree)})) {
            retired.push_back(*id);
        }
    }
    std::ranges::sort(retired);
    return retired;
}

std::expected<std::size_t, TrackedError> retired_worktree_count() {
    const auto home = vornery::Home::from_environment();
    std::error_code error;
    if (!fs::exists(home.seed() / "HEAD", error)) {
        return 0;
    }
    const auto git = detail::git_in(home.seed(), detail::kReadLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    const auto prefix = vornery::branch_name(vornery::WorktreeKind::Agent, "");
    const auto branches = detail::run_in(
        *git, {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/" + prefix + "*"});
    if (!branches) {
        return std::unexpected(branches.error());
    }
    // One listing of the worktrees there are, not a look per branch.
    std::set<std::string, std::less<>> present;
    const auto folder = home.store() / vornery::dir_name(vornery::WorktreeKind::Agent);
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (auto name = os_text::path_to_utf8(it->path().filename())) {
            present.insert(std::move(*name));
        }
    }
    std::size_t count = 0;
    for (std::string_view rest = *branches; !rest.empty();) {
        const auto line = text::first_line(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto id = line.substr(std::min(line.size(), prefix.size()));
        if (!present.contains(id) && is_valid_id(id)) {
            ++count;
        }
    }
    return count;
}

}  // namespace vorn::common::tracked
