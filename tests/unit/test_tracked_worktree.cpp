/*
 * Checks how ensure_agent_worktree and ensure_worktree give an id its own git worktree and branch,
 * backed by the shared seed repository. The expected course is an add that creates the branch,
 * then, if the branch or place is already taken, a prune and an add that reuses the branch. If
 * files are in the way, they are set aside and put back once the worktree is there. Other tests
 * cover what must not be repaired: invalid ids, foreign repositories and failures with no remedy.
 * FakeGit either records the commands passed to the real git or answers chosen ones from a script,
 * so the tests can check both the outcome and the steps taken.
 */
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using vorn::common::tracked::ensure_agent_worktree;
using vorn::common::tracked::ensure_worktree;
using vorn::common::tracked::is_valid_id;
using vorn::common::tracked::TrackedError;
using vorn::common::vornery::WorktreeKind;
using vorn::test::FakeGit;
using vorn::test::git_ok;
using vorn::test::TempHome;

// The root of the store: the seed repository lies in seed, the worktrees in agents and projects
// beside it.
fs::path tracked_path(const TempHome& home) {
    return home.path() / "psyches" / "tracked";
}

// Picks out the recorded adds, both those that create a branch with -b and those that reuse one,
// so a fallback counts as a second add.
std::vector<std::string> adds(const std::vector<std::string>& calls) {
    std::vector<std::string> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [](const std::string& call) { return call.find("worktree add") != call.npos; });
    return found;
}

// Tells whether files set aside during a repair were left behind. It looks at the direct entries
// of dir only, so callers pass the parent of the worktree, and dir must exist or the iterator
// throws.
bool has_aside_directory(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find(".salvage-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(TrackedIds, OnlyAsciiLettersDigitsUnderscoreAndDash) {
    for (const std::string id : {"tovik", "A-z_09", "-", "_", "X"}) {
        EXPECT_TRUE(is_valid_id(id)) << id;
    }
    // The explicit length 3 keeps the zero byte inside the last id; without it the string would
    // end at "a", which is valid. The two-byte entry is one accented letter in UTF-8, refused
    // because it is not ASCII.
    const std::vector<std::string> invalid{
        "", "a b", "x/y", "\xC3\xA9", "tovik!", "..", "a.b", "x\\y", std::string("a\0b", 3)};
    for (const auto& id : invalid) {
        EXPECT_FALSE(is_valid_id(id)) << id;
    }
}

TEST(TrackedWorktree, InvalidIdFailsBeforeAnythingIsCreated) {
    const TempHome home;
    const FakeGit git;
    for (const std::string id : {"", "a b", "x/y", "\xC3\xA9", "tovik!", ".."}) {
        const auto agent = ensure_agent_worktree(id);
        ASSERT_FALSE(agent) << id;
        // The error carries the offending id, so comparing whole errors also checks that the id is
        // passed on unchanged.
        EXPECT_EQ(agent.error(), TrackedError::invalid_id(id));
        const auto project = ensure_worktree(WorktreeKind::Project, id);
        ASSERT_FALSE(project) << id;
        EXPECT_EQ(project.error(), TrackedError::invalid_id(id));
    }
    // Checked after all the ids, so not one of them got as far as running git or creating the
    // seed.
    EXPECT_THAT(git.calls(), testing::IsEmpty());
    EXPECT_FALSE(fs::exists(tracked_path(home) / "seed"));
}

TEST(TrackedWorktree, FreshWorktreeStartsItsOwnBranchAtTheSeed) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    // The branch prefix differs by kind, a- or p-, so an agent and a project with the same id do
    // not compete for one branch in the shared repository.
    struct Case {
        WorktreeKind kind;
        std::string id;
        std::string dir;
        std::string branch;
    };
    for (const auto& c : {Case{WorktreeKind::Agent, "tovik", "agents", "a-tovik"},
                          Case{WorktreeKind::Project, "web", "projects", "p-web"}}) {
        // Agents go through the shorthand and projects through the general call, so both entry
        // points are covered.
        const auto worktree = c.kind == WorktreeKind::Agent ? ensure_agent_worktree(c.id)
                                                            : ensure_worktree(c.kind, c.id);
        ASSERT_TRUE(worktree) << debug_string(worktree.error());
        EXPECT_EQ(*worktree, tracked_path(home) / c.dir / c.id);
        EXPECT_EQ(git_ok(*worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), c.branch);
        // A new branch starts at the seed commit itself, with no commit of its own.
        EXPECT_EQ(git_ok(*worktree, {"rev-parse", "HEAD"}),
                  git_ok(tracked_path(home) / "seed", {"rev-parse", "main"}));
        EXPECT_EQ(git_ok(*worktree, {"remote"}), "");
    }
}

TEST(TrackedWorktree, SecondEnsureRunsNoAdd) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const FakeGit git;
    const auto first = ensure_agent_worktree("tovik");
    ASSERT_TRUE(first) << debug_string(first.error());
    // The recorded calls add up over the test, so the same count after the second ensure means
    // that it added nothing.
    ASSERT_THAT(adds(git.calls()), testing::SizeIs(1));

    const auto second = ensure_agent_worktree("tovik");
    ASSERT_TRUE(second) << debug_string(second.error());
    EXPECT_EQ(*second, *first);
    EXPECT_THAT(adds(git.calls()), testing::SizeIs(1));
}

TEST(TrackedWorktree, OnlyAnEmptyLockOlderThanAMinuteIsRemoved) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    ASSERT_TRUE(ensure_agent_worktree("tovik"));
    // git keeps a linked worktree's index, and so its lock, in the main repository under
    // worktrees, not in the worktree's own folder.
    const fs::path lock = tracked_path(home) / "seed" / "worktrees" / "tovik" / "index.lock";
    struct Case {
        std::string contents;
        int age_seconds;
        bool removed;
    };
    // Both conditions must hold. At 61 seconds the empty lock goes; at 30 it may still be in use;
    // one with a byte in it stays even at 120. An age of -3600 puts the file an hour in the
    // future, as after a clock change, and must not count as old.
    for (const auto& c :
         {Case{"", 61, true}, Case{"", 30, false}, Case{"x", 120, false}, Case{"", -3600, false}}) {
        SCOPED_TRACE(std::to_string(c.contents.size()) + " bytes, " +
                     std::to_string(c.age_seconds) + "s old");
        vorn::test::write_file(lock, c.contents);
        // Has to follow the write, which would set the file's time back to now.
        vorn::test::age_file(lock, c.age_seconds);

        testing::internal::CaptureStderr();
        const auto worktree = ensure_agent_worktree("tovik");
        const auto err = testing::internal::GetCapturedStderr();
        // A lock that is left in place does not make the ensure fail.
        ASSERT_TRUE(worktree) << debug_string(worktree.error());
        EXPECT_EQ(fs::exists(lock), !c.removed);
        if (c.removed) {
            // The message spells the path with forward slashes on every platform, hence
            // generic_string.
            EXPECT_THAT(err, HasSubstr("tracked: removed stale index.lock at " +
                                       lock.generic_string() + " (>60s old, 0 bytes)\n"));
        } else {
            EXPECT_THAT(err, Not(HasSubstr("index.lock")));
        }
        // Clears the lock for the next round; removing a file that is already gone is no error
        // here.
        fs::remove(lock);
    }
}

TEST(TrackedWorktree, BranchLeftBehindByADeletedWorktreeIsCheckedOutAgain) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const auto worktree = ensure_agent_worktree("tovik");
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    vorn::test::write_file(*worktree / "kept.md", "from the branch");
    git_ok(*worktree, {"add", "kept.md"});
    git_ok(*worktree, {"commit", "-m", "keep"});
    // Deletes the folder behind git's back: the seed still has the branch and its record of the
    // worktree.
    fs::remove_all(*worktree);

    // Created only now, so the list holds nothing from the first ensure.
    const FakeGit git;
    const auto again = ensure_agent_worktree("tovik");
    ASSERT_TRUE(again) << debug_string(again.error());
    EXPECT_EQ(git_ok(*again, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-tovik");
    EXPECT_EQ(vorn::test::read_file(*again / "kept.md"), "from the branch");
    const auto calls = git.calls();
    // The first attempt tries to create a-tovik from main, which git refuses because the branch
    // survived.
    const auto first_add = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find("worktree add ../agents/tovik -b a-tovik main") != call.npos;
    });
    // Must stop the test if nothing was found, since first_add + 1 below would step past the end.
    ASSERT_NE(first_add, calls.end());
    // The prune has to come before the second add, because git refuses a path still registered to
    // a missing worktree. The second add has no -b and so checks out the existing branch with its
    // commits. ElementsAre also rules out further calls.
    EXPECT_THAT(std::vector<std::string>(first_add + 1, calls.end()),
                testing::ElementsAre(HasSubstr("worktree prune"),
                                     HasSubstr("worktree add ../agents/tovik a-tovik")));
}

// A prune reads every worktree's records: an ensure of a worktree that is there,
// the most common call by far, must not cost what the store's agents number.
TEST(TrackedWorktree, AWorktreeThatIsThereIsEnsuredWithoutAPrune) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    ASSERT_TRUE(ensure_agent_worktree("tovik"));
    const FakeGit git;
    ASSERT_TRUE(ensure_agent_worktree("tovik"));
    for (const auto& call : git.calls()) {
        // Stricter than looking for a prune: no worktree command of any sort may run.
        EXPECT_THAT(call, Not(HasSubstr("worktree")));
    }
}

TEST(TrackedWorktree, PrePopulatedDirectoryBecomesAWorktreeKeepingItsFiles) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const fs::path dir = tracked_path(home) / "agents" / "tovik";
    // Creates the agent's directory along with sub, so the place is occupied before the first
    // ensure and git would refuse to add a worktree there.
    fs::create_directories(dir / "sub");
    vorn::test::write_file(dir / "notes.md", "mine");
    vorn::test::write_file(dir / "sub" / "deep.txt", "deep");

    const auto worktree = ensure_agent_worktree("tovik");
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    EXPECT_EQ(*worktree, dir);
    EXPECT_EQ(git_ok(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-tovik");
    EXPECT_EQ(vorn::test::read_file(dir / "notes.md"), "mine");
    EXPECT_EQ(vorn::test::read_file(dir / "sub" / "deep.txt"), "deep");
    // The files must be back in place and the directory that held them meanwhile must be gone.
    EXPECT_FALSE(has_aside_directory(dir.parent_path()));
}

// git words its messages in the user's language, and the repairs go by its
// words: a folder deleted under a worktree and one that holds files but is no
// worktree are repaired whichever language the user reads git in. gettext heeds
// LANGUAGE only when the locale is not C, hence C.UTF-8.
TEST(TrackedWorktree, RepairsWhateverLanguageTheUserReadsGitIn) {
    VORN_REQUIRE_GIT();
    // LC_ALL outranks LC_MESSAGES, which outranks LANG, so both are cleared to let the LANG value
    // below take effect.
    const vorn::test::ScopedEnv all("LC_ALL", std::nullopt);
    const vorn::test::ScopedEnv messages("LC_MESSAGES", std::nullopt);
    const vorn::test::ScopedEnv lang("LANG", "C.UTF-8");
    std::vector<std::string> untranslated;
    for (const std::string language : {"de", "fr", "es"}) {
        SCOPED_TRACE(language);
        const vorn::test::ScopedEnv chosen("LANGUAGE", language);
        const vorn::test::TempDir probe;
        // Probes with a command git does not know: if the complaint comes back in English, this
        // language has no translation here and testing it would prove nothing.
        if (vorn::test::git_in(probe.path(), {"vorn-no-such-command"})
                .err.find("is not a git command") != std::string::npos) {
            untranslated.push_back(language);
            continue;
        }
        const TempHome home;
        const auto first = ensure_agent_worktree("tovik");
        ASSERT_TRUE(first) << debug_string(first.error());
        vorn::test::write_file(*first / "kept.md", "from the branch");
        git_ok(*first, {"add", "kept.md"});
        git_ok(*first, {"commit", "-q", "-m", "keep"});
        // First repair: the folder is deleted while its branch and record remain, as in the test
        // of a branch left behind.
        fs::remove_all(*first);
        const auto again = ensure_agent_worktree("tovik");
        ASSERT_TRUE(again) << debug_string(again.error());
        EXPECT_EQ(vorn::test::read_file(*again / "kept.md"), "from the branch");

        // Second repair: a directory with files in it but no repository, under an id not used
        // before.
        const fs::path dir = tracked_path(home) / "agents" / "rin";
        fs::create_directories(dir);
        vorn::test::write_file(dir / "notes.md", "mine");
        // Captured only to keep the repair's messages out of the test output; the text is
        // discarded.
        testing::internal::CaptureStderr();
        const auto salvaged = ensure_agent_worktree("rin");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(salvaged) << debug_string(salvaged.error());
        EXPECT_EQ(git_ok(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-rin");
        EXPECT_EQ(vorn::test::read_file(dir / "notes.md"), "mine");
        EXPECT_FALSE(has_aside_directory(dir.parent_path()));
    }
    // Three is the number of languages tried. One translated language is enough for the test to
    // count; it is skipped only if none was.
    if (untranslated.size() == 3) {
        GTEST_SKIP() << "this git prints no German, French or Spanish (built without "
                        "translations, or none installed)";
    }
}

// How the fake git answers one kind of add: with a failure, by hanging, or (with
// neither) through the real git.
struct Answer {
    // What git prints to stderr, without the final newline, which answering adds.
    std::optional<std::string> failure{};
    // Takes precedence over failure, since answering checks it first.
    bool hang = false;
};

const Answer kPass{};
const Answer kHang{.hang = true};

Answer fail_with(std::string message) {
    return {.failure = std::move(message)};
}

// Completes a rule that so far says only which commands it matches.
FakeGit::Rule answering(FakeGit::Rule rule, const Answer& answer) {
    if (answer.hang) {
        // Past every limit, stretched ones (under an emulator) too.
        return rule.sleep(std::chrono::minutes(10));
    }
    if (answer.failure) {
        // 128 is the code git exits with on a fatal error. The newline becomes part of the
        // reported text, which is why the expected errors below end in one.
        return rule.err(*answer.failure + "\n").exit(128);
    }
    return rule.pass();
}

// The add that creates the branch and the one that does not, answered as given;
// everything else goes to the real git.
std::vector<FakeGit::Rule> scripted_adds(const Answer& with_branch, const Answer& without_branch) {
    // The text of the second rule also occurs in an add with -b, so the narrower rule is listed
    // first.
    return {answering(FakeGit::when_contains("worktree add ").and_contains(" -b "), with_branch),
            answering(FakeGit::when_contains("worktree add "), without_branch)};
}

// A repository of its own at the agent's place (cloned there, or a worktree of
// another repository) is never taken for the agent's worktree, nor touched.
TEST(TrackedWorktree, APlaceHoldingAnotherRepositoryIsRefused) {
    VORN_REQUIRE_GIT();
    const std::vector<std::string> cases{"own repository", "worktree of another repository"};
    for (const auto& label : cases) {
        SCOPED_TRACE(label);
        const TempHome home;
        const vorn::test::TempDir elsewhere;
        // Serves two ends: it creates the agents directory that git init runs in below, and it
        // leaves a genuine worktree of the store to compare with at the end.
        ASSERT_TRUE(ensure_agent_worktree("other"));
        const fs::path dir = tracked_path(home) / "agents" / "tovik";
        if (label == "own repository") {
            git_ok(tracked_path(home) / "agents", {"init", "-q", "tovik"});
        } else {
            git_ok(elsewhere.path(), {"init", "-q", "-b", "work"});
            // A worktree needs a commit to start from, so the foreign repository gets an empty
            // one.
            git_ok(elsewhere.path(), {"commit", "-q", "--allow-empty", "-m", "theirs"});
            // The foreign worktree uses the very branch name the store would choose, so a matching
            // branch is not enough to be accepted.
            git_ok(elsewhere.path(), {"worktree", "add", "-q", "-b", "a-tovik", dir.string()});
        }
        vorn::test::write_file(dir / "notes.md", "mine");

        const auto worktree = ensure_agent_worktree("tovik");
        ASSERT_FALSE(worktree);
        EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::WorktreeFailed);
        EXPECT_THAT(to_string(worktree.error()),
                    HasSubstr("holds a repository of its own, not a worktree of "));
        // A refusal must come before any salvage, so the files stay where they are.
        EXPECT_EQ(vorn::test::read_file(dir / "notes.md"), "mine");
        EXPECT_FALSE(has_aside_directory(dir.parent_path()));
        // The store's own worktrees are still taken as they are.
        EXPECT_TRUE(ensure_agent_worktree("other"));
    }
}

TEST(TrackedWorktree, ItsGitFileMaySpellTheStoresGitDirInAnyWayGitReads) {
    VORN_REQUIRE_GIT();
    const TempHome home;
    const vorn::test::TempDir elsewhere;
    const auto first = ensure_agent_worktree("tovik");
    ASSERT_TRUE(first) << debug_string(first.error());
    const fs::path worktree = *first;
    const fs::path gitdir = tracked_path(home) / "seed" / "worktrees" / "tovik";
    fs::create_directories(elsewhere / "worktrees");
    // The copy has the same contents and the same final folder names as the real record. Only its
    // location outside the store tells them apart.
    fs::copy(gitdir, elsewhere / "worktrees" / "tovik", fs::copy_options::recursive);
    struct Case {
        const char* name;
        std::string written;
        bool ours;
    };
    // The relative spelling starts at the worktree: from agents/tovik, two levels up is the
    // tracked directory, and seed/worktrees/tovik lies below that.
    std::vector<Case> cases = {
        {"as git writes it", gitdir.string(), true},
        {"with a final separator", gitdir.string() + "/", true},
        {"relative to the worktree", "../../seed/worktrees/tovik", true},
        {"a copy outside the store", (elsewhere / "worktrees" / "tovik").string(), false},
    };
#ifndef _WIN32
    // Reaches the same directory under a different path, so comparing the spellings as text would
    // wrongly refuse it.
    fs::create_directory_symlink(tracked_path(home) / "seed", elsewhere / "store");
    cases.push_back(
        {"through a link", (elsewhere / "store" / "worktrees" / "tovik").string(), true});
#endif
    for (const auto& [name, written, ours] : cases) {
        SCOPED_TRACE(name);
        // In a linked worktree .git is a file with this one line. Each round replaces it whole, so
        // nothing carries over from the case before.
        vorn::test::write_file(worktree / ".git", "gitdir: " + written + "\n");
        const auto ensured = ensure_agent_worktree("tovik");
        EXPECT_EQ(ensured.has_value(), ours);
        // The status calls have to judge ownership as the ensure does, or a place could be refused
        // by one and reported by the other.
        const auto status = vorn::common::tracked::agent_sync_status("tovik");
        EXPECT_EQ(status.has_value(), ours);
        const auto statuses = vorn::common::tracked::agent_sync_statuses();
        ASSERT_TRUE(statuses) << debug_string(statuses.error());
        // The listing leaves a foreign place out instead of failing as a whole.
        EXPECT_EQ(statuses->size(), ours ? 1U : 0U);
    }
}

TEST(TrackedWorktree, AddFailuresBecomeErrors) {
    VORN_REQUIRE_GIT();
    struct Case {
        std::string name;
        Answer with_branch;
        Answer without_branch;
        bool pre_populated;
        TrackedError expected;
        // The number of adds expected, which shows how far the repair went: 1 means no fallback, 2
        // a fallback, 4 a salvage that failed.
        std::size_t add_runs;
    };
    const std::string exists = "fatal: '../agents/tovik' already exists";
    const std::string used = "fatal: 'a-tovik' is already used by worktree at '/elsewhere'";
    // The odd capitals check two things: the message is matched without regard to case but
    // reported as git wrote it. Only "already exists" from the fallback can start a salvage, and
    // only with a directory there to salvage; "already used" from the fallback ends the attempt
    // even though files are present. A timeout is a git_failed error that names the step, and one
    // in the first add leads to no fallback.
    const std::vector<Case> cases{
        {"other text, kept as written", fail_with("fatal: Could Not Lock Ref"), kPass, false,
         TrackedError::worktree_failed("fatal: Could Not Lock Ref\n"), 1},
        {"used by worktree leads to the fallback",
         fail_with("fatal: 'a-tovik' Is Already Used By "
                   "Worktree at '/x'"),
         fail_with("fatal: invalid reference: a-tovik"), false,
         TrackedError::worktree_failed("fatal: invalid reference: a-tovik\n"), 2},
        {"no directory, no salvage", fail_with("fatal: A Branch Already Exists"), fail_with(exists),
         false, TrackedError::worktree_failed(exists + "\n"), 2},
        {"fallback is tested for already exists alone", fail_with(exists), fail_with(used), true,
         TrackedError::worktree_failed(used + "\n"), 2},
        {"failed salvage reports the fallback's text", fail_with(exists), fail_with(exists), true,
         TrackedError::worktree_failed(exists + "\n"), 4},
        {"first add timed out", kHang, kPass, false,
         TrackedError::git_failed("worktree add timed out"), 1},
        {"fallback timed out", fail_with(exists), kHang, false,
         TrackedError::git_failed("worktree add (fallback) timed out"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so that no branch or directory from an earlier one changes the
        // course.
        const TempHome home;
        const fs::path dir = tracked_path(home) / "agents" / "tovik";
        if (c.pre_populated) {
            fs::create_directories(dir);
            vorn::test::write_file(dir / "notes.md", "mine");
        }
        // Only the adds are scripted, so the seed repository is still created by the real git.
        const FakeGit git(scripted_adds(c.with_branch, c.without_branch));

        const auto worktree = ensure_agent_worktree("tovik");
        ASSERT_FALSE(worktree);
        EXPECT_EQ(worktree.error(), c.expected) << debug_string(worktree.error());
        EXPECT_THAT(adds(git.calls()), testing::SizeIs(c.add_runs));
        // Even when the repair fails, the user's files have to end up back in their place.
        if (c.pre_populated) {
            EXPECT_EQ(vorn::test::read_file(dir / "notes.md"), "mine");
            EXPECT_FALSE(has_aside_directory(dir.parent_path()));
        }
    }
}

}  // namespace
