// Eight processes commit through commit_agent_payload at once: first each into an
// agent of its own, then all into one agent, where they take turns and every
// commit lands. Every commit reported as made is in the branch with its file,
// every other attempt ends in an error value, the repository stays sound and no
// git is left running.
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::test::stress {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr int kWorkers = 8;
constexpr int kCommitsEach = 20;

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.insert(line);
    }
    return lines;
}

struct Tally {
    int made = 0;
    int refused = 0;
};

// Holds each worker's report against the agent's branch.
Tally check_reports(const std::vector<WorkerRun>& runs, const std::vector<std::string>& agents) {
    const fs::path repo = common::vornery::seed_dir();
    Tally tally;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        SCOPED_TRACE("worker " + std::to_string(i) + " (agent " + agents[i] + ")");
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.lines.size(), static_cast<std::size_t>(kCommitsEach))
            << "one outcome per attempt";

        const std::string branch = "a-" + agents[i];
        const auto files = lines_of(git_ok(repo, {"ls-tree", "-r", "--name-only", branch}));
        const auto subjects = lines_of(git_ok(repo, {"log", "--format=%s", branch}));
        for (const auto& line : run.lines) {
            if (line.starts_with("ok ")) {
                const std::string file = line.substr(3);
                EXPECT_TRUE(files.contains(file)) << file << " is not in " << branch;
                EXPECT_TRUE(subjects.contains(file)) << "no commit of " << file << " in " << branch;
                ++tally.made;
            } else {
                // Contention shows as git's refusal (a held lock, a ref that moved
                // on, nothing left to commit) or a worktree that could not be made.
                EXPECT_THAT(line, ::testing::AnyOf(::testing::StartsWith("err GitFailed("),
                                                   ::testing::StartsWith("err WorktreeFailed(")));
                ++tally.refused;
            }
        }
    }
    return tally;
}

void expect_sound_repository_and_no_git_left(const fs::path& home) {
    const auto fsck = git_in(common::vornery::seed_dir(), {"fsck", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.out, "");
    const auto left = processes_under(home);
    if (left) {
        EXPECT_THAT(*left, IsEmpty());
    }
}

TEST(StressCommits, EightProcessesIntoEightAgentsThenIntoOne) {
    const TempHome home;

    std::vector<std::string> own_agents;
    std::vector<std::vector<std::string>> own_args;
    for (int i = 0; i < kWorkers; ++i) {
        own_agents.push_back("agent" + std::to_string(i));
        own_args.push_back(
            {"commit", own_agents.back(), std::to_string(kCommitsEach), "own" + std::to_string(i)});
    }
    // A fresh home: the workers also race to create the repository.
    const auto own_runs = run_workers(own_args, 50s);
    const auto own = check_reports(own_runs, own_agents);
    // Each worker had its own index: contention is rare, and all failing means breakage.
    EXPECT_GT(own.made, kWorkers * kCommitsEach / 2);
    expect_sound_repository_and_no_git_left(home.path());

    const std::vector<std::string> shared_agents(kWorkers, "shared");
    std::vector<std::vector<std::string>> shared_args;
    for (int i = 0; i < kWorkers; ++i) {
        shared_args.push_back(
            {"commit", "shared", std::to_string(kCommitsEach), "shared" + std::to_string(i)});
    }
    const auto shared = check_reports(run_workers(shared_args, 170s), shared_agents);
    // The writers of one agent take turns: none is refused for another's work.
    EXPECT_EQ(shared.refused, 0);
    EXPECT_EQ(git_ok(common::vornery::agent_dir("shared"), {"status", "--porcelain"}), "")
        << "left staged or changed";
    expect_sound_repository_and_no_git_left(home.path());

    // The first round's work is still all there after the second.
    check_reports(own_runs, own_agents);
    RecordProperty("commits_made", std::to_string(own.made) + "+" + std::to_string(shared.made));
    RecordProperty("commits_refused",
                   std::to_string(own.refused) + "+" + std::to_string(shared.refused));
}

}  // namespace
}  // namespace vorn::test::stress
