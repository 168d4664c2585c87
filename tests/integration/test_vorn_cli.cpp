// The vorn executable through its command line: real git, temporary homes, and
// one shared bare repository standing in for the sync remote.
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "support/servers.hpp"
#include "support/test_support.hpp"
#include "support/vorn_home.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include <sys/types.h>
#endif

namespace vorn::test {
namespace {

using common::process::Output;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kPromptEvent =
    R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";

std::ptrdiff_t count_lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

TEST(VornCli, UsageErrorsExitTwoWithOneLine) {
    const Home home;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"sync-pull-async"},
        {"sync-pull", "--agent"},
        {"sync"},
        {"sync", "enable"},
        {"sync", "enable", ""},
        {"sync", "status", "--yaml"},
        {"agent", "ensure"},
        {"agent", "commit", "tovik", "notes.md"},
        {"agent", "commit", "tovik", "-m", "no files"},
        {"sync", "log", "-n", "many"},
        {"sync", "log", "--agent"},
        {"sync", "enable", "--", "--upload-pack=touch pwned"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 2);
        EXPECT_THAT(output.err, StartsWith("vorn: "));
        EXPECT_EQ(count_lines(output.err), 1) << output.err;
        EXPECT_EQ(output.out, "");
    }
}

// Counts and entry numbers are plain decimal digits, within a bound: no sign,
// white space, base prefix or wrap-around, and a short message when refused.
TEST(VornCli, NumbersAreDecimalDigitsOnly) {
    const Home home;
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"sync", "log", "-n", "-1"}, "-n"},
        {{"sync", "log", "-n", "0x3"}, "-n"},
        {{"sync", "log", "-n", " 1"}, "-n"},
        {{"sync", "log", "-n", "+2"}, "-n"},
        {{"sync", "log", "-n", "18446744073709551616"}, "-n"},
        {{"agent", "restore", "tovik", "0x1"}, "n"},
        {{"agent", "restore", "tovik", " 1"}, "n"},
        {{"agent", "restore", "tovik", "1e3"}, "n"},
        {{"agent", "restore", "tovik", "-1"}, "n"},
        {{"agent", "restore", "tovik", "18446744073709551616"}, "n"},
        {{"agent", "restore", "tovik", "1000000001"}, "n"},
    };
    for (const auto& [args, option] : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 2);
        EXPECT_EQ(output.err, "vorn: " + option +
                                  ": expected a whole number from 0 to 1000000000, got '" +
                                  args.back() + "' (see --help)\n");
        EXPECT_EQ(output.out, "");
    }

    VORN_REQUIRE_GIT();
    ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    // A leading zero is no octal prefix.
    for (const auto& [given, read] : std::vector<std::pair<std::string, std::string>>{
             {"010", "10"}, {"1000000000", "1000000000"}, {"0", "0"}}) {
        const auto output = home.vorn({"agent", "restore", "tovik", given});
        EXPECT_EQ(output.exit_code, 1);
        EXPECT_EQ(output.err, "no set-aside entry " + read + " of a-tovik (it has 0)\n");
    }
}

TEST(VornCli, UnknownSubcommandsAreNamedAndTheVersionIsPrinted) {
    const Home home;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"bogus"}, "vorn: unknown subcommand 'bogus' (see --help)\n"},
        {{"agent", "bogus"}, "vorn: unknown subcommand 'bogus' (see --help)\n"},
        {{"sync", "bogus", "--json"}, "vorn: unknown subcommand 'bogus' (see --help)\n"},
        {{}, "vorn: A subcommand is required (see --help)\n"},
        {{"sync"}, "vorn: A subcommand is required (see --help)\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 2);
        EXPECT_EQ(output.err, message);
    }
    const auto version = home.vorn({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "vorn " VORN_VERSION "\n");
}

TEST(VornCli, EverySubcommandHasHelp) {
    const Home home;
    const std::vector<std::vector<std::string>> cases = {
        {"sync-pull-async"}, {"hook-prompt"},     {"sync-pull"},       {"sync", "status"},
        {"sync", "enable"},  {"sync", "disable"}, {"agent", "ensure"}, {"agent", "commit"},
        {"migrate"},         {"sync", "log"},
    };
    for (auto args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::string usage = "Usage: vorn";
        for (const auto& word : args) {
            usage += " " + word;
        }
        args.push_back("--help");
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_THAT(output.out, HasSubstr(usage));
    }
}

// Runs `vorn agent ensure` for each id, all at once; each must succeed.
void ensure_at_once(const Home& home, const std::vector<std::string>& ids) {
    std::vector<process::Child> children;
    for (const auto& id : ids) {
        auto child = home.start_vorn({"agent", "ensure", id});
        ASSERT_TRUE(child) << id;
        children.push_back(std::move(*child));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        const auto ended = children[i].communicate();
        ASSERT_TRUE(ended) << ids[i];
        EXPECT_EQ(ended->exit_code, 0) << ids[i] << ": " << ended->err;
    }
}

// Hosts start agents side by side: each `git worktree add` reads the records of
// the others, one of which may be half written at that moment.
TEST(VornCli, AgentsEnsuredAtOnceEachGetTheirWorktree) {
    VORN_REQUIRE_GIT();
#ifdef _WIN32
    // Each start under wine costs many times a native one.
    constexpr int kAtOnce = 8;
    constexpr int kRounds = 2;
#else
    constexpr int kAtOnce = 24;
    constexpr int kRounds = 4;
#endif
    const Home home;
    home.vorn_ok({"agent", "ensure", "first"});
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> ids;
        for (int i = 0; i < kAtOnce; ++i) {
            ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
        }
        ensure_at_once(home, ids);
        for (const auto& id : ids) {
            EXPECT_EQ(git_ok(home.worktree(id), {"symbolic-ref", "HEAD"}), "refs/heads/a-" + id);
        }
    }
}

// Agents started at once on a fresh machine all make the store; each run must
// find it whole, and none may leave it without the branch every agent starts from.
TEST(VornCli, AFreshHomeStartedByManyAtOnceGetsOneSoundStore) {
    VORN_REQUIRE_GIT();
#ifdef _WIN32
    constexpr int kAtOnce = 8;
    constexpr int kRounds = 1;
#else
    constexpr int kAtOnce = 16;
    constexpr int kRounds = 8;
#endif
    std::string seed_commit;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Home home;
        std::vector<std::string> ids;
        for (int i = 0; i < kAtOnce; ++i) {
            ids.push_back("a" + std::to_string(i));
        }
        ensure_at_once(home, ids);
        const auto main = git_ok(home.seed_repo(), {"rev-parse", "refs/heads/main"});
        if (seed_commit.empty()) {
            seed_commit = main;
        }
        EXPECT_EQ(main, seed_commit) << "the seed commit is the same in every home";
        EXPECT_EQ(git_ok(home.seed_repo(), {"rev-list", "--count", "refs/heads/main"}), "1");
    }
}

// What an older version's race could leave: a repository with no branch at all.
// The next agent made there gets the seed commit every other home has.
TEST(VornCli, AStoreLeftWithoutItsMainBranchGetsItBack) {
    VORN_REQUIRE_GIT();
    const Home fresh;
    fresh.vorn_ok({"agent", "ensure", "tovik"});
    const auto seed_commit = git_ok(fresh.seed_repo(), {"rev-parse", "refs/heads/main"});

    const Home half_made;
    git_ok(half_made.path(), {"init", "--bare", "--template=", half_made.seed_repo().string()});
    half_made.vorn_ok({"agent", "ensure", "tovik"});
    EXPECT_EQ(git_ok(half_made.seed_repo(), {"rev-parse", "refs/heads/main"}), seed_commit);
    EXPECT_EQ(git_ok(half_made.worktree("tovik"), {"rev-parse", "HEAD"}), seed_commit);
    half_made.commit("tovik", "notes.md", "kept\n");
    EXPECT_EQ(git_ok(half_made.seed_repo(), {"show", "a-tovik:notes.md"}), "kept");
}

// A killed sync leaves its rebase stopped; the next command undoes it, which puts
// every file back as the branch has it. What the host wrote since is kept.
TEST(VornCli, WhatIsWrittenWhileARebaseStandsStoppedOutlivesItsUndo) {
    VORN_REQUIRE_GIT();
    const Home home;
    home.commit("tovik", "a.md", "a\n");
    home.commit("tovik", "b.md", "b\n");
    const auto worktree = home.worktree("tovik");
    const auto stopped =
        git_in(worktree, {"-c", "core.editor=true", "rebase", "--exec", "false", "HEAD~1"});
    ASSERT_NE(stopped.exit_code, 0);
    write_file(worktree / "a.md", "a\ndraft written while stopped\n");
    write_file(worktree / "new.md", "a new draft\n");
    write_file(worktree / "c.md", "c\n");

    home.vorn_ok({"agent", "commit", "tovik", "-m", "c", "c.md"});

    EXPECT_EQ(read_file(worktree / "a.md"), "a\ndraft written while stopped\n");
    EXPECT_EQ(read_file(worktree / "new.md"), "a new draft\n");
    EXPECT_EQ(git_ok(worktree, {"log", "--format=%s", "-3"}), "c\nadd b.md\nadd a.md");
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), " M a.md\n?? new.md");
}

// A git stopped while it wrote its rebase's state, or one that wrote on after that
// rebase was undone, leaves a state git can neither go on with nor undo. The next
// command still puts the worktree back on its branch, with the drafts kept.
TEST(VornCli, ARebaseWhoseStateGitCannotReadIsLeftAndTheBranchTakenBack) {
    VORN_REQUIRE_GIT();
    for (const bool only_done : {false, true}) {
        SCOPED_TRACE(only_done ? "only its list of done steps" : "no branch name");
        const Home home;
        home.commit("tovik", "a.md", "a\n");
        home.commit("tovik", "b.md", "b\n");
        const auto worktree = home.worktree("tovik");
        ASSERT_NE(
            git_in(worktree, {"-c", "core.editor=true", "rebase", "--exec", "false", "HEAD~1"})
                .exit_code,
            0);
        const auto state =
            fs::path(git_ok(worktree, {"rev-parse", "--absolute-git-dir"})) / "rebase-merge";
        for (const auto& entry : fs::directory_iterator(state)) {
            if (!only_done || entry.path().filename() != "done") {
                fs::remove_all(entry.path());
            }
        }
        ASSERT_NE(git_in(worktree, {"rebase", "--abort"}).exit_code, 0) << "git can undo it";
        write_file(worktree / "a.md", "a\ndraft\n");
        write_file(worktree / "c.md", "c\n");

        home.vorn_ok({"agent", "commit", "tovik", "-m", "c", "c.md"});

        EXPECT_FALSE(fs::exists(state));
        EXPECT_EQ(git_ok(worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovik");
        EXPECT_EQ(git_ok(worktree, {"log", "--format=%s", "-3"}), "c\nadd b.md\nadd a.md");
        EXPECT_EQ(read_file(worktree / "a.md"), "a\ndraft\n");
        EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), " M a.md");
    }
}

TEST(VornCli, FailuresShowTheErrorsDisplayText) {
    const Home home;
    const auto invalid = home.vorn({"agent", "ensure", "a b"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)\n");

    VORN_REQUIRE_GIT();
    const auto missing = home.vorn({"agent", "commit", "tovik", "-m", "x", "absent.md"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.err, StartsWith("git failed: "));
}

// Names a Windows machine cannot check out are refused with the reason for each,
// and nothing is staged. Where no such file can be made they are refused alike.
TEST(VornCli, ACommitOfNamesNotEveryPlatformCanHoldIsRefusedNamingEach) {
    VORN_REQUIRE_GIT();
    const Home home;
    ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    const auto worktree = home.worktree("tovik");
    write_file(worktree / "ok.md", "ok\n");
#ifndef _WIN32
    write_file(worktree / "notes: day 1.md", "colon\n");
    write_file(worktree / "Aux.txt", "device\n");
#endif
    const auto refused =
        home.vorn({"agent", "commit", "tovik", "-m", "m", "ok.md", "notes: day 1.md", "Aux.txt"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "nothing committed: not every platform can hold \"notes: day 1.md\" (holds ':'), "
              "\"Aux.txt\" (names the device AUX)\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(git_ok(worktree, {"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(git_ok(worktree, {"rev-list", "--count", "a-tovik"}), "1");
}

// Every name the store makes from an id must stay a valid file name: an id past
// the limit is refused by every command that takes one, before git runs.
TEST(VornCli, AnIdPastTheLengthLimitIsRefusedBeforeGitRuns) {
    const Home home;
    const std::string too_long(201, 'a');
    const std::vector<std::vector<std::string>> cases = {
        {"agent", "ensure", too_long},
        {"agent", "commit", too_long, "-m", "x", "notes.md"},
        {"agent", "set-aside", too_long},
        {"agent", "restore", too_long, "0"},
        {"sync", "status", "--agent", too_long},
        {"sync", "log", "--agent", too_long},
        {"sync-pull", "--agent", too_long},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 1);
        EXPECT_EQ(output.err, "invalid id: \"" + too_long + "\" is 201 bytes long (at most 200)\n");
        EXPECT_EQ(output.out, "");
    }
    std::error_code error;
    EXPECT_FALSE(fs::exists(home.qel() / "psyches", error));

    // A hook says so, starts nothing and exits 0.
    ASSERT_EQ(home.vorn({"sync", "enable", "/some/remote.git"}).exit_code, 0);
    const auto hooked = home.vorn({"sync-pull-async", "--agent", too_long});
    EXPECT_EQ(hooked.exit_code, 0);
    EXPECT_EQ(hooked.err, "WARNING: agent id \"" + too_long + "\" is not valid; nothing started\n");
}

TEST(VornCli, AnIdAtTheLengthLimitIsEnsuredAndCommitted) {
    VORN_REQUIRE_GIT();
#ifdef _WIN32
    // Its ref's lock file alone passes 260 characters: Git for Windows takes that
    // with core.longpaths, a git built from upstream source never does.
    if (git_ok(fs::current_path(), {"version"}).find(".windows.") == std::string::npos) {
        GTEST_SKIP() << "this git refuses paths past 260 characters";
    }
#endif
    const Home home;
    const std::string longest(200, 'z');
    const auto ensured = home.vorn({"agent", "ensure", longest});
    ASSERT_EQ(ensured.exit_code, 0) << ensured.err;
    write_file(home.worktree(longest) / "notes.md", "notes\n");
    const auto committed = home.vorn({"agent", "commit", longest, "-m", "notes", "notes.md"});
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_EQ(committed.out, "committed 1 file on a-" + longest + "\n");
}

TEST(VornCli, AHomeThatCannotBeCreatedStopsTheCommandButNeverAHook) {
    const Home home;
    write_file(home.path() / "a-file", "");
    const auto unusable = home.path() / "a-file" / "qel";
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"sync", "status"}, 1},
        {{"agent", "ensure", "tovik"}, 1},
        {{"sync-pull-async", "--agent", "tovik"}, 0},
        {{"hook-prompt"}, 0},
    };
    for (const auto& [args, exit_code] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Home unusable_home({.qel = unusable, .user = home.path()});
        const auto output = unusable_home.vorn(args, std::string(kPromptEvent));
        EXPECT_EQ(output.exit_code, exit_code);
        EXPECT_THAT(output.err, StartsWith("Failed to create QEL_HOME directory: "));
        EXPECT_EQ(count_lines(output.err), 1) << output.err;
    }
}

TEST(VornCli, AgentEnsurePrintsTheWorktreeAndMigrateTheCount) {
    VORN_REQUIRE_GIT();
    const Home home;
    const auto ensured = home.vorn({"agent", "ensure", "tovik"});
    ASSERT_EQ(ensured.exit_code, 0) << ensured.err;
    EXPECT_EQ(ensured.out, common::vornery::normalize_path(home.worktree("tovik")) + "\n");

    write_file(home.qel() / "psyches" / "tracked" / "alpha.md", "legacy context\n");
    const auto migrated = home.vorn({"migrate"});
    ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
    EXPECT_EQ(migrated.out, "1\n");
    EXPECT_EQ(read_file(home.worktree("alpha") / "live_context.md"), "legacy context\n");
}

// Notes nested a few folders deep pass the 260 characters that Windows allows a
// path unless the program says it handles more.
TEST(VornCli, ANoteWhosePathPassesThreeHundredCharactersIsCommitted) {
    VORN_REQUIRE_GIT();
    const Home home;
    ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    fs::path relative;
    while ((home.worktree("tovik") / relative).string().size() < 300) {
        relative /= "a-folder-of-notes";
    }
    fs::create_directories(home.worktree("tovik") / relative);
    relative /= "notes.md";
    write_file(home.worktree("tovik") / relative, "deep\n");

    const auto committed =
        home.vorn({"agent", "commit", "tovik", "-m", "deep", relative.generic_string()});
    EXPECT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_EQ(committed.out, "committed 1 file on a-tovik\n");
    EXPECT_EQ(git_ok(home.worktree("tovik"), {"ls-tree", "-r", "--name-only", "a-tovik"}),
              relative.generic_string());
    EXPECT_EQ(git_ok(home.worktree("tovik"), {"status", "--porcelain"}), "");
}

TEST(VornCliHookPrompt, BadInputGivesOneWarningAndExitsZero) {
    const Home home;
    const std::string too_big = "{" + std::string(std::size_t{1} << 20, ' ') + "}";
    const std::string largest = "{" + std::string((std::size_t{1} << 20) - 2, ' ') + "}";
    const struct {
        std::string input;
        std::string warning;
    } cases[] = {
        {"", "WARNING: hook-prompt input ignored: not a JSON object\n"},
        {"not json", "WARNING: hook-prompt input ignored: not a JSON object\n"},
        {"[1, 2]", "WARNING: hook-prompt input ignored: not a JSON object\n"},
        {"{\"prompt\": \"\xff\"}", "WARNING: hook-prompt input ignored: not a JSON object\n"},
        {std::string("{}\0{", 4), "WARNING: hook-prompt input ignored: not a JSON object\n"},
        {too_big, "WARNING: hook-prompt input ignored: larger than 1 MiB\n"},
        {largest, ""},
        {std::string(kPromptEvent), ""},
    };
    for (const auto& [input, warning] : cases) {
        SCOPED_TRACE(input.substr(0, 20));
        const auto output = home.vorn({"hook-prompt"}, input);
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_EQ(output.err, warning);
        EXPECT_EQ(output.out, "");
    }
}

TEST(VornCliSync, EnableDisableAndAFailedSyncWithItsBackoff) {
    VORN_REQUIRE_GIT();
    const Home home;
    const TempDir nowhere;
    const auto missing_remote = (nowhere / "missing.git").string();
    ASSERT_EQ(home.vorn({"sync", "enable", missing_remote}).exit_code, 0);

    const auto failed = home.vorn({"sync-pull", "--agent", "tovik"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_THAT(failed.err, StartsWith("sync of a-tovik failed: push: "));
    EXPECT_EQ(count_lines(failed.err), 1) << failed.err;

    auto status = home.status();
    EXPECT_EQ(status["state"], "enabled");
    EXPECT_EQ(status["remote_url"], missing_remote);
    EXPECT_EQ(status["consecutive_failures"], 1);
    ASSERT_TRUE(status["last_failure_ts"].is_string()) << status;
    EXPECT_THAT(status["last_failure_reason"].get<std::string>(), StartsWith("nonzero: "));
    EXPECT_EQ(status["next_retry_after_ts"],
              common::vornery::timestamp_plus(status["last_failure_ts"].get<std::string>(), 60));
    EXPECT_EQ(status["due"], false);
    // The retry is pending: its time alone, and not due.
    const auto text = home.vorn({"sync", "status"});
    EXPECT_THAT(
        text.out,
        HasSubstr("failures: 1\nlast failure: " + status["last_failure_reason"].get<std::string>() +
                  " (at " + status["last_failure_ts"].get<std::string>() + ")\nnext retry: " +
                  status["next_retry_after_ts"].get<std::string>() + "\ndue now: no\n"));

    // Enabling again starts afresh; disabling keeps the remote but stops everything.
    ASSERT_EQ(home.vorn({"sync", "enable", missing_remote}).exit_code, 0);
    status = home.status();
    EXPECT_EQ(status["consecutive_failures"], 0);
    EXPECT_TRUE(status["last_failure_reason"].is_null());
    EXPECT_TRUE(status["next_retry_after_ts"].is_null());
    EXPECT_EQ(status["due"], true);

    ASSERT_EQ(home.vorn({"sync", "disable"}).exit_code, 0);
    status = home.status();
    EXPECT_EQ(status["state"], "declined");
    EXPECT_EQ(status["remote_url"], missing_remote);
    const auto refused = home.vorn({"sync-pull", "--agent", "tovik"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, StartsWith("sync is not enabled (state: declined)"));
}

// A retry time recorded while the clock ran ahead is no reason to wait for it:
// status says the sync is due, a background sync runs, and its outcome records a
// retry time of the true clock.
TEST(VornCliSync, ARetryTimeSetByAClockThatRanFastIsDue) {
    VORN_REQUIRE_GIT();
    const Home home;
    const TempDir nowhere;
    ASSERT_EQ(home.vorn({"sync", "enable", (nowhere / "missing.git").string()}).exit_code, 0);
    ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    const auto settings = home.qel() / "settings.json";
    auto written = nlohmann::json::parse(read_file(settings));
    written["sync"]["consecutive_failures"] = 2;
    written["sync"]["last_failure_ts"] = "2030-12-31T23:45:00Z";
    written["sync"]["last_failure_reason"] = "nonzero: from the fast clock";
    written["sync"]["next_retry_after_ts"] = "2031-01-01T00:00:00Z";
    write_file(settings, written.dump());

    EXPECT_EQ(home.status()["due"], true);
    EXPECT_THAT(home.vorn({"sync", "status"}).out,
                HasSubstr("next retry: 2031-01-01T00:00:00Z (further ahead than the longest wait, "
                          "so set by a clock that ran fast: due now)\ndue now: yes\n"));

    const auto before = common::vornery::now_timestamp();
    const auto pulled = home.vorn({"sync-pull", "--agent", "tovik", "--background"});
    EXPECT_EQ(pulled.exit_code, 1) << pulled.err;
    const auto status = home.status();
    EXPECT_EQ(status["consecutive_failures"], 3);
    ASSERT_TRUE(status["last_failure_ts"].is_string()) << status;
    const auto failed_at = status["last_failure_ts"].get<std::string>();
    EXPECT_GE(failed_at, before);
    EXPECT_LE(failed_at, common::vornery::now_timestamp());
    EXPECT_EQ(status["next_retry_after_ts"], common::vornery::timestamp_plus(failed_at, 900));
    EXPECT_EQ(status["due"], false);
}

TEST(VornCliSync, EnablingAnotherRemoteRepointsOrigin) {
    VORN_REQUIRE_GIT();
    const Home home;
    ASSERT_EQ(home.vorn({"sync", "enable", "/first/remote.git"}).exit_code, 0);
    ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    EXPECT_EQ(git_ok(home.worktree("tovik"), {"remote", "get-url", "origin"}), "/first/remote.git");

    ASSERT_EQ(home.vorn({"sync", "enable", "/second/remote.git"}).exit_code, 0);
    EXPECT_EQ(git_ok(home.worktree("tovik"), {"remote", "get-url", "origin"}),
              "/second/remote.git");
}

// A config lock that another git holds (or one that ended left behind) keeps
// origin where it is: enable then fails and leaves the settings as they were,
// whether origin was to be changed or added.
TEST(VornCliSync, EnableFailsChangingNothingWhenOriginCannotBeChanged) {
    VORN_REQUIRE_GIT();
    const struct {
        const char* name;
        std::optional<std::string> first_remote;
    } cases[] = {
        {"origin to be changed", "/first/remote.git"},
        {"origin to be added", std::nullopt},
    };
    for (const auto& [name, first_remote] : cases) {
        SCOPED_TRACE(name);
        const Home home;
        if (first_remote) {
            ASSERT_EQ(home.vorn({"sync", "enable", *first_remote}).exit_code, 0);
        }
        ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
        const auto config = home.qel() / "psyches" / "tracked" / "seed" / "config";
        const auto lock = fs::path(config.string() + ".lock");
        write_file(lock, "");
        const auto before = home.status();

        const auto enabled = home.vorn({"sync", "enable", "/second/remote.git"});
        EXPECT_EQ(enabled.exit_code, 1);
        EXPECT_EQ(enabled.out, "");
        EXPECT_THAT(enabled.err,
                    StartsWith("cannot enable sync with /second/remote.git: origin in " +
                               common::vornery::normalize_path(config) + " cannot be changed: "));
        EXPECT_THAT(enabled.err, HasSubstr(common::vornery::normalize_path(lock) + " exists"));
        EXPECT_THAT(enabled.err, HasSubstr("; sync settings left as they were\n"));
        EXPECT_EQ(count_lines(enabled.err), 1) << enabled.err;
        EXPECT_EQ(home.status(), before);
        const auto origin = git_in(home.worktree("tovik"), {"remote", "get-url", "origin"});
        EXPECT_EQ(origin.exit_code == 0 ? std::optional<std::string>(lines_of(origin.out).at(0))
                                        : std::nullopt,
                  first_remote);

        fs::remove(lock);
        ASSERT_EQ(home.vorn({"sync", "enable", "/second/remote.git"}).exit_code, 0);
        EXPECT_EQ(git_ok(home.worktree("tovik"), {"remote", "get-url", "origin"}),
                  "/second/remote.git");
    }
}

// A password, or a token in a web URL's user part as hosting services have it.
// The remote is a port of 127.0.0.1 where nothing listens: enable and the doctor
// try it and are refused.
TEST(VornCliSync, ASecretInTheRemoteUrlIsNeverPrintedButKept) {
    const auto host = "127.0.0.1:" + std::to_string(servers::free_loopback_port());
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"https://user:s3cret-token@" + host + "/r.git", "https://user:***@" + host + "/r.git"},
        {"https://s3cret-token@" + host + "/r.git", "https://***@" + host + "/r.git"},
        {"http://s3cret-token:@" + host + "/r.git", "http://***:@" + host + "/r.git"},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        const Home home;
        const auto enabled = home.vorn({"sync", "enable", url});
        ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
        EXPECT_EQ(enabled.out, "sync enabled with " + shown + "\n");
        EXPECT_THAT(enabled.err, HasSubstr("warning: " + shown + " cannot be reached now: "));

        const auto text = home.vorn({"sync", "status"});
        EXPECT_THAT(text.out, HasSubstr("remote: " + shown + "\n"));
        EXPECT_EQ(home.status()["remote_url"], shown);
        const auto json = home.vorn({"sync", "status", "--json"});
        const auto doctor = home.vorn({"doctor"});
        EXPECT_THAT(doctor.out, HasSubstr("remote: " + shown + ": cannot connect ("));
        const auto doctor_json = home.vorn({"doctor", "--json"});
        for (const auto* output : {&enabled, &text, &json, &doctor, &doctor_json}) {
            EXPECT_THAT(output->out + output->err, ::testing::Not(HasSubstr("s3cret")));
        }
        EXPECT_THAT(read_file(home.qel() / "settings.json"), HasSubstr("\"" + url + "\""));
    }
}

std::string log_line(const nlohmann::json& entry) {
    const auto& steps = entry["steps"];
    auto line = entry["ts"].get<std::string>() + " " + entry["branch"].get<std::string>() +
                " stash " + steps["stash"].get<std::string>() + ", fetch " +
                steps["fetch"].get<std::string>() + ", rebase " +
                steps["rebase"].get<std::string>() + ", push " + steps["push"].get<std::string>() +
                " (" + std::to_string(entry["duration_ms"].get<std::int64_t>()) + " ms)";
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    return line;
}

// The text form says, line for line, what the JSON form says.
nlohmann::json sync_log(const Home& home, std::vector<std::string> options) {
    std::vector<std::string> args{"sync", "log"};
    args.insert(args.end(), options.begin(), options.end());
    const auto text = home.vorn(args);
    EXPECT_EQ(text.exit_code, 0) << text.err;
    args.push_back("--json");
    const auto json = home.vorn(args);
    EXPECT_EQ(json.exit_code, 0) << json.err;
    auto entries = nlohmann::json::parse(json.out, nullptr, false);
    EXPECT_TRUE(entries.is_array()) << json.out;
    std::vector<std::string> expected;
    for (const auto& entry : entries) {
        expected.push_back(log_line(entry));
    }
    EXPECT_EQ(lines_of(text.out), expected);
    return entries;
}

TEST(VornCliSync, SyncLogPrintsTheLastEntriesOfAnAgent) {
    const Home home;
    const auto line = [](int second, const std::string& id, const std::string& push) {
        return nlohmann::ordered_json{
            {"ts", "2026-12-16T06:40:0" + std::to_string(second) + "Z"},
            {"branch", "a-" + id},
            {"steps", {{"stash", "ok"}, {"fetch", "ok"}, {"rebase", "skipped"}, {"push", push}}},
            {"duration_ms", 100 + second},
        }
            .dump();
    };
    fs::create_directories(home.qel() / "vornery");
    write_file(home.qel() / "vornery" / "sync.log.1",
               line(1, "tovik", "ok") + "\n" + line(2, "other", "timeout") + "\n");
    write_file(home.qel() / "vornery" / "sync.log",
               line(3, "tovik", "nonzero: fatal: two\nlines") + "\nnot an entry\n" +
                   line(4, "other", "ok") + "\n" + line(5, "tovik", "remote-404") + "\n");
    const struct {
        std::vector<std::string> options;
        std::vector<int> seconds;
    } cases[] = {
        {{}, {1, 2, 3, 4, 5}},
        {{"-n", "2"}, {4, 5}},
        {{"-n", "4"}, {2, 3, 4, 5}},
        {{"-n", "0"}, {}},
        {{"--agent", "tovik"}, {1, 3, 5}},
        {{"--agent", "other", "-n", "1"}, {4}},
        {{"--agent", "tovik", "-n", "0"}, {}},
    };
    for (const auto& [options, seconds] : cases) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::vector<int> shown;
        for (const auto& entry : sync_log(home, options)) {
            shown.push_back(entry["duration_ms"].get<int>() - 100);
        }
        EXPECT_EQ(shown, seconds);
    }
    const auto text = home.vorn({"sync", "log", "-n", "1", "--agent", "tovik"});
    EXPECT_EQ(text.out,
              "2026-12-16T06:40:05Z a-tovik stash ok, fetch ok, rebase skipped, "
              "push remote-404 (105 ms)\n");
    const auto invalid = home.vorn({"sync", "log", "--agent", "a b"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)\n");
}

// An agent the store has no worktree of, and the log no run of, is named: an
// empty answer would look like an agent that never synced.
TEST(VornCliSync, AnUnknownAgentIsNamed) {
    const Home home;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sync", "log", "--agent", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "log", "--agent", "nobody", "--json"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "log", "-n", "0", "--agent", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "status", "--agent", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "status", "--json", "--agent", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "log", "--agent", ""}, "invalid id: \"\" (must match [A-Za-z0-9_-]+)\n"},
        {{"sync", "status", "--agent", ""}, "invalid id: \"\" (must match [A-Za-z0-9_-]+)\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 1);
        EXPECT_EQ(output.err, err);
        EXPECT_EQ(output.out, "");
    }

    // One that has a worktree but never synced has an empty log.
    VORN_REQUIRE_GIT();
    ASSERT_EQ(home.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    EXPECT_EQ(sync_log(home, {"--agent", "tovik"}), nlohmann::json::array());
}

TEST(VornCliSync, AFailedSyncPullIsLoggedWithTheRecordedReason) {
    VORN_REQUIRE_GIT();
    const Home home;
    const TempDir nowhere;
    ASSERT_EQ(home.vorn({"sync", "enable", (nowhere / "missing.git").string()}).exit_code, 0);
    ASSERT_EQ(home.vorn({"sync-pull", "--agent", "tovik"}).exit_code, 1);

    const auto entries = sync_log(home, {});
    ASSERT_EQ(entries.size(), 1U) << entries;
    EXPECT_EQ(entries[0]["branch"], "a-tovik");
    EXPECT_EQ(entries[0]["steps"]["stash"], "skipped");
    EXPECT_THAT(entries[0]["steps"]["fetch"].get<std::string>(), StartsWith("nonzero: "));
    EXPECT_EQ(entries[0]["steps"]["rebase"], "skipped");
    EXPECT_EQ(entries[0]["steps"]["push"], home.status()["last_failure_reason"]);
}

// Two users' homes with sync enabled against one bare repository; the first has
// committed notes.md for the agent, which pushed it.
class TwoHomesSharingARemote : public ::testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_GIT();
        ASSERT_EQ(git_in(remote_.path(), {"init", "--bare", "--quiet"}).exit_code, 0);
        for (const Home* home : {&first_, &second_}) {
            const auto enabled = home->vorn({"sync", "enable", remote_.path().string()});
            ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
        }
        ASSERT_EQ(first_.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
        write_file(first_.worktree("tovik") / "notes.md", "from the first home\n");
        const auto committed = first_.vorn({"agent", "commit", "tovik", "-m", "notes", "notes.md"});
        ASSERT_EQ(committed.exit_code, 0) << committed.err;
        ASSERT_THAT(git_ok(remote_.path(), {"log", "-1", "--format=%s", "a-tovik"}),
                    StartsWith("notes"))
            << first_.vorn({"sync", "log"}).out;
    }

    fs::path pulled_notes() const { return second_.worktree("tovik") / "notes.md"; }

    TempDir remote_;
    Home first_;
    Home second_;
};

TEST_F(TwoHomesSharingARemote, TheCommitsSyncAndSyncPullAreLogged) {
    const auto pulled = second_.vorn({"sync-pull", "--agent", "tovik"});
    ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
    for (const Home* home : {&first_, &second_}) {
        const auto entries = sync_log(*home, {"--agent", "tovik"});
        ASSERT_EQ(entries.size(), 1U) << entries;
        EXPECT_EQ(entries[0]["branch"], "a-tovik");
        EXPECT_EQ(entries[0]["steps"]["rebase"], home == &second_ ? "ok" : "skipped");
        EXPECT_EQ(entries[0]["steps"]["push"], "ok");
    }
}

TEST_F(TwoHomesSharingARemote, SyncPullBringsTheOtherHomesCommit) {
    const auto pulled = second_.vorn({"sync-pull", "--agent", "tovik"});
    ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "synced a-tovik with origin\n");
    EXPECT_EQ(read_file(pulled_notes()), "from the first home\n");
    EXPECT_EQ(second_.status()["consecutive_failures"], 0);
}

// One home deletes a file while the other edits it, then the other goes on
// committing: every commit reaches the remote and both homes end on one tree.
TEST_F(TwoHomesSharingARemote, DeleteAgainstEditLosesNoCommitAndBothHomesConverge) {
    const auto commit = [](const Home& home, const std::string& message, const std::string& file) {
        const auto committed = home.vorn({"agent", "commit", "tovik", "-m", message, file});
        ASSERT_EQ(committed.exit_code, 0) << committed.err;
        EXPECT_EQ(committed.out, "committed 1 file on a-tovik\n");
    };
    ASSERT_EQ(second_.vorn({"sync-pull", "--agent", "tovik"}).exit_code, 0);
    const auto first_notes = first_.worktree("tovik") / "notes.md";
    fs::remove(first_notes);
    commit(first_, "first deletes notes", "notes.md");
    write_file(pulled_notes(), "edited in the second home\n");
    commit(second_, "second edits notes", "notes.md");
    write_file(second_.worktree("tovik") / "g.md", "later work\n");
    commit(second_, "second adds g", "g.md");

    for (const Home* home : {&first_, &second_}) {
        const auto pulled = home->vorn({"sync-pull", "--agent", "tovik"});
        EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
    }

    const auto subjects = git_ok(remote_.path(), {"log", "--format=%s", "a-tovik"});
    for (const char* message :
         {"notes", "first deletes notes", "second edits notes", "second adds g"}) {
        EXPECT_THAT(subjects, HasSubstr(message));
    }
    const auto tip = git_ok(remote_.path(), {"rev-parse", "a-tovik"});
    for (const Home* home : {&first_, &second_}) {
        const auto worktree = home->worktree("tovik");
        EXPECT_EQ(git_ok(worktree, {"rev-parse", "HEAD"}), tip);
        EXPECT_EQ(git_ok(worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-tovik");
        EXPECT_EQ(read_file(worktree / "notes.md"), "edited in the second home\n");
        EXPECT_EQ(read_file(worktree / "g.md"), "later work\n");
        EXPECT_EQ(home->status()["consecutive_failures"], 0);
    }
}

// Another machine pushed names a Windows machine cannot check out, and one that
// differs from the first home's notes.md only in letter case. The second home's
// commit goes out on top of a commit that renames them; both homes end on it.
TEST_F(TwoHomesSharingARemote, NamesNotEveryPlatformCanHoldAreRenamedAndLogged) {
    commit_by_plumbing(
        remote_.path(), "a-tovik",
        {{"notes: day 1.md", "colon\n"}, {"Notes.md", "upper\n"}, {"nul.json", "{}\n"}},
        "names from elsewhere");
    ASSERT_EQ(second_.vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    write_file(second_.worktree("tovik") / "reply.md", "from the second home\n");
    const auto committed = second_.vorn({"agent", "commit", "tovik", "-m", "reply", "reply.md"});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;

    EXPECT_EQ(git_ok(remote_.path(), {"log", "-3", "--format=%s", "a-tovik"}),
              "reply\nsync: rename what not every platform can hold\nnames from elsewhere");
    // The first in byte order keeps its name; the older file gives way.
    EXPECT_EQ(git_ok(remote_.path(), {"ls-tree", "-r", "--name-only", "a-tovik"}),
              "Notes.md\nnotes_ day 1.md\nnotes~2.md\nnul_.json\nreply.md");
    const auto log = second_.vorn({"sync", "log", "-n", "1", "--agent", "tovik"});
    const auto heal = git_ok(remote_.path(), {"rev-parse", "a-tovik~1"});
    EXPECT_THAT(log.out, HasSubstr(", fetch ok, heal ok, rebase ok, push ok"));
    for (const auto* renamed :
         {R"("notes.md" to "notes~2.md")", R"("notes: day 1.md" to "notes_ day 1.md")",
          R"("nul.json" to "nul_.json")"}) {
        EXPECT_THAT(log.out, HasSubstr(std::string("  renamed upstream's ") + renamed +
                                       " in commit " + heal + "\n"));
    }
    const auto set_aside = second_.vorn({"agent", "set-aside", "tovik", "--json"});
    EXPECT_EQ(nlohmann::json::parse(set_aside.out, nullptr, false), nlohmann::json::array())
        << set_aside.out;

    // The first home, which held notes.md, takes the renames as they are.
    const auto pulled = first_.vorn({"sync-pull", "--agent", "tovik"});
    EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
    for (const Home* home : {&first_, &second_}) {
        const auto worktree = home->worktree("tovik");
        EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");
        EXPECT_EQ(read_file(worktree / "Notes.md"), "upper\n");
        EXPECT_EQ(read_file(worktree / "notes~2.md"), "from the first home\n");
        EXPECT_EQ(read_file(worktree / "notes_ day 1.md"), "colon\n");
    }
    EXPECT_EQ(git_ok(first_.worktree("tovik"), {"rev-parse", "HEAD"}),
              git_ok(remote_.path(), {"rev-parse", "a-tovik"}));
}

// Whether a process is still at work; one that has ended but is not yet reaped
// is not.
bool still_running(std::int64_t pid) {
#ifdef _WIN32
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#elif defined(__linux__)
    // A finished process may linger as a zombie, which still answers kill().
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z' && line[state + 2] != 'X';
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// A git that holds every fetch until the gate file appears and, as it pushes,
// leaves the id of the vorn process that pushed.
class GatedGit {
  public:
    GatedGit()
        : git_({FakeGit::when_arg(3, "fetch").wait_for(gate(), 60s).pass(),
                FakeGit::when_arg(3, "push").write_file(pusher(), "{ppid}").pass()}) {}

    void open() const { write_file(gate(), ""); }

    // Waits until a background vorn has pushed and then ended.
    bool background_finished() const {
        if (!eventually([&] { return fs::exists(pusher()); })) {
            return false;
        }
        const auto pid = std::stoll(read_file(pusher()));
        return eventually([&] { return !still_running(pid); });
    }

  private:
    fs::path gate() const { return files_ / "gate"; }
    fs::path pusher() const { return files_ / "pusher"; }

    TempDir files_;
    FakeGit git_;
};

TEST_F(TwoHomesSharingARemote, AsyncPullReturnsWhileTheBackgroundPullWaits) {
    const GatedGit git;
    // The fetch cannot finish before the gate opens, so returning here shows that
    // the hook did not wait for the pull.
    const auto started = second_.vorn({"sync-pull-async", "--agent", "tovik"});
    ASSERT_EQ(started.exit_code, 0);
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(started.out, "");
    EXPECT_FALSE(fs::exists(pulled_notes()));

    git.open();
    ASSERT_TRUE(git.background_finished());
    EXPECT_EQ(read_file(pulled_notes()), "from the first home\n");
}

// While another vorn holds the agent's lock (its sync waits in the fetch), a
// background sync of that agent returns at once and does nothing at all.
TEST_F(TwoHomesSharingARemote, ABackgroundSyncOfABusyAgentDoesNothing) {
    const TempDir files;
    const auto fetching = files / "fetching";
    const auto gate = files / "gate";
    const FakeGit git(
        {FakeGit::when_arg(3, "fetch").write_file(fetching, "").wait_for(gate, 60s).pass()});
    auto holder = common::process::Child::spawn(second_.command({"sync-pull", "--agent", "tovik"}));
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(fetching); }));
    const auto calls_before = git.calls();

    const auto background = second_.vorn({"sync-pull", "--background", "--agent", "tovik"});
    EXPECT_EQ(background.exit_code, 0);
    EXPECT_EQ(background.out, "");
    EXPECT_EQ(background.err, "");
    EXPECT_EQ(git.calls(), calls_before) << "the background sync ran git";
    EXPECT_EQ(sync_log(second_, {}), nlohmann::json::array());

    write_file(gate, "");
    const auto ended = holder->communicate();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_EQ(sync_log(second_, {}).size(), 1U) << "the holder's sync alone is logged";
    EXPECT_EQ(read_file(pulled_notes()), "from the first home\n");
}

TEST_F(TwoHomesSharingARemote, HookPromptPullsForEveryValidLiveAgent) {
    const GatedGit git;
    fs::create_directories(second_.path() / ".claude");
    write_file(second_.path() / ".claude" / "LIVE_AGENT_IDS.json",
               R"({"ids":["tovik","not valid!",7,")" + std::string(201, 'a') +
                   R"("],"last_used":"tovik"})");
    const auto prompted = second_.vorn({"hook-prompt"}, std::string(kPromptEvent));
    ASSERT_EQ(prompted.exit_code, 0);
    EXPECT_THAT(prompted.err, StartsWith("WARNING: skipped 3 invalid agent id(s) in "));
    EXPECT_EQ(count_lines(prompted.err), 1);

    git.open();
    ASSERT_TRUE(git.background_finished());
    EXPECT_EQ(read_file(pulled_notes()), "from the first home\n");
}

#ifndef _WIN32

// Starts `vorn sync-pull` whose fetch (the fake git) hangs, sends it `signals`
// once the fetch runs, and checks that vorn ends by a signal and the fetch with it.
// A later signal comes while vorn handles the first: two sent at once would be one.
void stop_vorn_during_its_fetch(const Home& home, const fs::path& fetcher,
                                std::initializer_list<int> signals) {
    fs::remove(fetcher);
    auto vorn = common::process::Child::spawn(home.command({"sync-pull", "--agent", "tovik"}));
    ASSERT_TRUE(vorn) << vorn.error().message();
    ASSERT_TRUE(eventually([&] { return fs::exists(fetcher) && !read_file(fetcher).empty(); }));
    const auto fetch = std::stoll(read_file(fetcher));
    ASSERT_TRUE(still_running(fetch));

    bool first = true;
    for (const int signal : signals) {
        if (!std::exchange(first, false)) {
            std::this_thread::sleep_for(common::process::kInterruptGrace / 4);
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(vorn->id()), signal), 0);
    }
    const auto ended = vorn->communicate();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, std::nullopt) << "vorn should end by the signal";
    EXPECT_TRUE(eventually([&] { return !still_running(fetch); })) << "the fetch outlived vorn";
}

// Stopping vorn while its git hangs ends that git too: nothing is left running
// with no time limit to end it.
TEST_F(TwoHomesSharingARemote, StoppingVornEndsTheGitItStarted) {
    const TempDir files;
    const auto fetcher = files / "fetcher";
    const FakeGit git({FakeGit::when_arg(3, "fetch").write_file(fetcher, "{pid}").sleep(120s)});
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        stop_vorn_during_its_fetch(second_, fetcher, {signal});
    }
}

// A second stop signal that comes while vorn still waits for its git to end (this
// one is deaf to the polite request) waits its turn: the git is still ended.
TEST_F(TwoHomesSharingARemote, ASecondStopSignalStillLetsVornEndItsGit) {
    const TempDir files;
    const auto fetcher = files / "fetcher";
    const FakeGit git(
        {FakeGit::when_arg(3, "fetch").ignore_stop().write_file(fetcher, "{pid}").sleep(120s)});
    for (const auto& [first, second] :
         {std::pair{SIGTERM, SIGTERM}, std::pair{SIGINT, SIGTERM}, std::pair{SIGHUP, SIGINT}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        stop_vorn_during_its_fetch(second_, fetcher, {first, second});
    }
}

// The user's own git setting up shop around vorn: a hook of the user's project
// runs it with git's variables exported, and the global configuration asks for
// signed commits and hooks that refuse everything. The store's git ignores all
// of it and leaves the user's repository as it was.
class HostileGitAround : public ::testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_GIT();
        fs::create_directories(hooks_);
        for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push",
                                 "post-rewrite", "pre-rebase", "reference-transaction"}) {
            const auto path = hooks_ / hook;
            // The remote is a repository of this machine too: what its receiving
            // side does with the global configuration is the server's business.
            write_file(path, "#!/bin/sh\ncase \"$PWD\" in '" + remote_.path().string() +
                                 "'*) exit 0;; esac\ntouch '" + (ran_ / hook).string() +
                                 "'\nexit 1\n");
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
        }
        fs::create_directories(ran_);
        write_file(global_,
                   "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = false\n[core]\n"
                   "\thooksPath = " +
                       hooks_.generic_string() + "\n");
        ASSERT_EQ(git_in(remote_.path(), {"init", "--bare", "--quiet"}).exit_code, 0);
    }

    std::vector<std::string> hooks_that_ran() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(ran_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    Output vorn(const Home& home, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) const {
        auto command = home.command(std::move(args));
        command.set_env.emplace_back("GIT_CONFIG_GLOBAL", global_.string());
        command.set_env.insert(command.set_env.end(), env.begin(), env.end());
        return run_to_end(command);
    }

    TempDir scratch_;
    fs::path hooks_ = scratch_ / "hooks";
    fs::path ran_ = scratch_ / "ran";
    fs::path global_ = scratch_ / "global.gitconfig";
    TempDir remote_;
};

TEST_F(HostileGitAround, SigningAndTheUsersHooksNeverTouchTheStoresCommitsOrSync) {
    const Home first;
    const Home second;
    for (const Home* home : {&first, &second}) {
        ASSERT_EQ(vorn(*home, {"sync", "enable", remote_.path().string()}).exit_code, 0);
    }
    const auto commit = [&](const Home& home, const std::string& contents) {
        write_file(home.worktree("tovik") / "notes.md", contents);
        const auto committed = vorn(home, {"agent", "commit", "tovik", "-m", contents, "notes.md"});
        EXPECT_EQ(committed.exit_code, 0) << committed.err;
    };
    ASSERT_EQ(vorn(first, {"agent", "ensure", "tovik"}).exit_code, 0);
    commit(first, "first");
    ASSERT_EQ(vorn(second, {"agent", "ensure", "tovik"}).exit_code, 0);
    commit(second, "second");  // a rebase that stops and is settled, then a push
    const auto pulled = vorn(first, {"sync-pull", "--agent", "tovik"});
    EXPECT_EQ(pulled.exit_code, 0) << pulled.err;

    EXPECT_EQ(git_ok(remote_.path(), {"log", "--format=%s|%an|%cn", "a-tovik"}),
              "second|qel-bootstrap|qel-bootstrap\nfirst|qel-bootstrap|qel-bootstrap\n"
              "init: tracked seed|qel-bootstrap|qel-bootstrap");
    EXPECT_EQ(read_file(first.worktree("tovik") / "notes.md"), "second");
    EXPECT_EQ(hooks_that_ran(), std::vector<std::string>{});
}

TEST_F(HostileGitAround, VornFromTheUsersGitHookCommitsToTheStoreAlone) {
    const Home home;
    ASSERT_EQ(vorn(home, {"agent", "ensure", "tovik"}).exit_code, 0);
    write_file(home.worktree("tovik") / "n.md", "note\n");
    const auto user = scratch_ / "user project";
    ASSERT_EQ(git_in(scratch_.path(), {"init", "-q", "-b", "work", user.string()}).exit_code, 0);
    git_ok(user, {"commit", "-q", "--allow-empty", "--no-verify", "-m", "user's first"});
    const auto refs_before = git_ok(user, {"for-each-ref"});
    const auto index_before = read_file(user / ".git" / "index");

    // As exported by a hook of the user's project, or by a shell inside one.
    const std::vector<std::pair<std::string, std::string>> outer_git{
        {"GIT_DIR", (user / ".git").string()},
        {"GIT_WORK_TREE", user.string()},
        {"GIT_INDEX_FILE", ".git/index"},
        {"GIT_AUTHOR_NAME", "someone else"},
        {"GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z"},
        {"GIT_CONFIG_PARAMETERS", "'user.name'='someone else'"},
    };
    auto command = home.command({"agent", "commit", "tovik", "-m", "note", "n.md"});
    command.set_env.insert(command.set_env.end(), outer_git.begin(), outer_git.end());
    // Run from the user's project, as its hook would be.
    const auto script = "cd '" + user.string() + "' && exec '" + command.program + "' \"$@\"";
    command.args.insert(command.args.begin(), {"-c", script, "vorn"});
    command.program = "/bin/sh";
    const auto run = run_to_end(command);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "committed 1 file on a-tovik\n");

    const auto store = home.worktree("tovik");
    EXPECT_EQ(git_ok(store, {"log", "-1", "--format=%s|%an|%cn", "a-tovik"}),
              "note|qel-bootstrap|qel-bootstrap");
    EXPECT_THAT(git_ok(store, {"log", "-1", "--format=%b", "a-tovik"}),
                HasSubstr("Project: user project\nBranch: work"));
    EXPECT_EQ(git_ok(user, {"for-each-ref"}), refs_before);
    EXPECT_EQ(read_file(user / ".git" / "index"), index_before);
    EXPECT_EQ(git_ok(user, {"rev-list", "--count", "HEAD"}), "1");
}

// The store's configuration holds the remote URL, password or token and all:
// while it does, only its owner may read it, however origin came to hold the URL.
TEST(VornCliSync, TheStoresConfigurationIsOwnerOnlyWhileItHoldsASecret) {
    VORN_REQUIRE_GIT();
    const auto host = "127.0.0.1:" + std::to_string(servers::free_loopback_port());
    const std::string password_url = "https://user:s3cret-token@" + host + "/r.git";
    const std::string token_url = "https://s3cret-token@" + host + "/r.git";
    const struct {
        const char* name;
        std::string url;
        std::vector<std::vector<std::string>> steps;
    } cases[] = {
        {"enabled, then the worktree made",
         password_url,
         {{"sync", "enable", password_url}, {"agent", "ensure", "tovik"}}},
        {"worktree made, then enabled",
         password_url,
         {{"agent", "ensure", "tovik"}, {"sync", "enable", password_url}}},
        {"origin changed to it",
         password_url,
         {{"sync", "enable", "/plain/remote.git"},
          {"agent", "ensure", "tovik"},
          {"sync", "enable", password_url}}},
        {"a token, enabled, then the worktree made",
         token_url,
         {{"sync", "enable", token_url}, {"agent", "ensure", "tovik"}}},
    };
    for (const auto& [name, url, steps] : cases) {
        SCOPED_TRACE(name);
        const Home home;
        for (const auto& step : steps) {
            const auto output = home.vorn(step);
            ASSERT_EQ(output.exit_code, 0) << output.err;
        }
        const auto config = home.qel() / "psyches" / "tracked" / "seed" / "config";
        EXPECT_EQ(git_ok(home.worktree("tovik"), {"remote", "get-url", "origin"}), url);
        EXPECT_EQ(fs::status(config).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
    }
}

// vorn run from `dir`, as a shell there would start it.
Output vorn_in(const Home& home, const fs::path& dir, const std::string& qel_home,
               std::vector<std::string> args) {
    const Home relative({.qel = qel_home, .user = home.path()});
    auto command = relative.command(std::move(args));
    command.args.insert(command.args.begin(),
                        {"-c", "cd \"$0\" && exec \"$@\"", dir.string(), command.program});
    command.program = "/bin/sh";
    command.set_env.emplace_back("GIT_CEILING_DIRECTORIES", dir.parent_path().string());
    return run_to_end(command);
}

// A relative home is taken from where vorn starts, and a folder outside any
// repository is an ordinary place to commit from: git answered, so no warning.
TEST(VornCli, ARelativeHomeIsTakenFromTheStartingFolder) {
    VORN_REQUIRE_GIT();
    const Home home;
    const auto start = home.path() / "plain folder";
    fs::create_directories(start);
    const auto ensured = vorn_in(home, start, "store", {"agent", "ensure", "tovik"});
    ASSERT_EQ(ensured.exit_code, 0) << ensured.err;
    const fs::path worktree(lines_of(ensured.out).at(0));
    EXPECT_TRUE(worktree.is_absolute()) << ensured.out;
    const auto expected = start / "store" / "psyches" / "tracked" / "agents" / "tovik";
    EXPECT_TRUE(fs::equivalent(worktree, expected)) << ensured.out;

    write_file(expected / "notes.md", "notes\n");
    const auto committed =
        vorn_in(home, start, "store", {"agent", "commit", "tovik", "-m", "notes", "notes.md"});
    EXPECT_EQ(committed.exit_code, 0);
    EXPECT_EQ(committed.err, "");
    EXPECT_THAT(git_ok(expected, {"log", "-1", "--format=%B"}), HasSubstr("Project: plain folder"));

    EXPECT_THAT(home.vorn({"--help"}).out,
                HasSubstr("A relative QEL_HOME is taken from the directory vorn starts in"));
}

#endif

// The host's settings file in a home: the user's, as the hooks commands find it.
fs::path host_settings(const Home& home) {
    return home.path() / ".claude" / "settings.json";
}

nlohmann::ordered_json parsed(const std::string& text) {
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

// The entry runs this vorn by its absolute path on the prompt event, and a second
// install adds nothing.
TEST(VornHooks, InstallAddsTheEntryOnceAndStatusFindsIt) {
    const Home home;
    const auto installed = home.vorn({"hooks", "install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const auto text = read_file(host_settings(home));
    const auto json = parsed(text);
    ASSERT_EQ(json["hooks"]["UserPromptSubmit"].size(), 1U);
    const auto& hook = json["hooks"]["UserPromptSubmit"][0]["hooks"][0];
    EXPECT_EQ(hook["type"], "command");
    const auto command = hook["command"].get<std::string>();
    EXPECT_THAT(command, HasSubstr(fs::path(VORN_EXE).filename().string()));
    EXPECT_TRUE(command.ends_with("\" hook-prompt") || command.ends_with("' hook-prompt"))
        << command;

    const auto again = home.vorn({"hooks", "install"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_THAT(again.out, StartsWith("already installed in "));
    EXPECT_EQ(read_file(host_settings(home)), text);
    const auto status = home.vorn({"hooks", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.out;
    EXPECT_THAT(status.out, HasSubstr(": runs "));
}

// Everything else in the file stays as it was, in its order; an entry of a vorn that
// moved is pointed at this one; uninstall takes away only what install added.
TEST(VornHooks, InstallAndUninstallLeaveTheRestOfTheFileAsItWas) {
    const Home home;
    const std::string theirs = R"({
  "model": "x",
  "hooks": {
    "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "echo hi"}]}],
    "Stop": []
  },
  "z": [1, 2]
})";
    fs::create_directories(host_settings(home).parent_path());
    write_file(host_settings(home), theirs);
#ifndef _WIN32
    fs::permissions(host_settings(home), fs::perms::owner_read | fs::perms::owner_write);
#endif
    ASSERT_EQ(home.vorn({"hooks", "install"}).exit_code, 0);
    auto installed = parsed(read_file(host_settings(home)));
    auto expected = parsed(theirs);
    const auto ours = installed["hooks"]["UserPromptSubmit"][1];
    expected["hooks"]["UserPromptSubmit"].push_back(ours);
    EXPECT_EQ(installed, expected);
#ifndef _WIN32
    EXPECT_EQ(fs::status(host_settings(home)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    // A vorn that moved: its entry is updated in place, no second one is added.
    auto moved = installed;
    moved["hooks"]["UserPromptSubmit"][1]["hooks"][0]["command"] = "'/old/place/vorn' hook-prompt";
    write_file(host_settings(home), moved.dump(2));
    const auto updated = home.vorn({"hooks", "install"});
    EXPECT_THAT(updated.out, StartsWith("updated the prompt hook in "));
    EXPECT_EQ(parsed(read_file(host_settings(home))), installed);

    ASSERT_EQ(home.vorn({"hooks", "uninstall"}).exit_code, 0);
    EXPECT_EQ(parsed(read_file(host_settings(home))), parsed(theirs));
    const auto status = home.vorn({"hooks", "status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_THAT(status.out, HasSubstr("no prompt hook of vorn"));
}

TEST(VornHooks, AFileThatIsNotJsonIsRefusedWithWhereAndLeftAsItIs) {
    const Home home;
    const std::string broken = "{\n  \"a\": 1,\n  \"b\" 2\n}\n";
    fs::create_directories(host_settings(home).parent_path());
    write_file(host_settings(home), broken);
    for (const auto* command : {"install", "uninstall"}) {
        const auto refused = home.vorn({"hooks", command});
        EXPECT_EQ(refused.exit_code, 1) << command;
        EXPECT_THAT(refused.err, HasSubstr("is not valid JSON (line 3, column 7); nothing changed"))
            << command;
        EXPECT_EQ(read_file(host_settings(home)), broken) << command;
    }
}

// A project's file is written instead of the user's, and status names both.
TEST(VornHooks, AProjectsFileIsItsOwn) {
    const Home home;
    const TempDir project;
    const auto installed = home.vorn({"hooks", "install", "--project", project.path().string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_TRUE(fs::is_regular_file(project.path() / ".claude" / "settings.json"));
    EXPECT_FALSE(fs::exists(host_settings(home)));
    const auto status = home.vorn({"hooks", "status", "--project", project.path().string()});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_THAT(status.out, HasSubstr("no prompt hook of vorn (no file)"));
    EXPECT_THAT(status.out, HasSubstr(": runs "));
    EXPECT_EQ(
        home.vorn({"hooks", "install", "--project", (project.path() / "none").string()}).exit_code,
        1);
}

#ifndef _WIN32
// As the host runs it: the command through a shell, the prompt event on its input.
TEST(VornHooks, TheInstalledCommandRunsTheHookAsTheHostWould) {
    const Home home;
    ASSERT_EQ(home.vorn({"hooks", "install"}).exit_code, 0);
    const auto json = parsed(read_file(host_settings(home)));
    auto shell = home.command({}, std::string(kPromptEvent));
    shell.program = "/bin/sh";
    shell.args = {"-c", json["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"]};
    const auto ran = common::process::run(shell, 60s);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->output.exit_code, 0) << ran->output.err;
    EXPECT_EQ(ran->output.err, "");
}
#endif

}  // namespace
}  // namespace vorn::test
