// Finding and aborting a rebase that a previous pull left half-way.
#include "common/sync.hpp"
#include "common/sync_detail.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <fstream>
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

// Any kind of entry counts; one that cannot be examined does not.
bool entry_exists(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

bool has_rebase_state(const fs::path& git_dir) {
    return entry_exists(git_dir / "rebase-merge") || entry_exists(git_dir / "rebase-apply");
}

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad() || !text::is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

// Git's own rule: a relative gitdir is relative to the directory holding the
// .git file, not to whatever the process's current directory happens to be.
fs::path resolve_gitdir(const fs::path& worktree, std::string_view written) {
    const auto path = detail::text_path(std::string(written));
    return path.is_absolute() ? path : worktree / path;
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
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        const auto entry = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        const auto tab = entry.find('\t');
        if (tab == std::string_view::npos || tab == 0) {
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

std::string nul_separated(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        joined.append(path).push_back('\0');
    }
    return joined;
}

// One git command over the paths, given on standard input so that no name is
// taken for an option or a pattern and no list is too long for a command line.
bool run_on_paths(const std::string& dir, std::initializer_list<std::string_view> command,
                  const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return true;
    }
    std::vector<std::string> args{"-C", dir, "--literal-pathspecs"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--pathspec-from-file=-", "--pathspec-file-nul"});
    return git::run_git(args, nul_separated(paths), detail::kShortLimit).has_value();
}

// In a file/folder conflict git writes the replayed commit's file beside the
// folder in its way, as "<path>~<commit> (<subject>)": the folder whose name is a
// prefix of the path up to one of its '~'.
std::optional<std::string> displaced_from(const fs::path& worktree, const std::string& path) {
    for (auto tilde = path.find('~'); tilde != std::string::npos;
         tilde = path.find('~', tilde + 1)) {
        const auto folder = path.substr(0, tilde);
        std::error_code error;
        if (!folder.empty() && fs::is_directory(worktree / detail::text_path(folder), error)) {
            return folder;
        }
    }
    return std::nullopt;
}

struct Displaced {
    std::string path;
    std::string folder;
};

// Looked for before the conflicts are settled, while the folders are still there.
std::vector<Displaced> displaced_files(const fs::path& worktree,
                                       const std::vector<std::string>& replayed) {
    std::vector<Displaced> displaced;
    for (const auto& path : replayed) {
        if (auto folder = displaced_from(worktree, path)) {
            displaced.push_back({path, std::move(*folder)});
        }
    }
    return displaced;
}

// The replayed side wins a file/folder conflict too, as it wins a modify/delete
// one: the folder goes (its files stay in the history) and the file takes its name.
bool place_displaced_files(const fs::path& worktree, const std::string& dir,
                           const std::vector<Displaced>& displaced) {
    for (const auto& [path, folder] : displaced) {
        std::error_code error;
        if (!run_on_paths(dir, {"rm", "-r", "-q", "-f", "--ignore-unmatch"}, {folder})) {
            return false;
        }
        // A folder still holding something git does not track (an ignored file)
        // stays, and the file keeps git's name: nothing of the user's is deleted.
        fs::remove(worktree / detail::text_path(folder), error);
        if (error) {
            continue;
        }
        fs::rename(worktree / detail::text_path(path), worktree / detail::text_path(folder), error);
        if (error || !run_on_paths(dir, {"rm", "-q", "--cached", "--ignore-unmatch"}, {path}) ||
            !run_on_paths(dir, {"add"}, {folder})) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool settle_stopped_rebase(const fs::path& worktree) {
    const auto dir = detail::path_text(worktree);
    const std::array<std::string, 5> list_args{"-C", dir, "ls-files", "-u", "-z"};
    const auto listing = git::run_git(list_args, std::nullopt, detail::kShortLimit);
    if (!listing) {
        return false;
    }
    const auto unmerged = unmerged_paths(*listing);
    if (unmerged.replayed_version.empty() && unmerged.replayed_deletion.empty()) {
        return false;  // stopped for a reason no choice of side settles
    }
    const auto displaced = displaced_files(worktree, unmerged.replayed_version);
    return run_on_paths(dir, {"checkout", "--theirs"}, unmerged.replayed_version) &&
           run_on_paths(dir, {"add"}, unmerged.replayed_version) &&
           run_on_paths(dir, {"rm", "-q", "-f", "--ignore-unmatch"}, unmerged.replayed_deletion) &&
           place_displaced_files(worktree, dir, displaced);
}

bool abort_interrupted_rebase(const fs::path& worktree) {
    const bool in_git_dir = has_rebase_state(worktree / ".git");
    const bool in_linked_git_dir = gitdir_rebase_in_progress(worktree);
    if (!in_git_dir && !in_linked_git_dir) {
        return false;
    }
    const std::array<std::string, 4> args{"-C", detail::path_text(worktree), "rebase", "--abort"};
    (void)git::run_git(args, std::nullopt, detail::kShortLimit);
    // Counted even when git refused: the attempt is what is being recorded.
    count_aborted_rebase();
    return true;
}

std::vector<fs::path> linked_gitdirs(const fs::path& worktree) {
    const auto dot_git = worktree / ".git";
    std::error_code error;
    if (!fs::is_regular_file(dot_git, error)) {
        return {};
    }
    const auto contents = read_text_file(dot_git);
    if (!contents) {
        return {};
    }
    constexpr std::string_view kPrefix = "gitdir:";
    std::vector<fs::path> gitdirs;
    std::string_view rest = *contents;
    while (!rest.empty()) {
        auto line = text::first_line(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = text::trim(line);
        if (!line.starts_with(kPrefix)) {
            continue;
        }
        const auto written = text::trim(line.substr(kPrefix.size()));
        // An empty gitdir names no directory (git rejects such a file too), and
        // neither does one with a NUL, which the system would cut short there.
        if (!written.empty() && written.find('\0') == std::string_view::npos) {
            gitdirs.push_back(resolve_gitdir(worktree, written));
        }
    }
    return gitdirs;
}

bool gitdir_rebase_in_progress(const fs::path& worktree) {
    return std::ranges::any_of(linked_gitdirs(worktree), has_rebase_state);
}

void count_aborted_rebase() {
    (void)vornery::update_sync_settings([](vornery::SyncSettings& settings) {
        settings.recovered_aborts = detail::saturating_increment(settings.recovered_aborts);
    });
}

}  // namespace vorn::common::sync
