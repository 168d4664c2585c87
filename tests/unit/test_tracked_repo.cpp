/*
 * Checks how ensure_tracked_repo sets up the bare seed repository under a home directory and what
 * it does when something is already there. The call takes no path, so each test first creates a
 * TempHome and then expects the repository below it. Results are read back through real git
 * commands or straight from the file system, while FakeGit records which git commands the code
 * under test ran. The cases go from an empty home through a repeated call and half-made
 * directories to a machine without git, where an error and a single warning are expected.
 */
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vorn::common::tracked::ensure_agent_worktree;
using vorn::common::tracked::ensure_tracked_repo;
using vorn::common::tracked::kCommitEmail;
using vorn::common::tracked::kCommitName;
using vorn::common::tracked::TrackedError;
using vorn::test::git_ok;
using vorn::test::TempHome;

// Spells the layout out by hand instead of asking the code under test, so a moved seed directory
// makes the tests fail.
fs::path seed_path(const TempHome& home) {
    return home.path() / "psyches" / "tracked" / "seed";
}

// Gives the id of the commit at the tip of main; two equal ids mean identical commits.
std::string main_commit(const fs::path& repo) {
    return git_ok(repo, {"rev-parse", "main"});
}

TEST(TrackedRepo, FreshHomeGetsBareRepositoryWithFixedSeedCommit) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const auto repo = ensure_tracked_repo();
    // ASSERT rather than EXPECT, because the lines below dereference repo and must not run when it
    // holds an error.
    ASSERT_TRUE(repo) << debug_string(repo.error());
    EXPECT_EQ(*repo, seed_path(home));
    EXPECT_EQ(git_ok(*repo, {"rev-parse", "--is-bare-repository"}), "true");
    EXPECT_EQ(git_ok(*repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git_ok(*repo, {"rev-list", "--count", "main"}), "1");

    // Without -w, hash-object only computes an id and stores nothing, so this cannot itself supply
    // the tree that fsck looks for below.
    const std::string empty_tree = git_ok(*repo, {"hash-object", "-t", "tree", "--stdin"});
    // The date is second 0 at offset +0000 instead of the current time; a real date would give
    // each home a different commit id.
    const std::string identity =
        std::string(kCommitName) + " <" + std::string(kCommitEmail) + "> 0 +0000";
    // The expected text has no parent line, so the seed is a root commit.
    EXPECT_EQ(git_ok(*repo, {"cat-file", "-p", "main"}), "tree " + empty_tree + "\nauthor " +
                                                             identity + "\ncommitter " + identity +
                                                             "\n\ninit: tracked seed");
    // Every object the seed names is in the repository.
    const auto fsck = vorn::test::git_in(*repo, {"fsck", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;

    // Keeps git gc from pruning worktree records by itself.
    EXPECT_EQ(git_ok(*repo, {"config", "gc.worktreePruneExpire"}), "never");
    // With the next setting, this keeps line endings from depending on the platform or the user's
    // own git configuration.
    EXPECT_EQ(git_ok(*repo, {"config", "core.autocrlf"}), "false");
    EXPECT_EQ(git_ok(*repo, {"config", "core.eol"}), "lf");
}

TEST(TrackedRepo, SeedCommitIsTheSameInTwoHomes) {
    VORN_REQUIRE_GIT();
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        // Declared inside the loop, so each round gets a home of its own; only the ids outlive it.
        const TempHome home;
        const auto repo = ensure_tracked_repo();
        ASSERT_TRUE(repo) << debug_string(repo.error());
        ids.push_back(main_commit(*repo));
    }
    EXPECT_EQ(ids[0], ids[1]);
}

// The prune of what deleted worktrees left waits for a worktree to be made: it
// reads the records of every agent's worktree.
TEST(TrackedRepo, SecondCallRunsNoGit) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const vorn::test::FakeGit git;
    const auto repo = ensure_tracked_repo();
    ASSERT_TRUE(repo) << debug_string(repo.error());
    const auto seed = main_commit(*repo);
    // The first ensure has to run git to create the repository, so only calls recorded past this
    // count belong to the second one.
    const auto calls_before = git.calls().size();

    const auto again = ensure_tracked_repo();
    ASSERT_TRUE(again) << debug_string(again.error());
    EXPECT_EQ(*again, *repo);
    const auto calls = git.calls();
    const std::vector<std::string> new_calls(calls.begin() + calls_before, calls.end());
    EXPECT_THAT(new_calls, testing::IsEmpty());
    EXPECT_EQ(main_commit(*repo), seed);
}

// The store's own attributes outrank a .gitattributes that came with the files:
// one made before the store had them gets them on its next ensure, and with them
// the setting that has a plain git in a worktree see links as the store writes them.
TEST(TrackedRepo, AStoreWithoutAttributesOfItsOwnGetsThemOnItsNextEnsure) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const auto worktree = ensure_agent_worktree("tovik");
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    vorn::test::write_file(*worktree / ".gitattributes", "* text eol=crlf filter=shout\n");
    const auto repo = seed_path(home);
    // Removing this file and the setting below puts the store in the state of one made before it
    // had them.
    fs::remove(repo / "info" / "attributes");
    git_ok(repo, {"config", "--unset", "core.symlinks"});
    const auto attributes = [&] {
        return git_ok(*worktree, {"check-attr", "text", "eol", "filter", "--", "f.txt"});
    };
    // The baseline: with the store's file gone, the worktree's own .gitattributes decides.
    ASSERT_EQ(attributes(), "f.txt: text: set\nf.txt: eol: crlf\nf.txt: filter: shout");

    ASSERT_TRUE(ensure_tracked_repo());
    // eol still reads crlf because the store's attributes leave it alone, but it has no effect
    // once text is unset.
    EXPECT_EQ(attributes(), "f.txt: text: unset\nf.txt: eol: crlf\nf.txt: filter: unset");
    EXPECT_EQ(git_ok(repo, {"config", "core.symlinks"}), "false");
}

TEST(TrackedRepo, EmptyHeadFileCountsAsExistingRepository) {
    const TempHome home;
    fs::create_directories(seed_path(home));
    // The presence of HEAD alone decides that a repository exists; its contents are not examined.
    vorn::test::write_file(seed_path(home) / "HEAD", "");

    const auto repo = ensure_tracked_repo();
    ASSERT_TRUE(repo) << debug_string(repo.error());
    EXPECT_EQ(*repo, seed_path(home));
    EXPECT_EQ(vorn::test::read_file(seed_path(home) / "HEAD"), "");
    // git init would have written a config, so its absence shows that no initialisation ran.
    EXPECT_FALSE(fs::exists(seed_path(home) / "config"));
}

TEST(TrackedRepo, SeedDirectoryWithoutHeadIsInitialisedInPlace) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    // The directory exists but has no HEAD, so it is initialised, and files already in it must
    // survive.
    fs::create_directories(seed_path(home));
    vorn::test::write_file(seed_path(home) / "notes.txt", "keep me");

    const auto repo = ensure_tracked_repo();
    ASSERT_TRUE(repo) << debug_string(repo.error());
    EXPECT_EQ(git_ok(*repo, {"rev-list", "--count", "main"}), "1");
    EXPECT_EQ(vorn::test::read_file(seed_path(home) / "notes.txt"), "keep me");
}

// The warning flag lives for the whole process, so the check runs in a fresh one:
// whatever other tests did before, that process must warn exactly once.
TEST(TrackedRepoDeathTest, MissingGitGivesGitUnavailableAndWarnsOnce) {
    // The threadsafe style starts the test program anew for the child, which is what gives it an
    // unset warning flag.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string warning =
        "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned "
        "(commune/signoff still functional)\n";
    // Counted in bytes: the dash is one character but three bytes in UTF-8.
    ASSERT_EQ(warning.size(), 90U);
    // A plain substring matcher would also accept repeated warnings, so this looks for a second
    // occurrence after the first.
    const auto warned_once = testing::Truly([&warning](const std::string& err) {
        const auto first = err.find(warning);
        return first != std::string::npos && err.find(warning, first + 1) == std::string::npos;
    });

    // The inner block ends before std::exit because exit does not destroy local objects, and the
    // temporary home and the changed PATH need their destructors. The child reports its result
    // through the exit code, while its stderr goes to warned_once.
    EXPECT_EXIT(
        {
            bool all_unavailable = true;
            {
                const TempHome home;
                const vorn::test::NoGitOnPath no_git;
                for (int i = 0; i < 3; ++i) {
                    // Each of the three calls has to fail in the same way, though only one may
                    // print the warning.
                    const auto repo = ensure_tracked_repo();
                    all_unavailable =
                        all_unavailable && !repo && repo.error() == TrackedError::git_unavailable();
                }
            }
            std::exit(all_unavailable ? 0 : 1);
        },
        testing::ExitedWithCode(0), warned_once);
}

}  // namespace
