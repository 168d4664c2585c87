// What sync set aside in the shared stash before a fetch, and putting it back.
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"
#include "core/sync/sync.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace {

using Args = std::vector<std::string>;

std::expected<std::string, TrackedError> git_read(
    const fs::path& dir, Args args, std::optional<std::string_view> input = std::nullopt) {
    const auto git = detail::git_in(dir, detail::kReadLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    return detail::run_in(*git, std::move(args), input);
}

using text::split;

// Git writes an all-zero object name where a side has no file.
std::string object_or_none(std::string_view name) {
    return name.find_first_not_of('0') == std::string_view::npos ? "" : std::string(name);
}

// What an entry holds for one path: the object it writes (empty for a deletion)
// and the one it was made over (empty when the path was new or untracked).
struct Held {
    std::string base;
    std::string target;
    bool untracked = false;
};

using HeldPaths = std::map<std::string, Held>;

// One commit as `read_commits` gave it.
struct Commit {
    std::int64_t time = 0;  // committer time, seconds since the epoch
    std::string tree;
    std::vector<std::string> parents;
};
using Commits = std::map<std::string, Commit, std::less<>>;

// The commits named in `names`, read in one git run: no tree of theirs is read.
std::expected<Commits, TrackedError> read_commits(const fs::path& dir,
                                                  const std::set<std::string>& names) {
    Commits commits;
    if (names.empty()) {
        return commits;
    }
    std::string input;
    for (const auto& name : names) {
        input += name + "\n";
    }
    const auto listing = git_read(
        dir, {"log", "--no-walk=unsorted", "--stdin", "-z", "--format=%H%x1f%ct%x1f%T%x1f%P"},
        input);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    for (const auto& line : text::nul_separated_names(*listing)) {
        const auto fields = split(line, '\x1f');
        if (fields.size() < 4) {
            continue;
        }
        Commit& commit = commits[std::string(fields[0])];
        (void)std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), commit.time);
        commit.tree = fields[2];
        for (const auto parent : split(fields[3], ' ')) {
            commit.parents.emplace_back(parent);
        }
    }
    return commits;
}

// The changes of each line of `lines` in one git run: "<commit> <parent>" gives
// the commit's against that parent, "<commit>" alone those of a root commit
// against nothing. With -z each block is the commit, then per change ":<mode>
// <mode> <old> <new> <status>" and the path, all NUL-terminated.
std::expected<std::map<std::string, HeldPaths, std::less<>>, TrackedError> read_changes(
    const fs::path& dir, const std::set<std::string>& lines) {
    std::map<std::string, HeldPaths, std::less<>> changes;
    if (lines.empty()) {
        return changes;
    }
    std::string input;
    for (const auto& line : lines) {
        input += line + "\n";
    }
    const auto diff =
        git_read(dir, {"diff-tree", "-r", "-z", "--no-renames", "--root", "--stdin"}, input);
    if (!diff) {
        return std::unexpected(diff.error());
    }
    HeldPaths* block = nullptr;
    const auto fields = text::nul_separated_names(*diff);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].starts_with(':')) {
            block = &changes[std::string(fields[i])];
            continue;
        }
        const auto words = split(fields[i], ' ');
        if (i + 1 == fields.size() || block == nullptr || words.size() < 5) {
            break;
        }
        (*block)[std::string(fields[++i])] = {object_or_none(words[2]), object_or_none(words[3])};
    }
    return changes;
}

// The records of `branches`, each commit once: the same commit twice is one
// entry (a stash that overlapped another could once leave that behind).
std::vector<const detail::StashRecord*> records_of(
    const std::vector<detail::StashRecord>& records,
    const std::set<std::string, std::less<>>& branches) {
    std::vector<const detail::StashRecord*> wanted;
    std::set<std::string_view> seen;
    for (const auto& record : records) {
        const auto branch = detail::stashed_branch(record);
        if (branch && branches.contains(*branch) && seen.insert(record.commit).second) {
            wanted.push_back(&record);
        }
    }
    return wanted;
}

// The entries' commits and those of the HEADs they were made over: whether an
// entry holds a tracked change is whether its tree is its HEAD's, which reads
// no tree. `all_heads`: also of entries that hold untracked files.
struct EntryCommits {
    Commits entries;
    Commits heads;

    // Listed, and counted: untracked files (sync's stash makes that parent only
    // when there are some) or a tracked change.
    [[nodiscard]] bool holds_files(const Commit& entry) const {
        return entry.parents.size() > 2 || (!entry.parents.empty() && tracked_change(entry));
    }
    [[nodiscard]] bool tracked_change(const Commit& entry) const {
        const auto head = heads.find(entry.parents[0]);
        return head == heads.end() || head->second.tree != entry.tree;
    }
};

std::expected<EntryCommits, TrackedError> entry_commits(
    const fs::path& dir, const std::vector<const detail::StashRecord*>& wanted, bool all_heads) {
    std::set<std::string> names;
    for (const auto* record : wanted) {
        names.insert(record->commit);
    }
    auto entries = read_commits(dir, names);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::set<std::string> heads;
    for (const auto& [name, commit] : *entries) {
        if (!commit.parents.empty() && (all_heads || commit.parents.size() <= 2)) {
            heads.insert(commit.parents[0]);
        }
    }
    auto head_commits = read_commits(dir, heads);
    if (!head_commits) {
        return std::unexpected(head_commits.error());
    }
    return EntryCommits{std::move(*entries), std::move(*head_commits)};
}

std::vector<std::string> names_of(const HeldPaths& held) {
    std::vector<std::string> names;
    for (const auto& [path, entry] : held) {
        names.push_back(path);
    }
    return names;
}

// Each branch's entries as they are listed, from one reading of what they hold.
struct Listing {
    std::map<std::string, std::vector<SetAsideEntry>, std::less<>> entries;
    std::map<std::string, HeldPaths> held;
    std::map<std::string, std::int64_t> times;  // by commit, seconds since the epoch
};

std::expected<Listing, TrackedError> listing_of(
    const fs::path& dir, const std::vector<detail::StashRecord>& records,
    const std::set<std::string, std::less<>>& branches) {
    const auto wanted = records_of(records, branches);
    const auto commits = entry_commits(dir, wanted, true);
    if (!commits) {
        return std::unexpected(commits.error());
    }
    // Trees are read only where there are files to name.
    std::set<std::string> lines;
    for (const auto& [name, commit] : commits->entries) {
        if (!commit.parents.empty() && commits->tracked_change(commit)) {
            lines.insert(name + " " + commit.parents[0]);
        }
        if (commit.parents.size() > 2) {
            lines.insert(commit.parents[2]);
        }
    }
    auto changes = read_changes(dir, lines);
    if (!changes) {
        return std::unexpected(changes.error());
    }
    Listing listing;
    for (const auto* record : wanted) {
        const auto found = commits->entries.find(record->commit);
        if (found == commits->entries.end() || !commits->holds_files(found->second)) {
            continue;
        }
        const auto& commit = found->second;
        HeldPaths held = (*changes)[record->commit];
        if (commit.parents.size() > 2) {
            // Over a tracked change of the same path.
            for (const auto& [path, entry] : (*changes)[commit.parents[2]]) {
                held[path] = {"", entry.target, true};
            }
        }
        auto& entries = listing.entries[std::string(*detail::stashed_branch(*record))];
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(commit.time));
        entries.push_back({entries.size(), "stash@{" + std::to_string(record->index) + "}",
                           record->commit, vornery::format_timestamp(when), names_of(held)});
        listing.times[record->commit] = commit.time;
        listing.held[record->commit] = std::move(held);
    }
    return listing;
}

std::expected<Listing, TrackedError> agent_listing(const AgentRef& agent) {
    const auto& worktree = agent.worktree;
    const auto& branch = agent.branch;
    const auto records = sync::stash_records(agent.home.seed());
    if (!records) {
        return std::unexpected(TrackedError::from(records.error()));
    }
    return listing_of(worktree, *records, {branch});
}

// The object of what is at `path` now: empty when nothing is there, nullopt when
// it is no regular file (a folder, a link) and so never what an entry holds.
std::expected<std::optional<std::string>, TrackedError> current_object(const fs::path& worktree,
                                                                       const std::string& path) {
    const auto at = os_text::path_from_argument(path);
    if (!at) {
        return std::unexpected(TrackedError::io(at.error()));
    }
    std::error_code error;
    const auto status = fs::symlink_status(worktree / *at, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(TrackedError::io(error));
    }
    if (!fs::exists(status)) {
        return std::optional<std::string>(std::string());
    }
    if (!fs::is_regular_file(status)) {
        return std::optional<std::string>();
    }
    auto hashed = git_read(worktree, {"hash-object", "--", path});
    if (!hashed) {
        return std::unexpected(hashed.error());
    }
    return std::optional<std::string>(std::move(*hashed));
}

// A path collides when what is there now is neither what the entry was made over
// nor what it would write: writing the entry's version there would lose that.
std::expected<std::vector<std::string>, TrackedError> collisions(
    const fs::path& worktree, const std::map<std::string, Held>& held) {
    std::vector<std::string> colliding;
    for (const auto& [path, entry] : held) {
        const auto now = current_object(worktree, path);
        if (!now) {
            return std::unexpected(now.error());
        }
        if (!*now || (**now != entry.base && **now != entry.target)) {
            colliding.push_back(path);
        }
    }
    return colliding;
}

// "<stem>.set-aside-<when><extension>" beside `path`: notes.md set aside at
// 2024-05-01T12:34:56Z goes to notes.set-aside-20240501T123456Z.md, and "-2",
// "-3", ... follow the time while that name is taken.
std::expected<std::string, TrackedError> beside_name(const fs::path& worktree,
                                                     const std::string& path,
                                                     const std::string& ts) {
    std::string when;
    std::ranges::copy_if(ts, std::back_inserter(when), [](char c) { return c != '-' && c != ':'; });
    const auto slash = path.rfind('/');
    const auto folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const auto name = path.substr(folder.size());
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const auto stem = has_extension ? name.substr(0, dot) : name;
    const auto extension = has_extension ? name.substr(dot) : std::string();
    for (int n = 1;; ++n) {
        auto candidate = folder + stem + ".set-aside-" + when +
                         (n == 1 ? "" : "-" + std::to_string(n)) + extension;
        const auto now = current_object(worktree, candidate);
        if (!now) {
            return std::unexpected(now.error());
        }
        if (*now && (*now)->empty()) {
            return candidate;
        }
    }
}

// Writes the object `blob` as a new file at `path`.
std::expected<void, TrackedError> write_blob(const fs::path& worktree, const std::string& blob,
                                             const std::string& path) {
    const auto git = detail::git_in(worktree, detail::kReadLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    const auto bytes = git->raw({"cat-file", "blob", blob});
    if (!bytes) {
        return std::unexpected(TrackedError::from(bytes.error()));
    }
    if (!bytes->success()) {
        return std::unexpected(TrackedError::git_failed(text::decode_lossy(bytes->err)));
    }
    const auto at = os_text::path_from_argument(path);
    if (!at) {
        return std::unexpected(TrackedError::io(at.error()));
    }
    if (auto written = vornery::write_atomic(worktree / *at, bytes->out); !written) {
        return std::unexpected(TrackedError::io(written.error()));
    }
    return {};
}

// Every place of `commits` in the shared list, read afresh: a commit's place moves
// whenever anything is stashed. The oldest goes first, so that the places of the
// others stay as read.
std::expected<void, TrackedError> drop_commits(const AgentRef& agent,
                                               const std::set<std::string>& commits) {
    const auto& worktree = agent.worktree;
    const auto records = sync::stash_records(agent.home.seed());
    if (!records) {
        return std::unexpected(TrackedError::from(records.error()));
    }
    for (const auto& record : std::views::reverse(*records)) {
        if (!commits.contains(record.commit)) {
            continue;
        }
        const auto dropped = git_read(
            worktree, {"stash", "drop", "--quiet", "stash@{" + std::to_string(record.index) + "}"});
        if (!dropped) {
            return std::unexpected(dropped.error());
        }
    }
    return {};
}

// The agent's worktree and its stash list's lock, which keeps every other sync,
// restore and drop from moving the list until the lock goes.
struct LockedList {
    AgentRef agent;
    file_lock::FileLock lock;
};

std::expected<LockedList, TrackedError> lock_list_of(const AgentRef& agent) {
    auto stash_lock = sync::lock_stash_list();
    if (!stash_lock) {
        return std::unexpected(
            detail::lock_error("the stash list", stash_lock.error(), sync::kStashListWait));
    }
    return LockedList{agent, std::move(*stash_lock)};
}

// The shared list locked, and the agent's entries as they stand under that lock.
struct ListedUnderLock {
    LockedList list;
    Listing listing;
    std::vector<SetAsideEntry>& entries() { return listing.entries[list.agent.branch]; }
};

std::expected<ListedUnderLock, TrackedError> list_under_lock(const AgentRef& agent) {
    auto list = lock_list_of(agent);
    if (!list) {
        return std::unexpected(list.error());
    }
    auto listing = agent_listing(list->agent);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    return ListedUnderLock{std::move(*list), std::move(*listing)};
}

TrackedError no_entry(std::size_t n, const std::string& branch, std::size_t count) {
    return TrackedError::no_set_aside("entry " + std::to_string(n) + " of " + branch + " (it has " +
                                      std::to_string(count) + ")");
}

}  // namespace

namespace detail {

std::expected<void, TrackedError> check_worktree(const AgentRef& agent) {
    if (!is_worktree_of(agent.home.seed(), agent.worktree)) {
        return std::unexpected(TrackedError::no_worktree(agent.id));
    }
    return {};
}

std::expected<AgentRef, TrackedError> existing_agent(std::string_view agent_id) {
    auto agent = agent_ref(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    if (auto found = check_worktree(*agent); !found) {
        return std::unexpected(found.error());
    }
    return agent;
}

std::optional<std::string_view> stashed_branch(const StashRecord& record) {
    // What `stash` writes without and with a message of the caller's; no branch
    // name holds a colon.
    for (const std::string_view prefix : {"WIP on ", "On "}) {
        if (record.subject.starts_with(prefix)) {
            const auto rest = std::string_view(record.subject).substr(prefix.size());
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos) {
                return std::nullopt;
            }
            return rest.substr(0, colon);
        }
    }
    return std::nullopt;
}

std::expected<std::map<std::string, std::size_t, std::less<>>, TrackedError> set_aside_counts(
    const fs::path& dir, const std::vector<StashRecord>& records,
    const std::set<std::string, std::less<>>& branches) {
    const auto wanted = records_of(records, branches);
    const auto commits = entry_commits(dir, wanted, false);
    if (!commits) {
        return std::unexpected(commits.error());
    }
    std::map<std::string, std::size_t, std::less<>> counts;
    for (const auto* record : wanted) {
        const auto found = commits->entries.find(record->commit);
        if (found != commits->entries.end() && commits->holds_files(found->second)) {
            ++counts[std::string(*stashed_branch(*record))];
        }
    }
    return counts;
}

}  // namespace detail

std::expected<std::vector<SetAsideEntry>, TrackedError> list_set_aside(std::string_view agent_id) {
    const auto agent = detail::existing_agent(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    auto listing = agent_listing(*agent);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    return std::move(listing->entries[agent->branch]);
}

std::expected<RestoredEntry, TrackedError> restore_set_aside(std::string_view agent_id,
                                                             std::size_t n) {
    const auto agent_lock = lock_agent(agent_id);
    if (!agent_lock) {
        return std::unexpected(agent_lock.error());
    }
    const auto& agent = agent_lock->agent();
    if (auto found = detail::check_worktree(agent); !found) {
        return std::unexpected(found.error());
    }
    // From listing to drop, no other sync or restore moves the shared list.
    auto listed = list_under_lock(agent);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const auto& worktree = agent.worktree;
    const auto& branch = agent.branch;
    // Applying onto a detached head would hand the changes to a rebase that sync aborts.
    if (sync::gitdir_rebase_in_progress(worktree)) {
        return std::unexpected(TrackedError::rebase_stopped(branch));
    }
    const auto& entries = listed->entries();
    if (n >= entries.size()) {
        return std::unexpected(no_entry(n, branch, entries.size()));
    }
    RestoredEntry restored{.entry = entries[n]};
    const auto& entry = restored.entry;
    const auto& held = listed->listing.held[entry.commit];
    const auto colliding = collisions(worktree, held);
    if (!colliding) {
        return std::unexpected(colliding.error());
    }
    // What the worktree holds now stays; the entry's version goes beside it.
    for (const auto& path : *colliding) {
        const auto& version = held.at(path).target;
        if (version.empty()) {
            restored.left_as_is.push_back(path);
            continue;
        }
        auto name = beside_name(worktree, path, entry.ts);
        if (!name) {
            return std::unexpected(name.error());
        }
        if (auto written = write_blob(worktree, version, *name); !written) {
            return std::unexpected(written.error());
        }
        restored.put_beside.emplace_back(path, std::move(*name));
    }
    std::vector<std::string> tracked;
    std::vector<std::string> untracked;
    for (const auto& [path, file] : held) {
        if (!std::ranges::binary_search(*colliding, path)) {
            (file.untracked ? untracked : tracked).push_back(path);
            restored.restored.push_back(path);
        }
    }
    if (auto written = sync::write_from_entry(worktree, entry.commit, tracked, untracked);
        !written) {
        return std::unexpected(TrackedError::from(written.error()));
    }
    if (auto dropped = drop_commits(agent, {entry.commit}); !dropped) {
        return std::unexpected(dropped.error());
    }
    return restored;
}

std::expected<SetAsideEntry, TrackedError> drop_set_aside(std::string_view agent_id,
                                                          std::size_t n) {
    const auto agent = detail::existing_agent(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    auto listed = list_under_lock(*agent);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const auto& entries = listed->entries();
    if (n >= entries.size()) {
        return std::unexpected(no_entry(n, agent->branch, entries.size()));
    }
    if (auto dropped = drop_commits(*agent, {entries[n].commit}); !dropped) {
        return std::unexpected(dropped.error());
    }
    return entries[n];
}

std::expected<std::vector<SetAsideEntry>, TrackedError> drop_set_aside_older_than(
    std::string_view agent_id, std::chrono::seconds age) {
    const auto agent = detail::existing_agent(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    auto listed = list_under_lock(*agent);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<SetAsideEntry> old;
    std::set<std::string> commits;
    for (auto& entry : listed->entries()) {
        if (now - listed->listing.times[entry.commit] > age.count()) {
            commits.insert(entry.commit);
            old.push_back(std::move(entry));
        }
    }
    if (old.empty()) {
        return old;
    }
    if (auto dropped = drop_commits(*agent, commits); !dropped) {
        return std::unexpected(dropped.error());
    }
    return old;
}

}  // namespace vorn::common::tracked
