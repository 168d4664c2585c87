/*
 * Tests committing an agent's files from its worktree onto the agent's branch: what a commit must
 * hold, and what a refused or failed one must leave untouched. The fixture gives a test a fresh
 * home, the worktree of "tovik" on branch a-tovik, and a project repository as the current
 * directory. A typical test writes files into the worktree, calls commit_agent_payload, and reads
 * the outcome back with git: history through seed_dir(), index and HEAD through the worktree,
 * which has its own. Failures in the middle of a commit come from FakeGit rules that match a git
 * subcommand by its argument. Commit counts include the seed commit, so an untouched branch counts
 * "1".
 */
#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::common::tracked {

// Readable failure messages for comparisons of errors.
void PrintTo(const TrackedError& error, std::ostream* out) {
    *out << debug_string(error);
}

}  // namespace vorn::common::tracked

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using vorn::common::git::machine_name;
using vorn::common::tracked::commit_agent_payload;
using vorn::common::tracked::ensure_agent_worktree;
using vorn::common::tracked::kCommitEmail;
using vorn::common::tracked::kCommitName;
using vorn::common::tracked::kMaxIdLength;
using vorn::common::tracked::TrackedError;
using vorn::common::vornery::load_sync_settings;
using vorn::common::vornery::seed_dir;
using vorn::common::vornery::settings_path;
using vorn::common::vornery::SyncSettings;
using vorn::test::FakeGit;
using vorn::test::git_ok;
using vorn::test::read_file;
using vorn::test::ScopedCwd;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::TempHome;
using vorn::test::write_file;

// A fresh home with the worktree of "tovik", and the process inside a project
// repository so that the stamp has every line.
class PayloadCommit : public testing::Test {
  protected:
    // The order matters. The project's commit is made while the identity variables are still as
    // the test run set them, since it names no author of its own; commits made with git after this
    // point pass user.name and user.email with -c.
    void SetUp() override {
        VORN_REQUIRE_GIT();
        fs::create_directories(project_);
        git_ok(project_, {"init", "-q", "-b", "work"});
        // An empty commit is enough: the stamp needs a HEAD with a hash and a subject, not a file.
        git_ok(project_, {"commit", "-q", "--allow-empty", "-m", "first subject"});
        project_head_ = git_ok(project_, {"rev-parse", "HEAD"});
        cwd_.emplace(project_);
        // The identity must come from the commit's own options, not the environment.
        for (const char* name :
             {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
            identity_.emplace_back(name, std::nullopt);
        }
        auto worktree = ensure_agent_worktree("tovik");
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests may use
        // worktree_ without checking it.
        ASSERT_TRUE(worktree) << debug_string(worktree.error());
        worktree_ = *worktree;
    }

    // Project is the name of the repository's folder, and Branch is the one given to "git init
    // -b". The text has no newline at its end, because git_ok returns output without the last one.
    std::string expected_stamp() const {
        return "Machine: " + machine_name() +
               "\nProject: proj\nBranch: work\nHead-SHA: " + project_head_ +
               "\nHead-Subject: first subject";
    }
    // Names the branch instead of HEAD, so the answer is what the branch holds even when the
    // worktree's HEAD stands elsewhere.
    std::string branch_log(const char* format) const {
        return git_ok(seed_dir(), {"log", "-1", format, "a-tovik"});
    }
    // The number stays text, as git prints it. One commit on top of the seed gives "2".
    std::string commit_count() const {
        return git_ok(seed_dir(), {"rev-list", "--count", "a-tovik"});
    }
    // Lists files with their full paths, one to a line, in git's byte order. The seed commit adds
    // no path, so after a first commit of test.md the result is exactly "test.md".
    std::string tree() const {
        return git_ok(seed_dir(), {"ls-tree", "-r", "--name-only", "a-tovik"});
    }

    // Members are destroyed from last to first, so the guards for the environment and the current
    // directory end before the temporary folders they were used with.
    TempHome home_;
    TempDir scratch_;
    // Built from scratch_, which therefore has to be declared before it.
    fs::path project_ = scratch_ / "proj";
    std::string project_head_;
    // Optional because the project folder has to exist before the process can move into it, which
    // is not until SetUp runs.
    std::optional<ScopedCwd> cwd_;
    // A list builds its elements in place and never moves them, so a guard stays where it was made
    // while others are added.
    std::list<ScopedEnv> identity_;
    fs::path worktree_;
};

// The base case: the commit's parent, identity, message, tree and contents are checked one by one.
TEST_F(PayloadCommit, CommitsTheFileWithTheStoreIdentityAndTheStamp) {
    write_file(worktree_ / "test.md", "hello\n");
    const std::vector<std::string> files{"test.md"};
    auto committed = commit_agent_payload("tovik", files, "test commit");
    ASSERT_TRUE(committed) << debug_string(committed.error());

    EXPECT_EQ(commit_count(), "2");
    // The branch starts at main's seed commit, and the new commit sits directly on top of it.
    EXPECT_EQ(git_ok(seed_dir(), {"rev-parse", "a-tovik~1"}),
              git_ok(seed_dir(), {"rev-parse", "main"}));
    const std::string name(kCommitName);
    const std::string email(kCommitEmail);
    // Author and committer are both checked, because git takes them from separate settings and one
    // could be right while the other is not.
    EXPECT_EQ(branch_log("--format=%an|%ae|%cn|%ce"),
              name + "|" + email + "|" + name + "|" + email);
    EXPECT_EQ(branch_log("--format=%B"), "test commit\n\n" + expected_stamp());
    EXPECT_EQ(tree(), "test.md");
    // The file ends in a newline; it is missing here because git_ok drops it from the output.
    EXPECT_EQ(git_ok(seed_dir(), {"show", "a-tovik:test.md"}), "hello");

    // Sync is not enabled: nothing wired, nothing recorded.
    EXPECT_EQ(git_ok(worktree_, {"remote"}), "");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(PayloadCommit, ARebaseLeftHalfWayIsUndoneBeforeTheCommit) {
    // Both commits write x.md with different contents, which is what makes the rebase below stop
    // on a conflict.
    const auto commit = [&](const char* contents) {
        write_file(worktree_ / "x.md", contents);
        git_ok(worktree_, {"add", "x.md"});
        git_ok(worktree_, {"-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-q",
                           "-m", contents});
    };
    commit("ours");
    // The side branch starts at main, not at a-tovik, so "ours" and "theirs" each add x.md without
    // knowing of the other.
    git_ok(worktree_, {"switch", "-q", "-c", "side", "main"});
    commit("theirs");
    git_ok(worktree_, {"switch", "-q", "a-tovik"});
    // As a process killed in the middle of a pull leaves it: stopped, head detached.
    EXPECT_NE(vorn::test::git_in(worktree_, {"-c", "user.name=t", "-c", "user.email=t@localhost",
                                             "rebase", "side"})
                  .exit_code,
              0);
    // Guards the set-up: had the rebase gone through, the rest would pass without a recovery ever
    // being tried.
    ASSERT_TRUE(vorn::common::sync::gitdir_rebase_in_progress(worktree_));

    write_file(worktree_ / "n.md", "after\n");
    const std::vector<std::string> files{"n.md"};
    auto committed = commit_agent_payload("tovik", files, "after the rebase");
    ASSERT_TRUE(committed) << debug_string(committed.error());

    EXPECT_FALSE(vorn::common::sync::gitdir_rebase_in_progress(worktree_));
    EXPECT_EQ(git_ok(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovik");
    // "theirs" is absent and "ours" is still there: the rebase was undone, not carried on, and the
    // new commit went onto the branch as it was before.
    EXPECT_EQ(git_ok(seed_dir(), {"log", "--format=%s", "a-tovik"}),
              "after the rebase\nours\ninit: tracked seed");
    // The recovery is counted in the sync settings even though sync is not enabled here.
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

// Joining message, blank line and stamp without looking at the message would put two newlines
// before "Machine:".
TEST_F(PayloadCommit, EmptyMessageIsTheStampAlone) {
    write_file(worktree_ / "test.md", "x");
    const std::vector<std::string> files{"test.md"};
    auto committed = commit_agent_payload("tovik", files, "");
    ASSERT_TRUE(committed) << debug_string(committed.error());
    // As git's commit records "-m": no blank line before the stamp.
    EXPECT_EQ(branch_log("--format=%B"), expected_stamp());
}

TEST_F(PayloadCommit, FailedAddStopsBeforeTheCommit) {
    write_file(worktree_ / "test.md", "x");
    // The missing name stands between two files that exist, so the test covers a file named before
    // the failure as well as one named after it.
    const std::vector<std::string> files{"test.md", "missing.md", "later.md"};
    write_file(worktree_ / "later.md", "y");
    auto committed = commit_agent_payload("tovik", files, "m");

    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
    // The text has to carry git's complaint about the path, so the caller can tell which of the
    // three names was wrong.
    EXPECT_THAT(committed.error().text(), HasSubstr("missing.md"));
    EXPECT_EQ(commit_count(), "1");
    // What it staged is unstaged again; every file stays in the worktree.
    EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(read_file(worktree_ / "test.md"), "x");
    EXPECT_EQ(read_file(worktree_ / "later.md"), "y");
}

// The add went through and the commit itself did not, or the branch could not be
// moved onto it: what the add staged is unstaged (a sync would otherwise sweep it
// into the stash), what someone else had staged stays staged, and every file stays
// as it was written.
TEST_F(PayloadCommit, AFailedCommitStepUnstagesWhatItsAddStaged) {
    // notes.md is committed first so that the rounds below have one changed file and one new file.
    // Unstaging must put the branch's entry back for the first and drop the entry of the second.
    write_file(worktree_ / "notes.md", "first\n");
    const std::vector<std::string> first{"notes.md"};
    ASSERT_TRUE(commit_agent_payload("tovik", first, "first"));
    write_file(worktree_ / "theirs.md", "t");
    // Staged outside the commit call: this entry has to survive the clean-up in each round.
    git_ok(worktree_, {"add", "theirs.md"});

    // One way for the commit step to go wrong, given as the fake git rule that brings it about.
    struct Case {
        const char* name;
        FakeGit::Rule commit;
    };
    // The first two cases stop at commit-tree, before there is a commit. In the third the commit
    // object is made but update-ref cannot move the branch, so the branch must still show the old
    // tip.
    const std::vector<Case> cases{
        {"the commit fails",
         FakeGit::when_any_arg("commit-tree").err("fatal: no room\n").exit(128)},
        {"the commit outlasts its limit",
         FakeGit::when_any_arg("commit-tree").sleep(std::chrono::seconds(10))},
        {"the branch moved",
         FakeGit::when_any_arg("update-ref").err("fatal: cannot lock ref\n").exit(128)},
    };
    // The rounds share one worktree. Each has to leave the index as it found it, or the next would
    // start from a different state and its check for "theirs.md" alone would fail.
    for (const auto& [name, commit] : cases) {
        SCOPED_TRACE(name);
        write_file(worktree_ / "notes.md", "edited\n");
        write_file(worktree_ / "draft.md", "new\n");
        const std::vector<std::string> files{"notes.md", "draft.md"};
        {
            // The fake git lives just for this block, so the checks after it run without the rule.
            const FakeGit git({commit});
            ASSERT_FALSE(commit_agent_payload("tovik", files, "m"));
        }
        // The seed and "first"; no round may add a third.
        EXPECT_EQ(commit_count(), "2");
        EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "theirs.md");
        EXPECT_EQ(read_file(worktree_ / "notes.md"), "edited\n");
        EXPECT_EQ(read_file(worktree_ / "draft.md"), "new\n");
    }
}

TEST_F(PayloadCommit, APathSwitchingBetweenFileAndFolderIsCommittedWithEveryPathNamed) {
    // Removed side first, as a writer naming everything it touched would.
    fs::create_directories(worktree_ / "node");
    write_file(worktree_ / "node" / "x.md", "in a folder");
    const std::vector<std::string> first{"node/x.md"};
    ASSERT_TRUE(commit_agent_payload("tovik", first, "folder"));

    // An index cannot hold "node" and "node/x.md" at once, so the old entry has to go for the new
    // one to come in.
    fs::remove_all(worktree_ / "node");
    write_file(worktree_ / "node", "a file");
    // node/x.md can no longer even be looked up as a path, since its parent is now a file. It must
    // count as a deletion, not as an unknown name.
    const std::vector<std::string> to_file{"node/x.md", "node"};
    const auto filed = commit_agent_payload("tovik", to_file, "to file");
    ASSERT_TRUE(filed) << debug_string(filed.error());
    EXPECT_EQ(tree(), "node");

    fs::remove(worktree_ / "node");
    fs::create_directories(worktree_ / "node");
    write_file(worktree_ / "node" / "x.md", "a folder again");
    // The other way round, the removed file's name still exists on disk, but as a folder. Naming
    // "node" already covers node/x.md, and naming that again must do no harm.
    const std::vector<std::string> to_folder{"node", "node/x.md"};
    const auto foldered = commit_agent_payload("tovik", to_folder, "to folder");
    ASSERT_TRUE(foldered) << debug_string(foldered.error());
    EXPECT_EQ(tree(), "node/x.md");
    // Empty status means that branch, index and files agree, with no leftover of either form.
    EXPECT_EQ(git_ok(worktree_, {"status", "--porcelain"}), "");
}

TEST_F(PayloadCommit, RefusedCommitLeavesTheIndexAsItWas) {
    // Staged by someone else before: not this commit's to unstage.
    write_file(worktree_ / "theirs.md", "t");
    // A file equal to the branch's: git refuses a commit that changes nothing.
    write_file(worktree_ / "same.md", "s");
    const std::vector<std::string> files{"same.md"};
    ASSERT_TRUE(commit_agent_payload("tovik", files, "same"));
    // Staged after the first commit, so that commit cannot have picked it up.
    git_ok(worktree_, {"add", "theirs.md"});

    // The index does differ from the branch, by theirs.md, yet the call has to fail because the
    // one path it names is unchanged.
    ASSERT_FALSE(commit_agent_payload("tovik", files, "m"));
    EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "theirs.md");
}

// With no names given nothing is added, and the index as it stands becomes the commit.
TEST_F(PayloadCommit, EmptyListCommitsWhatIsStaged) {
    write_file(worktree_ / "staged.md", "x");
    git_ok(worktree_, {"add", "staged.md"});
    auto committed = commit_agent_payload("tovik", {}, "m");
    ASSERT_TRUE(committed) << debug_string(committed.error());
    EXPECT_EQ(tree(), "staged.md");

    // Nothing staged any more: git refuses, and no commit is made.
    auto again = commit_agent_payload("tovik", {}, "m");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), TrackedError::Kind::GitFailed);
    // The seed and the commit of staged.md; the refused second call adds nothing.
    EXPECT_EQ(commit_count(), "2");
}

TEST_F(PayloadCommit, IndexWrittenBackByAnotherGitNeverGivesACommitWithoutTheFile) {
    // Another git in this worktree staged its file and read the index; it writes
    // that index back between this add and this commit, as git's own commit does.
    write_file(worktree_ / "theirs.md", "t");
    git_ok(worktree_, {"add", "theirs.md"});
    // A linked worktree keeps its index in the repository's own folder under "worktrees", not next
    // to its files.
    const fs::path index = seed_dir() / "worktrees" / "tovik" / "index";
    const fs::path older = scratch_ / "older-index";
    // Taken after theirs.md was staged and before mine.md is, so putting it back wipes out what
    // the commit's own add did.
    fs::copy_file(index, older);
    // The rule puts the older index back at the moment commit-tree is called, and then lets the
    // real git run.
    const FakeGit git(
        {FakeGit::when_any_arg("commit-tree").write_file(index, read_file(older)).pass()});

    write_file(worktree_ / "mine.md", "m");
    const std::vector<std::string> files{"mine.md"};
    const auto committed = commit_agent_payload("tovik", files, "mine");
    // Both outcomes are accepted. What may not happen is success with mine.md absent from the
    // tree, or a failure that still moved the branch.
    if (committed) {
        EXPECT_THAT(tree(), HasSubstr("mine.md")) << "a commit reported as made lacks its file";
    } else {
        EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
        EXPECT_EQ(commit_count(), "1");
    }
}

TEST_F(PayloadCommit, NamesThatLookLikeOptionsAreStagedAsFiles) {
    write_file(worktree_ / "-A", "a");
    write_file(worktree_ / "--all", "b");
    // The bait: if "-A" or "--all" reached git as an option, this file would be staged too.
    write_file(worktree_ / "other.md", "c");
    const std::vector<std::string> files{"-A", "--all"};
    auto committed = commit_agent_payload("tovik", files, "m");
    ASSERT_TRUE(committed) << debug_string(committed.error());

    // "--all" comes before "-A" because git sorts by bytes and '-' is lower than 'A'.
    EXPECT_EQ(tree(), "--all\n-A");
    EXPECT_EQ(git_ok(worktree_, {"status", "--porcelain"}), "?? other.md");
}

TEST_F(PayloadCommit, CommitOutlastingItsLimitIsStopped) {
    FakeGit git({FakeGit::when_any_arg("commit-tree").sleep(std::chrono::seconds(10))});
    write_file(worktree_ / "test.md", "x");
    const std::vector<std::string> files{"test.md"};
    auto committed = commit_agent_payload("tovik", files, "m");

    ASSERT_FALSE(committed);
    // The whole error is compared, so a stop at the time limit has to be reported as such and not
    // as an ordinary failure of git.
    EXPECT_EQ(committed.error(), TrackedError::git_failed("git timed out"));
    EXPECT_EQ(commit_count(), "1");
}

// A HEAD the user moved off the branch goes back to it whenever no commit is left
// behind; the commit then lands on the branch.
TEST_F(PayloadCommit, ADetachedHeadGoesBackToTheBranchWhenNothingIsLeftBehind) {
    // A way of moving HEAD off the branch, with the length of the branch expected once the commit
    // is made.
    struct Case {
        const char* label;
        // Takes the worktree as an argument because each case runs in a home of its own, not in
        // the fixture's.
        std::function<void(const fs::path&)> move;
        const char* expected_count;  // commits on the branch after
    };
    // The seed, "first" and "m" make 3. A commit made while detached at the tip builds on the
    // branch, so the branch can move forward over it, which makes 4.
    const std::vector<Case> cases{
        {"detached at the branch's tip",
         [](const fs::path& at) {
             git_ok(at, {"checkout", "-q", "--detach"});
         },
         "3"},
        {"detached at an older commit",
         [](const fs::path& at) {
             // HEAD~1 is the seed commit, which the branch already contains, so leaving it loses
             // nothing.
             git_ok(at, {"checkout", "-q", "--detach", "HEAD~1"});
         },
         "3"},
        {"a commit made while detached",
         [](const fs::path& at) {
             git_ok(at, {"checkout", "-q", "--detach"});
             git_ok(at, {"-c", "user.name=u", "-c", "user.email=u@localhost", "commit", "-q",
                         "--allow-empty", "-m", "made while detached"});
         },
         "4"},
        {"on another branch",
         [](const fs::path& at) {
             git_ok(at, {"checkout", "-q", "main"});
         },
         "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Takes the place of the fixture's home for one round, so the counts start from the seed
        // again. commit_count and branch_log follow because they ask seed_dir() anew; worktree_
        // does not, hence the local worktree.
        TempHome home;
        auto worktree = ensure_agent_worktree("tovik");
        ASSERT_TRUE(worktree) << debug_string(worktree.error());
        write_file(*worktree / "first.md", "1");
        const std::vector<std::string> first{"first.md"};
        // Made before HEAD moves, so that the branch has an older commit to detach at.
        ASSERT_TRUE(commit_agent_payload("tovik", first, "first"));
        c.move(*worktree);

        write_file(*worktree / "test.md", "x");
        const std::vector<std::string> files{"test.md"};
        auto committed = commit_agent_payload("tovik", files, "m");
        ASSERT_TRUE(committed) << debug_string(committed.error());

        // symbolic-ref fails on a detached HEAD, so this proves that HEAD is attached again and
        // not merely at the same commit.
        EXPECT_EQ(git_ok(*worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovik");
        EXPECT_EQ(commit_count(), c.expected_count);
        EXPECT_EQ(branch_log("--format=%s"), "m");
    }
}

// Going back would orphan the commits made on the detached HEAD: nothing is
// committed, and the error says why.
TEST_F(PayloadCommit, AHeadThatCannotGoBackRefusesTheCommit) {
    // The first round commits on the branch and then detaches at its parent; the second commits
    // from there. Branch and HEAD now each hold a commit the other lacks, so neither can move
    // forward to the other.
    for (const char* subject : {"on the branch", "made while detached"}) {
        git_ok(worktree_, {"-c", "user.name=u", "-c", "user.email=u@localhost", "commit", "-q",
                           "--allow-empty", "-m", subject});
        if (std::string_view(subject) == "on the branch") {
            git_ok(worktree_, {"checkout", "-q", "--detach", "HEAD~1"});
        }
    }
    const auto detached = git_ok(worktree_, {"rev-parse", "HEAD"});
    write_file(worktree_ / "test.md", "x");
    const std::vector<std::string> files{"test.md"};

    auto committed = commit_agent_payload("tovik", files, "m");

    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), TrackedError::off_branch("a-tovik"));
    EXPECT_THAT(to_string(committed.error()), HasSubstr("nothing committed"));
    // HEAD must not move: it is what still leads to the commit made while detached.
    EXPECT_EQ(git_ok(worktree_, {"rev-parse", "HEAD"}), detached);
    EXPECT_EQ(branch_log("--format=%s"), "on the branch");
}

TEST_F(PayloadCommit, AnUnchangedFileIsNothingToCommit) {
    write_file(worktree_ / "test.md", "x");
    const std::vector<std::string> files{"test.md"};
    ASSERT_TRUE(commit_agent_payload("tovik", files, "m"));

    auto again = commit_agent_payload("tovik", files, "m");

    ASSERT_FALSE(again);
    // The error carries the path itself, from which the readable message below is made.
    EXPECT_EQ(again.error(), TrackedError::unchanged("test.md"));
    EXPECT_EQ(to_string(again.error()), "nothing to commit: test.md unchanged");
    EXPECT_EQ(commit_count(), "2");
}

// A deletion that another commit made first (as a sync brings one in) leaves the
// path nowhere: named again, it stages nothing and refuses nothing. A name no
// commit ever held is still refused (FailedAddStopsBeforeTheCommit).
TEST_F(PayloadCommit, APathDeletedAlreadyIsNothingToStage) {
    write_file(worktree_ / "gone.md", "x");
    const std::vector<std::string> gone{"gone.md"};
    ASSERT_TRUE(commit_agent_payload("tovik", gone, "adds gone"));
    fs::remove(worktree_ / "gone.md");
    // The same name now commits a deletion. After this the path is in neither the worktree, the
    // index nor the tip, and just the history knows it.
    ASSERT_TRUE(commit_agent_payload("tovik", gone, "deletes gone"));
    write_file(worktree_ / "new.md", "y");

    // The path that is gone comes first, so it must not stop the one after it from being staged.
    const std::vector<std::string> both{"gone.md", "new.md"};
    const auto committed = commit_agent_payload("tovik", both, "adds new");
    ASSERT_TRUE(committed) << debug_string(committed.error());
    EXPECT_EQ(tree(), "new.md");
    EXPECT_EQ(branch_log("--format=%s"), "adds new");

    const auto again = commit_agent_payload("tovik", gone, "deletes gone again");
    ASSERT_FALSE(again);
    // Named alone, the vanished path leaves nothing to commit and is reported like an unchanged
    // file, not as a failure of git.
    EXPECT_EQ(again.error(), TrackedError::unchanged("gone.md"));
    // The seed, "adds gone", "deletes gone" and "adds new".
    EXPECT_EQ(commit_count(), "4");
}

TEST_F(PayloadCommit, NamesAWindowsMachineCannotCheckOutAreRefusedBeforeAnythingIsStaged) {
    // A name and the words the error must give for it.
    struct Case {
        std::string path;
        std::string reason;
    };
    // Device names count in either letter case, with an extension, and as a folder on the way to a
    // file. A name with several forbidden characters is reported for the first: "a|b<c>.md" holds
    // '|'.
    std::vector<Case> cases{
        {"notes: day 1.md", "holds ':'"},
        {"CON.md", "names the device CON"},
        {"aux", "names the device AUX"},
        {"com1.txt/x.md", "folder \"com1.txt\" names the device COM1"},
        {"nul.json", "names the device NUL"},
        {"trailing.", "ends in a dot"},
        {"trailing ", "ends in a space"},
        {"why?.md", "holds '?'"},
        {"a|b<c>.md", "holds '|'"},
    };
#ifndef _WIN32
    // On Windows a backslash parts folders, and none of these files can be made:
    // there the names are refused all the same.
    cases.push_back({"back\\slash.md", "holds '\\'"});
    cases.push_back({"tab\there.md", "holds the control character U+0009"});
    // The files are really made here, so a refusal cannot come from a path that does not exist.
    for (const auto& c : cases) {
        fs::create_directories((worktree_ / c.path).parent_path());
        write_file(worktree_ / c.path, c.path);
    }
#endif
    write_file(worktree_ / "ok.md", "fine");
    // A fine name goes first in the list: it must not be staged on the way to the bad ones.
    std::vector<std::string> files{"ok.md"};
    std::string expected;
    for (const auto& c : cases) {
        files.push_back(c.path);
        // One message lists the refused paths in the order they were named, joined by commas, such
        // as "CON.md" (names the device CON), "aux" (names the device AUX).
        expected += (expected.empty() ? "" : ", ") + vorn::common::tracked::quoted(c.path) + " (" +
                    c.reason + ")";
    }

    const auto committed = commit_agent_payload("tovik", files, "m");

    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), TrackedError::unportable_paths(expected));
    EXPECT_EQ(to_string(committed.error()),
              "nothing committed: not every platform can hold " + expected);
    EXPECT_EQ(commit_count(), "1");
    EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
    // ok.md is still untracked, so the refusal came before any staging.
    EXPECT_THAT(git_ok(worktree_, {"status", "--porcelain"}), HasSubstr("?? ok.md"));
}

// Where the file system tells them apart, a second spelling of a path or a folder
// of the tree (in letter case, or composed where the tree's is decomposed) is
// refused; where it does not, the two are one file, which git commits under the
// tree's spelling.
TEST_F(PayloadCommit, APathThatMeetsOneOfTheTreeInAnotherSpellingIsRefused) {
    // A file and a folder in the spelling the tree gets first, and the same two in the spelling a
    // later commit uses.
    struct Case {
        std::string how;
        std::string file;
        std::string other_file;
        std::string folder;
        std::string other_folder;
    };
    // The text in "how" goes word for word into the expected error. In the second case the tree
    // gets the decomposed spelling and the later commit names the composed one.
    const std::vector<Case> cases{
        {"letter case", "Notes.md", "notes.md", "Docs", "docs"},
        {"Unicode normalization (composed or decomposed letters)", "cafe\xCC\x81.md",
         "caf\xC3\xA9.md", "U\xCC\x88mlaut", "\xC3\x9Cmlaut"},
    };
    // Converts from UTF-8 explicitly, because on Windows a path built from a plain string would be
    // read in the system's code page.
    const auto at = [&](const std::string& path) {
        return worktree_ / vorn::common::os_text::path_from_utf8_lossy(path);
    };
    // Names beyond ASCII as they are, not quoted.
    const auto listed = [] {
        return git_ok(seed_dir(),
                      {"-c", "core.quotepath=off", "ls-tree", "-r", "--name-only", "a-tovik"});
    };
    // Kept across the cases, which commit onto one branch. The set sorts by bytes as git does, so
    // its joined text can be compared with git's listing directly.
    std::set<std::string> in_tree;
    const auto tree_of = [](const std::set<std::string>& paths) {
        std::string joined;
        for (const auto& path : paths) {
            joined += (joined.empty() ? "" : "\n") + path;
        }
        return joined;
    };
    // Starts at the seed commit and goes up with each commit that is meant to succeed.
    int commits = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::create_directories(at(c.folder));
        write_file(at(c.file), "first");
        write_file(at(c.folder + "/a.md"), "a");
        const std::vector<std::string> first{c.file, c.folder + "/a.md"};
        ASSERT_TRUE(commit_agent_payload("tovik", first, "first"));
        ++commits;
        in_tree.insert(first.begin(), first.end());

        fs::create_directories(at(c.other_folder));
        write_file(at(c.other_file), "second");
        write_file(at(c.other_folder + "/b.md"), "b");
        const std::vector<std::string> files{c.other_file, c.other_folder + "/b.md"};
        const auto committed = commit_agent_payload("tovik", files, "second");

        std::error_code error;
        // Asks the file system itself whether both spellings reach one file, instead of guessing
        // from the platform. With the error argument, a failed lookup gives false and does not
        // throw.
        if (fs::equivalent(at(c.file), at(c.other_file), error)) {
            ASSERT_TRUE(committed) << debug_string(committed.error());
            ++commits;
            // Just b.md is a new path, and it belongs under the folder's first spelling. The file
            // keeps its old name and gets the contents "second".
            in_tree.insert(c.folder + "/b.md");
            EXPECT_EQ(listed(), tree_of(in_tree));
            EXPECT_EQ(git_ok(seed_dir(), {"show", "a-tovik:" + c.file}), "second");
            continue;
        }
        ASSERT_FALSE(committed);
        const auto quoted = vorn::common::tracked::quoted;
        // The file is refused for its own name. b.md clashes with nothing itself and is refused
        // for the folder it lies in, so its reason names both spellings of the folder.
        EXPECT_EQ(committed.error(),
                  TrackedError::unportable_paths(quoted(c.other_file) + " (differs only in " +
                                                 c.how + " from " + quoted(c.file) + "), " +
                                                 quoted(c.other_folder + "/b.md") + " (folder " +
                                                 quoted(c.other_folder) + " differs only in " +
                                                 c.how + " from " + quoted(c.folder) + ")"));
        EXPECT_EQ(commit_count(), std::to_string(commits));
        EXPECT_EQ(listed(), tree_of(in_tree));
        EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");
    }
}

// Only what the commit brings in counts: under a folder, what git would stage
// there (no ignored file, no file it holds already unchanged); and a path the tree
// held before (made by git alone) may go, or change its letter case.
TEST_F(PayloadCommit, OnlyWhatTheCommitBringsInIsLookedAt) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows file system cannot hold the names this needs";
#endif
    write_file(worktree_ / "old: name.md", "old");
    write_file(worktree_ / "Notes.md", "notes");
    fs::create_directories(worktree_ / "dir" / "sub");
    write_file(worktree_ / "dir" / "kept?.md", "kept");
    // Plain git does not check names this way, so it puts into the tree names that
    // commit_agent_payload would refuse to bring in.
    git_ok(worktree_, {"add", "--", "old: name.md", "Notes.md", "dir/kept?.md"});
    git_ok(worktree_, {"-c", "user.name=u", "-c", "user.email=u@localhost", "commit", "-q", "-m",
                       "by git alone"});
    write_file(worktree_ / ".gitignore", "*.log\n");
    write_file(worktree_ / "dir" / "ok.md", "ok");
    // Holds a ':' but matches "*.log", so git would not stage it and it must not be reported.
    write_file(worktree_ / "dir" / "skipped: ignored.log", "ignored");
    write_file(worktree_ / "dir" / "sub" / "what?.md", "asked");
    // The folder is written with "./" and a closing slash on purpose; the error below still gives
    // the path as the tree would spell it.
    const std::vector<std::string> folder{".gitignore", "./dir/"};

    const auto refused = commit_agent_payload("tovik", folder, "m");
    ASSERT_FALSE(refused);
    // One path is reported: kept?.md holds a '?' as well, but is in the tree unchanged.
    EXPECT_EQ(refused.error(), TrackedError::unportable_paths("\"dir/sub/what?.md\" (holds '?')"));
    EXPECT_EQ(git_ok(worktree_, {"diff", "--cached", "--name-only"}), "");

    fs::remove(worktree_ / "dir" / "sub" / "what?.md");
    fs::remove(worktree_ / "old: name.md");
    // Both spellings are named in the commit below. They do not clash, because Notes.md leaves the
    // tree in the same commit that brings in notes.md.
    fs::rename(worktree_ / "Notes.md", worktree_ / "notes.md");
    const std::vector<std::string> files{".gitignore", "./dir/", "old: name.md", "Notes.md",
                                         "notes.md"};
    const auto committed = commit_agent_payload("tovik", files, "m");
    ASSERT_TRUE(committed) << debug_string(committed.error());
    // kept?.md stays in the tree, while "old: name.md" could be deleted despite its name.
    EXPECT_EQ(tree(), ".gitignore\ndir/kept?.md\ndir/ok.md\nnotes.md");
}

// With sync enabled the branch is handed to the sync engine, but only after a
// commit that succeeded.
class PayloadCommitWithSync : public PayloadCommit {
  protected:
    void SetUp() override {
        PayloadCommit::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the lines
        // below would go on with worktree_ still empty.
        if (IsSkipped()) {
            return;
        }
        // Written after the base SetUp, so the worktree is made with sync still off.
        write_file(settings_path(), R"({"sync":{"state":"enabled"}})");
        write_file(worktree_ / "test.md", "x");
    }

    // Looks for the whole command line among the recorded calls, so a push from another directory
    // or with other arguments does not count.
    bool pushed(const FakeGit& git) const {
        const std::string push =
            "-C " + vorn::common::vornery::agent_dir("tovik").string() + " push origin a-tovik";
        for (const std::string& call : git.calls()) {
            if (call == push) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(PayloadCommitWithSync, SyncFollowsASuccessfulCommit) {
    // No rules are needed: the object is here to record the calls. It has to exist before the
    // commit so that the push is among them.
    FakeGit git;
    const std::vector<std::string> files{"test.md"};
    ASSERT_TRUE(commit_agent_payload("tovik", files, "m"));
    EXPECT_TRUE(pushed(git));
}

TEST_F(PayloadCommitWithSync, NoSyncAfterAFailedCommit) {
    FakeGit git;
    // test.md from SetUp is deliberately not named; the one name given does not exist, so the add
    // fails.
    const std::vector<std::string> files{"missing.md"};
    ASSERT_FALSE(commit_agent_payload("tovik", files, "m"));
    EXPECT_FALSE(pushed(git));
    for (const std::string& call : git.calls()) {
        // The spaces on both sides make this match a subcommand and not a part of some path.
        EXPECT_THAT(call, testing::Not(HasSubstr(" fetch ")));
        EXPECT_THAT(call, testing::Not(HasSubstr(" stash ")));
    }
}

// A commit on the remote turns memory.md into a link to a file outside the home.
// The sync, and an ensure that checks the branch out afresh, leave a plain file
// holding the link's target: the next write and commit stay in the store.
TEST_F(PayloadCommit, ALinkFromTheRemoteNeverLeadsAWriteOutOfTheStore) {
    const auto origin = scratch_ / "origin.git";
    git_ok(scratch_.path(), {"init", "-q", "--bare", origin.string()});
    // dump() adds the quotes and escapes the path, which matters for the backslashes of a Windows
    // path.
    write_file(settings_path(), R"({"sync":{"state":"enabled","remote_url":)" +
                                    nlohmann::json(origin.string()).dump() + "}}");
    write_file(worktree_ / "memory.md", "remembered\n");
    const std::vector<std::string> memory{"memory.md"};
    // With sync enabled this also pushes a-tovik to the new remote; the clone below needs the
    // branch to be there.
    ASSERT_TRUE(commit_agent_payload("tovik", memory, "memory"));

    const auto outside = scratch_ / "outside.md";
    write_file(outside, "outside the home\n");
    const auto elsewhere = scratch_ / "elsewhere";
    git_ok(scratch_.path(), {"clone", "-q", "-b", "a-tovik", origin.string(), elsewhere.string()});
    const auto target = outside.string();
    // Git stores a link as a blob holding the target's path. Writing that text to a plain file,
    // without a newline, gives the blob without needing a file system that can make links.
    write_file(scratch_ / "target", target);
    const auto link =
        git_ok(elsewhere, {"hash-object", "-w", "--", (scratch_ / "target").string()});
    // Mode 120000 marks the entry as a link. The path is already in the index, so its entry is
    // replaced without "--add".
    git_ok(elsewhere, {"update-index", "--cacheinfo", "120000," + link + ",memory.md"});
    git_ok(elsewhere, {"-c", "user.name=elsewhere", "-c", "user.email=elsewhere@localhost",
                       "commit", "-q", "-m", "memory.md leads out"});
    git_ok(elsewhere, {"push", "-q", "origin", "a-tovik"});

    const auto synced = vorn::common::sync::sync_pull("a-tovik", worktree_);
    ASSERT_TRUE(synced);
    const auto expect_plain_file = [&](const std::string& when) {
        // symlink_status looks at the entry itself. The contents are checked as well: read through
        // a link, they would be "outside the home" and not the target's path.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(worktree_ / "memory.md"))) << when;
        EXPECT_EQ(read_file(worktree_ / "memory.md"), target) << when;
    };
    expect_plain_file("after the sync");
    // With the folder gone, the ensure has to write the files out again from the branch, a second
    // way for the link to reach the disk.
    fs::remove_all(worktree_);
    ASSERT_TRUE(ensure_agent_worktree("tovik"));
    expect_plain_file("after the ensure");

    // The write that would land in outside.md if memory.md were a link.
    write_file(worktree_ / "memory.md", "new memory\n");
    ASSERT_TRUE(commit_agent_payload("tovik", memory, "new memory"));
    EXPECT_EQ(read_file(outside), "outside the home\n");
    // Read from the remote, so this also shows that the commit after the link was pushed.
    EXPECT_EQ(git_ok(origin, {"cat-file", "blob", "a-tovik:memory.md"}), "new memory");
}

// Does without the fixture, whose SetUp runs git and creates the seed; here neither may happen.
TEST(PayloadCommitInvalidId, FailsBeforeAnyGitRuns) {
    TempHome home;
    FakeGit git;
    const std::vector<std::string> files{"test.md"};
    // One byte past the limit: its lock and ref files could still be made.
    const std::string too_long(kMaxIdLength + 1, 'a');
    // Empty, a space, a slash, a letter beyond ASCII, a punctuation mark, and one byte too many:
    // each breaks the rule for ids in a different way.
    for (const std::string& id : {std::string(), std::string("a b"), std::string("x/y"),
                                  std::string("\xC3\xA9"), std::string("tovik!"), too_long}) {
        auto committed = commit_agent_payload(id, files, "m");
        ASSERT_FALSE(committed) << id;
        EXPECT_EQ(committed.error(), TrackedError::invalid_id(id));
    }
    EXPECT_TRUE(git.calls().empty());
    // Even the store's folder is not created, so the id is checked before anything is set up for
    // it.
    EXPECT_FALSE(fs::exists(seed_dir()));
}

}  // namespace
