// Several processes on one home at once: the per-agent lock, restores against
// another agent's syncs, and the host's prompt hooks firing on top of each other.
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::test::stress {
namespace {

using namespace std::chrono_literals;
using common::tracked::TrackedError;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace tracked = common::tracked;
namespace vornery = common::vornery;

void enable_sync_to(const fs::path& remote) {
    vornery::SyncSettings settings;
    settings.state = vornery::SyncState::Enabled;
    settings.remote_url = remote.string();
    ASSERT_TRUE(vornery::save_sync_settings(settings));
}

fs::path bare_remote(const fs::path& dir) {
    const auto remote = dir / "remote.git";
    git_ok(dir, {"init", "-q", "--bare", remote.string()});
    return remote;
}

std::set<std::string> set_aside_files(const std::string& agent) {
    const auto entries = tracked::list_set_aside(agent);
    EXPECT_TRUE(entries) << tracked::debug_string(entries.error());
    std::set<std::string> files;
    for (const auto& entry : entries.value_or(std::vector<tracked::SetAsideEntry>{})) {
        EXPECT_THAT(entry.files, ::testing::SizeIs(1)) << entry.commit;
        files.insert(entry.files.begin(), entry.files.end());
    }
    return files;
}

// Every commit of the shared stash list once, and each holding at least one file.
// `worktree`: any worktree of the store.
void expect_sound_stash_list(const fs::path& worktree) {
    const auto listed = lines_of(git_in(worktree, {"log", "-g", "--format=%H", "refs/stash"}).out);
    const std::set<std::string> unique(listed.begin(), listed.end());
    EXPECT_EQ(unique.size(), listed.size()) << "an entry is listed twice";
    for (const auto& commit : unique) {
        EXPECT_NE(git_ok(worktree, {"stash", "show", "--include-untracked", "--name-only", commit}),
                  "")
            << "entry " << commit << " holds no file";
    }
}

// The process holding `agent`'s lock, once it has taken it.
class Holder {
  public:
    explicit Holder(const std::string& agent) {
        auto child = process::Child::spawn(
            {.program = VORN_STRESS_WORKER, .args = {"hold", agent, "600000"}});
        EXPECT_TRUE(child) << child.error().message();
        child_.emplace(std::move(*child));
        // Taking and letting go at once, until the worker is the one holding it.
        EXPECT_TRUE(eventually([&] {
            const auto probe = tracked::lock_agent(agent, 0ms);
            return !probe && probe.error().kind() == TrackedError::Kind::Busy;
        })) << "the worker never took the lock";
    }
    int id() const { return child_->id(); }
    void kill() { child_->terminate(); }

  private:
    std::optional<process::Child> child_;
};

TEST(AgentLock, AWaiterNamesTheHolderAndAHolderThatDiesLetsGo) {
    const TempHome home;
    Holder holder("tovik");

    const auto refused = tracked::lock_agent("tovik", 300ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TrackedError::Kind::Busy);
    EXPECT_THAT(tracked::to_string(refused.error()),
                HasSubstr("a-tovik is busy: process " + std::to_string(holder.id()) + " "));
    // A commit waits the same way and stages nothing while it cannot go on.
    EXPECT_TRUE(tracked::lock_agent("other", 0ms)) << "each agent has a lock of its own";

    holder.kill();
    const auto start = std::chrono::steady_clock::now();
    const auto taken = tracked::lock_agent("tovik", 30s);
    ASSERT_TRUE(taken) << tracked::debug_string(taken.error());
    RecordProperty("ms_to_take_after_the_holder_died",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    // Within one process two holders exclude each other too.
    const auto second = tracked::lock_agent("tovik", 0ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), TrackedError::Kind::Busy);
}

TEST(AgentLock, FourWritersWithSyncOnLandEveryCommitAndLeaveNothingStaged) {
    const TempHome home;
    const TempDir scratch;
    const auto remote = bare_remote(scratch.path());
    enable_sync_to(remote);

    constexpr int kWriters = 4;
    constexpr int kCommitsEach = 8;
    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < kWriters; ++i) {
        args.push_back({"commit", "shared", std::to_string(kCommitsEach), "w" + std::to_string(i)});
    }
    const auto runs = run_workers(args, 100s);

    std::set<std::string> made;
    for (const auto& run : runs) {
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        for (const auto& line : run.lines) {
            EXPECT_THAT(line, ::testing::StartsWith("ok ")) << "every commit lands";
            made.insert(line.substr(3));
        }
    }
    EXPECT_EQ(made.size(), static_cast<std::size_t>(kWriters * kCommitsEach));
    const auto on_remote = lines_of(git_ok(remote, {"ls-tree", "--name-only", "a-shared"}));
    for (const auto& file : made) {
        EXPECT_THAT(on_remote, ::testing::Contains(file)) << "not pushed";
    }
    const auto worktree = vornery::agent_dir("shared");
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "") << "left staged or changed";
    EXPECT_THAT(set_aside_files("shared"), IsEmpty());
    EXPECT_EQ(vornery::load_sync_settings().consecutive_failures, 0U);
}

TEST(AgentLock, ARestoreNeverDropsAnotherAgentsEntry) {
    const TempHome home;
    const TempDir scratch;
    enable_sync_to(bare_remote(scratch.path()));
    constexpr int kRounds = 12;
    const auto filled = run_workers({{"draft-sync", "r1", std::to_string(kRounds), "r1"}}, 100s);
    ASSERT_EQ(filled.front().lines.size(), static_cast<std::size_t>(kRounds)) << filled.front().err;
    ASSERT_EQ(set_aside_files("r1").size(), static_cast<std::size_t>(kRounds));

    // One agent restores everything while the other's syncs keep stashing.
    const auto runs = run_workers({{"restore", "r1", std::to_string(kRounds)},
                                   {"draft-sync", "r2", std::to_string(kRounds), "r2"}},
                                  100s);

    // Each draft's path holds the remote's version now: the draft goes beside it.
    std::set<std::string> restored;
    for (const auto& line : runs[0].lines) {
        ASSERT_THAT(line, ::testing::StartsWith("ok ")) << runs[0].err;
        const auto space = line.find(' ', 3);
        ASSERT_NE(space, std::string::npos) << line;
        const auto file = line.substr(3, space - 3);
        const auto beside = line.substr(space + 1);
        EXPECT_EQ(read_file(vornery::agent_dir("r1") / beside), file + "\n");
        EXPECT_EQ(read_file(vornery::agent_dir("r1") / file), "remote " + file + "\n");
        restored.insert(file);
    }
    std::set<std::string> drafted;
    for (const auto& line : runs[1].lines) {
        ASSERT_THAT(line, ::testing::StartsWith("ok ")) << runs[1].err;
        drafted.insert(line.substr(3));
    }
    EXPECT_EQ(restored.size(), static_cast<std::size_t>(kRounds));
    EXPECT_THAT(set_aside_files("r1"), IsEmpty());
    EXPECT_EQ(set_aside_files("r2"), drafted) << "every draft of r2 is still set aside";
    expect_sound_stash_list(vornery::agent_dir("r1"));
}

// Four assistants' sessions on one agent with sync on, each writing a file and
// then committing it with vorn while the others' commits and syncs run: every
// commit lands, on the remote too, and nothing is set aside.
TEST(AgentLock, WritersThatCommitThroughVornWithSyncOnLandEveryCommit) {
    const TempHome home;
    const TempDir scratch;
    const auto remote = bare_remote(scratch.path());
    enable_sync_to(remote);
    ASSERT_TRUE(tracked::ensure_agent_worktree("shared"));
    constexpr int kWriters = 4;
    constexpr int kCommitsEach = 8;
    std::vector<std::vector<std::string>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(
            {"vorn-commit", "shared", std::to_string(kCommitsEach), "w" + std::to_string(i)});
    }
    const auto runs = run_workers(writers, 200s);

    // One more sync: the last commit's may have lost its push to an earlier one.
    ASSERT_EQ(
        run_to_end({.program = VORN_EXE, .args = {"sync-pull", "--agent", "shared"}}).exit_code, 0);
    const auto on_remote = lines_of(git_ok(remote, {"ls-tree", "-r", "--name-only", "a-shared"}));
    const std::set<std::string> pushed(on_remote.begin(), on_remote.end());
    int made = 0;
    for (const auto& run : runs) {
        EXPECT_FALSE(run.timed_out);
        for (const auto& line : run.lines) {
            EXPECT_THAT(line, ::testing::StartsWith("ok ")) << run.err;
            if (line.starts_with("ok ")) {
                ++made;
                EXPECT_TRUE(pushed.contains(line.substr(3))) << line;
            }
        }
    }
    EXPECT_EQ(made, kWriters * kCommitsEach);
    EXPECT_THAT(set_aside_files("shared"), IsEmpty());
}

// The host's prompt hooks, ten at once, for three live agents that each have a
// draft in their worktree: every background sync they start runs to its end.
struct Hooks {
    TempHome home;
    TempDir user;
    TempDir scratch;
    std::vector<std::string> agents{"r1", "r2", "r3"};

    Hooks() {
        enable_sync_to(bare_remote(scratch.path()));
        fs::create_directories(user.path() / ".claude");
        write_file(user.path() / ".claude" / "LIVE_AGENT_IDS.json",
                   R"({"ids": ["r1", "r2", "r3"]})");
        for (const auto& agent : agents) {
            const auto worktree = tracked::ensure_agent_worktree(agent);
            EXPECT_TRUE(worktree);
            write_file(*worktree / (agent + ".draft"), agent + "\n");
        }
    }

    // Ten hooks at once; back when every sync they started has ended. `meanwhile`
    // runs once the hooks have returned, while their syncs may still run.
    void fire(const std::function<void()>& meanwhile = {}) {
        const fs::path previous = fs::current_path();
        // The detached syncs start where their hook does: there they can be found.
        fs::current_path(home.path());
        std::vector<std::thread> threads;
        for (int i = 0; i < 10; ++i) {
            threads.emplace_back([&] {
                const auto run = run_to_end({.program = VORN_EXE,
                                             .args = {"hook-prompt"},
                                             .set_env = {{"HOME", user.path().string()}},
                                             .input = "{}"});
                EXPECT_EQ(run.exit_code, 0) << run.err;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        if (meanwhile) {
            meanwhile();
        }
        auto left = processes_under(home.path());
        for (int tries = 0; left && !left->empty() && tries < 600; ++tries) {
            std::this_thread::sleep_for(100ms);
            left = processes_under(home.path());
        }
        fs::current_path(previous);
        if (left) {
            EXPECT_THAT(*left, IsEmpty()) << "background syncs still running";
        }
    }
};

TEST(AgentLock, OverlappingPromptHooksLeaveEachDraftInPlaceAndCountNoFailure) {
    Hooks hooks;
    hooks.fire();
    for (const auto& agent : hooks.agents) {
        EXPECT_THAT(set_aside_files(agent), IsEmpty()) << agent;
        EXPECT_EQ(read_file(vornery::agent_dir(agent) / (agent + ".draft")), agent + "\n");
    }
    const auto settings = vornery::load_sync_settings();
    EXPECT_EQ(settings.consecutive_failures, 0U) << settings.last_failure_reason.value_or("");
    const auto runs = common::sync::read_sync_log(100, std::nullopt);
    EXPECT_GE(runs.size(), hooks.agents.size());
    for (const auto& run : runs) {
        EXPECT_EQ(run.steps.stash, "skipped") << run.branch << " " << run.ts;
        EXPECT_EQ(run.steps.push, "ok") << run.branch << " " << run.ts;
    }
}

TEST(AgentLock, OneOutageSeenByOverlappingSyncsCountsOneFailure) {
    Hooks hooks;
    // A remote that refuses every agent's sync, once all of them are at it: each
    // fetch waits until every agent's has begun, so the syncs overlap however slowly
    // the machine starts them.
    const TempDir files;
    const auto all_fetching = files / "all-fetching";
    const FakeGit git({FakeGit::when_arg(3, "fetch")
                           .wait_for(all_fetching, 120s)
                           .err("fatal: the remote hung up\n")
                           .exit(128),
                       FakeGit::when_arg(3, "push").err("fatal: the remote hung up\n").exit(128)});
    const auto fetching = [&](const std::string& agent) {
        return std::ranges::any_of(git.calls(), [&](const std::string& call) {
            return call.ends_with(" fetch origin a-" + agent);
        });
    };
    hooks.fire([&] {
        EXPECT_TRUE(eventually([&] { return std::ranges::all_of(hooks.agents, fetching); }))
            << "not every agent's sync reached its fetch";
        write_file(all_fetching, "");
    });
    const auto settings = vornery::load_sync_settings();
    EXPECT_EQ(settings.consecutive_failures, 1U) << settings.last_failure_reason.value_or("");
    EXPECT_THAT(settings.last_failure_reason.value_or(""), HasSubstr("the remote hung up"));
}

}  // namespace
}  // namespace vorn::test::stress
