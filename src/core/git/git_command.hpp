// Private: the child every git run of the library starts from.
#pragma once

#include "core/git/git.hpp"
#include "core/os/process.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::git {

// `git <args...>` acting on the store alone and never waiting on a person: none
// of the caller's repository, index or identity variables (a git hook of the
// user's own project exports them), no prompt, editor, signing or hook of the
// user's, messages in English, and none of the user's settings that would change
// what the store commits, checks out or reads back. What reaches the remote
// (proxy, credentials, certificates, ssh command, url rewrites) still applies.
// Settings among `dropped_settings` are left out.
[[nodiscard]] process::Command git_command(std::vector<std::string> args,
                                           std::span<const std::string> dropped_settings = {});

// After a git run in `worktree` (the command's arguments after "-C <worktree>")
// was ended by its time limit: removes the lock files that it may have left in
// the worktree's own git dir, in its branch's ref and, for a stash command, in
// the stash list, made since `since`. A git given time to stop removes its own;
// one that was killed (always so on Windows) cannot.
void clear_locks_left_by_ended_git(const fs::path& worktree, std::span<const std::string> command,
                                   fs::file_time_type since);

}  // namespace vorn::common::git
