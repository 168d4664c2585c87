// Sync in the foreground and the host's fire-and-forget triggers for it.
#include "cli/commands.hpp"
#include "cli/platform.hpp"
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

using namespace vorn::common;

// The host hands over small events; anything bigger is not one of them.
constexpr std::size_t kMaxInputBytes = std::size_t{1} << 20;

// The reader stops at a NUL byte as at the end of input, and JSON never holds a raw
// one: such bytes are no document, whatever comes before the NUL.
nlohmann::json parse_json(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(bytes, nullptr, false);
}

bool sync_is_due() {
    return sync::sync_due(vornery::load_sync_settings(), vornery::now_timestamp());
}

// Starts this same executable with `args`, detached from the host and its streams.
std::expected<void, std::string> start_detached(std::vector<std::string> args) {
    const auto self = self_executable();
    if (!self) {
        return std::unexpected("cannot find the running executable: " + self.error().message());
    }
    auto program = os_text::path_to_argument(*self);
    if (!program) {
        return std::unexpected("cannot name the running executable: " + program.error().message());
    }
    process::Command command;
    command.program = std::move(*program);
    command.args = std::move(args);
    if (auto started = process::spawn_detached(command); !started) {
        return std::unexpected("cannot start a background process: " + started.error().message());
    }
    return {};
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes(kMaxInputBytes + 1, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (file.bad()) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > kMaxInputBytes) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

LiveAgents live_agents() {
    LiveAgents live;
    const auto home = os_text::user_home();
    if (!home) {
        return live;
    }
    const fs::path path = *home / ".claude" / "LIVE_AGENT_IDS.json";
    std::error_code error;
    if (!fs::exists(path, error)) {
        return live;
    }
    const auto bytes = read_small_file(path);
    if (!bytes) {
        live.problem = "cannot read " + vornery::normalize_path(path);
        return live;
    }
    const auto document = parse_json(*bytes);
    if (!document.is_object() || !document.contains("ids") || !document["ids"].is_array()) {
        live.problem = vornery::normalize_path(path) + " holds no \"ids\" list";
        return live;
    }
    std::size_t rejected = 0;
    for (const auto& id : document["ids"]) {
        if (id.is_string() && tracked::is_valid_id(id.get_ref<const std::string&>())) {
            live.ids.insert(id.get<std::string>());
        } else {
            ++rejected;
        }
    }
    if (rejected > 0) {
        live.problem = "skipped " + std::to_string(rejected) + " invalid agent id(s) in " +
                       vornery::normalize_path(path);
    }
    return live;
}

namespace {

void warn(const std::string& text) {
    std::cerr << "WARNING: " << text << '\n';
}

}  // namespace

int sync_pull_async(const std::string& agent_id) {
    // The no-op path must stay silent: nothing is said before sync is known to be on.
    if (!sync_is_due()) {
        return kExitOk;
    }
    if (!tracked::is_valid_id(agent_id)) {
        warn("agent id " + tracked::quoted(agent_id) + " is not valid; nothing started");
        return kExitOk;
    }
    if (auto started = start_detached({"sync-pull", "--background", "--agent", agent_id});
        !started) {
        warn(started.error());
    }
    return kExitOk;
}

int hook_prompt() {
    // Read the event first so that the host's write never meets a closed pipe.
    const auto event = read_stdin(kMaxInputBytes);
    if (!event) {
        warn("hook-prompt input ignored: larger than 1 MiB");
        return kExitOk;
    }
    if (!parse_json(*event).is_object()) {
        warn("hook-prompt input ignored: not a JSON object");
        return kExitOk;
    }
    // Whether sync is on or not; a stat of the stamp while none is due.
    if (maintenance::claim_due_run()) {
        if (auto started = start_detached({"maintain", "--background"}); !started) {
            warn(started.error());
        }
    }
    if (!sync_is_due()) {
        return kExitOk;
    }
    auto live = live_agents();
    for (const auto& id : live.ids) {
        if (auto started = start_detached({"sync-pull-async", "--agent", id}); !started) {
            live.problem = started.error();
            break;
        }
    }
    if (!live.problem.empty()) {
        warn(live.problem);
    }
    return kExitOk;
}

namespace {

struct PullOutcome {
    int exit_code = kExitOk;
    bool synced = false;  // a sync ran, whatever came of it
};

PullOutcome pull_under_lock(const std::string& agent_id, bool background) {
    const auto agent = tracked::agent_ref(agent_id);
    if (!agent) {
        std::cerr << tracked::to_string(agent.error()) << '\n';
        return {kExitFailed};
    }
    const auto settings = vornery::load_sync_settings();
    if (settings.state != vornery::SyncState::Enabled) {
        std::cerr << "sync is not enabled (state: " << vornery::to_string(settings.state)
                  << "); see vorn sync enable --help\n";
        return {kExitFailed};
    }
    // A background sync never queues: one that runs or waits already does its work.
    const auto lock = tracked::lock_agent(
        *agent, background ? std::chrono::milliseconds(0) : tracked::kAgentLockWait);
    if (!lock) {
        if (background && lock.error().kind() == tracked::TrackedError::Kind::Busy) {
            return {kExitOk};
        }
        std::cerr << tracked::to_string(lock.error()) << '\n';
        return {kExitFailed};
    }
    // Looked at again under the lock: a sync that just ended may have recorded a
    // failure whose wait has not passed.
    if (background && !sync_is_due()) {
        return {kExitOk};
    }
    const auto worktree = tracked::ensure_agent_worktree(*agent);
    if (!worktree) {
        std::cerr << tracked::to_string(worktree.error()) << '\n';
        return {kExitFailed};
    }
    const auto& branch = agent->branch;
    const auto run = sync::run_sync(branch, agent->worktree);
    const auto& pulled = run.pulled;
    const auto& pushed = run.pushed;
    // A push that went through means origin holds nothing the branch lacks.
    if (!pushed) {
        std::cerr << "sync of " << branch << " failed: push: " << git::describe(pushed.error())
                  << '\n';
        return {kExitFailed, true};
    }
    if (!pulled) {
        std::cout << "pushed " << branch << " to origin; nothing pulled ("
                  << git::describe(pulled.error()) << ")\n";
    } else {
        std::cout << "synced " << branch << " with origin\n";
    }
    return {kExitOk, true};
}

}  // namespace

int sync_pull(const std::string& agent_id, bool background) {
    const auto outcome = pull_under_lock(agent_id, background);
    // Once the agent's lock is let go, so that its commits never wait for it; and
    // only in the background, where nobody waits for the packing.
    if (background && outcome.synced &&
        maintenance::loose_objects_past(maintenance::kLooseObjectsToPack)) {
        (void)maintenance::run(std::chrono::milliseconds(0));
    }
    return outcome.exit_code;
}

}  // namespace vorn::cli
