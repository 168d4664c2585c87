// Each agent worktree's standing against origin, read from what is on disk, in a
// fixed number of git runs whatever the number of agents.
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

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

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kOriginRefs = "refs/remotes/origin/";

// nullopt for git's quiet "no" (exit 1, nothing on standard error).
std::expected<std::optional<std::string>, TrackedError> git_read(const fs::path& dir, Args args) {
    const auto git = detail::git_in(dir, detail::kReadLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    auto output = git->run(std::move(args));
    if (output) {
        return std::optional<std::string>(std::move(*output));
    }
    if (output.error().kind() == git::GitError::Kind::Failed &&
        output.error().stderr_text().empty()) {
        return std::optional<std::string>();
    }
    return std::unexpected(TrackedError::from(output.error()));
}

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> first_line_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    return std::string(text::trim(text::decode_lossy(line)));
}

std::string short_name(std::string ref) {
    return ref.starts_with(kHeads) ? ref.substr(kHeads.size()) : ref;
}

// Any kind of entry counts; one that cannot be examined does not.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

// A worktree's own git dir: "ref: <ref>" in its HEAD names the branch; a stopped
// rebase leaves HEAD detached and the branch it rebases in its state.
std::optional<std::string> current_branch(const fs::path& gitdir, bool rebasing) {
    constexpr std::string_view kSymbolic = "ref: ";
    if (const auto head = first_line_of(gitdir / "HEAD"); head && head->starts_with(kSymbolic)) {
        return short_name(head->substr(kSymbolic.size()));
    }
    if (!rebasing) {
        return std::nullopt;
    }
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
        if (auto name = first_line_of(gitdir / state / "head-name")) {
            return short_name(std::move(*name));
        }
    }
    return std::nullopt;
}

struct Counts {
    std::optional<std::uint32_t> ahead;
    std::optional<std::uint32_t> behind;
};

// One branch or remote-tracking ref as `for-each-ref` gave it.
struct Ref {
    std::string object;
    std::string upstream;
    std::string track;  // "", "ahead N", "behind M", "ahead N, behind M" or "gone"
};
using Refs = std::map<std::string, Ref, std::less<>>;

// git's plumbing words, which it never translates.
std::optional<Counts> parse_track(std::string_view track) {
    Counts counts{0, 0};
    if (track.empty()) {
        return counts;
    }
    for (std::string_view rest = track; !rest.empty();) {
        const auto comma = rest.find(", ");
        const auto part = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 2);
        const auto space = part.find(' ');
        if (space == std::string_view::npos) {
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

// Each ref's name and object, and with `with_track` its upstream and how far apart
// the two are, which has git look each branch up in its configuration and read
// their commits.
std::expected<Refs, TrackedError> list_refs(const fs::path& dir, const Args& patterns,
                                            bool with_track) {
    std::string format =
        with_track
            ? "--format=%(refname)%1f%(objectname)%1f%(upstream)%1f%(upstream:track,nobracket)"
            : "--format=%(refname)%1f%(objectname)%1f%1f";
    Args args{"for-each-ref", std::move(format)};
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
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::vector<std::string_view> fields;
        for (std::size_t start = 0;;) {
            const auto end = line.find('\x1f', start);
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

// The agents' branches and origin's copies; their upstreams and how far apart
// they are only when some branch differs from origin's copy.
std::expected<Refs, TrackedError> read_refs(const fs::path& dir,
                                            const std::set<std::string, std::less<>>& branches,
                                            const Args& patterns) {
    auto refs = list_refs(dir, patterns, false);
    if (!refs) {
        return refs;
    }
    const bool differs = std::ranges::any_of(branches, [&](const std::string& branch) {
        const auto local = refs->find(std::string(kHeads) + branch);
        const auto remote = refs->find(std::string(kOriginRefs) + branch);
        return local != refs->end() && remote != refs->end() &&
               local->second.object != remote->second.object;
    });
    return differs ? list_refs(dir, patterns, true) : refs;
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
    if (local == refs.end() || remote == refs.end()) {
        return Counts{};
    }
    if (local->second.object == remote->second.object) {
        return Counts{0, 0};
    }
    if (local->second.upstream == remote_name) {
        if (const auto counts = parse_track(local->second.track)) {
            return *counts;
        }
    }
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

// The last line of a file, read from its end: a reflog grows with every fetch
// and push that moves the ref.
std::optional<std::string> last_line(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    std::ifstream file(path, std::ios::binary);
    if (error || !file) {
        return std::nullopt;
    }
    for (std::uintmax_t tail = 512;; tail *= 2) {
        const auto start = size > tail ? size - tail : 0;
        // A fresh stream reads from the start already.
        if (start > 0 || tail > 512) {
            file.clear();
            file.seekg(static_cast<std::streamoff>(start));
        }
        std::string bytes(static_cast<std::size_t>(size - start), '\0');
        if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            return std::nullopt;
        }
        while (bytes.ends_with('\n')) {
            bytes.pop_back();
        }
        const auto newline = bytes.rfind('\n');
        if (newline != std::string::npos) {
            return bytes.substr(newline + 1);
        }
        if (start == 0) {
            return bytes;
        }
    }
}

// "<old> <new> <name> <<email>> <seconds> <zone>\t<message>"
std::optional<std::int64_t> reflog_line_time(std::string_view line) {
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
    const auto seconds =
        parse_number<std::int64_t>(std::string_view(text).substr(open + 2, text.size() - open - 3));
    return seconds ? as_timestamp(*seconds) : std::nullopt;
}

// What every agent's status reads from the store as a whole, once.
struct StoreState {
    fs::path common;
    bool reftable = false;  // refs kept in a table, without reflog files
    Refs refs;
    std::map<std::string, std::size_t, std::less<>> set_aside;
};

// When origin's copy last moved here: pushes and fetches both write its reflog.
std::expected<std::optional<std::string>, TrackedError> last_moved(const fs::path& worktree,
                                                                   const StoreState& store,
                                                                   const std::string& branch) {
    const auto remote = std::string(kOriginRefs) + branch;
    if (!store.refs.contains(remote)) {
        return std::optional<std::string>();
    }
    if (store.reftable) {
        return newest_reflog_entry_by_git(worktree, remote);
    }
    const auto line = last_line(store.common / "logs" / os_text::path_from_utf8_lossy(remote));
    const auto seconds = line ? reflog_line_time(*line) : std::nullopt;
    return seconds ? as_timestamp(*seconds) : std::nullopt;
}

// `dir`: any worktree of the store; `patterns` select the agents' refs.
std::expected<StoreState, TrackedError> store_state(
    const fs::path& common, const fs::path& dir, const std::set<std::string, std::less<>>& branches,
    const Args& patterns) {
    const bool reftable = entry_exists(common / "reftable");
    const auto stash = sync::stash_records(common);
    if (!stash) {
        return std::unexpected(TrackedError::from(stash.error()));
    }
    auto set_aside = detail::set_aside_counts(dir, *stash, branches);
    if (!set_aside) {
        return std::unexpected(set_aside.error());
    }
    auto refs = read_refs(dir, branches, patterns);
    if (!refs) {
        return std::unexpected(refs.error());
    }
    return StoreState{std::move(common), reftable, std::move(*refs), std::move(*set_aside)};
}

// An agent's worktree and its git dir in the store's repository.
struct Agent {
    std::string id;
    fs::path worktree;
    fs::path gitdir;

    auto operator<=>(const Agent&) const = default;
};

std::expected<AgentSyncStatus, TrackedError> status_of(const Agent& agent,
                                                       const StoreState& store) {
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent.id);
    AgentSyncStatus status;
    status.id = agent.id;
    status.rebase_in_progress =
        entry_exists(agent.gitdir / "rebase-merge") || entry_exists(agent.gitdir / "rebase-apply");
    status.branch = current_branch(agent.gitdir, status.rebase_in_progress);
    const auto& worktree = agent.worktree;
    const auto counts = ahead_behind(worktree, store.refs, branch);
    if (!counts) {
        return std::unexpected(counts.error());
    }
    status.ahead = counts->ahead;
    status.behind = counts->behind;
    const auto set_aside = store.set_aside.find(branch);
    status.set_aside = set_aside == store.set_aside.end() ? 0 : set_aside->second;
    auto moved = last_moved(worktree, store, branch);
    if (!moved) {
        return std::unexpected(moved.error());
    }
    status.last_sync_ts = std::move(*moved);
    return status;
}

}  // namespace

std::expected<AgentSyncStatus, TrackedError> agent_sync_status(std::string_view agent_id) {
    const auto agent = agent_ref(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    const auto seed = agent->home.seed();
    const auto gitdir = detail::GitdirFolder(seed).gitdir_of(agent->worktree);
    if (!gitdir) {
        return std::unexpected(TrackedError::no_worktree(agent->id));
    }
    const auto& branch = agent->branch;
    const auto store =
        store_state(seed, agent->worktree, {branch},
                    {std::string(kHeads) + branch, std::string(kOriginRefs) + branch});
    if (!store) {
        return std::unexpected(store.error());
    }
    return status_of({agent->id, agent->worktree, *gitdir}, *store);
}

std::expected<std::vector<AgentSyncStatus>, TrackedError> agent_sync_statuses() {
    const auto home = vornery::Home::from_environment();
    const auto root = home.store();
    const detail::GitdirFolder gitdirs(home.seed());
    std::vector<Agent> found;
    std::error_code error;
    for (fs::directory_iterator it(root / vornery::dir_name(vornery::WorktreeKind::Agent), error),
         end;
         !error && it != end; it.increment(error)) {
        const auto name = os_text::path_to_utf8(it->path().filename());
        if (!name || !is_valid_id(*name)) {
            continue;
        }
        if (auto gitdir = gitdirs.gitdir_of(it->path())) {
            found.push_back({*name, it->path(), std::move(*gitdir)});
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
    std::set<std::string, std::less<>> branches;
    for (const auto& agent : found) {
        branches.insert(vornery::branch_name(vornery::WorktreeKind::Agent, agent.id));
    }
    // The listed agents' refs by name: a pattern makes git work out the standing of
    // every branch, the retired agents' too. Past a few hundred names the command
    // line would outgrow Windows' limit, and the listing is that long anyway.
    constexpr std::size_t kMostNamed = 200;
    Args patterns;
    if (branches.size() <= kMostNamed) {
        for (const auto& branch : branches) {
            patterns.push_back(std::string(kHeads) + branch);
            patterns.push_back(std::string(kOriginRefs) + branch);
        }
    } else {
        const auto prefix = vornery::branch_name(vornery::WorktreeKind::Agent, "");
        patterns = {std::string(kHeads) + prefix + "*", std::string(kOriginRefs) + prefix + "*"};
    }
    const auto store = store_state(home.seed(), found.front().worktree, branches, patterns);
    if (!store) {
        return std::unexpected(store.error());
    }
    for (const auto& agent : found) {
        auto status = status_of(agent, *store);
        if (!status) {
            return std::unexpected(status.error());
        }
        statuses.push_back(std::move(*status));
    }
    return statuses;
}

}  // namespace vorn::common::tracked
