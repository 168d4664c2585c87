// Home directory, layout paths and the atomic writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::vornery {

namespace fs = std::filesystem;

// Raised when the home or a layout root cannot be found or created. The library
// never catches it: the program (or test) stops with its message.
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class WorktreeKind : std::uint8_t { Agent = 0, Project = 1 };

// Reads an environment variable as UTF-8 text; nullopt when unset or not valid text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup (UTF-16 on Windows, converted).
std::optional<std::string> getenv_text(std::string_view name);

fs::path home_dir();
// Makes a relative QEL_HOME absolute, against the current directory, in this
// process's environment: every later lookup, and every process it starts, then
// names the same home wherever it runs. Called once, as the program starts.
void anchor_home_override();
fs::path default_home_dir();
// The platform rules behind default_home_dir, with the environment as a parameter so
// both rules are testable on every platform.
fs::path windows_default_home(const EnvLookup& env);
fs::path posix_default_home(const EnvLookup& env);

fs::path vornery_dir();
fs::path vornery_entry_dir(std::string_view name);
fs::path vornery_info_path(std::string_view name);
fs::path info_path(const fs::path& dir);
fs::path psyche_dir();
fs::path seed_dir();
fs::path agent_dir(std::string_view id);
fs::path project_dir(std::string_view name);
fs::path tracked_dir(WorktreeKind kind, std::string_view name);
fs::path agent_info_path(std::string_view id);
fs::path sync_log_path();
// The older generation that sync_log_path() is renamed to.
fs::path previous_sync_log_path();
// The lock file of what several processes change in turn: a worktree (named by its
// branch), or what the whole store shares ("stash", "settings"). The folder is
// left to the lock.
fs::path lock_path(std::string_view name);

std::string_view dir_name(WorktreeKind kind);
std::string branch_name(WorktreeKind kind, std::string_view name);

// Display form of a path in messages: forward slashes, no "//?/" prefix.
std::string normalize_path(const fs::path& path);

// Writes beside the target ("<name>.tmp"), renames over it and flushes both to the
// disk: after a crash the target holds the old bytes or the new. A file replaced
// keeps its permission bits; a new one gets those of a plain create. A symbolic
// link at the target is replaced, not followed. One writer at a time.
std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes);

}  // namespace vorn::common::vornery
