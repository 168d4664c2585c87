// Where a worktree's git keeps its files, and the lock files a git that was ended
// left there.
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/git/git_command.hpp"
#include "core/os/os_text.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::common::git {

namespace {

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
    const auto path = os_text::path_from_utf8_lossy(written);
    return path.is_absolute() ? path : worktree / path;
}

// The branch a worktree's HEAD names ("ref: refs/heads/<branch>"), if any.
std::optional<std::string> head_ref(const fs::path& gitdir) {
    const auto head = read_text_file(gitdir / "HEAD");
    constexpr std::string_view kPrefix = "ref: ";
    if (!head || !head->starts_with(kPrefix)) {
        return std::nullopt;
    }
    return std::string(text::trim(std::string_view(*head).substr(kPrefix.size())));
}

bool is_lock_file(const fs::path& path) {
    return path.extension() == ".lock";
}

// Only a lock that was made while the git ran, judged by its time with room for
// file systems whose clocks tick coarsely.
bool made_since(const fs::path& lock, fs::file_time_type since) {
    constexpr auto kClockSlack = std::chrono::seconds(2);
    std::error_code error;
    const auto modified = fs::last_write_time(lock, error);
    return !error && modified >= since - kClockSlack;
}

void remove_if_made_since(const fs::path& lock, fs::file_time_type since) {
    if (made_since(lock, since)) {
        std::error_code error;
        fs::remove(lock, error);
    }
}

}  // namespace

fs::path common_dir(const fs::path& gitdir) {
    const auto written = read_text_file(gitdir / "commondir");
    if (!written) {
        return gitdir;
    }
    const auto path = os_text::path_from_utf8_lossy(text::trim(*written));
    return path.is_absolute() ? path : gitdir / path;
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

std::optional<std::string> symbolic_head(const fs::path& worktree) {
    const auto gitdirs = linked_gitdirs(worktree);
    return gitdirs.empty() ? std::nullopt : head_ref(gitdirs.front());
}

void clear_locks_left_by_ended_git(const fs::path& worktree, std::span<const std::string> command,
                                   fs::file_time_type since) {
    // Only a linked worktree's own git dir: under the agent's lock no other git
    // works there. The repository's shared files are locked by gits of other
    // worktrees too, and a lock of a live one is never taken away.
    const auto gitdirs = linked_gitdirs(worktree);
    if (gitdirs.empty()) {
        return;
    }
    const auto& gitdir = gitdirs.front();
    std::error_code error;
    for (fs::directory_iterator entry(gitdir, error), end; !error && entry != end;
         entry.increment(error)) {
        if (is_lock_file(entry->path())) {
            remove_if_made_since(entry->path(), since);
        }
    }
    // The branch is this worktree's alone, and the shared stash list changes
    // only under the store's stash lock, which a stash step holds.
    const auto common = common_dir(gitdir);
    if (const auto branch = head_ref(gitdir)) {
        remove_if_made_since(common / os_text::path_from_utf8_lossy(*branch + ".lock"), since);
    }
    if (std::ranges::find(command, "stash") != command.end()) {
        remove_if_made_since(common / "refs" / "stash.lock", since);
        remove_if_made_since(common / "logs" / "refs" / "stash.lock", since);
    }
}

}  // namespace vorn::common::git
