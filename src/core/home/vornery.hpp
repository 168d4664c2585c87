// Home directory, layout paths and the atomic writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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
[[nodiscard]] std::optional<std::string> getenv_text(std::string_view name);

// The longest id the store takes: every file name it or git makes from one
// ("a-<id>.lock.gate" is the longest) stays well under the 255 bytes that file
// systems allow.
inline constexpr std::size_t kMaxIdLength = 200;
// ASCII letters, digits, '_' and '-', at most kMaxIdLength of them.
[[nodiscard]] bool is_valid_id(std::string_view id);

// Which folder that holds others make_folder creates.
enum class Folder : std::uint8_t { Home, Vornery, Store };

struct AgentRef;

// Where everything of one home lies. Naming a path creates nothing: make_folder
// does, for the folders that hold others.
class Home {
  public:
    // QEL_HOME when it is set and not empty (made absolute), else the platform
    // default; FatalError where there is none. Creates nothing.
    [[nodiscard]] static Home from_environment();
    explicit Home(fs::path root, bool from_override = true)
        : root_(std::move(root)), from_override_(from_override) {}

    [[nodiscard]] const fs::path& root() const { return root_; }
    // Whether QEL_HOME named it, which the message of a failed creation says.
    [[nodiscard]] bool from_override() const { return from_override_; }

    [[nodiscard]] fs::path settings_file() const { return root_ / "settings.json"; }
    [[nodiscard]] fs::path vornery() const { return root_ / "vornery"; }
    [[nodiscard]] fs::path vornery_entry(std::string_view name) const { return vornery() / name; }
    // The tracked store's root, and its bare repository.
    [[nodiscard]] fs::path store() const { return root_ / "psyches" / "tracked"; }
    [[nodiscard]] fs::path seed() const { return store() / "seed"; }
    [[nodiscard]] fs::path worktree(WorktreeKind kind, std::string_view name) const;
    // The id is taken as it is: callers check it first (is_valid_id).
    [[nodiscard]] AgentRef agent(std::string_view id) const;
    [[nodiscard]] fs::path sync_log() const { return vornery() / "sync.log"; }
    // The older generation that sync_log() is renamed to.
    [[nodiscard]] fs::path previous_sync_log() const { return vornery() / "sync.log.1"; }
    // The lock file of what several processes change in turn: a worktree (named by
    // its branch), or what the whole store shares ("stash", "settings"). The
    // folder is left to the lock.
    [[nodiscard]] fs::path lock(std::string_view name) const;
    [[nodiscard]] fs::path maintenance_stamp() const { return root_ / "maintenance-stamp"; }

    bool operator==(const Home&) const = default;

  private:
    fs::path root_;
    bool from_override_;
};

// One agent of a home, its id checked where it entered: the branch and the
// worktree are derived from the id in Home::agent alone.
struct AgentRef {
    Home home;
    std::string id;
    std::string branch;
    fs::path worktree;

    bool operator==(const AgentRef&) const = default;
};

// Creates the folder, and the home above it, where missing; a folder made at the
// same moment by another process counts as made. FatalError when it cannot be.
void make_folder(const Home& home, Folder folder);

// The layout of the home the environment names, each of these creating the folders
// that hold the path it answers with (make_folder), as earlier code expects.
[[nodiscard]] fs::path home_dir();
// Makes a relative QEL_HOME absolute, against the current directory, in this
// process's environment: every later lookup, and every process it starts, then
// names the same home wherever it runs. Called once, as the program starts.
void anchor_home_override();
[[nodiscard]] fs::path default_home_dir();
// The platform rules behind default_home_dir, with the environment as a parameter so
// both rules are testable on every platform.
[[nodiscard]] fs::path windows_default_home(const EnvLookup& env);
[[nodiscard]] fs::path posix_default_home(const EnvLookup& env);

[[nodiscard]] fs::path vornery_dir();
[[nodiscard]] fs::path vornery_entry_dir(std::string_view name);
[[nodiscard]] fs::path vornery_info_path(std::string_view name);
[[nodiscard]] fs::path info_path(const fs::path& dir);
[[nodiscard]] fs::path psyche_dir();
[[nodiscard]] fs::path seed_dir();
[[nodiscard]] fs::path agent_dir(std::string_view id);
[[nodiscard]] fs::path project_dir(std::string_view name);
[[nodiscard]] fs::path tracked_dir(WorktreeKind kind, std::string_view name);
[[nodiscard]] fs::path agent_info_path(std::string_view id);
[[nodiscard]] fs::path sync_log_path();
[[nodiscard]] fs::path previous_sync_log_path();
[[nodiscard]] fs::path lock_path(std::string_view name);

[[nodiscard]] std::string_view dir_name(WorktreeKind kind);
[[nodiscard]] std::string branch_name(WorktreeKind kind, std::string_view name);

// Display form of a path in messages: forward slashes, no "//?/" prefix.
[[nodiscard]] std::string normalize_path(const fs::path& path);

// Writes beside the target ("<name>.tmp"), renames over it and flushes both to the
// disk: after a crash the target holds the old bytes or the new. A file replaced
// keeps its permission bits; a new one gets those of a plain create. A symbolic
// link at the target is replaced, not followed. One writer at a time.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const fs::path& target,
                                                                std::string_view bytes);

}  // namespace vorn::common::vornery
