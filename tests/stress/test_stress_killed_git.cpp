// A git killed at its time limit in the middle of an add or a commit leaves the
// worktree's index lock behind, empty. Commits then fail until the lock is stale
// (older than a minute); the next one after that succeeds, and nothing committed
// before is lost.
#include "common/tracked.hpp"
#include "common/vornery.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Real git runs the clean filter of an added file while it holds the lock.
std::shared_ptr<void> slow_clean_filter(const fs::path& repo, const fs::path&, const fs::path&) {
    git_ok(repo, {"config", "filter.slow.clean", "exec sleep 600"});
    fs::create_directories(repo / "info");
    write_file(repo / "info" / "attributes", "*.slow filter=slow\n");
    return {nullptr, [repo](void*) { git_ok(repo, {"config", "--unset", "filter.slow.clean"}); }};
}

// Real git holds the lock through a commit only briefly (or while it re-reads
// files through filters): a stand-in takes the lock as git does and hangs there.
std::shared_ptr<void> hanging_commit(const fs::path&, const fs::path& worktree,
                                     const fs::path& lock) {
    return std::make_shared<FakeGit>("for a; do [ \"$a\" = commit ] && cd '" + worktree.string() +
                                     "' && : > '" + lock.string() +
                                     "' && exec sleep 600; done\nexec \"$REAL_GIT\" \"$@\"");
}

TEST(StressKilledGit, NextCommitSucceedsOnceTheLeftLockIsStale) {
#ifdef _WIN32
    GTEST_SKIP() << "the slow-downs are shell scripts";
#endif
    const std::vector<Slowdown> slowdowns{
        {"add", "hang.slow", slow_clean_filter},
        {"commit", "hang.txt", hanging_commit},
    };
    for (const auto& slowdown : slowdowns) {
        SCOPED_TRACE(std::string("killed in the middle of ") + slowdown.step);
        const TempHome home;
        const auto worktree = common::tracked::ensure_agent_worktree("tovik");
        ASSERT_TRUE(worktree.has_value()) << debug_string(worktree.error());
        ASSERT_TRUE(commit_new_file(*worktree, "before.txt"));
        const fs::path repo = common::vornery::seed_dir();
        const fs::path lock = repo / "worktrees" / "tovik" / "index.lock";

        {
            const auto slowed = slowdown.install(repo, *worktree, lock);
            const auto killed = commit_new_file(*worktree, slowdown.file);
            EXPECT_EQ(killed, std::unexpected(TrackedError::git_failed("git timed out")));
        }
        if (const auto left = processes_under(home.path())) {
            EXPECT_THAT(*left, ::testing::IsEmpty()) << "git and what it ran are ended";
        }
        ASSERT_TRUE(fs::exists(lock));
        EXPECT_EQ(fs::file_size(lock), 0U);

        // A lock this fresh may belong to a git still at work: it stays.
        const auto refused = commit_new_file(*worktree, "after.txt");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), TrackedError::Kind::GitFailed);
        EXPECT_THAT(refused.error().text(), HasSubstr("index.lock"));

        age_file(lock, 90);
        const auto committed = commit_new_file(*worktree, "after.txt");
        EXPECT_TRUE(committed.has_value()) << debug_string(committed.error());
        EXPECT_FALSE(fs::exists(lock));

        const auto subjects = lines_of(git_ok(repo, {"log", "--format=%s", "a-tovik"}));
        EXPECT_TRUE(subjects.contains("before.txt"));
        EXPECT_TRUE(subjects.contains("after.txt"));
        const auto files = lines_of(git_ok(repo, {"ls-tree", "-r", "--name-only", "a-tovik"}));
        EXPECT_TRUE(files.contains("before.txt"));
        EXPECT_TRUE(files.contains("after.txt"));
    }
}

}  // namespace
}  // namespace vorn::test::stress
