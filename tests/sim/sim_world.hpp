// The machines of a simulated run: homes (the tests' VornHome, each with a QEL_HOME
// and a HOME of its own, so that each looks like a machine to vorn), the one
// remote behind git daemon, and what the run has learnt about each agent's files
// in each home.
#pragma once

#include "core/os/process.hpp"
#include "support/kit.hpp"
#include "support/servers.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::test::sim {

namespace fs = std::filesystem;
namespace process = common::process;

std::string branch_of(std::string_view agent);

// One line that says why a run did not succeed.
std::string why(const VornRun& run);

// git's output, whatever its exit status; run with the machine's git.
process::Output git(const fs::path& dir, std::vector<std::string> args);
// The blob at `object` ("<rev>:<path>") of the repository, nullopt for no blob there.
std::optional<std::string> blob_at(const fs::path& repo, const std::string& object);
std::string trimmed(std::string text);

// A machine of the run, in `folder`: its tool home at qel/ and its user home at
// home/, where the host's list of live agents is; and what the run asked of it.
struct Home : VornHome {
    Home(std::string name, const fs::path& folder);

    VornRun vorn(std::vector<std::string> args, std::optional<std::string> input = {}) const;
    // Runs vorn and sends it SIGKILL after `after` unless it ended first.
    VornRun vorn_killed(std::vector<std::string> args, std::chrono::milliseconds after) const;

    // Guarded by `mutex`: whether sync is on, and for each agent the drafts (path ->
    // what it holds) that no commit reported made took in yet, and how many
    // restores ran, or syncs were killed with drafts set aside (a commit that saw one
    // in the meantime may hold what the restore brought back, or the branch's version),
    // and how often each path was removed by a writer.
    struct Agent {
        std::map<std::string, std::string> drafts;
        int restores = 0;
        std::map<std::string, int> removals;
    };
    mutable std::mutex mutex;
    bool sync_on = true;
    std::map<std::string, Agent> agents;
};

// The one remote, served by git daemon; it can be stopped and started again on
// its port, or on another one (the homes are then pointed at the new address).
class Remote {
  public:
    Remote(fs::path served, fs::path repo) : served_(std::move(served)), repo_(std::move(repo)) {}
    std::expected<void, std::string> start(bool same_port);
    void stop();
    bool up() const;
    std::string url() const;
    const fs::path& repo() const { return repo_; }

  private:
    fs::path served_;
    fs::path repo_;
    mutable std::mutex mutex_;
    std::optional<servers::GitDaemon> daemon_;
    int port_ = 0;
};

// Live processes started for the run (the daemon aside).
std::vector<std::string> run_processes(const fs::path& root);

}  // namespace vorn::test::sim
