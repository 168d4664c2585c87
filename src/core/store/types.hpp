// The agent record "info.json" of a tracked worktree and its history entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::common::types {

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;
    std::string first_seen;
    std::string last_seen;

    bool operator==(const ProjectHistoryEntry&) const = default;
};

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;

    bool operator==(const MachineHistoryEntry&) const = default;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;

    bool operator==(const TrackedAgentInfo&) const = default;
};

// Compact JSON, members in declaration order; last_project_name left out when absent.
[[nodiscard]] std::string to_json(const ProjectHistoryEntry& entry);
[[nodiscard]] std::string to_json(const MachineHistoryEntry& entry);
[[nodiscard]] std::string to_json(const TrackedAgentInfo& info);

// All four members must be present and texts; other members are ignored.
[[nodiscard]] std::optional<ProjectHistoryEntry> project_entry_from_json(
    const nlohmann::json& value);

}  // namespace vorn::common::types
