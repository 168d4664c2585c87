// Finding and aborting a rebase that a previous pull left half-way.
#include "common/sync.hpp"
#include "common/sync_detail.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

}  // namespace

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

bool gitdir_rebase_in_progress(const fs::path& worktree) {
    const auto dot_git = worktree / ".git";
    std::error_code error;
    if (!fs::is_regular_file(dot_git, error)) {
        return false;
    }
    const auto contents = read_text_file(dot_git);
    if (!contents) {
        return false;
    }
    constexpr std::string_view kPrefix = "gitdir:";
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
        if (!written.empty() && written.find('\0') == std::string_view::npos &&
            has_rebase_state(resolve_gitdir(worktree, written))) {
            return true;
        }
    }
    return false;
}

void count_aborted_rebase() {
    auto settings = vornery::load_sync_settings();
    settings.recovered_aborts = detail::saturating_increment(settings.recovered_aborts);
    (void)vornery::save_sync_settings(settings);
}

}  // namespace vorn::common::sync
