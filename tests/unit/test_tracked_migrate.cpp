/*
 * Runs the move from the old flat layout, where files such as alpha.log lie directly in the psyche
 * directory, to one worktree and branch per agent. A test lays out old files, calls migrate() and
 * then checks the returned count, the exact warnings, the files on disk and the branches in the
 * seed repository. Since a thread migrates once at most, setup that itself triggers a migration
 * has to run on a separate thread, before the old files are written. The later tests block single
 * steps and check which files stay where they were.
 */
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using vorn::common::tracked::ensure_agent_worktree;
using vorn::common::tracked::ensure_tracked_repo;
using vorn::common::tracked::migrate_legacy_layout;
using vorn::common::vornery::agent_dir;
using vorn::common::vornery::normalize_path;
using vorn::common::vornery::psyche_dir;
using vorn::common::vornery::seed_dir;
using vorn::test::FakeGit;
using vorn::test::git_ok;
using vorn::test::read_file;
using vorn::test::TempDir;
using vorn::test::TempHome;
using vorn::test::write_file;

// The migration runs once per thread, so every scenario gets a thread of its own.
void on_fresh_thread(const std::function<void()>& body) {
    // Joining before the return keeps the references captured by the body valid and makes its
    // effects visible to the caller.
    std::thread(body).join();
}

// Runs the migration on a fresh thread and keeps what it wrote to standard error.
struct Outcome {
    // Stays 0 when the migration returns an error, because the assertion in migrate() leaves the
    // lambda before the count is stored.
    std::size_t count = 0;
    std::string err;
};
Outcome migrate(bool orphan_recovery) {
    Outcome run;
    on_fresh_thread([&] {
        testing::internal::CaptureStderr();
        auto result = migrate_legacy_layout(orphan_recovery);
        // The capture ends before the assertion, so a failed migration can't leave standard error
        // redirected for later tests.
        run.err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result) << debug_string(result.error());
        run.count = *result;
    });
    return run;
}

// Creates the repository (and runs that thread's migration over an empty layout).
void create_repository() {
    // Call this before writing old files: a migration set off by this thread would otherwise move
    // them before the test gets to its own run.
    on_fresh_thread([] { ASSERT_TRUE(ensure_tracked_repo()); });
}

std::string subject(const std::string& branch) {
    return git_ok(seed_dir(), {"log", "-1", "--format=%s", branch});
}
std::string tree(const std::string& branch) {
    return git_ok(seed_dir(), {"ls-tree", "-r", "--name-only", branch});
}
std::string count(const std::string& branch) {
    // Counts the whole history of the branch, including the seed commit it starts from. A fresh
    // agent branch therefore gives "1", and one with a migration commit gives "2".
    return git_ok(seed_dir(), {"rev-list", "--count", branch});
}

class Migration : public testing::Test {
  protected:
    // Puts a file where the old layout kept it. The default bytes serve tests that care about the
    // name alone.
    fs::path legacy(const std::string& name, const std::string& bytes = "legacy") {
        const fs::path path = psyche_dir() / name;
        write_file(path, bytes);
        return path;
    }

    // Must outlive the whole test: the path helpers take no home as argument and resolve to this
    // temporary one.
    TempHome home_;
};

TEST_F(Migration, MovesAndCommitsEachAgentsFiles) {
    VORN_REQUIRE_GIT();
    legacy("alpha.log", "log of alpha");
    legacy("alpha.md", "context of alpha");
    legacy("beta-memformat.xml", "<beta/>");

    // No repository exists yet, so this run also shows that the migration creates it when there is
    // something to move.
    const Outcome run = migrate(false);

    // The count is of agents, not files: three files belong to two agents.
    EXPECT_EQ(run.count, 2u);
    EXPECT_THAT(run.err, EndsWith("migrated 2 agents to forked layout\n"));
    EXPECT_EQ(read_file(agent_dir("alpha") / "daemon.log"), "log of alpha");
    EXPECT_EQ(read_file(agent_dir("alpha") / "live_context.md"), "context of alpha");
    EXPECT_EQ(read_file(agent_dir("beta") / "memformat.xml"), "<beta/>");
    for (const char* name : {"alpha.log", "alpha.md", "beta-memformat.xml"}) {
        EXPECT_FALSE(fs::exists(psyche_dir() / name)) << name;
    }
    EXPECT_EQ(count("a-alpha"), "2");
    EXPECT_EQ(count("a-beta"), "2");
    EXPECT_EQ(subject("a-alpha"), "migrate: alpha \xE2\x80\x94 import legacy flat layout");
    EXPECT_EQ(subject("a-beta"), "migrate: beta \xE2\x80\x94 import legacy flat layout");
    // The branch holds info.json although no old file had that name: the agent's record is written
    // and committed along with the moved files.
    EXPECT_EQ(tree("a-alpha"), "daemon.log\ninfo.json\nlive_context.md");
    EXPECT_EQ(tree("a-beta"), "info.json\nmemformat.xml");
    // An empty status means that nothing moved into the worktree was left uncommitted.
    EXPECT_EQ(git_ok(agent_dir("alpha"), {"status", "--porcelain"}), "");
}

TEST_F(Migration, RunsOncePerThread) {
    on_fresh_thread([&] {
        // This call finds nothing to do but still uses up the thread's single run. The files made
        // afterwards stay put, and neither the orphan flag nor the ghost .git brings the second
        // call to act.
        ASSERT_EQ(migrate_legacy_layout(false), 0u);  // nothing yet
        legacy("gamma.log");
        fs::create_directory(psyche_dir() / ".git");
        EXPECT_EQ(migrate_legacy_layout(true), 0u);
    });
    EXPECT_TRUE(fs::exists(psyche_dir() / "gamma.log"));
    EXPECT_TRUE(fs::exists(psyche_dir() / ".git"));
    EXPECT_FALSE(fs::exists(seed_dir()));
}

TEST_F(Migration, OrphanRecoveryIsNamedInTheMessage) {
    VORN_REQUIRE_GIT();
    // The repository has to exist before the old file appears, so that zeta.md is still there for
    // the run under test.
    create_repository();
    legacy("zeta.md");

    const Outcome run = migrate(true);

    EXPECT_EQ(run.count, 1u);
    EXPECT_EQ(subject("a-zeta"),
              "migrate: zeta \xE2\x80\x94 import legacy flat layout (orphan recovery)");
}

TEST_F(Migration, ReservedAndInvalidNamesAreNoAgents) {
    VORN_REQUIRE_GIT();
    // Each name falls out for its own reason. "has space" and "x.y" contain characters that ids
    // don't allow, ".log" leaves an empty id, and notes.txt has none of the old suffixes. The
    // names seed, agents and projects are well-formed ids and must still be refused.
    for (const char* name : {"seed.md", "agents.log", "projects-memformat.xml", "has space.md",
                             ".log", "notes.txt", "x.y.md"}) {
        legacy(name);
    }
    fs::create_directory(psyche_dir() / "dir.log");  // a directory names no agent
    legacy("delta.md");
    // The agent delta is found through delta.md. The directory delta.log is then met as one of its
    // files, and must be skipped with a warning without stopping the move of delta.md.
    fs::create_directory(psyche_dir() / "delta.log");

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 1u);
    // Listing all branches catches an agent made by mistake for any of the names above, not just
    // for those checked one by one.
    EXPECT_EQ(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname:short)", "refs/heads"}),
              "a-delta\nmain");
    EXPECT_EQ(tree("a-delta"), "info.json\nlive_context.md");
    EXPECT_THAT(run.err, HasSubstr("WARNING: skipping non-regular legacy file " +
                                   (psyche_dir() / "delta.log").string() + "\n"));
    for (const char* name : {"seed.md", "agents.log", "projects-memformat.xml", "has space.md"}) {
        EXPECT_TRUE(fs::exists(psyche_dir() / name)) << name;
    }
}

TEST_F(Migration, SymlinkedLegacyFileIsSkipped) {
    TempDir elsewhere;
    write_file(elsewhere / "real.log", "x");
    std::error_code error;
    // The overload with an error code lets the test skip itself where links can't be made, instead
    // of failing with an exception.
    fs::create_symlink(elsewhere / "real.log", psyche_dir() / "gamma.log", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 0u);
    // Compares the whole output, so a run that moved nothing must not print a "migrated" line
    // either.
    EXPECT_EQ(run.err, "WARNING: skipping symlinked legacy file " +
                           (psyche_dir() / "gamma.log").string() + "\n");
    EXPECT_FALSE(fs::exists(agent_dir("gamma")));
    EXPECT_TRUE(fs::is_symlink(psyche_dir() / "gamma.log"));
}

TEST_F(Migration, GhostRepositoryIsRemovedEvenWithoutLegacyFiles) {
    const fs::path ghost = psyche_dir() / ".git";
    fs::create_directories(ghost / "objects");
    write_file(ghost / "HEAD", "ref: refs/heads/master\n");

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 0u);
    // The ghost is removed and reported even though there is no agent to migrate, and no other
    // output may appear.
    EXPECT_EQ(run.err,
              "tracked: removed Phase 23-era ghost .git/ at " + normalize_path(ghost) + "\n");
    EXPECT_FALSE(fs::exists(ghost));
}

TEST_F(Migration, GhostRepositoryThatIsALinkGoesAloneNotWhatItLeadsTo) {
    const TempDir outside;
    write_file(outside / "HEAD", "someone else's repository\n");
    std::error_code error;
    fs::create_directory_symlink(outside.path(), psyche_dir() / ".git", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 0u);
    // symlink_status looks at the entry itself, so a link left behind would count as existing even
    // if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(psyche_dir() / ".git")));
    EXPECT_EQ(read_file(outside / "HEAD"), "someone else's repository\n");
}

TEST_F(Migration, TargetThatCannotBeReplacedKeepsTheLegacyFile) {
    VORN_REQUIRE_GIT();
    create_repository();
    // Uses its own thread, as create_repository does, to leave the run under test its first
    // migration.
    on_fresh_thread([] { ASSERT_TRUE(ensure_agent_worktree("alpha")); });
    // A directory at the target's place defeats both the rename and the copy that is tried after
    // it. The second file, alpha.md, must still get through.
    fs::create_directory(agent_dir("alpha") / "daemon.log");
    const fs::path log = legacy("alpha.log");
    legacy("alpha.md", "context");

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 1u);
    EXPECT_THAT(run.err, HasSubstr("WARNING: cannot migrate " + log.string() +
                                   ": rename failed and copy failed ("));
    EXPECT_TRUE(fs::exists(log));
    // daemon.log is missing from the commit because the blocking directory is empty, and git does
    // not record empty directories.
    EXPECT_EQ(tree("a-alpha"), "info.json\nlive_context.md");
}

TEST_F(Migration, FailedCommitLeavesTheMovedFiles) {
    VORN_REQUIRE_GIT();
    create_repository();
    legacy("alpha.log", "log of alpha");
    // Installed after the repository exists, so that the refusal hits the migration's own commit
    // and not the setup.
    FakeGit git({FakeGit::when_any_arg("commit-tree").err("refused").exit(1)});

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 0u);
    EXPECT_THAT(run.err, HasSubstr("WARNING: migration commit failed for alpha: git failed: "
                                   "refused (files moved on disk but not committed)\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("migrated")));
    // The move is not undone when the commit fails: the content is in the worktree, and the branch
    // still has just its seed commit.
    EXPECT_EQ(read_file(agent_dir("alpha") / "daemon.log"), "log of alpha");
    EXPECT_TRUE(fs::exists(agent_dir("alpha") / "info.json"));
    EXPECT_FALSE(fs::exists(psyche_dir() / "alpha.log"));
    EXPECT_EQ(count("a-alpha"), "1");
}

TEST_F(Migration, FailedWorktreeLeavesTheLegacyFiles) {
    VORN_REQUIRE_GIT();
    create_repository();
    legacy("alpha.log");
    // Arguments count from 1. In "-C <repo> worktree add ..." the third is "worktree" and the
    // fourth is "add", so other git calls, including other worktree commands, don't match this
    // rule.
    FakeGit git({FakeGit::when_arg(3, "worktree").and_arg(4, "add").err("no room").exit(1)});

    const Outcome run = migrate(false);

    EXPECT_EQ(run.count, 0u);
    EXPECT_THAT(run.err, HasSubstr("WARNING: cannot create worktree for alpha: worktree add "
                                   "failed: no room (skipping migration for this agent)\n"));
    // The worktree must be made before any file is moved. Reversing that order would strand the
    // file without a place to go when git fails.
    EXPECT_TRUE(fs::exists(psyche_dir() / "alpha.log"));
    EXPECT_THAT(run.err, Not(HasSubstr("migrated")));
}

}  // namespace
