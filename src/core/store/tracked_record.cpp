// The agent record "info.json" of a worktree, seeded from the legacy record.
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "core/store/types.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::common::tracked {

namespace {

// The file's modification time as a timestamp text, or nullopt when unreadable.
std::optional<std::string> modification_time(const fs::path& path) {
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    const auto system = std::chrono::file_clock::to_sys(written);
    return vornery::format_timestamp(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
}

// The legacy record as JSON; an empty object when it cannot be read or parsed.
nlohmann::json read_legacy(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nlohmann::json::object();
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The reader would stop at a NUL byte as at the end of input and drop the rest.
    if (in.bad() || !text::is_valid_utf8(bytes) || bytes.find('\0') != std::string::npos) {
        return nlohmann::json::object();
    }
    nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) {
        return nlohmann::json::object();
    }
    return document;
}

// Bare names become entries seen at `ts`; complete objects keep their own values.
std::vector<types::ProjectHistoryEntry> project_entries(const nlohmann::json& document,
                                                        const std::string& ts) {
    std::vector<types::ProjectHistoryEntry> entries;
    if (!document.is_object()) {
        return entries;
    }
    const auto history = document.find("project_history");
    if (history == document.end() || !history->is_array()) {
        return entries;
    }
    for (const nlohmann::json& element : *history) {
        if (element.is_string()) {
            entries.push_back({element.get<std::string>(), "", ts, ts});
        } else if (element.is_object()) {
            if (auto entry = types::project_entry_from_json(element)) {
                entries.push_back(std::move(*entry));
            }
        }
    }
    return entries;
}

}  // namespace

bool seed_tracked_agent_info(std::string_view agent_id) {
    const fs::path target = vornery::agent_info_path(agent_id);
    std::error_code error;
    const fs::file_status existing = fs::symlink_status(target, error);
    if (existing.type() != fs::file_type::not_found) {
        return false;  // also when the entry cannot be examined: never risk replacing it
    }

    const fs::path legacy = vornery::vornery_info_path(agent_id);
    const std::string ts = modification_time(legacy).value_or(vornery::now_timestamp());
    std::vector<types::ProjectHistoryEntry> entries = project_entries(read_legacy(legacy), ts);
    const std::string host = git::machine_name();

    types::TrackedAgentInfo info;
    info.agent_id = std::string(agent_id);
    info.last_started = ts;
    info.last_machine_name = host;
    if (!entries.empty()) {
        info.last_project_name = entries.front().name;
    }
    info.machine_history.push_back({host, ts, ts});
    info.project_history = std::move(entries);

    return vornery::write_atomic(target, types::to_json(info)).has_value();
}

}  // namespace vorn::common::tracked
