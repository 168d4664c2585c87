// Finding and aborting a rebase that a previous pull left half-way.
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::common::sync {

namespace {

using detail::Worktree;

// Any kind of entry counts; one that cannot be examined does not.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

bool has_rebase_state(const fs::path& git_dir) {
    return entry_exists(git_dir / "rebase-merge") || entry_exists(git_dir / "rebase-apply");
}

// The paths a stopped rebase left unmerged, split by whether the commit being
// replayed has a version of them (stage 3 of `ls-files -u -z`, whose entries read
// "<mode> <object> <stage>\t<path>").
struct Unmerged {
    std::vector<std::string> replayed_version;
    std::vector<std::string> replayed_deletion;
};

Unmerged unmerged_paths(std::string_view listing) {
    std::map<std::string, bool, std::less<>> has_replayed_version;
    for (const auto& entry : text::nul_separated_names(listing)) {
        const auto tab = entry.find('\t');
        if (tab == std::string::npos || tab == 0) {
            continue;
        }
        auto& has = has_replayed_version[std::string(entry.substr(tab + 1))];
        has = has || entry[tab - 1] == '3';
    }
    Unmerged unmerged;
    for (auto& [path, has] : has_replayed_version) {
        (has ? unmerged.replayed_version : unmerged.replayed_deletion).push_back(path);
    }
    return unmerged;
}

// One git command over the paths, given on standard input so that no name is
// taken for an option or a pattern and no list is too long for a command line.
bool run_on_paths(const Worktree& wt, std::initializer_list<std::string_view> command,
                  const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return true;
    }
    std::vector<std::string> args(command.begin(), command.end());
    args.insert(args.end(), {"--pathspec-from-file=-", "--pathspec-file-nul"});
    return detail::as_outcome(wt.local(std::move(args), detail::nul_separated(paths))).has_value();
}

// Where git cannot keep both sides at one path (a file against a folder, a file
// against a link) it moves one aside as "<path>~<commit> (<subject>)" or
// "<path>~HEAD". A replayed version moved aside belongs at <path>: the prefix up
// to one of its '~' that is a folder, or that only the other side has.
std::optional<std::string> displaced_from(const fs::path& worktree, const std::string& path,
                                          const std::vector<std::string>& others) {
    for (auto tilde = path.find('~'); tilde != std::string::npos;
         tilde = path.find('~', tilde + 1)) {
        const auto prefix = path.substr(0, tilde);
        if (prefix.empty()) {
            continue;
        }
        if (std::ranges::binary_search(others, prefix)) {
            return prefix;
        }
        const auto at = os_text::path_from_argument(prefix);
        std::error_code error;
        if (at && fs::is_directory(worktree / *at, error)) {
            return prefix;
        }
    }
    return std::nullopt;
}

struct Displaced {
    std::string path;
    std::string home;
};

// Looked for before the conflicts are settled, while the folders are still there.
std::vector<Displaced> displaced_files(const fs::path& worktree, const Unmerged& unmerged) {
    std::vector<Displaced> displaced;
    for (const auto& path : unmerged.replayed_version) {
        if (auto home = displaced_from(worktree, path, unmerged.replayed_deletion)) {
            displaced.push_back({path, std::move(*home)});
        }
    }
    return displaced;
}

// The replayed side wins a conflict of types too, as it wins a modify/delete one:
// what the other side has at the path goes (it stays in the history) and the
// replayed version takes the path's name.
bool place_displaced_files(const Worktree& wt, const std::vector<Displaced>& displaced) {
    const auto& worktree = wt.path();
    for (const auto& [path, home] : displaced) {
        const auto from = os_text::path_from_argument(path);
        const auto to = os_text::path_from_argument(home);
        if (!from || !to ||
            !run_on_paths(wt, {"rm", "-r", "-q", "-f", "--ignore-unmatch"}, {home})) {
            return false;
        }
        // A folder still holding something git does not track (an ignored file)
        // stays, and the file keeps git's name: nothing of the user's is deleted.
        std::error_code error;
        fs::remove(worktree / *to, error);
        if (error) {
            continue;
        }
        fs::rename(worktree / *from, worktree / *to, error);
        if (error || !run_on_paths(wt, {"rm", "-q", "--cached", "--ignore-unmatch"}, {path}) ||
            !run_on_paths(wt, {"add"}, {home})) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool settle_stopped_rebase(const fs::path& worktree) {
    const auto wt = Worktree::at(worktree);
    if (!wt) {
        return false;
    }
    const auto listing = wt->local_step({"ls-files", "-u", "-z"});
    if (!listing) {
        return false;
    }
    const auto unmerged = unmerged_paths(*listing);
    if (unmerged.replayed_version.empty() && unmerged.replayed_deletion.empty()) {
        return false;  // stopped for a reason no choice of side settles
    }
    const auto displaced = displaced_files(worktree, unmerged);
    return run_on_paths(*wt, {"checkout", "--theirs"}, unmerged.replayed_version) &&
           run_on_paths(*wt, {"add"}, unmerged.replayed_version) &&
           run_on_paths(*wt, {"rm", "-q", "-f", "--ignore-unmatch"}, unmerged.replayed_deletion) &&
           place_displaced_files(*wt, displaced);
}

namespace {

// What was written into the worktree while the rebase stood stopped: each file that
// differs from the stopped rebase's index, and each untracked one, with its bytes.
// Unmerged files hold git's conflict, not a writer's draft.
std::map<std::string, std::string, std::less<>> drafts_in(const Worktree& wt) {
    std::map<std::string, std::string, std::less<>> drafts;
    const auto unmerged = wt.local({"ls-files", "-u", "-z"});
    const auto changed = wt.local({"diff", "--name-only", "--no-renames", "-z"});
    const auto untracked = wt.local({"ls-files", "-z", "--others", "--exclude-standard"});
    if (!unmerged || !changed || !untracked) {
        return drafts;
    }
    const auto conflicted = unmerged_paths(unmerged->out);
    std::vector<std::string> names = text::nul_separated_names(changed->out);
    std::ranges::move(text::nul_separated_names(untracked->out), std::back_inserter(names));
    for (auto& name : names) {
        if (std::ranges::find(conflicted.replayed_version, name) !=
                conflicted.replayed_version.end() ||
            std::ranges::find(conflicted.replayed_deletion, name) !=
                conflicted.replayed_deletion.end()) {
            continue;
        }
        const auto path = os_text::path_from_utf8(name);
        std::error_code error;
        if (!path || !fs::is_regular_file(fs::symlink_status(wt.path() / *path, error))) {
            continue;
        }
        if (auto bytes = file_io::read_bytes(wt.path() / *path)) {
            drafts.emplace(std::move(name), std::move(*bytes));
        }
    }
    return drafts;
}

// The drafts over what the undo left, as a draft wins over the branch when a sync
// puts it back; a folder now in the place of one keeps it from coming back.
void write_back(const fs::path& worktree,
                const std::map<std::string, std::string, std::less<>>& drafts) {
    for (const auto& [name, bytes] : drafts) {
        const auto file = worktree / *os_text::path_from_utf8(name);
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(file, error))) {
            continue;
        }
        if (const auto now = file_io::read_bytes(file); now && *now == bytes) {
            continue;
        }
        fs::create_directories(file.parent_path(), error);
        (void)file_io::replace_file(file, bytes);
    }
}

bool rebase_in_progress(const fs::path& worktree) {
    const bool in_git_dir = has_rebase_state(worktree / ".git");
    const bool in_linked_git_dir = gitdir_rebase_in_progress(worktree);
    return in_git_dir || in_linked_git_dir;
}

// The branch the rebase began on, as its state names it.
std::optional<std::string> rebased_branch(const fs::path& worktree) {
    std::vector<fs::path> git_dirs{worktree / ".git"};
    std::ranges::move(git::linked_gitdirs(worktree), std::back_inserter(git_dirs));
    for (const auto& git_dir : git_dirs) {
        for (const char* state : {"rebase-merge", "rebase-apply"}) {
            const auto written = file_io::read_bytes(git_dir / state / "head-name");
            if (!written) {
                continue;
            }
            if (const auto name = text::trim(*written); name.starts_with("refs/heads/")) {
                return std::string(name);
            }
        }
    }
    return std::nullopt;
}

// A rebase whose state git can no longer read (its git stopped while writing it,
// or wrote on after an undo) is refused by the abort, and would hold the worktree
// off its branch for good: its state goes, and the worktree is put back on the
// branch as the undo would have put it.
void leave_unreadable_rebase(const Worktree& wt, const std::optional<std::string>& branch_ref) {
    (void)wt.local_step({"rebase", "--quit"});
    if (!branch_ref || rebase_in_progress(wt.path())) {
        return;
    }
    if (wt.local_step({"symbolic-ref", "HEAD", *branch_ref})) {
        (void)wt.local_step({"reset", "--hard", "--quiet"});
    }
}

}  // namespace

bool abort_interrupted_rebase(const fs::path& worktree, Drafts drafts, std::string_view branch) {
    if (!rebase_in_progress(worktree)) {
        return false;
    }
    if (const auto wt = Worktree::at(worktree)) {
        const auto written = drafts == Drafts::Keep
                                 ? drafts_in(*wt)
                                 : std::map<std::string, std::string, std::less<>>{};
        auto branch_ref = rebased_branch(worktree);
        if (!branch_ref && !branch.empty()) {
            branch_ref = "refs/heads/" + std::string(branch);
        }
        (void)wt->local_step({"rebase", "--abort"});
        if (rebase_in_progress(worktree)) {
            leave_unreadable_rebase(*wt, branch_ref);
        }
        write_back(worktree, written);
    }
    // Counted even when git refused: the attempt is what is being recorded.
    count_aborted_rebase();
    return true;
}

bool gitdir_rebase_in_progress(const fs::path& worktree) {
    return std::ranges::any_of(git::linked_gitdirs(worktree), has_rebase_state);
}

void count_aborted_rebase() {
    (void)vornery::update_sync_settings([](vornery::SyncSettings& settings) {
        settings.recovered_aborts = detail::saturating_increment(settings.recovered_aborts);
    });
}

}  // namespace vorn::common::sync
