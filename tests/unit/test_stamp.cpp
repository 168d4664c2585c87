/*
 * Checks what MachineStamp gathers about a folder and how it renders the result. Most tests build
 * a temporary folder or repository, call collect() on it, then compare the fields or the rendered
 * text. The machine name comes from COMPUTERNAME, which ScopedEnv pins where a test depends on it,
 * and git is either the real one, absent from the path, or a fake with planned answers. The
 * warning about git is printed once per process, so the tests that look at it run their body in a
 * child process and hand the verdict back through its exit code.
 */
#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::common::git {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Compared with testing::Eq against the child's whole stderr, so a second copy of the warning, or
// other output beside it, fails the test as surely as a missing one.
const std::string kNoGitWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

std::string repeat(std::string_view text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) {
        result += text;
    }
    return result;
}

// A repository at dir/name on branch "trunk", with one commit per subject.
fs::path make_repo(const TempDir& dir, const std::string& name) {
    // The project name a stamp reports for this repository is the last part of this path, so
    // `name` is what tests expect back. The branch has no commit yet; HEAD resolves only after
    // commit() has run.
    const auto repo = dir / name;
    fs::create_directories(repo / "sub");
    test::git_ok(repo, {"init", "-q", "-b", "trunk"});
    return repo;
}

void commit(const fs::path& repo, const std::string& subject) {
    test::git_ok(repo, {"commit", "-q", "--allow-empty", "-m", subject});
}

TEST(MachineStamp, WithoutGitStampsMachineAndProjectAndWarnsOnce) {
    // A fresh process, so that no earlier test has used up the warning.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An expectation that fails in the child would not reach the parent, hence the plain
    // comparison and exit code 1. The inner braces end before std::exit(0), because std::exit runs
    // no destructors of local objects: without them the temporary folder would be left behind.
    EXPECT_EXIT(
        {
            {
                const ScopedEnv machine("COMPUTERNAME", "box");
                const TempDir dir;
                fs::create_directory(dir / "my-project");
                const test::NoGitOnPath no_git;
                const auto first = MachineStamp::collect(dir / "my-project");
                const auto second = MachineStamp::collect(dir / "my-project");
                const bool as_expected =
                    first.render(false) == "Machine: box\nProject: my-project" && !first.branch &&
                    !first.head_sha && !first.head_subject &&
                    second.render(false) == first.render(false);
                if (!as_expected) {
                    std::exit(1);
                }
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Eq(kNoGitWarning));
}

// Git that answers "no repository here" or "no commit yet" ran fine: only a git
// that did not start or did not finish is worth a warning. Each case runs in a
// fresh process, which has not used up its one warning.
TEST(MachineStamp, WarnsOnlyWhenGitCouldNotAnswer) {
    VORN_REQUIRE_GIT();
    // In this style GoogleTest starts the test binary again for each EXPECT_EXIT, so a warning
    // printed in the parent, or for an earlier row, cannot have used up the child's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Around : std::uint8_t { PlainFolder, RepositoryWithoutCommits, HangingGit };
    const struct {
        const char* name;
        Around around;
        std::string warning;
    } cases[] = {
        {"a folder outside any repository", Around::PlainFolder, ""},
        {"a repository without commits", Around::RepositoryWithoutCommits, ""},
        {"a git that outlives the limit", Around::HangingGit, kNoGitWarning},
    };
    for (const auto& [name, around, warning] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                {
                    const TempDir dir;
                    const ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().string());
                    const auto folder = dir / "work";
                    fs::create_directory(folder);
                    std::optional<test::FakeGit> hanging;
                    if (around == Around::RepositoryWithoutCommits) {
                        test::git_ok(folder, {"init", "-q"});
                    } else if (around == Around::HangingGit) {
                        // With no rules, the fallback answers every call by sleeping 30 seconds,
                        // far beyond the 500 ms the warning speaks of.
                        hanging.emplace(std::vector<test::FakeGit::Rule>{},
                                        test::FakeGit::always().sleep(std::chrono::seconds(30)));
                    }
                    const auto stamp = MachineStamp::collect(folder);
                    if (stamp.project != "work" || stamp.head_sha || stamp.head_subject) {
                        std::exit(1);
                    }
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0), testing::Eq(warning));
    }
}

TEST(MachineStamp, DirectoryOutsideAnyRepositoryIsNamedAfterItself) {
    const ScopedEnv machine("COMPUTERNAME", "box");
    const TempDir dir;
    fs::create_directory(dir / "plain dir");
    // Stops git from searching upwards into the temporary folder and beyond, so a repository that
    // happens to enclose it cannot lend its name or branch.
    const ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().string());
    const auto stamp = MachineStamp::collect(dir / "plain dir");
    EXPECT_EQ(stamp.machine, "box");
    EXPECT_EQ(stamp.project, "plain dir");
    EXPECT_EQ(stamp.branch, std::nullopt);
    EXPECT_EQ(stamp.head_sha, std::nullopt);
    EXPECT_EQ(stamp.head_subject, std::nullopt);
    EXPECT_EQ(stamp.render(false), "Machine: box\nProject: plain dir");

    // Trailing separators and "." do not count as components; "." alone has none.
    EXPECT_EQ(MachineStamp::collect(dir.path() / "plain dir" / "").project, "plain dir");
    EXPECT_EQ(MachineStamp::collect(dir.path() / "plain dir" / ".").project, "plain dir");
    // A path ending in ".." is not resolved to the folder it leads to; it yields no name, and with
    // no repository to ask the project becomes "unknown".
    EXPECT_EQ(MachineStamp::collect(dir.path() / "plain dir" / "..").project, "unknown");
}

TEST(MachineStamp, RepositoryGivesProjectBranchHeadAndSubject) {
    VORN_REQUIRE_GIT();
    const ScopedEnv machine("COMPUTERNAME", "box");
    const TempDir dir;
    const auto repo = make_repo(dir, "the-project");
    commit(repo, "Add things");
    const auto head = test::git_ok(repo, {"rev-parse", "HEAD"});

    // Collected from a subfolder on purpose: the project must be the repository's top level, not
    // "sub".
    const auto stamp = MachineStamp::collect(repo / "sub");
    EXPECT_EQ(stamp.project, "the-project");
    EXPECT_EQ(stamp.branch, "trunk");
    EXPECT_EQ(stamp.head_sha, head);
    EXPECT_EQ(stamp.head_subject, "Add things");
    EXPECT_EQ(stamp.render(false), "Machine: box\nProject: the-project\nBranch: trunk\nHead-SHA: " +
                                       head + "\nHead-Subject: Add things");
    EXPECT_EQ(stamp.render(true),
              "Machine: box\nBranch: trunk\nHead-SHA: " + head + "\nHead-Subject: Add things");
}

TEST(MachineStamp, DetachedHeadIsStampedAsBranchHead) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    const auto repo = make_repo(dir, "detached");
    commit(repo, "one");
    test::git_ok(repo, {"checkout", "-q", "--detach"});
    const auto stamp = MachineStamp::collect(repo);
    EXPECT_EQ(stamp.branch, "HEAD");
    EXPECT_THAT(stamp.render(false), testing::HasSubstr("\nBranch: HEAD\n"));
}

TEST(MachineStamp, LongSubjectsAreShortenedByScalarValues) {
    VORN_REQUIRE_GIT();
    // Two-byte letters, so that counting bytes would cut in the wrong place.
    const std::string letter = "\xC3\xA9";
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string subject;
        std::string expected;
    };
    // The limit is 72 scalar values, and the ellipsis comes on top of them. 72 two-byte letters
    // are 144 bytes and stay whole; 73 lose one letter and gain the ellipsis. The last row has 72
    // scalar values in 73 bytes, so a limit in bytes would wrongly shorten it.
    const std::vector<Case> cases = {
        {repeat(letter, 72), repeat(letter, 72)},
        {repeat(letter, 73), repeat(letter, 72) + ellipsis},
        {repeat("x", 100), repeat("x", 72) + ellipsis},
        {repeat("y", 71) + letter, repeat("y", 71) + letter},
    };
    const TempDir dir;
    const auto repo = make_repo(dir, "subjects");
    for (const auto& [subject, expected] : cases) {
        commit(repo, subject);
        EXPECT_EQ(MachineStamp::collect(repo).head_subject, expected) << subject;
    }
}

TEST(MachineStamp, RenderTakesFirstLinesWithoutTrailingWhiteSpace) {
    // Filled in by hand, so render() is tested without git. "first line  \r\nsecond" is cut at the
    // line feed, then loses the carriage return and both spaces. An empty subject still gets its
    // line, while a field without a value gets none, as `bare` shows.
    const MachineStamp stamp{.machine = "first line  \r\nsecond",
                             .project = "proj\t",
                             .branch = "br \n x",
                             .head_sha = "abc\r",
                             .head_subject = ""};
    EXPECT_EQ(stamp.render(false),
              "Machine: first line\nProject: proj\nBranch: br\nHead-SHA: abc\nHead-Subject: ");
    const MachineStamp bare{.machine = "m", .project = "p"};
    EXPECT_EQ(bare.render(true), "Machine: m");
}

TEST(MachineStamp, MultiLineComputerNameIsKeptWholeAndRenderedFirstLine) {
    const ScopedEnv machine("COMPUTERNAME", "HOST-1\nextra");
    const TempDir dir;
    const auto stamp = MachineStamp::collect(dir.path());
    EXPECT_EQ(stamp.machine, "HOST-1\nextra");
    EXPECT_THAT(stamp.render(false), testing::StartsWith("Machine: HOST-1\nProject: "));
}

TEST(MachineStamp, CurrentStampsTheWorkingDirectory) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    const auto repo = make_repo(dir, "cwd-project");
    commit(repo, "here");
    // The working directory belongs to the whole process, so it is put back before the checks, and
    // before the temporary folder it points into is removed.
    const auto previous = fs::current_path();
    fs::current_path(repo / "sub");
    const auto stamp = MachineStamp::current();
    fs::current_path(previous);
    EXPECT_EQ(stamp.project, "cwd-project");
    EXPECT_EQ(stamp.head_subject, "here");
}

TEST(MachineStamp, ProjectIsTheLastComponentOfTheTopLevelGitReports) {
    // Both slashes separate components, whatever the platform. A top level with no usable last
    // component, such as a root, a bare drive, a path ending in ".." or a network share itself,
    // falls back to the stamped folder's own name.
    struct Case {
        std::string top_level;
        std::string project;
    };
    // The stamped directory is named "fallback".
    const std::vector<Case> cases = {
        {"/home/me/repo", "repo"},
        {"C:/Users/me/repo", "repo"},
        {"C:\\Users\\me\\win-repo", "win-repo"},
        {"/srv/x/./", "x"},
        {"/", "fallback"},
        {"C:/", "fallback"},
        {"C:", "fallback"},
        {"/srv/..", "fallback"},
        {"\\\\server\\share", "fallback"},
        {"\\\\server\\share\\repo", "repo"},
    };
    const TempDir dir;
    fs::create_directory(dir / "fallback");
    // Every question gets $TOP for an answer; only the top level matters here.
    const test::FakeGit git({}, test::PlannedProgram::always().env("TOP"));
    for (const auto& [top_level, project] : cases) {
        // Changing the variable changes the answer of the one fake git, so it need not be set up
        // again for each row.
        const ScopedEnv top("TOP", top_level);
        EXPECT_EQ(MachineStamp::collect(dir / "fallback").project, project) << top_level;
    }
}

}  // namespace
}  // namespace vorn::common::git
