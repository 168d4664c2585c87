// What sync set aside in the shared stash before a fetch, and putting it back.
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

std::expected<std::string, TrackedError> git_read(const fs::path& dir, Args args) {
    args.insert(args.begin(), {"-C", detail::path_text(dir)});
    auto output = git::run_git(args, std::nullopt, detail::kReadLimit);
    if (!output) {
        return std::unexpected(TrackedError::from(output.error()));
    }
    return std::move(*output);
}

// `rev-parse --verify --quiet` answers a missing object with exit 1 and no words.
std::expected<bool, TrackedError> object_exists(const fs::path& dir, const std::string& name) {
    const auto found = git_read(dir, {"rev-parse", "--verify", "--quiet", name});
    if (found) {
        return true;
    }
    if (found.error().kind() == TrackedError::Kind::GitFailed && found.error().text().empty()) {
        return false;
    }
    return std::unexpected(found.error());
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return parts;
}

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

// `diff-tree -z` without names: ":<mode> <mode> <old> <new> <status>" then the path.
std::expected<std::map<std::string, Held>, TrackedError> held_paths(const fs::path& dir,
                                                                    const std::string& commit) {
    std::map<std::string, Held> held;
    const auto diff =
        git_read(dir, {"diff-tree", "-r", "-z", "--no-renames", commit + "^1", commit});
    if (!diff) {
        return std::unexpected(diff.error());
    }
    const auto fields = split(*diff, '\0');
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const auto words = split(fields[i], ' ');
        if (words.size() < 5) {
            continue;
        }
        Held& entry = held[std::string(fields[i + 1])];
        entry.base = object_or_none(words[2]);
        entry.target = object_or_none(words[3]);
    }
    const auto has_untracked = object_exists(dir, commit + "^3");
    if (!has_untracked) {
        return std::unexpected(has_untracked.error());
    }
    if (*has_untracked) {
        // "<mode> <type> <object>\t<path>"
        const auto listing = git_read(dir, {"ls-tree", "-r", "-z", commit + "^3"});
        if (!listing) {
            return std::unexpected(listing.error());
        }
        for (const auto line : split(*listing, '\0')) {
            const auto tab = line.find('\t');
            const auto words = split(line.substr(0, tab), ' ');
            if (tab == std::string_view::npos || words.size() < 3) {
                continue;
            }
            held[std::string(line.substr(tab + 1))] = {"", std::string(words[2]), true};
        }
    }
    return held;
}

std::vector<std::string> names_of(const std::map<std::string, Held>& held) {
    std::vector<std::string> names;
    for (const auto& [path, entry] : held) {
        names.push_back(path);
    }
    return names;
}

std::expected<std::vector<SetAsideEntry>, TrackedError> entries_from(const fs::path& worktree,
                                                                     std::string_view agent_id) {
    const auto records = detail::stash_records(worktree);
    if (!records) {
        return std::unexpected(records.error());
    }
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
    std::vector<SetAsideEntry> entries;
    std::set<std::string> seen;
    for (const auto& record : *records) {
        // The same commit twice is one entry; a stash that overlapped another could
        // once leave that behind.
        if (!detail::stashed_from(record, branch) || !seen.insert(record.commit).second) {
            continue;
        }
        auto held = held_paths(worktree, record.commit);
        if (!held) {
            return std::unexpected(held.error());
        }
        // Nothing to give back (the index differed from HEAD, no file did).
        if (held->empty()) {
            continue;
        }
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(record.time));
        entries.push_back({entries.size(), "stash@{" + std::to_string(record.index) + "}",
                           record.commit, vornery::format_timestamp(when), names_of(*held)});
    }
    return entries;
}

// The object of what is at `path` now: empty when nothing is there, nullopt when
// it is no regular file (a folder, a link) and so never what an entry holds.
std::expected<std::optional<std::string>, TrackedError> current_object(const fs::path& worktree,
                                                                       const std::string& path) {
    std::error_code error;
    const auto status = fs::symlink_status(worktree / sync::detail::text_path(path), error);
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
// nor what it would write: applying it would lose that.
std::expected<std::vector<std::string>, TrackedError> collisions(
    const fs::path& worktree, const std::map<std::string, Held>& held,
    std::vector<std::string>& identical_untracked) {
    std::vector<std::string> colliding;
    for (const auto& [path, entry] : held) {
        const auto now = current_object(worktree, path);
        if (!now) {
            return std::unexpected(now.error());
        }
        if (!*now || (**now != entry.base && **now != entry.target)) {
            colliding.push_back(path);
        } else if (entry.untracked && !(*now)->empty()) {
            identical_untracked.push_back(path);
        }
    }
    return colliding;
}

std::string quoted_list(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        joined += (joined.empty() ? "" : ", ") + tracked::quoted(path);
    }
    return joined;
}

// Git refuses to write an untracked file over one already there, even an equal
// one; those are moved out of its way and put back should the apply fail.
class MovedAside {
  public:
    MovedAside(fs::path worktree, fs::path store)
        : worktree_(std::move(worktree)), store_(std::move(store)) {}
    MovedAside(const MovedAside&) = delete;
    MovedAside& operator=(const MovedAside&) = delete;

    std::expected<void, TrackedError> move(const std::vector<std::string>& paths) {
        if (paths.empty()) {
            return {};
        }
        std::error_code error;
        fs::create_directories(store_, error);
        for (const auto& path : paths) {
            const auto aside = store_ / std::to_string(moved_.size());
            fs::rename(worktree_ / sync::detail::text_path(path), aside, error);
            if (error) {
                put_back();
                return std::unexpected(TrackedError::io(error));
            }
            moved_.emplace_back(path, aside);
        }
        return {};
    }

    void put_back() {
        for (const auto& [path, aside] : moved_) {
            std::error_code error;
            fs::rename(aside, worktree_ / sync::detail::text_path(path), error);
        }
        moved_.clear();
    }

    // After a successful apply the worktree holds equal copies again.
    void discard() {
        for (const auto& [path, aside] : moved_) {
            std::error_code error;
            fs::remove(aside, error);
        }
        moved_.clear();
    }

    // Only an empty store goes: whatever could not be put back stays there.
    ~MovedAside() {
        std::error_code error;
        fs::remove(store_, error);
    }

  private:
    fs::path worktree_;
    fs::path store_;
    std::vector<std::pair<std::string, fs::path>> moved_;
};

// The entry's place may have moved since it was listed: a sync of another agent
// stashes in the same list.
std::expected<void, TrackedError> drop_commit(const fs::path& worktree, const std::string& commit) {
    const auto records = detail::stash_records(worktree);
    if (!records) {
        return std::unexpected(records.error());
    }
    const auto found = std::ranges::find(*records, commit, &detail::StashRecord::commit);
    if (found == records->end()) {
        return {};
    }
    const auto dropped = git_read(
        worktree, {"stash", "drop", "--quiet", "stash@{" + std::to_string(found->index) + "}"});
    if (!dropped) {
        return std::unexpected(dropped.error());
    }
    return {};
}

}  // namespace

namespace detail {

fs::path tracked_root() {
    return vornery::home_dir() / "psyches" / "tracked";
}

std::expected<fs::path, TrackedError> existing_agent_worktree(std::string_view agent_id) {
    if (!is_valid_id(agent_id)) {
        return std::unexpected(TrackedError::invalid_id(std::string(agent_id)));
    }
    const auto root = tracked_root();
    auto worktree = root / vornery::dir_name(vornery::WorktreeKind::Agent) / agent_id;
    if (!is_worktree_of(root / "seed", worktree)) {
        return std::unexpected(TrackedError::no_worktree(std::string(agent_id)));
    }
    return worktree;
}

std::expected<std::vector<StashRecord>, TrackedError> stash_records(const fs::path& dir) {
    const auto exists = object_exists(dir, "refs/stash");
    if (!exists) {
        return std::unexpected(exists.error());
    }
    if (!*exists) {
        return std::vector<StashRecord>{};
    }
    // Reflog subjects are single lines, and the unit separator is in none of these.
    const auto listing =
        git_read(dir, {"log", "-g", "--format=%H%x1f%ct%x1f%gs", "refs/stash", "--"});
    if (!listing) {
        return std::unexpected(listing.error());
    }
    std::vector<StashRecord> records;
    for (const auto line : split(*listing, '\n')) {
        const auto fields = split(line, '\x1f');
        if (fields.size() < 2) {
            continue;
        }
        StashRecord record{records.size(), std::string(fields[0]), 0,
                           fields.size() > 2 ? std::string(fields[2]) : std::string()};
        (void)std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), record.time);
        records.push_back(std::move(record));
    }
    return records;
}

bool stashed_from(const StashRecord& record, std::string_view branch) {
    const std::string name(branch);
    // What `stash` writes without and with a message of the caller's.
    return record.subject.starts_with("WIP on " + name + ":") ||
           record.subject.starts_with("On " + name + ":");
}

}  // namespace detail

std::expected<std::vector<SetAsideEntry>, TrackedError> list_set_aside(std::string_view agent_id) {
    const auto worktree = detail::existing_agent_worktree(agent_id);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    return entries_from(*worktree, agent_id);
}

std::expected<SetAsideEntry, TrackedError> restore_set_aside(std::string_view agent_id,
                                                             std::size_t n) {
    const auto agent_lock = lock_agent(agent_id);
    if (!agent_lock) {
        return std::unexpected(agent_lock.error());
    }
    const auto worktree = detail::existing_agent_worktree(agent_id);
    if (!worktree) {
        return std::unexpected(worktree.error());
    }
    // From listing to drop, no other sync or restore moves the shared list.
    const auto stash_lock = sync::lock_stash_list();
    if (!stash_lock) {
        return std::unexpected(
            detail::lock_error("the stash list", stash_lock.error(), sync::kStashListWait));
    }
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent_id);
    // Applying onto a detached head would hand the changes to a rebase that sync aborts.
    if (sync::gitdir_rebase_in_progress(*worktree)) {
        return std::unexpected(TrackedError::rebase_stopped(branch));
    }
    const auto entries = entries_from(*worktree, agent_id);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    if (n >= entries->size()) {
        return std::unexpected(TrackedError::no_set_aside("entry " + std::to_string(n) + " of " +
                                                          branch + " (it has " +
                                                          std::to_string(entries->size()) + ")"));
    }
    const auto& entry = (*entries)[n];
    const auto held = held_paths(*worktree, entry.commit);
    if (!held) {
        return std::unexpected(held.error());
    }
    std::vector<std::string> identical_untracked;
    const auto colliding = collisions(*worktree, *held, identical_untracked);
    if (!colliding) {
        return std::unexpected(colliding.error());
    }
    if (!colliding->empty()) {
        return std::unexpected(TrackedError::would_overwrite(quoted_list(*colliding)));
    }

    const auto gitdirs = sync::linked_gitdirs(*worktree);
    MovedAside aside(*worktree,
                     (gitdirs.empty() ? *worktree / ".git" : gitdirs.front()) / "vorn-restore");
    if (auto moved = aside.move(identical_untracked); !moved) {
        return std::unexpected(moved.error());
    }
    if (auto applied = git_read(*worktree, {"stash", "apply", "--quiet", entry.commit}); !applied) {
        aside.put_back();
        return std::unexpected(applied.error());
    }
    aside.discard();
    if (auto dropped = drop_commit(*worktree, entry.commit); !dropped) {
        return std::unexpected(dropped.error());
    }
    return entry;
}

}  // namespace vorn::common::tracked
