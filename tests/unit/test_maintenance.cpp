// The store's maintenance, with real git: payload commits leave it alone however
// large the store grows, and `vorn maintain` (or the prompt hook once it is due)
// packs it, clearing first what an ended maintenance left behind.
#include "core/home/vornery.hpp"
#include "core/os/machine.hpp"
#include "core/os/process.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace machine = common::machine;
namespace maintenance = common::maintenance;
namespace tracked = common::tracked;
using common::vornery::seed_dir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kPromptEvent =
    R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
// The store's own threshold in these tests, far below git's default.
constexpr int kGcAuto = 20;

process::Output vorn(std::vector<std::string> args, std::optional<std::string> input = {}) {
    return run_to_end({.program = VORN_EXE, .args = std::move(args), .input = std::move(input)});
}

std::uint64_t loose_objects() {
    for (const auto& line : lines_of(git_ok(seed_dir(), {"count-objects", "-v"}))) {
        if (line.starts_with("count: ")) {
            return std::stoull(line.substr(7));
        }
    }
    ADD_FAILURE() << "git count-objects printed no count";
    return 0;
}

// git judges the loose objects by those of one folder, objects/17, against the
// threshold's share of it.
bool git_would_pack() {
    std::error_code error;
    const auto folder = seed_dir() / "objects" / "17";
    const auto in_folder =
        fs::is_directory(folder, error)
            ? std::distance(fs::directory_iterator(folder, error), fs::directory_iterator())
            : 0;
    return in_folder > (kGcAuto + 255) / 256;
}

bool gc_leftovers() {
    return fs::exists(seed_dir() / "gc.pid") ||
           fs::exists(seed_dir() / "objects" / "maintenance.lock");
}

std::string stamp() {
    return read_file(maintenance::stamp_path());
}

// A pid that no process has any more: a child that ran and was reaped.
std::int64_t pid_of_an_ended_process() {
    std::int64_t pid = 0;
    {
        auto child = process::Child::spawn({.program = VORN_TEST_CHILD, .args = {"exit", "0"}});
        EXPECT_TRUE(child) << child.error().message();
        if (!child) {
            return 0;
        }
        pid = child->id();
        EXPECT_TRUE(child->communicate());
    }
    EXPECT_FALSE(machine::process_alive(pid));
    return pid;
}

// A home whose store has an agent and, like every Windows git, a gc that cannot
// detach, with a threshold small enough to pass quickly.
class Maintenance : public ::testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_GIT();
        const auto worktree = tracked::ensure_agent_worktree("tovik");
        ASSERT_TRUE(worktree) << tracked::debug_string(worktree.error());
        worktree_ = *worktree;
        git_ok(seed_dir(), {"config", "gc.autoDetach", "false"});
        git_ok(seed_dir(), {"config", "gc.auto", std::to_string(kGcAuto)});
    }

    void commit(const std::vector<std::string>& files) {
        for (const auto& file : files) {
            write_file(worktree_ / file, file + " " + std::to_string(++written_) + "\n");
        }
        const auto committed = tracked::commit_agent_payload("tovik", files, "payload");
        EXPECT_TRUE(committed) << tracked::debug_string(committed.error());
    }

    // Commits of several hundred new files each until git would pack the store. git
    // makes them directly: the store's size matters here, not how it grew, and a
    // payload commit per batch costs minutes under wine.
    void grow_past_threshold() {
        for (int batch = 0; batch < 10 && !git_would_pack(); ++batch) {
            for (int i = 0; i < 768; ++i) {
                const auto file = "grown-" + std::to_string(++written_) + ".md";
                write_file(worktree_ / file, file + "\n");
            }
            git_ok(worktree_, {"add", "--all"});
            git_ok(worktree_, {"-c", "gc.auto=0", "-c", "user.name=t", "-c",
                               "user.email=t@localhost", "commit", "-q", "-m", "grown"});
        }
        ASSERT_TRUE(git_would_pack()) << loose_objects() << " loose objects";
    }

    // The prompt hooks' maintenance, started from the home so that it can be found.
    // It may take as long as its own limit on a loaded machine (under wine a gc of
    // this store has taken over a minute); past that it records its end.
    void wait_for_background_maintenance() {
        EXPECT_TRUE(eventually([] { return !stamp().ends_with(" started\n"); },
                               maintenance::kLimit + std::chrono::minutes(1)))
            << stamp();
        auto left = processes_under(home_.path());
        for (int tries = 0; left && !left->empty() && tries < 600; ++tries) {
            std::this_thread::sleep_for(100ms);
            left = processes_under(home_.path());
        }
        if (left) {
            EXPECT_THAT(*left, IsEmpty()) << "a background maintenance is still running";
        }
    }

    TempHome home_;
    fs::path worktree_;
    int written_ = 0;
};

TEST_F(Maintenance, PayloadCommitsPastTheThresholdRunNoMaintenanceOfTheirOwn) {
    grow_past_threshold();
    const auto before = loose_objects();
    for (const char* file : {"a.md", "b.md", "a.md"}) {
        commit({file});
    }
    // A gc inside a commit would have packed them, past the commit's limit on a
    // large store.
    EXPECT_TRUE(git_would_pack());
    EXPECT_GT(loose_objects(), before);
    EXPECT_FALSE(gc_leftovers());
}

// Loose objects are packed long before gc's own threshold, and the branches too.
TEST_F(Maintenance, MaintainPacksTheStore) {
    for (const auto& [name, store_sets_threshold] : {
             std::pair{"store's gc.auto", true},
             std::pair{"git's default", false},
         }) {
        SCOPED_TRACE(name);
        grow_past_threshold();
        if (!store_sets_threshold) {
            git_ok(seed_dir(), {"config", "--unset", "gc.auto"});
        }
        const auto before = loose_objects();

        const auto maintained = vorn({"maintain"});
        EXPECT_EQ(maintained.exit_code, 0) << maintained.err;
        EXPECT_EQ(maintained.err, "");
        const auto after = loose_objects();
        EXPECT_THAT(maintained.out,
                    StartsWith("maintained " + common::vornery::normalize_path(seed_dir()) +
                               ": loose objects " + std::to_string(before) + " -> " +
                               std::to_string(after) + ", packs "));
        EXPECT_EQ(after, 0U);
        EXPECT_TRUE(fs::is_empty(seed_dir() / "refs" / "heads"));
        EXPECT_THAT(git_ok(seed_dir(), {"for-each-ref", "--format=%(refname)", "refs/heads"}),
                    HasSubstr("refs/heads/a-tovik"));
        EXPECT_FALSE(gc_leftovers());
        EXPECT_THAT(stamp(), HasSubstr(" ok: loose objects " + std::to_string(before) + " -> " +
                                       std::to_string(after) + "\n"));
        git_ok(seed_dir(), {"config", "gc.auto", std::to_string(kGcAuto)});
    }
}

TEST_F(Maintenance, PromptHooksStartOneMaintenanceOnceItIsDue) {
    grow_past_threshold();
    write_file(maintenance::stamp_path(), "");
    age_file(maintenance::stamp_path(), 2 * 24 * 3600);
    {
        const ScopedCwd in_home(home_.path());
        for (int prompt = 0; prompt < 3; ++prompt) {
            const auto hook = vorn({"hook-prompt"}, std::string(kPromptEvent));
            EXPECT_EQ(hook.exit_code, 0);
            EXPECT_EQ(hook.err, "");
            EXPECT_EQ(hook.out, "");
        }
        wait_for_background_maintenance();
    }
    EXPECT_THAT(stamp(), HasSubstr(" ok: loose objects "));
    EXPECT_LT(loose_objects(), static_cast<std::uint64_t>(kGcAuto));
    EXPECT_FALSE(gc_leftovers());
}

TEST_F(Maintenance, HookStartsNothingUntilMaintenanceIsDue) {
    const FakeGit git;
    const ScopedCwd in_home(home_.path());
    const auto prompt = [] {
        const auto hook = vorn({"hook-prompt"}, std::string(kPromptEvent));
        EXPECT_EQ(hook.exit_code, 0);
        EXPECT_EQ(hook.err, "");
    };

    // None yet: the clock starts.
    ASSERT_FALSE(fs::exists(maintenance::stamp_path()));
    prompt();
    EXPECT_THAT(git.calls(), IsEmpty());
    EXPECT_THAT(stamp(), HasSubstr(" first seen\n"));

    // Less than a day old, by the hour.
    for (const int hours : {0, 1, 23}) {
        SCOPED_TRACE(hours);
        write_file(maintenance::stamp_path(), "earlier\n");
        age_file(maintenance::stamp_path(), hours * 3600);
        prompt();
        EXPECT_THAT(git.calls(), IsEmpty());
        EXPECT_EQ(stamp(), "earlier\n");
    }

    age_file(maintenance::stamp_path(), 25 * 3600);
    prompt();
    wait_for_background_maintenance();
    EXPECT_THAT(git.calls(), Contains(HasSubstr("maintenance run --auto")));
}

TEST_F(Maintenance, GcPidIsClearedOnlyWhenItsProcessOfThisMachineIsGone) {
    auto sleeper = process::Child::spawn({.program = VORN_TEST_CHILD, .args = {"sleep", "60000"}});
    ASSERT_TRUE(sleeper) << sleeper.error().message();
    const auto host = machine::host_name();
    ASSERT_FALSE(host.empty());
    struct Case {
        const char* name;
        std::int64_t pid;
        std::string host;
        bool cleared;
    };
    const std::vector<Case> cases{
        {"ended, here", pid_of_an_ended_process(), host, true},
        {"running, here", sleeper->id(), host, false},
        {"ended, elsewhere", pid_of_an_ended_process(), host + "-elsewhere", false},
    };
    // Below every threshold: git's gc neither runs nor touches gc.pid.
    for (const auto& [name, pid, pid_host, cleared] : cases) {
        SCOPED_TRACE(name);
        const auto gc_pid = seed_dir() / "gc.pid";
        write_file(gc_pid, std::to_string(pid) + " " + pid_host);
        const auto maintained = vorn({"maintain"});
        EXPECT_EQ(maintained.exit_code, 0) << maintained.err;
        EXPECT_EQ(fs::exists(gc_pid), !cleared);
        EXPECT_EQ(maintained.out.starts_with("removed gc.pid of process " + std::to_string(pid) +
                                             ", which is gone\nmaintained "),
                  cleared)
            << maintained.out;
        fs::remove(gc_pid);
    }
    sleeper->terminate();
}

TEST_F(Maintenance, MaintenanceLockIsClearedOnceOlderThanAnyRun) {
    grow_past_threshold();
    const auto lock = seed_dir() / "objects" / "maintenance.lock";
    write_file(lock, "");

    // As fresh as a maintenance running now: left to it, and nothing is packed.
    const auto refused = vorn({"maintain"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "maintenance of " + common::vornery::normalize_path(seed_dir()) +
                               " skipped: another git maintenance holds "
                               "objects/maintenance.lock\n");
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(git_would_pack());

    age_file(lock, 11 * 60);
    const auto maintained = vorn({"maintain"});
    EXPECT_EQ(maintained.exit_code, 0) << maintained.err;
    EXPECT_THAT(maintained.out, StartsWith("removed objects/maintenance.lock, made 11 min ago\n"));
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(git_would_pack());
    EXPECT_LT(loose_objects(), static_cast<std::uint64_t>(kGcAuto));
}

TEST_F(Maintenance, AMaintenanceEndedByItsLimitLeavesNothingBehind) {
    grow_past_threshold();
    {
        // As a gc killed in the middle of its work leaves the store (as Windows
        // kills it): deaf to the request to end, its lock fresh until the end.
        const FakeGit git({FakeGit::when_contains("maintenance run")
                               .ignore_stop()
                               .write_file(seed_dir() / "gc.pid", "{pid} " + machine::host_name())
                               .touch(seed_dir() / "objects" / "maintenance.lock", 50ms, 60s)
                               .pass()});
        const auto ended = maintenance::run(0ms, 1s);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, maintenance::MaintenanceError::Kind::Git);
        ASSERT_TRUE(ended.error().git);
        EXPECT_EQ(ended.error().git->kind(), common::git::GitError::Kind::TimedOut);
        EXPECT_FALSE(gc_leftovers());
        EXPECT_THAT(stamp(), HasSubstr(" failed: git timed out\n"));
    }
    const auto next = maintenance::run(0ms);
    ASSERT_TRUE(next);
    EXPECT_THAT(next->cleared, IsEmpty());
    EXPECT_FALSE(git_would_pack());
}

// Every set-aside entry a sync makes is loose objects that each listing opens one
// by one: a background sync packs them once they are many, without waiting for the
// prompt hook's daily run, and leaves a store with few as it is.
TEST_F(Maintenance, ABackgroundSyncPacksTheStoreOnceLooseObjectsAreMany) {
    const auto remote = home_.path() / "remote.git";
    git_ok(home_.path(), {"init", "-q", "--bare", remote.string()});
    ASSERT_EQ(vorn({"sync", "enable", remote.string()}).exit_code, 0);
    const auto background_sync = [] {
        const auto synced = vorn({"sync-pull", "--background", "--agent", "tovik"});
        EXPECT_EQ(synced.exit_code, 0) << synced.err;
    };

    background_sync();
    ASSERT_LE(loose_objects(), maintenance::kLooseObjectsToPack);
    EXPECT_FALSE(fs::exists(maintenance::stamp_path())) << stamp();

    const TempDir drafts;
    std::string paths;
    for (std::uint64_t i = 0; i <= maintenance::kLooseObjectsToPack; ++i) {
        const auto path = drafts.path() / ("draft-" + std::to_string(i) + ".md");
        write_file(path, "draft " + std::to_string(i) + "\n");
        paths += path.string() + "\n";
    }
    ASSERT_EQ(run_to_end({.program = real_git_path(),
                          .args = {"-C", seed_dir().string(), "hash-object", "-w", "--stdin-paths"},
                          .input = paths})
                  .exit_code,
              0);
    ASSERT_GT(loose_objects(), maintenance::kLooseObjectsToPack);

    background_sync();
    EXPECT_EQ(loose_objects(), 0U);
    EXPECT_THAT(stamp(), HasSubstr(" ok: loose objects "));
    EXPECT_FALSE(gc_leftovers());
}

// `git worktree add` writes a placeholder HEAD before the real one. A maintenance
// that meets it gives the add time to finish; one that never finishes is a failure.
TEST_F(Maintenance, AWorktreeBeingAddedIsWaitedFor) {
    grow_past_threshold();
    // Left to gc, which reads every worktree's HEAD; the packing of loose objects
    // on its own reads none.
    git_ok(seed_dir(), {"config", "maintenance.loose-objects.auto", "0"});
    const auto gitdir = seed_dir() / "worktrees" / "pending";
    const auto checkout = home_.path() / "pending";
    fs::create_directories(gitdir);
    fs::create_directories(checkout);
    write_file(gitdir / "commondir", "../..\n");
    write_file(gitdir / "gitdir", (checkout / ".git").string() + "\n");
    write_file(checkout / ".git", "gitdir: " + gitdir.string() + "\n");
    const std::string placeholder(40, '0');

    write_file(gitdir / "HEAD", placeholder + "\n");
    const auto stuck = vorn({"maintain"});
    EXPECT_EQ(stuck.exit_code, 1);
    EXPECT_THAT(stuck.err, HasSubstr("bad object worktrees/pending/HEAD"));
    EXPECT_TRUE(git_would_pack());

    // The add completes while the maintenance waits.
    std::thread adding([&] {
        std::this_thread::sleep_for(700ms);
        write_file(gitdir / "HEAD", "ref: refs/heads/main\n");
    });
    const auto maintained = vorn({"maintain"});
    adding.join();
    EXPECT_EQ(maintained.exit_code, 0) << maintained.err;
    EXPECT_THAT(maintained.out, StartsWith("maintained "));
    EXPECT_FALSE(git_would_pack());
    EXPECT_FALSE(gc_leftovers());
}

TEST_F(Maintenance, ABackgroundRunSkipsWhileAnotherHoldsTheLock) {
    const TempDir files;
    const auto gate = files / "gate";
    // The foreground maintenance waits inside git until the gate opens.
    const FakeGit git({FakeGit::when_contains("maintenance run").wait_for(gate, 60s).pass()});
    auto holder = process::Child::spawn({.program = VORN_EXE, .args = {"maintain"}});
    ASSERT_TRUE(holder) << holder.error().message();
    const auto in_maintenance = [&] {
        const auto calls = git.calls();
        return std::ranges::any_of(calls, [](const std::string& call) {
            return call.find("maintenance run") != call.npos;
        });
    };
    ASSERT_TRUE(eventually(in_maintenance));
    const auto calls_before = git.calls();

    const auto background = vorn({"maintain", "--background"});
    EXPECT_EQ(background.exit_code, 0);
    EXPECT_EQ(background.out, "");
    EXPECT_EQ(background.err, "");
    EXPECT_EQ(git.calls(), calls_before) << "the background run started git";
    const auto busy = maintenance::run(0ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, maintenance::MaintenanceError::Kind::Busy);
    EXPECT_EQ(busy.error().holder, holder->id());

    write_file(gate, "");
    const auto ended = holder->communicate();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_THAT(ended->out, StartsWith("maintained "));
}

TEST(MaintainCommand, WithoutAStoreThereIsNothingToDo) {
    const TempHome home;
    const auto help = vorn({"maintain", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("--background"));

    const auto maintained = vorn({"maintain"});
    EXPECT_EQ(maintained.exit_code, 0) << maintained.err;
    EXPECT_EQ(maintained.out, "no store at " + common::vornery::normalize_path(seed_dir()) +
                                  ": nothing to maintain\n");
    EXPECT_FALSE(fs::exists(seed_dir()));
    EXPECT_FALSE(fs::exists(maintenance::stamp_path()));
}

}  // namespace
}  // namespace vorn::test
