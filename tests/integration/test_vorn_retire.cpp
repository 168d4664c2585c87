// Maintenance retires the worktree of an agent that no longer works, and only
// one that holds nothing of its own: the vorn executable, real git, a bare remote.
#include "support/test_support.hpp"
#include "support/vorn_home.hpp"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class Retire : public ::testing::Test {
  protected:
    // Sync is switched on before the commit, so tovik's branch is made in a home that already has
    // its remote. Every test then starts with a worktree that is clean and fresh, and has to age
    // it before maintenance will consider it idle.
    void SetUp() override {
        VORN_REQUIRE_GIT();
        git_ok(remote_.path(), {"init", "--bare", "--quiet"});
        home_.vorn_ok({"sync", "enable", remote_.path().string()});
        home_.commit("tovik", "notes.md", "notes\n");
    }

    fs::path worktree() const { return home_.worktree("tovik"); }

    // As if the worktree last changed 31 days ago: what git writes on each change.
    void age() const {
        // The files to backdate are in the worktree's private git folder, not under the .git of
        // its working files, which is a file in a linked worktree.
        const fs::path gitdir = git_ok(worktree(), {"rev-parse", "--absolute-git-dir"});
        for (const auto* name : {"index", "HEAD", "logs/HEAD"}) {
            // Setting the time of a missing file throws, and a reflog such as logs/HEAD need not
            // exist.
            if (fs::exists(gitdir / name)) {
                // One day beyond the 30 that the retirement message names: 31 * 24h is 744 hours
                // against 720.
                fs::last_write_time(gitdir / name, fs::file_time_type::clock::now() - 31 * 24h);
            }
        }
    }

    std::string maintain() const { return home_.vorn_ok({"maintain"}); }
    // A file of the host's, its folder made.
    fs::path host_file(const std::string& name) const {
        const auto folder = *home_.user_home() / ".claude";
        fs::create_directories(folder);
        return folder / name;
    }

    TempDir remote_;
    Home home_{"alpha"};
};

// Follows a worktree through the full circle: aged, retired, counted as retired, then rebuilt by a
// commit into its folder and no longer counted.
TEST_F(Retire, AnIdleWorktreeGoesAndComesBackWithEverythingOnACommit) {
    age();
    EXPECT_THAT(maintain(), HasSubstr("retired the worktrees of 1 agent unchanged for 30 days and "
                                      "not live (their branches stay; vorn agent ensure makes one "
                                      "again): tovik\n"));
    EXPECT_FALSE(fs::exists(worktree()));
    // Read from the seed repository because the worktree is gone; the branch and its last commit
    // must outlive it.
    EXPECT_EQ(git_ok(home_.seed_repo(), {"log", "-1", "--format=%s", "a-tovik"}), "add notes.md");
    EXPECT_THAT(home_.vorn_ok({"sync", "status"}), HasSubstr("\nretired worktrees: 1\n"));
    EXPECT_EQ(home_.status()["retired_worktrees"], 1);
    EXPECT_EQ(home_.status()["agents"].size(), 0U);

    // The host writes into the agent's folder and commits, as it would any day.
    fs::create_directories(worktree());
    // At this point the folder holds this one file and no .git, so the commit below has to rebuild
    // the worktree around it without losing it.
    write_file(worktree() / "later.md", "later\n");
    home_.vorn_ok({"agent", "commit", "tovik", "-m", "later", "later.md"});
    EXPECT_EQ(read_file(worktree() / "notes.md"), "notes\n");
    // Asks the remote, so it proves that the commit was pushed and that it builds on the old
    // branch: a commit from an empty start would list later.md alone.
    EXPECT_EQ(git_ok(remote_.path(), {"ls-tree", "--name-only", "a-tovik"}), "later.md\nnotes.md");
    EXPECT_EQ(git_ok(worktree(), {"status", "--porcelain"}), "");
    EXPECT_EQ(home_.status()["retired_worktrees"], 0);
}

TEST_F(Retire, AnEnsureMakesARetiredWorktreeAgainOnItsBranch) {
    age();
    maintain();
    ASSERT_FALSE(fs::exists(worktree()));
    const auto printed = home_.vorn_ok({"agent", "ensure", "tovik"});
    // The first printed line is the path. Comparing as fs::path and not as text keeps a difference
    // in separators on Windows from failing the test.
    EXPECT_EQ(fs::path(printed.substr(0, printed.find('\n'))), worktree());
    EXPECT_EQ(read_file(worktree() / "notes.md"), "notes\n");
    // symbolic-ref fails on a detached HEAD, so this also shows that the worktree is on its branch
    // and not merely at the same commit.
    EXPECT_EQ(git_ok(worktree(), {"symbolic-ref", "HEAD"}), "refs/heads/a-tovik");
}

// Needed before Keeper, whose function takes the fixture, while the fixture in turn is
// parameterised by Keeper.
class RetireKeeps;

// One reason to keep a worktree. Apart from changed_lately, each case is aged, so that its own
// reason is what must hold maintenance back.
struct Keeper {
    const char* name;
    // What the worktree holds or what keeps it; aged after unless `recent`.
    std::function<void(const RetireKeeps&, const fs::path& worktree)> apply;
    // Set just for changed_lately, which does nothing in `apply`: the fresh times left by SetUp
    // are its whole reason.
    bool recent = false;
};

void PrintTo(const Keeper& keeper, std::ostream* out) {
    *out << keeper.name;
}

class RetireKeeps : public Retire, public ::testing::WithParamInterface<Keeper> {
  public:
    using Retire::host_file;
    const Home& home() const { return home_; }
};

TEST_P(RetireKeeps, TheWorktreeAndWhatItHolds) {
    GetParam().apply(*this, worktree());
    if (!GetParam().recent) {
        // Has to come after `apply`, since the commits, stashes and checkouts there write the
        // index and HEAD again. Aged earlier, such a worktree would count as changed lately and
        // the case would prove nothing.
        age();
    }
    // --ignored is needed for the private.log case, whose file a plain status would not show, so
    // its loss would go unnoticed.
    const auto before = git_in(worktree(), {"status", "--porcelain", "--ignored"}).out;
    EXPECT_THAT(maintain(), Not(HasSubstr("retired the worktrees")));
    ASSERT_TRUE(fs::exists(worktree() / ".git"));
    EXPECT_EQ(git_in(worktree(), {"status", "--porcelain", "--ignored"}).out, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetireKeeps,
    ::testing::Values(Keeper{"changed_lately", [](const RetireKeeps&, const fs::path&) {}, true},
                      Keeper{"live",
                             [](const RetireKeeps& test, const fs::path&) {
                                 // Names tovik as live in the host's own list, which must outweigh
                                 // the 31 days without a change.
                                 write_file(test.host_file("LIVE_AGENT_IDS.json"),
                                            R"({"ids": ["tovik"]})");
                             }},
                      Keeper{"live_list_unreadable",
                             [](const RetireKeeps& test, const fs::path&) {
                                 // A list that cannot be parsed must not be taken for an empty
                                 // one: whether tovik is live is unknown, so the worktree stays.
                                 write_file(test.host_file("LIVE_AGENT_IDS.json"), "{not json");
                             }},
                      Keeper{"modified",
                             [](const RetireKeeps&, const fs::path& worktree) {
                                 write_file(worktree / "notes.md", "edited\n");
                             }},
                      Keeper{"untracked",
                             [](const RetireKeeps&, const fs::path& worktree) {
                                 write_file(worktree / "draft.md", "draft\n");
                             }},
                      Keeper{"ignored",
                             [](const RetireKeeps& test, const fs::path& worktree) {
                                 // The ignore rule is committed first, so the ignored file is the
                                 // one thing left in the worktree. An untracked .gitignore would
                                 // be a reason to keep it by itself.
                                 test.home().commit("tovik", ".gitignore", "*.log\n");
                                 write_file(worktree / "private.log", "mine\n");
                             }},
                      Keeper{
                          "set_aside",
                          [](const RetireKeeps&, const fs::path& worktree) {
                              write_file(worktree / "draft.md", "draft\n");
                              // After the stash the working files are clean again, so only the
                              // entry in the stash is left to speak for keeping the worktree.
                              git_ok(worktree, {"stash", "push", "--quiet", "--include-untracked"});
                          }},
                      Keeper{"stopped_rebase",
                             [](const RetireKeeps& test, const fs::path& worktree) {
                                 // A second commit gives the rebase something of this test's own
                                 // to replay; it then stops because `false` fails after it.
                                 test.home().commit("tovik", "second.md", "second\n");
                                 EXPECT_NE(git_in(worktree, {"-c", "core.editor=true", "rebase",
                                                             "--exec", "false", "HEAD~1"})
                                               .exit_code,
                                           0);
                             }},
                      Keeper{"detached",
                             [](const RetireKeeps&, const fs::path& worktree) {
                                 // Stays at the same commit with the same files; all that changes
                                 // is that HEAD no longer names a branch.
                                 git_ok(worktree, {"checkout", "--quiet", "--detach"});
                             }},
                      Keeper{"setting_zero",
                             [](const RetireKeeps& test, const fs::path&) {
                                 const auto file = test.home().qel() / "settings.json";
                                 auto settings = nlohmann::json::parse(read_file(file));
                                 // Zero means that nothing is retired, not that everything is due
                                 // at once: the worktree is 31 days old here and must still stay.
                                 settings["worktrees"] = {{"retire_after_days", 0}};
                                 write_file(file, settings.dump());
                             }}),
    [](const ::testing::TestParamInfo<Keeper>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vorn::test
