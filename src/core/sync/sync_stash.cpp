// What a sync sets aside so that its rebase can run, and putting it back after.
#include "core/base/text.hpp"
#include "core/os/os_text.hpp"
#include "core/sync/put_back_detail.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::common::sync {

namespace {

using detail::Worktree;

using detail::as_outcome;
using detail::Clearing;
using detail::Draft;
using detail::Folders;
using detail::Found;
using detail::meets;
using detail::nul_separated;
using detail::Outcome;
using detail::PathSet;
using detail::Reason;
using detail::TreeDepth;
using detail::TreeEntry;
using detail::Verdict;

// The shared list's newest entry; nullopt when there is none.
std::optional<std::string> stash_top(const fs::path& common) {
    const auto records = stash_records(common);
    if (!records || records->empty()) {
        return std::nullopt;
    }
    return records->front().commit;
}

// Each path of a "status --porcelain -z --no-renames" listing, and whether git
// tracks it.
struct StatusEntry {
    std::string path;
    bool untracked = false;
};

std::vector<StatusEntry> status_entries(std::string_view listing) {
    std::vector<StatusEntry> entries;
    for (auto& record : text::nul_separated_names(listing)) {
        if (record.size() > 3) {
            entries.push_back({record.substr(3), record.starts_with("??")});
        }
    }
    return entries;
}

std::expected<std::vector<StatusEntry>, git::GitError> worktree_status(const Worktree& wt) {
    auto listed = as_outcome(
        wt.local({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"}));
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return status_entries(*listed);
}

PathSet path_set(std::vector<std::string> paths) {
    return {std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())};
}

// What is at `path`; only looks.
Found found_at(const fs::path& worktree, const std::string& path) {
    const auto at = os_text::path_from_argument(path);
    if (!at) {
        return Found::Other;
    }
    std::error_code error;
    const auto status = fs::symlink_status(worktree / *at, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return Found::Other;
    }
    if (fs::is_directory(status)) {
        return fs::is_empty(worktree / *at, error) && !error ? Found::EmptyFolder : Found::Folder;
    }
    if (fs::is_regular_file(status) || fs::is_symlink(status)) {
        return Found::File;
    }
    return fs::exists(status) ? Found::Other : Found::Nothing;
}

// What stands where the folders of `path` go, and the path of what is in the
// way. A stash never records a tracked file that a folder replaced, only the
// folder's new files, so the file is back in the worktree after it: `replaced`
// says whether the draft's folder replaced that file. Only looks.
struct FoldersFound {
    Folders folders = Folders::Free;
    std::string in_the_way{};
};

FoldersFound folders_found(const fs::path& worktree, const std::string& path,
                           const std::function<bool(const std::string&)>& replaced) {
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        auto folder = path.substr(0, slash);
        const auto at = os_text::path_from_argument(folder);
        if (!at) {
            return {Folders::Taken, std::move(folder)};
        }
        std::error_code error;
        const auto status = fs::symlink_status(worktree / *at, error);
        if (!fs::exists(status) || fs::is_directory(status)) {
            continue;
        }
        const bool may_go = fs::is_regular_file(status) && replaced(folder);
        return {may_go ? Folders::ReplacedFile : Folders::Taken, std::move(folder)};
    }
    return {};
}

// Makes room for a draft that goes back; false when what is there stays.
bool clear_for(const fs::path& worktree, const std::string& path, Clearing clear,
               const std::string& in_the_way) {
    if (clear == Clearing::None) {
        return true;
    }
    const auto at = os_text::path_from_argument(clear == Clearing::EmptyFolder ? path : in_the_way);
    std::error_code error;
    return at && fs::remove(worktree / *at, error) && !error;
}

// The entry's place in the shared list, read afresh under the list's lock.
std::optional<std::size_t> place_of(const fs::path& common, const std::string& entry) {
    const auto records = stash_records(common);
    if (!records) {
        return std::nullopt;
    }
    const auto found = std::ranges::find(*records, entry, &StashRecord::commit);
    if (found == records->end()) {
        return std::nullopt;
    }
    return found->index;
}

Outcome drop_entry(const Worktree& wt, const fs::path& common, const std::string& entry) {
    const auto place = place_of(common, entry);
    if (!place) {
        return std::unexpected(git::GitError::failed("the entry is no longer in the stash list"));
    }
    return wt.step({"stash", "drop", "--quiet", "stash@{" + std::to_string(*place) + "}"});
}

// The entries of `treeish`, by path.
using TreeEntries = std::map<std::string, TreeEntry, std::less<>>;

std::expected<TreeEntries, git::GitError> tree_entries(const Worktree& wt,
                                                       const std::string& treeish,
                                                       TreeDepth depth) {
    auto listed = read_tree(wt, treeish, depth);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    TreeEntries entries;
    for (auto& entry : *listed) {
        auto path = entry.path;
        entries.emplace(std::move(path), std::move(entry));
    }
    return entries;
}

// Path by path: the entry to set, or none to remove it.
using TreeChanges = std::map<std::string, std::optional<TreeEntry>>;

// `base` (empty: no tree) with `changes` made.
std::expected<std::string, git::GitError> build_tree(const Worktree& wt, const std::string& base,
                                                     const TreeChanges& changes) {
    TreeEntries entries;
    if (!base.empty()) {
        auto listed = tree_entries(wt, base, TreeDepth::Top);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        entries = std::move(*listed);
    }
    std::map<std::string, TreeChanges> inside;
    for (const auto& [path, entry] : changes) {
        if (const auto slash = path.find('/'); slash != std::string::npos) {
            inside[path.substr(0, slash)][path.substr(slash + 1)] = entry;
        } else if (entry) {
            entries[path] = *entry;
        } else {
            entries.erase(path);
        }
    }
    for (const auto& [folder, folder_changes] : inside) {
        const auto found = entries.find(folder);
        const bool was_folder = found != entries.end() && found->second.type == "tree";
        auto tree = build_tree(wt, was_folder ? found->second.object : "", folder_changes);
        if (!tree) {
            return tree;
        }
        entries[folder] = {
            .mode = "040000", .type = "tree", .object = std::move(*tree), .path = folder};
    }
    std::vector<TreeEntry> named;
    for (auto& [name, entry] : entries) {
        entry.path = name;
        named.push_back(std::move(entry));
    }
    return write_tree(wt, named);
}

// What one set-aside entry holds, path by path.
struct EntryFiles {
    std::string head{};       // the commit it was made over
    std::string untracked{};  // the commit of its untracked files; empty when none
    std::vector<std::pair<std::string, char>> tracked{};  // path, and git's letter: A, D, M, T
    std::vector<std::string> untracked_files{};
};

std::expected<EntryFiles, git::GitError> entry_files(const Worktree& wt, const std::string& entry) {
    auto parents = as_outcome(wt.local({"rev-parse", entry + "^@"}));
    if (!parents) {
        return std::unexpected(std::move(parents.error()));
    }
    std::vector<std::string> names;
    for (const auto line : std::views::split(std::string_view(*parents), '\n')) {
        if (!line.empty()) {
            names.emplace_back(line.begin(), line.end());
        }
    }
    if (names.size() < 2) {
        return std::unexpected(git::GitError::failed("not a stash entry: " + entry));
    }
    EntryFiles files{.head = names[0], .untracked = names.size() > 2 ? names[2] : ""};
    auto changes = as_outcome(
        wt.local({"diff-tree", "-r", "-z", "--no-renames", "--name-status", files.head, entry}));
    if (!changes) {
        return std::unexpected(std::move(changes.error()));
    }
    const auto fields = text::nul_separated_names(*changes);
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        files.tracked.emplace_back(fields[i + 1], fields[i].empty() ? 'M' : fields[i].front());
    }
    if (!files.untracked.empty()) {
        auto listed = read_tree(wt, files.untracked, TreeDepth::Files);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        for (auto& file : *listed) {
            files.untracked_files.push_back(std::move(file.path));
        }
    }
    return files;
}

// An entry in place of `entry` that holds only the `kept` files of it, over the
// same commit; untracked ones stay untracked.
std::expected<std::string, git::GitError> entry_of_kept(const Worktree& wt,
                                                        const std::string& entry,
                                                        const EntryFiles& files,
                                                        const PathSet& kept) {
    const auto pick =
        [&](const std::string& source,
            const std::vector<std::string>& paths) -> std::expected<TreeChanges, git::GitError> {
        auto listed = tree_entries(wt, source, TreeDepth::Files);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        TreeChanges picked;
        for (const auto& path : paths) {
            if (kept.contains(path)) {
                const auto found = listed->find(path);
                picked[path] =
                    found == listed->end() ? std::nullopt : std::optional<TreeEntry>(found->second);
            }
        }
        return picked;
    };
    std::vector<std::string> tracked;
    for (const auto& [path, letter] : files.tracked) {
        tracked.push_back(path);
    }
    const auto tracked_changes = pick(entry, tracked);
    if (!tracked_changes) {
        return std::unexpected(tracked_changes.error());
    }
    auto tree = build_tree(wt, files.head + "^{tree}", *tracked_changes);
    if (!tree) {
        return tree;
    }
    // The index part holds HEAD's tree: what was staged comes back unstaged anyway.
    // git takes a parent named twice once, so it has a commit of its own.
    auto index = wt.step({"commit-tree", files.head + "^{tree}", "-p", files.head, "-m",
                          "index kept aside by a sync"});
    if (!index) {
        return index;
    }
    std::vector<std::string> commit{"commit-tree", *tree, "-p", files.head, "-p", *index};
    if (!files.untracked.empty()) {
        const auto untracked_changes = pick(files.untracked, files.untracked_files);
        if (!untracked_changes) {
            return std::unexpected(untracked_changes.error());
        }
        if (!untracked_changes->empty()) {
            auto untracked_tree = build_tree(wt, "", *untracked_changes);
            if (!untracked_tree) {
                return untracked_tree;
            }
            auto untracked = wt.step(
                {"commit-tree", *untracked_tree, "-m", "untracked files kept aside by a sync"});
            if (!untracked) {
                return untracked;
            }
            commit.insert(commit.end(), {"-p", *untracked});
        }
    }
    commit.insert(commit.end(), {"-m", "kept aside by a sync"});
    return wt.local_step(std::move(commit));
}

// Swaps `entry` for `replacement` in the shared list, the new one first so that
// nothing is ever in neither.
Outcome replace_entry(const Worktree& wt, const fs::path& common, std::string_view branch,
                      const std::string& entry, const std::string& replacement) {
    const auto stash_lock = lock_stash_list();
    if (!stash_lock) {
        return std::unexpected(git::GitError::io(stash_lock.error().error));
    }
    const std::string subject = "On " + std::string(branch) + ": kept aside by a sync";
    if (auto stored = wt.step({"stash", "store", "--quiet", "-m", subject, replacement}); !stored) {
        return stored;
    }
    return drop_entry(wt, common, entry);
}

}  // namespace

namespace {

std::expected<void, git::GitError> write_from(const Worktree& wt, const std::string& entry,
                                              const std::vector<std::string>& tracked,
                                              const std::vector<std::string>& untracked) {
    const auto restore = [&](const std::string& source,
                             const std::vector<std::string>& paths) -> Outcome {
        if (paths.empty()) {
            return std::string();
        }
        return as_outcome(wt.local({"restore", "--source=" + source, "--worktree",
                                    "--pathspec-from-file=-", "--pathspec-file-nul"},
                                   nul_separated(paths)));
    };
    if (auto written = restore(entry, tracked); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto written = restore(entry + "^3", untracked); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return {};
}

}  // namespace

std::expected<void, git::GitError> write_from_entry(const fs::path& worktree,
                                                    const std::string& entry,
                                                    const std::vector<std::string>& tracked,
                                                    const std::vector<std::string>& untracked) {
    const auto wt = Worktree::at(worktree);
    if (!wt) {
        return std::unexpected(wt.error());
    }
    return write_from(*wt, entry, tracked, untracked);
}

namespace detail {

std::expected<std::optional<SetAside>, git::GitError> set_aside_for_rebase(
    const Worktree& wt, const std::string& upstream, SyncSteps& steps) {
    const auto status = worktree_status(wt);
    if (!status) {
        return std::unexpected(status.error());
    }
    auto incoming =
        as_outcome(wt.local({"diff", "--name-only", "--no-renames", "-z", "HEAD", upstream, "--"}));
    if (!incoming) {
        return std::unexpected(std::move(incoming.error()));
    }
    // The rebase passes through each replayed commit's tree, so a path one of them
    // added and a later one removed meets an untracked file there too, though the
    // two ends do not differ in it.
    auto replayed = as_outcome(wt.local(
        {"log", "--no-renames", "--name-only", "-z", "--format=", upstream + "..HEAD", "--"}));
    if (!replayed) {
        return std::unexpected(std::move(replayed.error()));
    }
    auto names = text::nul_separated_names(*incoming);
    std::ranges::move(text::nul_separated_names(*replayed), std::back_inserter(names));
    const auto changed = path_set(names);
    // Setting a tracked change aside puts the branch's version back, which needs
    // the place of an untracked file in or over its folder too.
    std::vector<std::string> in_the_way;
    for (const auto& entry : *status) {
        if (!entry.untracked) {
            in_the_way.push_back(entry.path);
        }
    }
    const auto tracked_changes = path_set(in_the_way);
    for (const auto& entry : *status) {
        if (entry.untracked && (meets(changed, entry.path) || meets(tracked_changes, entry.path))) {
            in_the_way.push_back(entry.path);
        }
    }
    // No stash takes ignored files unasked, and the rebase would overwrite them.
    auto ignored =
        as_outcome(wt.local({"ls-files", "-z", "--others", "--ignored", "--exclude-standard"}));
    if (!ignored) {
        return std::unexpected(std::move(ignored.error()));
    }
    PathSet ignored_in_the_way;
    for (auto& path : text::nul_separated_names(*ignored)) {
        if (meets(changed, path)) {
            in_the_way.push_back(path);
            ignored_in_the_way.insert(std::move(path));
        }
    }
    const bool with_ignored = !ignored_in_the_way.empty();
    if (in_the_way.empty()) {
        return std::nullopt;
    }

    const auto stash_lock = lock_stash_list();
    if (!stash_lock) {
        // Not stashed: the rebase then refuses a worktree with changes, and says so.
        steps.stash = stash_lock.error().busy() ? "busy: the stash list stayed locked"
                                                : "io: " + stash_lock.error().error.message();
        return std::nullopt;
    }
    const auto common = common_dir_of(wt.path());
    const auto before = stash_top(common);
    const auto stash = [&] {
        return as_outcome(wt.local(
            {"stash", "push", with_ignored ? "--all" : "--include-untracked", "--quiet", "-m",
             "in the way of a sync", "--pathspec-from-file=-", "--pathspec-file-nul"},
            nul_separated(in_the_way)));
    };
    auto stashed = stash();
    // An index that git cannot stash (a killed git may leave one holding a path
    // both as a file and as a folder) is rebuilt from HEAD, every file kept:
    // otherwise every later sync would stop right here.
    if (!stashed && stashed.error().kind() == git::GitError::Kind::Failed) {
        const auto reset = wt.step({"reset", "--quiet", "--mixed"});
        steps.index_reset = step_text(reset);
        if (reset) {
            stashed = stash();
        }
    }
    steps.stash = step_text(stashed);
    auto after = stash_top(common);
    if (!after || after == before) {
        return std::nullopt;
    }
    return SetAside{.entry = std::move(*after), .ignored = std::move(ignored_in_the_way)};
}

void put_back(const Worktree& wt, std::string_view branch, const SetAside& set_aside,
              SyncSteps& steps) {
    const auto& worktree = wt.path();
    const std::string& entry = set_aside.entry;
    const auto files = entry_files(wt, entry);
    if (!files) {
        steps.put_back = failure_reason(files.error());
        return;
    }
    const auto now_changed = as_outcome(
        wt.local({"diff", "--name-only", "--no-renames", "-z", files->head, "HEAD", "--"}));
    if (!now_changed) {
        steps.put_back = failure_reason(now_changed.error());
        return;
    }
    const auto status = worktree_status(wt);
    if (!status) {
        steps.put_back = failure_reason(status.error());
        return;
    }
    const auto changed = path_set(text::nul_separated_names(*now_changed));
    std::vector<std::string> written;
    for (const auto& entry_path : *status) {
        written.push_back(entry_path.path);
    }
    const auto written_again = path_set(std::move(written));

    PathSet kept;
    const auto keep = [&](const std::string& path, Reason why) {
        steps.kept_aside.push_back({path, std::string(reason_text(why))});
        kept.insert(path);
    };
    // A file in the way of a draft's folder is one the draft replaced when the
    // branch had it, and nobody wrote it since: the incoming version of it, too,
    // stays in the history.
    const auto replaced = [&](const std::string& folder) {
        if (meets(written_again, folder)) {
            return false;
        }
        if (!changed.contains(folder)) {
            return true;
        }
        const auto kind = wt.step({"cat-file", "-t", files->head + ":" + folder});
        return kind && text::trim(*kind) == "blob";
    };
    // Gathers the facts of one path as the worktree stands now, asks the rule, and
    // makes room where a draft goes back; yields whether it goes back.
    const auto place = [&](const std::string& path, Draft draft) {
        const auto folders = folders_found(worktree, path, replaced);
        // Nothing can be under a file.
        const auto found =
            folders.folders == Folders::Free ? found_at(worktree, path) : Found::Nothing;
        const auto decision = put_back_decision({.draft = draft,
                                                 .found = found,
                                                 .folders = folders.folders,
                                                 .written_again = meets(written_again, path),
                                                 .incoming_changed = changed.contains(path),
                                                 .ignored = set_aside.ignored.contains(path)});
        if (decision.verdict == Verdict::StaysAside) {
            keep(path, decision.why);
            return false;
        }
        if (decision.verdict == Verdict::GoneAlready) {
            return false;
        }
        if (!clear_for(worktree, path, decision.clear, folders.in_the_way)) {
            keep(path, decision.clear == Clearing::EmptyFolder ? Reason::NowAFolder
                                                               : Reason::FolderNowAFile);
            return false;
        }
        return true;
    };
    // Edits and deletions go back first: a deletion may make room for a new
    // file's folder.
    std::vector<std::string> back;
    std::vector<std::string> new_files;
    for (const auto& [path, letter] : files->tracked) {
        if (letter == 'A') {
            new_files.push_back(path);
        } else if (place(path, letter == 'D' ? Draft::Deletion : Draft::Edit)) {
            back.push_back(path);
        }
    }
    if (auto written_back = write_from(wt, entry, back, {}); !written_back) {
        steps.kept_aside.clear();
        steps.put_back = failure_reason(written_back.error());
        return;
    }
    std::vector<std::string> new_back;
    std::vector<std::string> untracked_back;
    for (const auto& path : new_files) {
        if (place(path, Draft::NewFile)) {
            new_back.push_back(path);
        }
    }
    for (const auto& path : files->untracked_files) {
        if (place(path, Draft::NewFile)) {
            untracked_back.push_back(path);
        }
    }
    std::ranges::sort(steps.kept_aside, {}, &KeptAside::file);
    if (auto written_back = write_from(wt, entry, new_back, untracked_back); !written_back) {
        steps.put_back = failure_reason(written_back.error());
        return;
    }
    const bool any_back = !back.empty() || !new_back.empty() || !untracked_back.empty();
    if (kept.empty()) {
        const auto stash_lock = lock_stash_list();
        steps.put_back = !stash_lock ? "io: " + stash_lock.error().error.message()
                                     : step_text(drop_entry(wt, common_dir_of(wt.path()), entry));
        return;
    }
    if (!any_back) {
        steps.put_back = "ok";
        return;
    }
    const auto replacement = entry_of_kept(wt, entry, *files, kept);
    steps.put_back = step_text(
        replacement ? replace_entry(wt, common_dir_of(wt.path()), branch, entry, *replacement)
                    : Outcome(std::unexpected(replacement.error())));
}

}  // namespace detail

}  // namespace vorn::common::sync
