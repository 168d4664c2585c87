// Home resolution, the directory layout below it, and atomic file writes.
#include "core/home/vornery.hpp"

#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"

#include <algorithm>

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

Home Home::from_environment() {
    if (const auto override_home = env_path(getenv_text, "QEL_HOME");
        override_home && !override_home->empty()) {
        // Git reads a relative path against its "-C" folder, not against ours.
        std::error_code error;
        fs::path home = fs::absolute(*override_home, error);
        if (error) {
            return Home(*override_home, true);
        }
        return Home(std::move(home), true);
    }
    return Home(default_home_dir(), false);
}

fs::path Home::worktree(WorktreeKind kind, std::string_view name) const {
    return store() / dir_name(kind) / name;
}

AgentRef Home::agent(std::string_view id) const {
    return {.home = *this,
            .id = std::string(id),
            .branch = branch_name(WorktreeKind::Agent, id),
            .worktree = worktree(WorktreeKind::Agent, id)};
}

fs::path Home::lock(std::string_view name) const {
    return root_ / "locks" / os_text::path_from_utf8_lossy(std::string(name) + ".lock");
}

void make_folder(const Home& home, Folder folder) {
    ensure_directory(home.root(), home.from_override() ? "Failed to create QEL_HOME directory"
                                                       : "Failed to create qel home directory");
    switch (folder) {
        case Folder::Home:
            return;
        case Folder::Vornery:
            ensure_directory(home.vornery(), "Failed to create vornery directory");
            return;
        case Folder::Store:
            ensure_directory(home.store(), "Failed to create psyche directory");
            return;
    }
}

bool is_valid_id(std::string_view id) {
    const auto id_character = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    return !id.empty() && id.size() <= kMaxIdLength && std::ranges::all_of(id, id_character);
}

namespace {

// The home the environment names, with `folder` made.
Home made(Folder folder) {
    auto home = Home::from_environment();
    make_folder(home, folder);
    return home;
}

}  // namespace

fs::path home_dir() {
    return made(Folder::Home).root();
}

fs::path vornery_dir() {
    return made(Folder::Vornery).vornery();
}

fs::path vornery_entry_dir(std::string_view name) {
    return made(Folder::Vornery).vornery_entry(name);
}

fs::path vornery_info_path(std::string_view name) {
    return info_path(vornery_entry_dir(name));
}

fs::path info_path(const fs::path& dir) {
    return dir / "info.json";
}

fs::path psyche_dir() {
    return made(Folder::Store).store();
}

fs::path seed_dir() {
    return made(Folder::Store).seed();
}

fs::path agent_dir(std::string_view id) {
    return made(Folder::Store).worktree(WorktreeKind::Agent, id);
}

fs::path project_dir(std::string_view name) {
    return made(Folder::Store).worktree(WorktreeKind::Project, name);
}

fs::path tracked_dir(WorktreeKind kind, std::string_view name) {
    return made(Folder::Store).worktree(kind, name);
}

fs::path agent_info_path(std::string_view id) {
    return info_path(agent_dir(id));
}

// The directory is left to the writer: a log it cannot create is no reason to stop.
fs::path sync_log_path() {
    return made(Folder::Home).sync_log();
}

fs::path previous_sync_log_path() {
    return made(Folder::Home).previous_sync_log();
}

fs::path lock_path(std::string_view name) {
    return made(Folder::Home).lock(name);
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
