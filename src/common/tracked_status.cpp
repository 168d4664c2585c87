// Each agent worktree's standing against origin, read from what is on disk, in a
// fixed number of git runs whatever the number of agents.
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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace {

using Args = std::vector<std::string>;

// Both prefixes end in a slash, so adding a branch name gives the full ref name, such as
// "refs/heads/a-x", which is also the key into Refs.
constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kOriginRefs = "refs/remotes/origin/";

// nullopt for git's quiet "no" (exit 1, nothing on standard error).
std::expected<std::optional<std::string>, TrackedError> git_read(const fs::path& dir, Args args) {
    // "-C" is an option of git itself, so it must stand before the subcommand that the caller put
    // first in `args`.
    args.insert(args.begin(), {"-C", detail::path_text(dir)});
    auto output = git::run_git(args, std::nullopt, detail::kReadLimit);
    if (output) {
        return std::optional<std::string>(std::move(*output));
    }
    if (output.error().kind() == git::GitError::Kind::Failed &&
        output.error().stderr_text().empty()) {
        // Callers that need text turn this into "" with value_or, so a quiet "no" reads as an
        // empty listing rather than as a failure.
        return std::optional<std::string>();
    }
    return std::unexpected(TrackedError::from(output.error()));
}

// The whole text must be the number: "12 " or "12x" gives nullopt, as do an empty text and a value
// too large for Number. Callers therefore cut out exactly the digits first.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A stopped rebase leaves HEAD detached; the branch it rebases is in its state.
std::optional<std::string> rebased_branch(const fs::path& worktree) {
    for (const auto& gitdir : git::linked_gitdirs(worktree)) {
        // Git keeps its state in one folder or the other, depending on which rebase backend is
        // running.
        for (const char* state : {"rebase-merge", "rebase-apply"}) {
            std::ifstream file(gitdir / state / "head-name", std::ios::binary);
            std::string line;
            if (file && std::getline(file, line)) {
                line = std::string(text::trim(text::decode_lossy(line)));
                // The file holds a full ref name, "refs/heads/a-x", which is shortened to "a-x". A
                // rebase begun on a detached HEAD has "detached HEAD" there; that has no prefix
                // and is returned unchanged.
                return line.starts_with(kHeads) ? line.substr(kHeads.size()) : line;
            }
        }
    }
    return std::nullopt;
}

// The branch HEAD names comes first, and the rebase state is read only when HEAD names none. The
// result is nullopt when HEAD is detached and no rebase is under way.
std::optional<std::string> current_branch(const fs::path& worktree, bool rebasing) {
    if (auto head = git::symbolic_head(worktree)) {
        return head->starts_with(kHeads) ? head->substr(kHeads.size()) : std::move(*head);
    }
    return rebasing ? rebased_branch(worktree) : std::nullopt;
}

// An empty side means the count is not known, which is different from 0.
struct Counts {
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
};

// One branch or remote-tracking ref as `for-each-ref` gave it.
struct Ref {
    std::string object;
    // This is a full ref name, empty when the branch has no upstream, so it can be compared
    // directly with kOriginRefs plus a branch.
    std::string upstream;
    std::string track;  // "", "ahead N", "behind M", "ahead N, behind M" or "gone"
};
using Refs = std::map<std::string, Ref, std::less<>>;

// git's plumbing words, which it never translates.
std::optional<Counts> parse_track(std::string_view track) {
    // Both sides start at 0 because git leaves out a side that has no commits: "behind 3" must
    // give ahead 0, behind 3. An empty text means even, but git also prints it when there is no
    // upstream, so the caller must check the upstream first.
    Counts counts{0, 0};
    if (track.empty()) {
        return counts;
    }
    // For "ahead 2, behind 1" the first pass takes "ahead 2" and leaves "behind 1"; the second
    // finds no comma and takes the rest, which ends the loop.
    for (std::string_view rest = track; !rest.empty();) {
        const auto comma = rest.find(", ");
        const auto part = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 2);
        const auto space = part.find(' ');
        if (space == std::string_view::npos) {
            // "gone" has no space and ends up here; nullopt tells ahead_behind to compare the two
            // refs itself.
            return std::nullopt;
        }
        const auto number = parse_number<std::uint32_t>(part.substr(space + 1));
        const auto word = part.substr(0, space);
        if (!number || (word != "ahead" && word != "behind")) {
            return std::nullopt;
        }
        (word == "ahead" ? counts.ahead : counts.behind) = number;
    }
    return counts;
}

// One git run fills the whole table, keyed by full ref name. Refs that match no pattern are simply
// absent, and callers treat a missing key as a branch that does not exist.
std::expected<Refs, TrackedError> read_refs(const fs::path& dir, Args patterns) {
    Args args{"for-each-ref",
              "--format=%(refname)%1f%(objectname)%1f%(upstream)%1f%(upstream:track,nobracket)"};
    args.insert(args.end(), patterns.begin(), patterns.end());
    const auto listing = git_read(dir, std::move(args));
    if (!listing) {
        return std::unexpected(listing.error());
    }
    Refs refs;
    const std::string text = listing->value_or("");
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto line = text::first_line(rest);
        // The added 1 skips the newline; std::min covers a last line that has none.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::vector<std::string_view> fields;
        // Empty fields are kept, the last one included. A branch level with its upstream has an
        // empty track field, and dropping it would leave three fields and lose the ref below.
        for (std::size_t start = 0;;) {
            const auto end = line.find('\x1f', start);
            // When no separator is left, `end` is npos and the length is still huge, so substr
            // runs to the end of the line.
            fields.push_back(line.substr(start, end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
        if (fields.size() == 4) {
            refs[std::string(fields[0])] = {std::string(fields[1]), std::string(fields[2]),
                                            std::string(fields[3])};
        }
    }
    return refs;
}

// Commits on each side, from the upstream git tracks for the branch; counted
// apart only for a branch whose upstream was never recorded (pushed before sync
// recorded it) and which differs from origin's copy.
std::expected<Counts, TrackedError> ahead_behind(const fs::path& worktree, const Refs& refs,
                                                 const std::string& branch) {
    const auto local_name = std::string(kHeads) + branch;
    const auto remote_name = std::string(kOriginRefs) + branch;
    const auto local = refs.find(local_name);
    const auto remote = refs.find(remote_name);
    // Without both refs there is nothing to compare, so both counts stay unknown instead of 0.
    if (local == refs.end() || remote == refs.end()) {
        return Counts{};
    }
    // The track text describes the recorded upstream, so it is used only when that upstream is
    // origin's ref of the same name. With another upstream the numbers would belong to a different
    // comparison.
    if (local->second.upstream == remote_name) {
        if (const auto counts = parse_track(local->second.track)) {
            return *counts;
        }
    }
    // Equal object names mean no commits on either side, which saves a git run.
    if (local->second.object == remote->second.object) {
        return Counts{0, 0};
    }
    // With three dots and --left-right, git prints the commits found only on the left, a tab, then
    // those found only on the right. The local ref is on the left, so "2\t5" means ahead 2, behind
    // 5.
    const auto counted = git_read(
        worktree, {"rev-list", "--left-right", "--count", local_name + "..." + remote_name, "--"});
    if (!counted) {
        return std::unexpected(counted.error());
    }
    const std::string text = counted->value_or("");
    const std::string_view view = text;
    const auto tab = view.find('\t');
    if (tab == std::string_view::npos) {
        return Counts{};
    }
    return Counts{parse_number<std::uint32_t>(view.substr(0, tab)),
                  parse_number<std::uint32_t>(view.substr(tab + 1))};
}

// The last line of a file, read from its end: a reflog only grows.
std::optional<std::string> last_line(const fs::path& path) {
    // Opening at the end makes tellg report the file size.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return std::nullopt;
    }
    const auto size = static_cast<std::streamoff>(file.tellg());
    // The window doubles until it contains a newline before the last line or reaches the start of
    // the file. With 1300 bytes and a last line of 600, the first window starts at 788 and finds
    // none; the second starts at 276 and does.
    for (std::streamoff tail = 512;; tail *= 2) {
        const auto start = std::max<std::streamoff>(0, size - tail);
        std::string bytes(static_cast<std::size_t>(size - start), '\0');
        file.seekg(start);
        if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            return std::nullopt;
        }
        // The newline that ends the last line must go first, or rfind would find it and the result
        // would be empty.
        while (bytes.ends_with('\n')) {
            bytes.pop_back();
        }
        const auto newline = bytes.rfind('\n');
        if (newline != std::string::npos) {
            return bytes.substr(newline + 1);
        }
        // The window covers the whole file, so it is a single line, or empty; reflog_line_time
        // turns the empty text into nullopt.
        if (start == 0) {
            return bytes;
        }
    }
}

// "<old> <new> <name> <<email>> <seconds> <zone>\t<message>"
std::optional<std::int64_t> reflog_line_time(std::string_view line) {
    // The message goes first because it can hold spaces, and the searches below count on the last
    // two words being the time and the zone. From "... 1700000000 +0100\tfetch" the steps leave
    // "... 1700000000 +0100", then "... 1700000000", then the digits.
    line = line.substr(0, line.find('\t'));
    const auto zone = line.rfind(' ');
    if (zone == std::string_view::npos) {
        return std::nullopt;
    }
    line = line.substr(0, zone);
    return parse_number<std::int64_t>(line.substr(line.rfind(' ') + 1));
}

std::optional<std::string> as_timestamp(std::int64_t seconds) {
    return vornery::format_timestamp(
        std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// With refs in a table instead of files, git alone reads the reflog: its newest
// entry's selector reads "<ref>@{<seconds>}" with unix dates.
std::expected<std::optional<std::string>, TrackedError> newest_reflog_entry_by_git(
    const fs::path& worktree, const std::string& remote) {
    // "-n1" stops at the newest entry, and the closing "--" makes git read `remote` as a revision,
    // not as a file name.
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
    // Two characters are skipped for "@{" and one is left off for the closing brace. In
    // "origin/a-x@{1700000000}" `open` is 10 and the size 23, so 10 digits are taken from position
    // 12.
    const auto seconds =
        parse_number<std::int64_t>(std::string_view(text).substr(open + 2, text.size() - open - 3));
    return seconds ? as_timestamp(*seconds) : std::nullopt;
}

// When origin's copy last moved here: pushes and fetches both write its reflog.
std::expected<std::optional<std::string>, TrackedError> last_moved(const fs::path& worktree,
                                                                   const fs::path& common,
                                                                   const Refs& refs,
                                                                   const std::string& branch) {
    const auto remote = std::string(kOriginRefs) + branch;
    // A ref that is gone has no time to report, even if a log of it were still on disk.
    if (!refs.contains(remote)) {
        return std::optional<std::string>();
    }
    std::error_code error;
    // The "reftable" folder marks a store without one log file per ref. If the check itself fails,
    // exists returns false and the log file is tried.
    if (fs::exists(common / "reftable", error)) {
        return newest_reflog_entry_by_git(worktree, remote);
    }
    const auto line = last_line(common / "logs" / sync::detail::text_path(remote));
    // A log that is missing, unreadable or oddly formed gives no time, not an error, so the rest
    // of the status is still reported.
    const auto seconds = line ? reflog_line_time(*line) : std::nullopt;
    return seconds ? as_timestamp(*seconds) : std::nullopt;
}

// What every agent's status reads from the store as a whole, once.
struct StoreState {
    // last_moved looks here for the "reftable" folder and for the ref logs.
    fs::path common;
    Refs refs;
    // Counts by branch name; status_of reads a missing branch as 0.
    std::map<std::string, std::size_t, std::less<>> set_aside;
};

// `dir`: any worktree of the store; `patterns` select the agents' refs.
std::expected<StoreState, TrackedError> store_state(
    const fs::path& dir, const std::set<std::string, std::less<>>& branches, Args patterns) {
    const auto stash = detail::stash_records(dir);
    if (!stash) {
        return std::unexpected(stash.error());
    }
    auto set_aside = detail::set_aside_counts(dir, *stash, branches);
    if (!set_aside) {
        return std::unexpected(set_aside.error());
    }
    auto refs = read_refs(dir, std::move(patterns));
    if (!refs) {
        return std::unexpected(refs.error());
    }
    return StoreState{detail::tracked_root() / "seed", std::move(*refs), std::move(*set_aside)};
}

std::expected<AgentSyncStatus, TrackedError> status_of(const fs::path& worktree,
                                                       std::string_view agent_id,
                                                       const StoreState& store) {
    // Counts, stash entries and last move are looked up under the branch that belongs to the agent
    // id. `status.branch` instead reports what the worktree is on now, and the two can differ.
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
    AgentSyncStatus status;
    status.id = std::string(agent_id);
    status.rebase_in_progress = sync::gitdir_rebase_in_progress(worktree);
    status.branch = current_branch(worktree, status.rebase_in_progress);
    const auto counts = ahead_behind(worktree, store.refs, branch);
    if (!counts) {
        return std::unexpected(counts.error());
    }
    status.ahead = counts->ahead;
    status.behind = counts->behind;
    const auto set_aside = store.set_aside.find(branch);
    status.set_aside = set_aside == store.set_aside.end() ? 0 : set_aside->second;
    auto moved = last_moved(worktree, store.common, store.refs, branch);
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
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
    // Full ref names instead of globs keep the table to this agent's own two refs.
    const auto store = store_state(
        *worktree, {branch}, {std::string(kHeads) + branch, std::string(kOriginRefs) + branch});
    if (!store) {
        return std::unexpected(store.error());
    }
    return status_of(*worktree, agent_id, *store);
}

std::expected<std::vector<AgentSyncStatus>, TrackedError> agent_sync_statuses() {
    const auto root = detail::tracked_root();
    const auto agents = root / vornery::dir_name(vornery::WorktreeKind::Agent);
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    // Both the constructor and increment report through `error`, so a failure part way ends the
    // loop and is judged below instead of being thrown.
    for (fs::directory_iterator it(agents, error), end; !error && it != end; it.increment(error)) {
        const auto name = text::exact_path_text(it->path().filename());
        // Folders whose name has no exact text form, is no valid id, or that are not worktrees of
        // the seed are passed over in silence.
        if (name && is_valid_id(*name) && detail::is_worktree_of(root / "seed", it->path())) {
            found.emplace_back(*name, it->path());
        }
    }
    // A missing agents folder just means there are no agents yet and gives an empty list. Any
    // other error fails the call, as the list could be incomplete.
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(TrackedError::io(error));
    }
    // Directory order is unspecified; sorting the pairs puts the result in order of id.
    std::ranges::sort(found);
    std::vector<AgentSyncStatus> statuses;
    // This must come before found.front() below, which needs at least one worktree to run git in.
    if (found.empty()) {
        return statuses;
    }
    std::set<std::string, std::less<>> branches;
    for (const auto& [id, worktree] : found) {
        branches.insert(vornery::branch_name(vornery::WorktreeKind::Agent, id));
    }
    // An empty name leaves the bare prefix "a-", so the patterns become "refs/heads/a-*" and
    // "refs/remotes/origin/a-*" and one listing covers the agents' branches.
    const auto prefix = vornery::branch_name(vornery::WorktreeKind::Agent, "");
    const auto store =
        store_state(found.front().second, branches,
                    {std::string(kHeads) + prefix + "*", std::string(kOriginRefs) + prefix + "*"});
    if (!store) {
        return std::unexpected(store.error());
    }
    for (const auto& [id, worktree] : found) {
        auto status = status_of(worktree, id, *store);
        if (!status) {
            // One agent's failure fails the whole call; the statuses gathered so far are dropped.
            return std::unexpected(status.error());
        }
        statuses.push_back(std::move(*status));
    }
    return statuses;
}

}  // namespace vorn::common::tracked
