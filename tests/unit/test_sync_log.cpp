// The sync log: what each sync run writes there against real git, the line's
// form, rotation at its size limit, and reading the last entries back.
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "test_sync_fixture.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace sync = vorn::common::sync;
namespace vornery = vorn::common::vornery;
using sync::SyncLogEntry;
using sync::SyncSteps;
using vorn::test::FakeGit;
using vorn::test::git_ok;
using vorn::test::lines_of;
using vorn::test::NoGitOnPath;
using vorn::test::read_file;
using vorn::test::TempDir;
using vorn::test::TempHome;
using vorn::test::write_file;
using namespace vorn::test::sync_fixture;

// The steps not named here keep their defaults, and the duration is fixed so that tests can
// compare a formatted line with exact text.
SyncLogEntry entry(std::string ts, std::string branch, std::string push = "ok") {
    return {.ts = std::move(ts),
            .branch = std::move(branch),
            .steps = {.stash = "ok", .fetch = "ok", .rebase = "ok", .push = std::move(push)},
            .duration_ms = 7};
}

// An expected step: exact text, or a prefix when it ends in "...".
void expect_step(const std::string& actual, const std::string& expected, const char* step) {
    // Dropping the three dots leaves the prefix: "nonzero: ..." accepts whatever starts with
    // "nonzero: ", for messages whose wording is git's own.
    if (expected.ends_with("...")) {
        EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 3)))
            << step << ": " << actual;
    } else {
        EXPECT_EQ(actual, expected) << step;
    }
}

// --- what a sync run writes ------------------------------------------------------

TEST(SyncLogOfARun, EachStepsOutcomeIsTheReasonTheSettingsGet) {
    VORN_REQUIRE_GIT();
    // Incoming: the remote has a commit the worktree lacks, and the worktree an
    // uncommitted edit the rebase cannot run with.
    enum class Origin { None, Empty, HasBranch, Incoming };
    struct Case {
        const char* label;
        Origin origin;
        std::optional<FakeGit::Rule> fake_git;  // a fake git's rule, for the whole sync
        bool without_git;
        // The texts stand for stash, fetch, rebase and push, in that order; putting the stash back
        // is checked separately.
        SyncSteps expected;
    };
    // One failure can lead to the next. With the stash broken, the fetch still passes through to
    // real git, the rebase then refuses the uncommitted edit, and the push is rejected because the
    // branch still lacks the remote's commit.
    const std::vector<Case> cases{
        {"nothing to rebase onto",
         Origin::HasBranch,
         std::nullopt,
         false,
         {"skipped", "ok", "skipped", "ok"}},
        {"all steps succeed", Origin::Incoming, std::nullopt, false, {"ok", "ok", "ok", "ok"}},
        {"a branch new to the remote is pushed after the failed fetch",
         Origin::Empty,
         std::nullopt,
         false,
         {"skipped", "nonzero: fatal: couldn't find remote ref a-tovik...", "skipped", "ok"}},
        {"no origin at all",
         Origin::None,
         std::nullopt,
         false,
         {"skipped", "nonzero: ...", "skipped", "nonzero: ..."}},
        {"a failed stash does not stop the sync",
         Origin::Incoming,
         FakeGit::when_contains("stash push").err("stash broken\n").exit(1),
         false,
         {"nonzero: stash broken", "ok", "nonzero: ...", "nonzero: ..."}},
        {"a remote without the repository",
         Origin::HasBranch,
         FakeGit::when_arg(3, "push").err("ERROR: Repository not found.\n").exit(1),
         false,
         {"skipped", "ok", "skipped", "remote-404"}},
        {"git cannot be started",
         Origin::HasBranch,
         std::nullopt,
         true,
         {"skipped", "spawn-failed", "skipped", "spawn-failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new home for each case means a new log, so the single line expected below can only
        // come from this case's sync.
        TempHome home;
        TempDir root;
        const auto worktree = make_worktree(root.path(), "wt");
        if (c.origin != Origin::None) {
            const auto origin = make_origin(root.path());
            // The settings are saved first because the call that wires the remote is given only
            // the worktree, not the address.
            save(enabled(origin.string()));
            sync::ensure_origin_remote(worktree);
            // The remote gets "base" here. For Empty it stays without the branch, which is what
            // makes the fetch miss its ref.
            if (c.origin == Origin::HasBranch || c.origin == Origin::Incoming) {
                git_ok(worktree, {"push", "-q", "origin", kBranch});
            }
            // Committing, pushing and then dropping the commit locally leaves the remote at base,
            // upstream and the worktree at base alone.
            if (c.origin == Origin::Incoming) {
                commit_file(worktree, "up.txt", "upstream\n", "upstream");
                git_ok(worktree, {"push", "-q", "origin", kBranch});
                git_ok(worktree, {"reset", "-q", "--hard", "HEAD~1"});
            }
            // Gives the worktree something to push. For Incoming the histories now diverge after
            // "base", in different files, so the rebase has work to do but no conflict. For Empty,
            // "base" itself is still unpushed.
            if (c.origin != Origin::Empty) {
                commit_file(worktree, "g.txt", "later\n", "later");
            }
            // Written last, since the hard reset above would throw the edit away. f.txt is
            // tracked, so changing it makes the worktree dirty.
            if (c.origin == Origin::Incoming) {
                write_file(worktree / "f.txt", "draft\n");
            }
        } else {
            save(enabled(std::nullopt));
        }
        // Declared empty and filled only now: the setup above needs the real git, and whatever is
        // put in place has to last through the sync.
        std::optional<FakeGit> fake;
        std::optional<NoGitOnPath> no_git;
        if (c.fake_git) {
            fake.emplace(std::vector{*c.fake_git});
        }
        if (c.without_git) {
            no_git.emplace();
        }
        // Together with the reading taken after the sync, this brackets the time the log line may
        // carry.
        const auto before = vornery::now_timestamp();

        sync::sync_after_commit(kBranch, worktree);

        const auto after = vornery::now_timestamp();
        no_git.reset();
        const auto lines = lines_of(read_file(vornery::sync_log_path()));
        ASSERT_EQ(lines.size(), 1U);
        // Reading the line with the parser under test means that a line the sync writes but the
        // parser refuses fails here too.
        const auto logged = sync::parse_sync_log_line(lines.front());
        ASSERT_TRUE(logged.has_value()) << lines.front();
        EXPECT_EQ(logged->branch, kBranch);
        // Comparing the texts compares the times, because the form has a fixed width and runs from
        // the year down to the second.
        EXPECT_GE(logged->ts, before);
        EXPECT_LE(logged->ts, after);
        EXPECT_EQ(logged->ts.size(), before.size());
        EXPECT_GE(logged->duration_ms, 0);
        expect_step(logged->steps.stash, c.expected.stash, "stash");
        expect_step(logged->steps.fetch, c.expected.fetch, "fetch");
        expect_step(logged->steps.rebase, c.expected.rebase, "rebase");
        expect_step(logged->steps.push, c.expected.push, "push");
        // Among the Incoming cases only the one with the broken stash has a fake git. Nothing was
        // stashed there, so there is nothing to put back; otherwise the stash returns. The draft
        // must survive both ways.
        if (c.origin == Origin::Incoming) {
            EXPECT_EQ(logged->steps.put_back, c.fake_git ? "skipped" : "ok");
            EXPECT_EQ(read_file(worktree / "f.txt"), "draft\n");
        }
        // The push is the last outcome recorded: its reason is the one the settings hold.
        const auto settings = vornery::load_sync_settings();
        // No stored reason stands for a push that went "ok". When the branch is new to the remote,
        // for example, the fetch fails but the later push succeeds, and no reason is left in the
        // settings.
        EXPECT_EQ(settings.last_failure_reason.value_or("ok"), logged->steps.push);
    }
}

TEST(SyncLogOfARun, EverySyncAddsALineAndNoneIsWrittenWhenNotDue) {
    VORN_REQUIRE_GIT();
    TempHome home;
    TempDir root;
    const auto origin = make_origin(root.path());
    save(enabled(origin.string()));
    const auto worktree = make_worktree(root.path(), "wt");
    sync::ensure_origin_remote(worktree);
    // The first sync creates the branch on the empty remote, so the second one can fetch it; with
    // nothing new there, its rebase is skipped.
    sync::sync_after_commit(kBranch, worktree);
    commit_file(worktree, "g.txt", "later\n", "later");
    sync::sync_after_commit(kBranch, worktree);
    const auto two_runs = read_file(vornery::sync_log_path());
    ASSERT_EQ(lines_of(two_runs).size(), 2U);
    // Entries come back oldest first, so the last one belongs to the second sync.
    EXPECT_EQ(sync::read_sync_log(5, std::nullopt).back().steps,
              (SyncSteps{"skipped", "ok", "skipped", "ok"}));

    struct Case {
        const char* label;
        vornery::SyncState state;
        std::optional<std::string> retry;
    };
    const std::vector<Case> cases{
        {"declined", vornery::SyncState::Declined, std::nullopt},
        {"failing", vornery::SyncState::Failing, std::nullopt},
        {"retry ahead", vornery::SyncState::Enabled,
         vornery::timestamp_plus(vornery::now_timestamp(), 3600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts again from the settings that did sync above, so only the state or the retry time
        // can be what holds the sync back.
        auto settings = enabled(origin.string());
        settings.state = c.state;
        settings.next_retry_after_ts = c.retry;
        save(settings);
        sync::sync_after_commit(kBranch, worktree);
        // Comparing the whole text, not the number of lines, also catches a log that was rewritten
        // or moved aside.
        EXPECT_EQ(read_file(vornery::sync_log_path()), two_runs);
    }
}

#ifndef _WIN32
TEST(SyncLogFile, IsOwnerOnly) {
    TempHome home;
    ASSERT_TRUE(sync::append_sync_log(entry("2026-01-01T00:00:00Z", "a-x")).has_value());
    // The mask keeps the read, write and execute bits of owner, group and others and drops special
    // bits such as the sticky bit.
    EXPECT_EQ(fs::status(vornery::sync_log_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
#endif

// --- the line ------------------------------------------------------------------

TEST(SyncLogLine, RoundTripsAndHasTheDocumentedForm) {
    // The exact text also shows that an entry without a heal step has neither a "heal" nor a
    // "healed" member.
    const auto plain = entry("2026-12-16T06:40:00Z", "a-x", "nonzero: rejected");
    EXPECT_EQ(sync::format_sync_log_line(plain),
              R"({"ts":"2026-12-16T06:40:00Z","branch":"a-x","steps":{"stash":"ok","fetch":"ok",)"
              R"("rebase":"ok","push":"nonzero: rejected"},"duration_ms":7})");
    // A sync that renamed upstream's paths says which, and where.
    auto healed = entry("2026-12-16T06:40:00Z", "a-x");
    // In the line the heal outcome sits between fetch and rebase, while the renames go to the end,
    // outside "steps", although the struct keeps them within its steps.
    healed.steps.heal = "ok";
    healed.steps.healed = {"c0ffee", {{"notes: day 1.md", "notes_ day 1.md"}, {"aux", "aux_"}}};
    EXPECT_EQ(sync::format_sync_log_line(healed),
              R"({"ts":"2026-12-16T06:40:00Z","branch":"a-x","steps":{"stash":"ok","fetch":"ok",)"
              R"("heal":"ok","rebase":"ok","push":"ok"},"duration_ms":7,"healed":{"commit":)"
              R"("c0ffee","renamed":[{"from":"notes: day 1.md","to":"notes_ day 1.md"},)"
              R"({"from":"aux","to":"aux_"}]}})");
    // A heal that failed has an outcome but no renames, so it must survive the round trip without
    // them.
    auto heal_failed = entry("2026-12-16T06:40:00Z", "a-x", "nonzero: rejected");
    heal_failed.steps.heal = "nonzero: fatal: mktree failed";
    const std::vector<SyncLogEntry> cases{
        plain,
        entry("2026-12-16T06:40:00Z", "a-x", "nonzero: two\nlines \"quoted\" \\ and \t tab"),
        {.ts = "t", .branch = "b", .steps = {}, .duration_ms = 0},
        healed,
        heal_failed,
    };
    for (const auto& c : cases) {
        const auto line = sync::format_sync_log_line(c);
        SCOPED_TRACE(line);
        // The log is read line by line: a raw line break within a reason would split one entry
        // into two broken ones, so it has to be escaped.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(sync::parse_sync_log_line(line), c);
    }
    // Bytes that are no text are replaced, never a reason to drop the line.
    const auto bad = sync::parse_sync_log_line(
        sync::format_sync_log_line(entry("t", "a-x", std::string("nonzero: \xff"))));
    ASSERT_TRUE(bad.has_value());
    // The byte 0xFF, which UTF-8 never uses, comes back as the three bytes of the replacement
    // character U+FFFD.
    EXPECT_EQ(bad->steps.push, "nonzero: \xEF\xBF\xBD");
}

TEST(SyncLogLine, AnythingButAWholeEntryIsRejected) {
    // The cases cover text that is no JSON object, missing members, members of the wrong type,
    // lines cut short and a stray byte after a whole entry. That NUL is appended to a std::string,
    // which keeps it as part of the line.
    const std::vector<std::string> cases{
        "",
        "not json",
        "[1]",
        R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"})",
        R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok"},"duration_ms":1})",
        R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":1},"duration_ms":1})",
        R"({"ts":"t","branch":7,"steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"},"duration_ms":1})",
        R"({"ts":"t","branch":"b","steps":[],"duration_ms":1})",
        R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"},"duration_ms":"1"})",
        R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"},"duration_ms":1)",
        std::string(
            R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"},"duration_ms":1})")
            .substr(0, 40),
        std::string(
            R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"},"duration_ms":1})") +
            '\0',
    };
    for (const auto& line : cases) {
        EXPECT_EQ(sync::parse_sync_log_line(line), std::nullopt) << line;
    }
    // The same line left whole is accepted, so the rejections above come from what each case
    // breaks and not from something they share.
    EXPECT_TRUE(
        sync::parse_sync_log_line(
            R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","rebase":"ok","push":"ok"},"duration_ms":1})")
            .has_value());
    // A renames member that is not whole is left out; the steps still stand.
    const auto partial = sync::parse_sync_log_line(
        R"({"ts":"t","branch":"b","steps":{"stash":"ok","fetch":"ok","heal":"ok","rebase":"ok","push":"ok"},"duration_ms":1,"healed":{"commit":"c","renamed":[{"from":"a:b"}]}})");
    // The rename has a "from" but no "to". That empties the whole record, including the commit "c"
    // that was readable.
    ASSERT_TRUE(partial.has_value());
    EXPECT_EQ(partial->steps.heal, "ok");
    EXPECT_EQ(partial->steps.healed, sync::Healed{});
}

// --- rotation and reading back -------------------------------------------------

// A log of exactly `size` bytes whose one whole entry is of branch "a-old".
std::string filled_log(std::size_t size) {
    // The filler takes what is left after the entry and its own line break, so `size` must exceed
    // the entry's length by at least one or the unsigned subtraction wraps. The run of x is no
    // entry, and readers skip it.
    const auto first = sync::format_sync_log_line(entry("2026-01-01T00:00:00Z", "a-old")) + "\n";
    return first + std::string(size - first.size() - 1, 'x') + "\n";
}

TEST(SyncLogFile, IsMovedAsideBeforeALineWouldTakeItPastTheLimit) {
    const auto next = entry("2026-01-02T00:00:00Z", "a-new");
    // The extra byte is the line break that the append adds after the entry.
    const auto next_size = sync::format_sync_log_line(next).size() + 1;
    struct Case {
        const char* label;
        std::size_t over;  // bytes the log would hold beyond the limit after the append
        bool rotated;
    };
    const std::vector<Case> cases{
        {"exactly at the limit", 0, false},
        {"one byte over", 1, true},
        {"far over", 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        const auto log = vornery::sync_log_path();
        const auto older = vornery::previous_sync_log_path();
        fs::create_directories(log.parent_path());
        // With `over` at 0 the append brings the log to exactly the limit, which is still allowed;
        // with 1 it would end one byte past it, so the log has to move first.
        const auto before = filled_log(sync::kSyncLogLimit - next_size + c.over);
        write_file(log, before);
        write_file(older, "an older generation\n");

        ASSERT_TRUE(sync::append_sync_log(next).has_value());

        const auto line = sync::format_sync_log_line(next) + "\n";
        if (c.rotated) {
            // The older generation is replaced, not extended: its former text is gone, and the new
            // log starts with just the appended line.
            EXPECT_EQ(read_file(older), before);
            EXPECT_EQ(read_file(log), line);
        } else {
            EXPECT_EQ(read_file(older), "an older generation\n");
            EXPECT_EQ(read_file(log), before + line);
            EXPECT_EQ(fs::file_size(log), sync::kSyncLogLimit);
        }
        // Either way the reader finds both entries, oldest first.
        const auto both = sync::read_sync_log(5, std::nullopt);
        ASSERT_EQ(both.size(), 2U);
        EXPECT_EQ(both[0].branch, "a-old");
        EXPECT_EQ(both[1], next);
    }
}

TEST(SyncLogFile, ReadsTheLastEntriesOfABranchAcrossBothFiles) {
    TempHome home;
    const auto log = vornery::sync_log_path();
    fs::create_directories(log.parent_path());
    // The seconds number the entries in the order written: 01 to 03 go to the older file, 04 to 06
    // to the current one.
    std::string older;
    for (const auto* ts : {"2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z"}) {
        older += sync::format_sync_log_line(entry(ts, "a-x")) + "\n";
    }
    older += sync::format_sync_log_line(entry("2026-01-01T00:00:03Z", "a-y")) + "\n";
    write_file(vornery::previous_sync_log_path(), older);
    // Between its entries the current log has a broken line and an empty one, and its last entry
    // lacks a line break. None of these may count as an entry or hide a neighbour.
    write_file(log, sync::format_sync_log_line(entry("2026-01-01T00:00:04Z", "a-x")) +
                        "\n{broken\n\n" +
                        sync::format_sync_log_line(entry("2026-01-01T00:00:05Z", "a-y")) + "\n" +
                        sync::format_sync_log_line(entry("2026-01-01T00:00:06Z", "a-x")));

    struct Case {
        std::size_t count;
        std::optional<std::string> branch;
        std::vector<std::string> expected_seconds;
    };
    // The branch is filtered before counting. The last 3 of "a-x" are 02, 04 and 06, reaching into
    // the older file; counting first would take 04, 05 and 06 and leave only two.
    const std::vector<Case> cases{
        {20, std::nullopt, {"01", "02", "03", "04", "05", "06"}},
        {3, std::nullopt, {"04", "05", "06"}},
        {4, std::nullopt, {"03", "04", "05", "06"}},
        {0, std::nullopt, {}},
        {20, "a-x", {"01", "02", "04", "06"}},
        {3, "a-x", {"02", "04", "06"}},
        {2, "a-x", {"04", "06"}},
        {20, "a-y", {"03", "05"}},
        {20, "a-z", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + c.branch.value_or("all"));
        std::vector<std::string> seconds;
        for (const auto& found : sync::read_sync_log(c.count, c.branch)) {
            // In "2026-01-01T00:00:04Z" the seconds start at index 17, giving "04".
            seconds.push_back(found.ts.substr(17, 2));
        }
        EXPECT_EQ(seconds, c.expected_seconds);
    }
}

// A home where nothing has synced yet has no log file, and reading it gives an empty result, not
// an error.
TEST(SyncLogFile, NoLogReadsAsNoEntries) {
    TempHome home;
    EXPECT_TRUE(sync::read_sync_log(20, std::nullopt).empty());
}

}  // namespace
