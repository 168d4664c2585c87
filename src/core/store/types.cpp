// JSON forms of the agent record and its history entries.
#include "core/store/types.hpp"

#include <nlohmann/json.hpp>

namespace vorn::common::types {

namespace {

using ordered = nlohmann::ordered_json;

// Compact, UTF-8 left unescaped; invalid bytes would be replaced rather than thrown on.
std::string dump(const ordered& value) {
    // Replacement is lossy: a name with invalid bytes is written with U+FFFD in their place, so
    // reading it back gives a different string.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The ordered type keeps members as inserted, so the order of these assignments is the order in
// the output; plain nlohmann::json would sort them by key.
ordered project_object(const ProjectHistoryEntry& entry) {
    ordered object = ordered::object();
    object["name"] = entry.name;
    object["branch"] = entry.branch;
    object["first_seen"] = entry.first_seen;
    object["last_seen"] = entry.last_seen;
    return object;
}

ordered machine_object(const MachineHistoryEntry& entry) {
    ordered object = ordered::object();
    object["name"] = entry.name;
    object["first_seen"] = entry.first_seen;
    object["last_seen"] = entry.last_seen;
    return object;
}

// Null stands for both a missing member and one that is not a string. The pointer reaches into
// `object`, so it holds only while that value lives unchanged.
const std::string* text_member(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) {
        return nullptr;
    }
    return found->get_ptr<const std::string*>();
}

}  // namespace

std::string to_json(const ProjectHistoryEntry& entry) {
    return dump(project_object(entry));
}

std::string to_json(const MachineHistoryEntry& entry) {
    return dump(machine_object(entry));
}

std::string to_json(const TrackedAgentInfo& info) {
    ordered object = ordered::object();
    object["agent_id"] = info.agent_id;
    object["last_started"] = info.last_started;
    object["last_machine_name"] = info.last_machine_name;
    // An absent name leaves the key out rather than writing null; a name that is present but empty
    // is still written, as "".
    if (info.last_project_name) {
        object["last_project_name"] = *info.last_project_name;
    }
    // Starting from an explicit array makes an empty history come out as [], where a
    // default-constructed value would give null.
    ordered machines = ordered::array();
    for (const MachineHistoryEntry& entry : info.machine_history) {
        machines.push_back(machine_object(entry));
    }
    object["machine_history"] = std::move(machines);
    ordered projects = ordered::array();
    for (const ProjectHistoryEntry& entry : info.project_history) {
        projects.push_back(project_object(entry));
    }
    object["project_history"] = std::move(projects);
    return dump(object);
}

std::optional<ProjectHistoryEntry> project_entry_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const std::string* name = text_member(value, "name");
    const std::string* branch = text_member(value, "branch");
    const std::string* first_seen = text_member(value, "first_seen");
    const std::string* last_seen = text_member(value, "last_seen");
    // Only presence and type are checked: empty strings pass, and the two times are not parsed.
    if (name == nullptr || branch == nullptr || first_seen == nullptr || last_seen == nullptr) {
        return std::nullopt;
    }
    // Filled by position, so this must follow the struct's declaration order; all four are
    // strings, and a swap would still compile. The strings are copied, so the entry may outlive
    // `value`.
    return ProjectHistoryEntry{*name, *branch, *first_seen, *last_seen};
}

}  // namespace vorn::common::types
