// Home resolution, the directory layout below it, and atomic file writes.
#include "core/home/vornery.hpp"

#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"

namespace vorn::common::vornery {

namespace {

[[noreturn]] void fail(std::string_view message, std::string_view description) {
    throw FatalError(std::string(message) + ": " + std::string(description));
}

// Creates the directory and its missing parents unless something already exists
// there. A directory created concurrently by someone else counts as success.
void ensure_directory(const fs::path& path, std::string_view fatal_message) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        return;
    }
    fs::create_directories(path, ec);
    std::error_code probe;
    if (ec && !fs::is_directory(path, probe)) {
        fail(fatal_message, ec.message());
    }
}

// A variable's value as a path; nullopt when it is unset or no valid text.
std::optional<fs::path> env_path(const EnvLookup& env, std::string_view name) {
    const auto value = env(name);
    if (!value) {
        return std::nullopt;
    }
    auto path = os_text::path_from_utf8(*value);
    if (!path) {
        return std::nullopt;
    }
    return std::move(*path);
}

fs::path required_path(const EnvLookup& env, std::string_view name) {
    auto path = env_path(env, name);
    if (!path) {
        fail(std::string(name) + " must be set",
             std::string(name) + " is not present or not valid text");
    }
    if (path->empty()) {
        fail(std::string(name) + " must be set", std::string(name) + " is empty");
    }
    return std::move(*path);
}

}  // namespace

std::optional<std::string> getenv_text(std::string_view name) {
    return os_text::getenv_utf8(name);
}

fs::path windows_default_home(const EnvLookup& env) {
    if (const auto local = env_path(env, "LOCALAPPDATA"); local && !local->empty()) {
        return *local / "qel";
    }
    const auto profile = env_path(env, "USERPROFILE");
    if (!profile) {
        fail("LOCALAPPDATA or USERPROFILE must be set on Windows",
             "USERPROFILE is not present or not valid text");
    }
    return *profile / "AppData" / "Local" / "qel";
}

fs::path posix_default_home(const EnvLookup& env) {
    return required_path(env, "HOME") / ".qel";
}

fs::path default_home_dir() {
#ifdef _WIN32
    return windows_default_home(getenv_text);
#else
    return posix_default_home(getenv_text);
#endif
}

void anchor_home_override() {
    const auto value = env_path(getenv_text, "QEL_HOME");
    if (!value || value->empty() || value->is_absolute()) {
        return;
    }
    std::error_code error;
    const auto home = fs::absolute(*value, error);
    if (error) {
        return;
    }
    (void)os_text::setenv_path("QEL_HOME", home);
}

fs::path home_dir() {
    if (const auto override_home = env_path(getenv_text, "QEL_HOME");
        override_home && !override_home->empty()) {
        // Git reads a relative path against its "-C" folder, not against ours.
        std::error_code error;
        fs::path home = fs::absolute(*override_home, error);
        if (error) {
            home = *override_home;
        }
        ensure_directory(home, "Failed to create QEL_HOME directory");
        return home;
    }
    fs::path home = default_home_dir();
    ensure_directory(home, "Failed to create qel home directory");
    return home;
}

fs::path vornery_dir() {
    fs::path dir = home_dir() / "vornery";
    ensure_directory(dir, "Failed to create vornery directory");
    return dir;
}

fs::path vornery_entry_dir(std::string_view name) {
    return vornery_dir() / name;
}

fs::path vornery_info_path(std::string_view name) {
    return info_path(vornery_entry_dir(name));
}

fs::path info_path(const fs::path& dir) {
    return dir / "info.json";
}

fs::path psyche_dir() {
    fs::path dir = home_dir() / "psyches" / "tracked";
    ensure_directory(dir, "Failed to create psyche directory");
    return dir;
}

fs::path seed_dir() {
    return psyche_dir() / "seed";
}

fs::path agent_dir(std::string_view id) {
    return psyche_dir() / dir_name(WorktreeKind::Agent) / id;
}

fs::path project_dir(std::string_view name) {
    return psyche_dir() / dir_name(WorktreeKind::Project) / name;
}

fs::path tracked_dir(WorktreeKind kind, std::string_view name) {
    return kind == WorktreeKind::Agent ? agent_dir(name) : project_dir(name);
}

fs::path agent_info_path(std::string_view id) {
    return info_path(agent_dir(id));
}

// The directory is left to the writer: a log it cannot create is no reason to stop.
fs::path sync_log_path() {
    return home_dir() / "vornery" / "sync.log";
}

fs::path previous_sync_log_path() {
    return home_dir() / "vornery" / "sync.log.1";
}

fs::path lock_path(std::string_view name) {
    return home_dir() / "locks" / os_text::path_from_utf8_lossy(std::string(name) + ".lock");
}

std::string_view dir_name(WorktreeKind kind) {
    return kind == WorktreeKind::Agent ? "agents" : "projects";
}

std::string branch_name(WorktreeKind kind, std::string_view name) {
    return (kind == WorktreeKind::Agent ? "a-" : "p-") + std::string(name);
}

std::string normalize_path(const fs::path& path) {
    std::string shown = os_text::path_to_utf8_lossy(path);
    for (char& c : shown) {
        if (c == '\\') {
            c = '/';
        }
    }
    constexpr std::string_view kExtendedPrefix = "//?/";
    if (shown.starts_with(kExtendedPrefix)) {
        shown.erase(0, kExtendedPrefix.size());
    }
    return shown;
}

std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    // One writer at a time (the agent's lock): a fixed name leaves at most one file
    // behind after a crash, which the next write replaces. A link at the target is
    // replaced, never written through: a worktree's content comes from other machines.
    return file_io::replace_file(
        target, bytes,
        {.temp_suffix = ".tmp", .new_file_perms = std::nullopt, .follow_links = false});
}

}  // namespace vorn::common::vornery
