// The subcommands of `vorn`. Each returns the process's exit status; they print
// their own results and messages.
#pragma once

#include "core/git/git.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The host's hooks: they return at once and always exit 0.
[[nodiscard]] int sync_pull_async(const std::string& agent_id);
[[nodiscard]] int hook_prompt();

// Holds the agent's lock. `background`: a sync of the hooks, which does nothing
// while the agent's lock is held (its sync is running or waiting) or no sync is due.
[[nodiscard]] int sync_pull(const std::string& agent_id, bool background);

// Maintains the store now. `background`: as the prompt hook starts it, which does
// nothing while another maintenance holds the lock.
[[nodiscard]] int maintain(bool background);

// `agent_id` narrows the per-agent part to that one agent.
[[nodiscard]] int sync_status(bool as_json, const std::optional<std::string>& agent_id);
[[nodiscard]] int sync_enable(const std::string& remote_url);
[[nodiscard]] int sync_disable();

struct SyncLogOptions {
    std::size_t count = 20;
    std::optional<std::string> agent_id;  // absent: every agent
    bool as_json = false;
};
[[nodiscard]] int sync_log(const SyncLogOptions& options);

[[nodiscard]] int agent_ensure(const std::string& agent_id);
[[nodiscard]] int agent_commit(const std::string& agent_id, const std::string& message,
                               std::span<const std::string> files);
[[nodiscard]] int migrate();

// The host's settings file: the user's, or the project's in `project` when given.
[[nodiscard]] int hooks_install(const std::optional<std::string>& project);
[[nodiscard]] int hooks_uninstall(const std::optional<std::string>& project);
// Both files with a project, the user's alone without.
[[nodiscard]] int hooks_status(const std::optional<std::string>& project);

// The prompt hooks of vorn that one of the host's settings files holds.
struct HookEntries {
    std::string file;  // as shown to the user
    bool file_exists = false;
    struct Program {
        std::string path;
        bool present = false;
    };
    std::vector<Program> programs;
};
[[nodiscard]] std::expected<HookEntries, std::string> find_hook_entries(
    const std::optional<std::string>& project);

// The host's list of running agents, ~/.claude/LIVE_AGENT_IDS.json ({"ids":
// [...]}); no list means no agents.
struct LiveAgents {
    std::set<std::string, std::less<>> ids;
    // Why the list (or part of it) was not usable; empty when all was well.
    std::string problem;
};
[[nodiscard]] LiveAgents live_agents();

// Checks what vorn needs, one line each with the fix of what fails; exit 1 when
// any check fails.
[[nodiscard]] int doctor(bool as_json);

[[nodiscard]] int agent_set_aside(const std::string& agent_id, bool as_json);
// `n` counts this agent's entries, newest first.
[[nodiscard]] int agent_restore(const std::string& agent_id, std::size_t n);
// Drops entry `n`, or every entry older than `older_than_days`: exactly one is given.
[[nodiscard]] int agent_drop_set_aside(const std::string& agent_id, std::optional<std::size_t> n,
                                       std::optional<std::size_t> older_than_days);

}  // namespace vorn::cli
