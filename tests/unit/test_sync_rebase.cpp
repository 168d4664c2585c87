// Finding a rebase left half-way, in a worktree's own .git directory or through
// a linked worktree's .git file, and aborting it.
#include "core/home/settings.hpp"
#include "test_sync_fixture.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace sync = vorn::common::sync;
namespace vornery = vorn::common::vornery;
using vorn::test::FakeGit;
using vorn::test::git_in;
using vorn::test::git_ok;
using vorn::test::TempDir;
using vorn::test::TempHome;
using vorn::test::write_file;
using namespace vorn::test::sync_fixture;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(GitdirRebaseInProgress, ReadsTheLinkedWorktreesGitFile) {
    // {STATE} holds rebase-apply, {FILE} a plain file named rebase-merge, {PLAIN} nothing.
    struct Case {
        const char* label;
        std::string contents;
        bool expected;
    };
    const std::vector<Case> cases{
        {"absolute path", "gitdir: {STATE}\n", true},
        {"no line feed at the end", "gitdir: {STATE}", true},
        {"entry of any kind", "gitdir: {FILE}\n", true},
        {"second line names it", "gitdir: {PLAIN}\ngitdir: {STATE}\n", true},
        {"white space and CRLF", " \t gitdir: \t{STATE}  \r\n", true},
        {"relative to the .git file", "gitdir: ../state\n", true},
        {"no rebase state", "gitdir: {PLAIN}\n", false},
        {"missing directory", "gitdir: {PLAIN}/gone\n", false},
        {"no gitdir key", "gitdir {STATE}\nworktree: {STATE}\n", false},
        {"empty gitdir", "gitdir:\n", false},
        {"NUL cuts no path short", "gitdir: {PLAIN}" + std::string(1, '\0') + "\n", false},
        {"not UTF-8", "gitdir: {STATE}\n\xff\xfe\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const auto worktree = root / "wt";
        fs::create_directories(worktree);
        fs::create_directories(root / "state" / "rebase-apply");
        fs::create_directories(root / "file");
        write_file(root / "file" / "rebase-merge", "");
        fs::create_directories(root / "plain");
        // A rebase directory in the worktree itself must not be mistaken for one
        // in the git directory.
        fs::create_directories(worktree / "rebase-merge");
        auto contents = replace_all(c.contents, "{STATE}", (root / "state").string());
        contents = replace_all(contents, "{FILE}", (root / "file").string());
        contents = replace_all(contents, "{PLAIN}", (root / "plain").string());
        write_file(worktree / ".git", contents);
        EXPECT_EQ(sync::gitdir_rebase_in_progress(worktree), c.expected);
    }
}

TEST(GitdirRebaseInProgress, IgnoresAGitDirectoryAndAMissingEntry) {
    TempDir root;
    fs::create_directories(root / "repo" / ".git" / "rebase-merge");
    fs::create_directories(root / "bare");
    EXPECT_FALSE(sync::gitdir_rebase_in_progress(root / "repo"));
    EXPECT_FALSE(sync::gitdir_rebase_in_progress(root / "bare"));
    EXPECT_FALSE(sync::gitdir_rebase_in_progress(root / "absent"));
}

// What abort_interrupted_rebase did: its answer, the git calls it made, the count.
struct AbortRun {
    bool answer;
    std::vector<std::string> calls;
    std::uint32_t recovered_aborts;
};

AbortRun run_abort(const fs::path& worktree) {
    FakeGit git;
    const bool answer = sync::abort_interrupted_rebase(worktree);
    return {answer, git.calls(), vornery::load_sync_settings().recovered_aborts};
}

TEST(AbortInterruptedRebase, DoesNothingWithoutRebaseState) {
    VORN_REQUIRE_GIT();
    TempHome home;
    TempDir root;
    const auto worktree = make_worktree(root.path(), "wt");
    const auto run = run_abort(worktree);
    EXPECT_FALSE(run.answer);
    EXPECT_TRUE(run.calls.empty());
    EXPECT_FALSE(file_exists(vornery::settings_path()));
}

TEST(AbortInterruptedRebase, AbortsOnceAndCountsEvenWhenGitRefuses) {
    VORN_REQUIRE_GIT();
    // Leftover rebase directories: git has no real rebase to abort, the attempt
    // is counted all the same, and the state it could not undo is quit.
    const std::vector<std::string> layouts{".git dir", ".git file"};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout);
        TempHome home;
        auto before = enabled("/srv/remote.git");
        before.recovered_aborts = 7;
        before.consecutive_failures = 2;
        save(before);
        TempDir root;
        const auto worktree = make_worktree(root.path(), "wt");
        if (layout == ".git dir") {
            fs::create_directories(worktree / ".git" / "rebase-merge");
        } else {
            fs::rename(worktree / ".git", root / "moved.git");
            fs::create_directories(root / "moved.git" / "rebase-apply");
            write_file(worktree / ".git", "gitdir: " + (root / "moved.git").string() + "\n");
        }

        const auto run = run_abort(worktree);
        EXPECT_TRUE(run.answer);
        // What was written since the stop is read first, so that the undo cannot take it.
        const auto read = "-C " + worktree.string() + " --literal-pathspecs ";
        EXPECT_EQ(run.calls, (std::vector<std::string>{
                                 read + "ls-files -u -z", read + "diff --name-only --no-renames -z",
                                 read + "ls-files -z --others --exclude-standard",
                                 "-C " + worktree.string() + " rebase --abort",
                                 "-C " + worktree.string() + " rebase --quit"}));
        auto expected = before;
        expected.recovered_aborts = 8;
        EXPECT_EQ(vornery::load_sync_settings(), expected);
    }
}

TEST(CountAbortedRebase, Saturates) {
    TempHome home;
    auto settings = enabled(std::nullopt);
    settings.recovered_aborts = std::numeric_limits<std::uint32_t>::max() - 1;
    save(settings);
    sync::count_aborted_rebase();
    sync::count_aborted_rebase();
    EXPECT_EQ(vornery::load_sync_settings().recovered_aborts,
              std::numeric_limits<std::uint32_t>::max());
}

TEST(AbortInterruptedRebase, AbortsARealConflictInALinkedWorktree) {
    VORN_REQUIRE_GIT();
    TempHome home;
    TempDir root;
    const auto repo = make_worktree(root.path(), "repo");
    git_ok(repo, {"checkout", "-q", "-b", "upstream"});
    commit_file(repo, "f.txt", "upstream\n", "upstream change");
    git_ok(repo, {"checkout", "-q", "-b", "mine", std::string(kBranch)});
    commit_file(repo, "f.txt", "mine\n", "my change");
    git_ok(repo, {"checkout", "-q", std::string(kBranch)});
    const auto linked = root / "linked";
    git_ok(repo, {"worktree", "add", "-q", linked.string(), "mine"});
    const auto mine = git_ok(linked, {"rev-parse", "HEAD"});

    const auto stopped = git_in(linked, {"rebase", "upstream"});
    ASSERT_NE(stopped.exit_code, 0) << "the rebase was meant to stop on a conflict";
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    ASSERT_TRUE(sync::gitdir_rebase_in_progress(linked));

    EXPECT_TRUE(sync::abort_interrupted_rebase(linked));
    EXPECT_FALSE(sync::gitdir_rebase_in_progress(linked));
    EXPECT_EQ(git_ok(linked, {"symbolic-ref", "--short", "HEAD"}), "mine");
    EXPECT_EQ(git_ok(linked, {"rev-parse", "HEAD"}), mine);
    EXPECT_EQ(git_ok(linked, {"status", "--porcelain"}), "");
    EXPECT_EQ(vornery::load_sync_settings().recovered_aborts, 1U);
}

}  // namespace
