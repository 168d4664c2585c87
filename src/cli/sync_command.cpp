// The user's view and switch of the sync section of settings.json.
#include "cli/commands.hpp"
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

using namespace vorn::common;
namespace fs = std::filesystem;

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string or_none(const std::optional<std::string>& value) {
    return value.value_or("none");
}

// A token in the URL must not reach a terminal, a log or a pasted bug report.
std::optional<std::string> shown_url(const std::optional<std::string>& url) {
    if (!url) {
        return std::nullopt;
    }
    return text::redact_url_secrets(*url);
}

// Under the settings lock: a background sync recording its outcome at the same
// moment is neither lost nor allowed to undo this change.
int update(const std::function<void(vornery::SyncSettings&)>& change) {
    if (auto saved = vornery::update_sync_settings(change); !saved) {
        std::cerr << tracked::to_string(tracked::TrackedError::io(saved.error())) << '\n';
        return kExitFailed;
    }
    return kExitOk;
}

// Why origin could not be pointed at the URL: git's words, and a lock file that
// another git holds or left behind.
std::string repoint_failure(const git::GitError& error) {
    const auto config = vornery::Home::from_environment().seed() / "config";
    std::string reason = git::describe(error);
    auto lock = config;
    lock += ".lock";
    std::error_code missing;
    if (fs::exists(lock, missing)) {
        reason += " (" + vornery::normalize_path(lock) +
                  " exists: another git is changing it, or one that ended left it behind)";
    }
    return "origin in " + vornery::normalize_path(config) + " cannot be changed: " + reason;
}

std::expected<std::vector<tracked::AgentSyncStatus>, tracked::TrackedError> agent_statuses(
    const std::optional<std::string>& agent_id) {
    if (!agent_id) {
        return tracked::agent_sync_statuses();
    }
    auto one = tracked::agent_sync_status(*agent_id);
    if (!one) {
        return std::unexpected(one.error());
    }
    return std::vector<tracked::AgentSyncStatus>{std::move(*one)};
}

template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json agents_json(const std::vector<tracked::AgentSyncStatus>& agents) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& agent : agents) {
        list.push_back({
            {"id", agent.id},
            {"branch", optional_value(agent.branch)},
            {"ahead", optional_value(agent.ahead)},
            {"behind", optional_value(agent.behind)},
            {"rebase_in_progress", agent.rebase_in_progress},
            {"set_aside", agent.set_aside},
            {"last_sync_ts", optional_value(agent.last_sync_ts)},
        });
    }
    return list;
}

void print_agents(const std::vector<tracked::AgentSyncStatus>& agents) {
    for (const auto& agent : agents) {
        const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent.id);
        std::cout << "agent " << agent.id << '\n'
                  << "  branch: " << agent.branch.value_or("(detached)") << '\n';
        if (agent.ahead && agent.behind) {
            std::cout << "  ahead: " << *agent.ahead << '\n'
                      << "  behind: " << *agent.behind << '\n';
        } else {
            std::cout << "  ahead: unknown (no origin/" << branch << ")\n"
                      << "  behind: unknown (no origin/" << branch << ")\n";
        }
        std::cout << "  rebase stopped: " << (agent.rebase_in_progress ? "yes" : "no") << '\n'
                  << "  set aside: " << agent.set_aside << '\n'
                  << "  last sync: " << or_none(agent.last_sync_ts) << '\n';
    }
}

}  // namespace

int sync_status(bool as_json, const std::optional<std::string>& agent_id) {
    const auto settings = vornery::load_sync_settings();
    const auto now = vornery::now_timestamp();
    const bool due = sync::sync_due(settings, now);
    // Read before anything is printed, so that a missing agent prints no half status.
    const auto agents = agent_statuses(agent_id);
    if (!agents) {
        std::cerr << tracked::to_string(agents.error()) << '\n';
        return kExitFailed;
    }
    // Per agent only when every agent is asked about: the count lists every branch.
    std::optional<std::size_t> retired;
    if (!agent_id) {
        if (const auto counted = tracked::retired_worktree_count()) {
            retired = *counted;
        }
    }
    if (as_json) {
        nlohmann::ordered_json status = {
            {"state", std::string(vornery::to_string(settings.state))},
            {"remote_url", optional_text(shown_url(settings.remote_url))},
            {"consecutive_failures", settings.consecutive_failures},
            {"last_failure_ts", optional_text(settings.last_failure_ts)},
            {"last_failure_reason", optional_text(settings.last_failure_reason)},
            {"next_retry_after_ts", optional_text(settings.next_retry_after_ts)},
            {"recovered_aborts", settings.recovered_aborts},
            {"due", due},
            {"agents", agents_json(*agents)},
        };
        if (!agent_id) {
            status["retired_worktrees"] = optional_value(retired);
        }
        std::cout << status.dump(2) << '\n';
        return kExitOk;
    }
    std::cout << "state: " << vornery::to_string(settings.state) << '\n'
              << "remote: " << or_none(shown_url(settings.remote_url)) << '\n'
              << "failures: " << settings.consecutive_failures << '\n'
              << "last failure: " << or_none(settings.last_failure_reason);
    if (settings.last_failure_ts) {
        std::cout << " (at " << *settings.last_failure_ts << ')';
    }
    std::cout << '\n' << "next retry: " << or_none(settings.next_retry_after_ts);
    // Still ahead, yet due: a time that only a clock running fast could have set.
    if (due && settings.next_retry_after_ts && *settings.next_retry_after_ts > now) {
        std::cout
            << " (further ahead than the longest wait, so set by a clock that ran fast: due now)";
    }
    std::cout << '\n' << "due now: " << (due ? "yes" : "no") << '\n';
    if (retired) {
        std::cout << "retired worktrees: " << *retired << '\n';
    }
    print_agents(*agents);
    return kExitOk;
}

int sync_enable(const std::string& remote_url) {
    if (remote_url.empty()) {
        std::cerr << "vorn: the remote URL must not be empty\n";
        return kExitUsage;
    }
    // git would take it for an option wherever it is passed on.
    if (remote_url.starts_with("-")) {
        std::cerr << "vorn: the remote URL must not begin with \"-\"\n";
        return kExitUsage;
    }
    // Origin first: settings that name a remote the store does not push to would
    // claim a sync that never happens.
    const auto previous = sync::point_origin_at(remote_url);
    if (!previous) {
        std::cerr << "cannot enable sync with " << text::redact_url_secrets(remote_url) << ": "
                  << repoint_failure(previous.error()) << "; sync settings left as they were\n";
        return kExitFailed;
    }
    const int status = update([&](vornery::SyncSettings& settings) {
        settings.state = vornery::SyncState::Enabled;
        settings.remote_url = remote_url;
        // Enabling is a fresh start: old failures and their backoff no longer apply.
        settings.consecutive_failures = 0;
        settings.last_failure_ts.reset();
        settings.last_failure_reason.reset();
        settings.next_retry_after_ts.reset();
    });
    if (status != kExitOk) {
        if (*previous) {
            static_cast<void>(sync::point_origin_at(**previous));
        }
        return status;
    }
    const auto shown = text::redact_url_secrets(remote_url);
    std::cout << "sync enabled with " << shown << '\n';
    // A laptop may be offline now: the remote is tried, and only warned about.
    if (const auto reached = sync::reach_remote(vornery::Home::from_environment(), remote_url);
        !reached) {
        std::cerr << "warning: " << shown << " cannot be reached now: "
                  << git::to_string(git::remote_trouble(reached.error())) << " ("
                  << git::describe(reached.error())
                  << "); sync tries again on the next prompt, and vorn doctor tells more\n";
    } else {
        std::cout << "the remote answers\n";
    }
    return kExitOk;
}

int sync_disable() {
    if (const int status = update(
            [](vornery::SyncSettings& settings) { settings.state = vornery::SyncState::Declined; });
        status != kExitOk) {
        return status;
    }
    std::cout << "sync disabled\n";
    return kExitOk;
}

}  // namespace vorn::cli
