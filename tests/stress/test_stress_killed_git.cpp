// A git ended at its time limit in the middle of an add or a commit, or with the
// vorn that ran it, leaves no lock behind: the next commit goes through, and
// nothing committed before is lost. A lock of some other git stays until stale.
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace vorn::test::stress {
namespace {

using common::tracked::TrackedError;
using ::testing::HasSubstr;

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.insert(line);
    }
    return lines;
}

std::expected<void, TrackedError> commit_new_file(const fs::path& worktree,
                                                  const std::string& file) {
    write_file(worktree / file, file + "\n");
    const std::vector<std::string> files{file};
    return common::tracked::commit_agent_payload("tovik", files, file);
}

// Makes the commit of `file` hang while git holds the worktree's index lock; the
// returned guard undoes it.
struct Slowdown {
    const char* step;
    const char* file;
    std::function<std::shared_ptr<void>(const fs::path& repo, const fs::path& worktree,
                                        const fs::path& lock)>
        install;
};

// Real git reads the worktree's .gitignore while it holds the lock, to learn what
// an add may take: a FIFO there keeps it waiting for a writer. (No setting of the
// user's or of the repository's, a filter say, reaches the store's git.)
std::shared_ptr<void> blocking_ignore_file(const fs::path&, const fs::path& worktree,
                                           const fs::path&) {
    const auto fifo = worktree / ".gitignore";
#ifndef _WIN32
    EXPECT_EQ(::mkfifo(fifo.c_str(), S_IRUSR | S_IWUSR), 0) << "cannot make " << fifo;
#endif
    return {nullptr, [fifo](void*) {
                std::error_code ignored;
                fs::remove(fifo, ignored);
            }};
}

// Real git holds the lock only briefly: a stand-in of the commit takes it and
// hangs there, deaf to the request to stop, so that only a kill ends it.
std::shared_ptr<void> hanging_commit(const fs::path&, const fs::path&, const fs::path& lock) {
    return std::make_shared<FakeGit>(std::vector{FakeGit::when_any_arg("commit-tree")
                                                     .ignore_stop()
                                                     .write_file(lock, "")
                                                     .sleep(std::chrono::seconds(600))});
}

const std::vector<Slowdown>& slowdowns() {
    static const std::vector<Slowdown> all{
        {"add", "hang.slow", blocking_ignore_file},
        {"commit", "hang.txt", hanging_commit},
    };
    return all;
}

// A home whose agent "tovik" has one commit, of "before.txt".
struct AgentStore {
    TempHome home;
    fs::path worktree = common::tracked::ensure_agent_worktree("tovik").value_or(fs::path());
    fs::path repo = common::vornery::seed_dir();
    fs::path lock = repo / "worktrees" / "tovik" / "index.lock";
    bool ready = !worktree.empty() && commit_new_file(worktree, "before.txt").has_value();
};

void expect_both_commits(const fs::path& repo) {
    const auto subjects = lines_of(git_ok(repo, {"log", "--format=%s", "a-tovik"}));
    EXPECT_TRUE(subjects.contains("before.txt"));
    EXPECT_TRUE(subjects.contains("after.txt"));
    const auto files = lines_of(git_ok(repo, {"ls-tree", "-r", "--name-only", "a-tovik"}));
    EXPECT_TRUE(files.contains("before.txt"));
    EXPECT_TRUE(files.contains("after.txt"));
}

// Git and what it ran are ended; a killed process takes a moment to go.
void expect_nothing_left_running(const fs::path& home) {
    std::optional<std::vector<std::string>> left;
    EXPECT_TRUE(eventually([&] {
        left = processes_under(home);
        return !left || left->empty();
    })) << ::testing::PrintToString(left.value_or(std::vector<std::string>{}));
}

// Git asked to stop removes its own lock; one that must be killed leaves it, and
// vorn removes it then. Either way the next commit goes through at once.
TEST(StressKilledGit, AGitEndedAtItsLimitLeavesNoLockBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "the add is slowed down by a FIFO, which Windows lacks";
#endif
    for (const auto& slowdown : slowdowns()) {
        SCOPED_TRACE(std::string("ended in the middle of ") + slowdown.step);
        const AgentStore store;
        ASSERT_TRUE(store.ready);
        const auto& [home, worktree, repo, lock, ready] = store;

        {
            const auto slowed = slowdown.install(repo, worktree, lock);
            const auto ended = commit_new_file(worktree, slowdown.file);
            ASSERT_FALSE(ended.has_value());
            EXPECT_THAT(ended.error().text(),
                        HasSubstr(std::string(slowdown.step) == "add"
                                      ? "git timed out adding hang.slow (limit 500 ms)"
                                      : "git timed out"));
        }
        expect_nothing_left_running(home.path());
        EXPECT_FALSE(fs::exists(lock));
        const auto committed = commit_new_file(worktree, "after.txt");
        EXPECT_TRUE(committed.has_value()) << debug_string(committed.error());
        expect_both_commits(repo);
    }
}

// A lock that no git of this commit made may belong to a git still at work: it
// stays until it is stale (empty, older than a minute).
TEST(StressKilledGit, ALockOfAnotherGitStaysUntilItIsStale) {
    const AgentStore store;
    ASSERT_TRUE(store.ready);
    const auto& [home, worktree, repo, lock, ready] = store;
    write_file(lock, "");

    const auto refused = commit_new_file(worktree, "after.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TrackedError::Kind::GitFailed);
    EXPECT_THAT(refused.error().text(), HasSubstr("index.lock"));
    EXPECT_TRUE(fs::exists(lock));

    age_file(lock, 90);
    const auto committed = commit_new_file(worktree, "after.txt");
    EXPECT_TRUE(committed.has_value()) << debug_string(committed.error());
    EXPECT_FALSE(fs::exists(lock));
    expect_both_commits(repo);
}

// One request, as `kill` sends it: interrupt() signals vorn's group as well, and a
// second request that comes as vorn begins to pass on the first ends it at once.
void request_stop(process::Child& vorn) {
#ifdef _WIN32
    vorn.interrupt();
#else
    ::kill(static_cast<pid_t>(vorn.id()), SIGTERM);
#endif
}

// vorn itself is told to stop while its git is in the middle of an add, with the
// lock long taken: it passes the request on, and the lock goes with the git.
TEST(StressKilledGit, VornStoppedDuringAnAddLeavesNoLockBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "the add is slowed down by a FIFO, which Windows lacks";
#else
    const AgentStore store;
    ASSERT_TRUE(store.ready);
    const auto& [home, worktree, repo, lock, ready] = store;
    const auto slowed = blocking_ignore_file(repo, worktree, lock);
    write_file(worktree / "hang.slow", "x\n");

    // The vorn run here keeps the add's limit (500 ms): on a busy machine that may
    // end the add before the request comes, and vorn then fails on its own. That
    // run must leave nothing behind either, and another one is made.
    bool stopped_by_the_request = false;
    for (int attempt = 0; attempt < 5 && !stopped_by_the_request; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        auto vorn = process::Child::spawn(
            {.program = VORN_EXE, .args = {"agent", "commit", "tovik", "-m", "m", "hang.slow"}});
        ASSERT_TRUE(vorn) << vorn.error().message();
        // Not the lock's appearance: git registers it for removal only after it made
        // it, and a request in between would leave it behind for any git. A writer's
        // open that does not wait succeeds once git has the FIFO open to read; held
        // open, it keeps git waiting for more.
        int writer = -1;
        ASSERT_TRUE(eventually([&] {
            writer = ::open((worktree / ".gitignore").c_str(), O_WRONLY | O_NONBLOCK);
            return writer >= 0;
        })) << "the add never reached the ignore file";
        request_stop(*vorn);
        const auto ended = vorn->communicate();
        ::close(writer);
        ASSERT_TRUE(ended);
        EXPECT_FALSE(ended->success());
        stopped_by_the_request =
            !ended->exit_code.has_value() && ended->err.find("timed out") == std::string::npos;

        expect_nothing_left_running(home.path());
        EXPECT_FALSE(fs::exists(lock));
    }
    if (!stopped_by_the_request) {
        GTEST_SKIP() << "each time the add ran into its limit before vorn was told to stop";
    }
#endif
}

}  // namespace
}  // namespace vorn::test::stress
