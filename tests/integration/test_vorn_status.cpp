// Each agent's standing in `vorn sync status`, and what sync stashed from a
// worktree listed and put back: the vorn executable, real git, a bare remote.
#include "core/os/process.hpp"
#include "support/test_support.hpp"
#include "support/vorn_home.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every file under `root` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(
    const fs::path& root) {
    // Keyed by path, so two snapshots compare equal whatever order the directory iterator returns
    // entries in.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
        } else {
            // For anything but a regular file just its presence counts, so the size and time are
            // fixed at zero.
            files[entry.path().string()] = {0, {}};
        }
    }
    return files;
}

// The text form of one agent, built from its JSON form: both must tell the same.
std::string text_block(const nlohmann::json& agent) {
    const auto branch = "a-" + agent["id"].get<std::string>();
    // A count is null when there is no remote branch to compare with. For the agent stuck that
    // gives "unknown (no origin/a-stuck)", while a count of 2 gives "2".
    const auto count = [&](const char* key) {
        return agent[key].is_null() ? "unknown (no origin/" + branch + ")"
                                    : std::to_string(agent[key].get<int>());
    };
    return "agent " + agent["id"].get<std::string>() + "\n  branch: " +
           (agent["branch"].is_null() ? "(detached)" : agent["branch"].get<std::string>()) +
           "\n  ahead: " + count("ahead") + "\n  behind: " + count("behind") +
           "\n  rebase stopped: " + (agent["rebase_in_progress"].get<bool>() ? "yes" : "no") +
           "\n  set aside: " + std::to_string(agent["set_aside"].get<int>()) + "\n  last sync: " +
           (agent["last_sync_ts"].is_null() ? "none" : agent["last_sync_ts"].get<std::string>()) +
           "\n";
}

// Wrong usage ends with exit code 2 and leaves standard output empty. A well-formed command that
// cannot be carried out ends with 1 instead, as
// AnAgentWithoutAWorktreeIsAnErrorAndNothingIsCreated checks.
TEST(VornSetAsideCli, UsageErrorsAndHelp) {
    const Home home;
    // The ages accepted elsewhere are digits followed directly by "d", such as 1d or 30d. The rows
    // here break that form one way each: no unit, no number, a sign, another unit, a space. The
    // last, 1000000001d, has the right form and is refused for its size.
    const std::vector<std::vector<std::string>> usage = {
        {"agent", "set-aside"},
        {"agent", "restore"},
        {"agent", "restore", "tovik", "newest"},
        {"agent", "restore", "tovik", "-1"},
        {"sync", "status", "--agent"},
        {"agent", "drop-set-aside"},
        {"agent", "drop-set-aside", "tovik"},
        {"agent", "drop-set-aside", "tovik", "1", "--older-than", "3d"},
        {"agent", "drop-set-aside", "tovik", "-1"},
        {"agent", "drop-set-aside", "tovik", "0x1"},
        {"agent", "drop-set-aside", "tovik", "1.5"},
        {"agent", "drop-set-aside", "tovik", "newest"},
        {"agent", "drop-set-aside", "tovik", "--older-than"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "30"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "d"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "-3d"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "+3d"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "3h"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "3 d"},
        {"agent", "drop-set-aside", "tovik", "--older-than", "1000000001d"},
    };
    for (const auto& args : usage) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto output = home.vorn(args);
        EXPECT_EQ(output.exit_code, 2);
        EXPECT_THAT(output.err, ::testing::StartsWith("vorn: "));
        EXPECT_EQ(output.out, "");
    }
    for (const auto* name : {"set-aside", "restore", "drop-set-aside"}) {
        const auto output = home.vorn({"agent", name, "--help"});
        EXPECT_EQ(output.exit_code, 0);
        EXPECT_THAT(output.out, HasSubstr(std::string("Usage: vorn agent ") + name));
    }
}

// A home with sync on against a bare remote that a second home also uses.
class StatusAgainstARemote : public ::testing::Test {
  protected:
    // Each home enables sync on its own against the same path, so what one pushes the other can
    // fetch. The repository must be made first for that path to mean anything.
    void SetUp() override {
        VORN_REQUIRE_GIT();
        ASSERT_EQ(git_in(remote_.path(), {"init", "--bare", "--quiet"}).exit_code, 0);
        // Pointers, because a list of Home values would hold copies and set up those instead of
        // the members.
        for (const Home* home : {&home_, &other_}) {
            home->vorn_ok({"sync", "enable", remote_.path().string()});
        }
    }

    // Declared first, so it is destroyed last and outlives both homes that point at it.
    TempDir remote_;
    Home home_;
    Home other_;
};

// Builds three agents in different standings, then checks the JSON against expected values and the
// text against the JSON. The preparation of each agent is independent of the others.
TEST_F(StatusAgainstARemote, EachAgentsStandingInTextAndJson) {
    // ahead: pushed once, then a commit that only this home has.
    home_.commit("ahead", "a.md", "one\n");
    // With sync off the next commit stays local. That is what leaves the branch one ahead of
    // origin/a-ahead, which the first commit created.
    home_.vorn_ok({"sync", "disable"});
    home_.commit("ahead", "b.md", "two\n");
    home_.vorn_ok({"sync", "enable", remote_.path().string()});
    // behind: the other home pushed two commits that a plain fetch brought here.
    home_.commit("behind", "c.md", "one\n");
    other_.commit("behind", "c.md", "changed elsewhere\n");
    other_.commit("behind", "d.md", "more\n");
    // Fetching moves origin/a-behind to the other home's two commits but leaves a-behind where it
    // was, hence 0 ahead and 2 behind. A sync would have rebased and made both counts 0.
    git_ok(home_.worktree("behind"), {"fetch", "--quiet", "origin", "a-behind"});
    // stuck: never pushed, and a rebase onto a conflicting branch stopped in it.
    home_.vorn_ok({"agent", "ensure", "stuck"});
    const auto stuck = home_.worktree("stuck");
    // Both branches start at the same commit and each adds e.md with its own content, so replaying
    // one on the other must conflict.
    git_ok(stuck, {"checkout", "--quiet", "-b", "other"});
    write_file(stuck / "e.md", "theirs\n");
    git_ok(stuck, {"add", "e.md"});
    git_ok(stuck, {"commit", "--quiet", "-m", "other e"});
    git_ok(stuck, {"checkout", "--quiet", "a-stuck"});
    write_file(stuck / "e.md", "ours\n");
    git_ok(stuck, {"add", "e.md"});
    git_ok(stuck, {"commit", "--quiet", "-m", "our e"});
    // An assertion, because without a stopped rebase the expectations for stuck below would be
    // meaningless.
    ASSERT_NE(git_in(stuck, {"rebase", "other"}).exit_code, 0);

    // Taken after all the preparation and compared after both forms of status have run, so any
    // write by either one shows up as a changed size, time or set of paths.
    const auto before = snapshot(home_.qel());
    const auto status = home_.json({"sync", "status"});
    const auto text = home_.vorn_ok({"sync", "status"});
    EXPECT_EQ(snapshot(home_.qel()), before) << "reading status wrote something";

    EXPECT_EQ(status["state"], "enabled");
    ASSERT_TRUE(status["agents"].is_array()) << status;
    ASSERT_EQ(status["agents"].size(), 3U) << status;
    // Ordered as status lists the agents, since the loop pairs both by index. The counts are JSON
    // values so that stuck can expect null where the others expect a number.
    const struct {
        std::string id;
        nlohmann::json ahead;
        nlohmann::json behind;
        bool rebase;
        bool synced;
    } cases[] = {
        {"ahead", 1, 0, false, true},
        {"behind", 0, 2, false, true},
        {"stuck", nullptr, nullptr, true, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& agent = status["agents"][i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(agent["id"], c.id);
        // Holds for stuck too, although git detaches HEAD during a rebase: status must report the
        // branch that is being rebased, not "(detached)".
        EXPECT_EQ(agent["branch"], "a-" + c.id);
        // What each home's syncs did says why a count is off.
        EXPECT_EQ(agent["ahead"], c.ahead) << home_.vorn({"sync", "log"}).out;
        EXPECT_EQ(agent["behind"], c.behind) << other_.vorn({"sync", "log"}).out;
        EXPECT_EQ(agent["rebase_in_progress"], c.rebase);
        EXPECT_EQ(agent["set_aside"], 0);
        if (c.synced) {
            EXPECT_TRUE(vorn::test::has_shape(agent["last_sync_ts"].get<std::string>(),
                                              "####-##-##T##:##:##Z"))
                << agent;
        } else {
            // stuck was only ensured and then changed with plain git, so no sync has ever been
            // recorded for it.
            EXPECT_TRUE(agent["last_sync_ts"].is_null()) << agent;
        }
        EXPECT_THAT(text, HasSubstr(text_block(agent)));

        // Narrowing to one agent must drop the others and change nothing in what is said about
        // this one.
        const auto one = home_.json({"sync", "status", "--agent", c.id});
        ASSERT_EQ(one["agents"].size(), 1U) << one;
        EXPECT_EQ(one["agents"][0], agent);
        EXPECT_EQ(one["state"], "enabled");
    }
    EXPECT_THAT(text, HasSubstr("state: enabled\n"));
}

// What a sync moved out of the way of its rebase is back where the writer put it,
// and a sync with nothing to rebase onto moves nothing at all.
TEST_F(StatusAgainstARemote, DraftsStayWhereTheirWriterPutThem) {
    home_.commit("tovik", "notes.md", "pushed\n");
    // Touches a path that the drafts below do not, so the sync has a commit to rebase onto but no
    // collision to resolve.
    other_.commit("tovik", "elsewhere.md", "from the other home\n");
    const auto worktree = home_.worktree("tovik");
    // One untracked file and one edit of a tracked file: the two kinds of uncommitted work a sync
    // has to move aside and bring back.
    write_file(worktree / "draft.md", "draft\n");
    write_file(worktree / "notes.md", "edited\n");

    // The first pass takes in the other home's commit. By the second there is nothing new, so the
    // same command must leave the drafts alone and stash nothing.
    for (const auto* incoming : {"some", "none"}) {
        SCOPED_TRACE(std::string(incoming) + " incoming");
        home_.vorn_ok({"sync-pull", "--agent", "tovik"});
        EXPECT_EQ(read_file(worktree / "draft.md"), "draft\n");
        EXPECT_EQ(read_file(worktree / "notes.md"), "edited\n");
        EXPECT_EQ(read_file(worktree / "elsewhere.md"), "from the other home\n");
        EXPECT_EQ(git_ok(worktree, {"stash", "list"}), "");
        const auto last = home_.json({"sync", "log", "-n", "1"})[0];
        // The log tells the passes apart where the files cannot: the drafts look the same whether
        // they were stashed and returned or never touched.
        EXPECT_EQ(last["steps"]["stash"], std::string(incoming) == "some" ? "ok" : "skipped")
            << last;
        // The put_back step may be absent from the log when nothing was stashed, so a missing one
        // is read as "skipped".
        EXPECT_EQ(last["steps"].value("put_back", "skipped"),
                  std::string(incoming) == "some" ? "ok" : "skipped")
            << last;
        EXPECT_FALSE(last.contains("kept_aside")) << last;
    }
}

// A draft goes back over the incoming version of its path, as the local side wins
// a rebase, and commits over it; an ignored file whose path the incoming history
// took stays set aside, alone in its entry, and restored it goes beside that
// version.
TEST_F(StatusAgainstARemote, DraftsGoBackOverIncomingVersionsAndAnIgnoredFileComesBackBeside) {
    // Sets up one path for each outcome: notes.md is changed on both sides, draft.md is new on
    // both, run.log is ignored here but committed there, and keep.md and other.md are changed only
    // here.
    home_.commit("tovik", "notes.md", "pushed\n");
    home_.commit("tovik", "other.md", "pushed\n");
    other_.commit("tovik", "notes.md", "theirs\n");
    other_.commit("tovik", "draft.md", "their draft\n");
    other_.commit("tovik", "run.log", "their log\n");
    const auto worktree = home_.worktree("tovik");
    write_file(worktree / "notes.md", "mine\n");
    write_file(worktree / "draft.md", "my draft\n");
    write_file(worktree / "keep.md", "keep\n");
    write_file(worktree / "other.md", "edited\n");
    // Ignored files are matched by this draft of .gitignore, which is itself uncommitted, so the
    // sync meets the rule and the file it hides at the same time.
    write_file(worktree / ".gitignore", "*.log\n");
    write_file(worktree / "run.log", "my log\n");

    home_.vorn_ok({"sync-pull", "--agent", "tovik"});
    EXPECT_EQ(read_file(worktree / "other.md"), "edited\n");
    EXPECT_EQ(read_file(worktree / "notes.md"), "mine\n");
    // The pair of checks separates worktree from history: the file on disk holds this side's text,
    // while HEAD already holds the incoming one, so the draft shows as an ordinary edit.
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD:notes.md"}), "theirs");
    EXPECT_EQ(read_file(worktree / "draft.md"), "my draft\n");
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD:draft.md"}), "their draft");
    EXPECT_EQ(read_file(worktree / "keep.md"), "keep\n");
    EXPECT_EQ(read_file(worktree / "run.log"), "their log\n");
    const auto listed = home_.json({"agent", "set-aside", "tovik"});
    ASSERT_EQ(listed.size(), 1U) << listed;
    // The other drafts went back, so the entry kept in the stash must name just the file that
    // could not.
    EXPECT_EQ(listed[0]["files"], nlohmann::json({"run.log"}));
    const auto why = "the incoming history holds this path now";
    const auto last = home_.json({"sync", "log", "-n", "1"})[0];
    EXPECT_EQ(last["kept_aside"], nlohmann::json({{{"file", "run.log"}, {"why", why}}})) << last;
    const auto log_text = home_.vorn_ok({"sync", "log", "-n", "1"});
    EXPECT_THAT(log_text, HasSubstr("put back ok, push ok ("));
    EXPECT_THAT(log_text, HasSubstr("\n  kept aside run.log: " + std::string(why) + "\n"));

    // Committing the returned drafts puts them on top of the incoming versions, so the other
    // side's text stays reachable one commit back, as HEAD~1 shows.
    home_.vorn_ok({"agent", "commit", "tovik", "-m", "mine over theirs", "draft.md", "notes.md"});
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD:draft.md"}), "my draft");
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD~1:draft.md"}), "their draft");

    std::string when = listed[0]["ts"].get<std::string>();
    // Drops the dashes and colons for use in a file name, where Windows allows no colon:
    // 2001-09-09T01:46:40Z becomes 20010909T014640Z, and the copy is
    // run.set-aside-20010909T014640Z.log.
    std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
    const auto beside = "run.set-aside-" + when + ".log";
    EXPECT_EQ(home_.vorn_ok({"agent", "restore", "tovik"}),
              "restored entry 0 of a-tovik (" + listed[0]["ts"].get<std::string>() +
                  ", 1 file) and dropped it from the stash\n  put beside run.log as " + beside +
                  " (run.log holds other content now)\n");
    EXPECT_EQ(read_file(worktree / beside), "my log\n");
    EXPECT_EQ(read_file(worktree / "run.log"), "their log\n");
    EXPECT_EQ(git_ok(worktree, {"stash", "list"}), "");
}

// The prompt hook's background sync runs while the assistant writes a file and
// commits it: every commit finds its file, whatever the sync was doing.
TEST_F(StatusAgainstARemote, ACommitOfAFileWrittenDuringABackgroundSyncLands) {
#ifdef _WIN32
    constexpr int kRounds = 3;  // under wine a round takes half a minute
#else
    constexpr int kRounds = 10;
#endif
    home_.commit("tovik", "notes.md", "pushed\n");
    const auto worktree = home_.worktree("tovik");
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // A new file from the other home in every round gives the background sync something to
        // fetch and rebase onto, so it has real work to do while the commit runs.
        other_.commit("tovik", "other" + std::to_string(round) + ".md", "incoming\n");
        auto sync = home_.start_vorn({"sync-pull", "--background", "--agent", "tovik"});
        ASSERT_TRUE(sync);
        const auto file = "memory" + std::to_string(round) + ".md";
        write_file(worktree / file, "memory\n");
        // Run without waiting for the sync started above. The commit must succeed wherever that
        // sync is, even if it is just moving uncommitted files aside.
        const auto committed = home_.vorn({"agent", "commit", "tovik", "-m", "m", file});
        EXPECT_EQ(committed.exit_code, 0) << committed.err;
        // Waits for the process to end, so rounds do not overlap and its exit code can be checked
        // too.
        const auto synced = sync->communicate();
        ASSERT_TRUE(synced.has_value());
        EXPECT_EQ(synced->exit_code, 0) << synced->err;
    }
    // Looked at once after all rounds: an entry left in the stash or a file left uncommitted in
    // any of them would still be there.
    EXPECT_EQ(git_ok(worktree, {"stash", "list"}), "");
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain"}), "");
}

TEST_F(StatusAgainstARemote, AnAgentWithoutAWorktreeIsAnErrorAndNothingIsCreated) {
    // Separate from home_, where sync is already on: asking for status must give an empty list and
    // create nothing.
    const Home fresh;
    EXPECT_EQ(fresh.json({"sync", "status"})["agents"], nlohmann::json::array());
    EXPECT_FALSE(fs::exists(fresh.qel() / "psyches")) << "status created the store";

    // tovik needs a worktree, so that the rows asking for entry 3 or 0 get as far as the stash and
    // fail for the missing entry, not for the agent.
    home_.vorn_ok({"agent", "ensure", "tovik"});
    // These commands are well formed, so they exit with 1, not 2. The row with --json shows that
    // the error is the same plain text in that mode, with nothing on standard output.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sync", "status", "--agent", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "status", "--json", "--agent", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"sync", "status", "--agent", "a b"}, "invalid id: \"a b\" (must match [A-Za-z0-9_-]+)\n"},
        {{"agent", "set-aside", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"agent", "restore", "nobody"}, "agent \"nobody\" has no worktree\n"},
        {{"agent", "restore", "tovik", "3"}, "no set-aside entry 3 of a-tovik (it has 0)\n"},
        {{"agent", "drop-set-aside", "nobody", "0"}, "agent \"nobody\" has no worktree\n"},
        {{"agent", "drop-set-aside", "nobody", "--older-than", "1d"},
         "agent \"nobody\" has no worktree\n"},
        {{"agent", "drop-set-aside", "tovik", "0"}, "no set-aside entry 0 of a-tovik (it has 0)\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto output = home_.vorn(args);
        EXPECT_EQ(output.exit_code, 1);
        EXPECT_EQ(output.err, err);
        EXPECT_EQ(output.out, "");
    }
    EXPECT_FALSE(fs::exists(home_.worktree("nobody")));
}

// An agent whose pushed notes.md and an uncommitted draft (a new file and an edit
// of notes.md) were set aside in the stash before the commit of later.md, as a sync
// sets aside what is in its way.
class SetAsideDraft : public StatusAgainstARemote {
  protected:
    // A skip in the base SetUp returns from that function alone, so without the check this one
    // would go on and run git where it is missing.
    void SetUp() override {
        StatusAgainstARemote::SetUp();
        if (IsSkipped()) {
            return;
        }
        home_.commit("tovik", "notes.md", "pushed\n");
        set_aside_draft("draft.md", "draft\n", "later.md");
    }

    // Leaves one more stash entry and a commit made after it, so the entry's base is no longer the
    // tip of the branch. `draft` may include a folder, which must exist, and `committed` must be a
    // new name, or there would be nothing to commit.
    void set_aside_draft(const std::string& draft, const std::string& contents,
                         const std::string& committed) const {
        write_file(worktree() / draft, contents);
        // The draft's name goes into the text so that entries can be told apart: "edited draft.md"
        // comes from one and "edited second.md" from another.
        write_file(worktree() / "notes.md", "edited " + draft + "\n");
        git_ok(worktree(), {"stash", "push", "--quiet", "--include-untracked"});
        home_.commit("tovik", committed, "later\n");
        // Checks that the stash really cleaned the worktree; otherwise later checks of restored
        // files could pass on leftovers.
        ASSERT_FALSE(fs::exists(worktree() / draft));
        ASSERT_EQ(read_file(worktree() / "notes.md"), "pushed\n");
    }

    fs::path worktree() const { return home_.worktree("tovik"); }
    // Counts the entries of the whole repository, not of one agent: worktrees of a repository
    // share a single stash.
    std::size_t stash_size() const {
        return lines_of(git_ok(worktree(), {"stash", "list"})).size();
    }
};

TEST_F(SetAsideDraft, IsListedWithItsFilesAndRestoredIntoTheWorktree) {
    const auto listed = home_.json({"agent", "set-aside", "tovik"});
    ASSERT_EQ(listed.size(), 1U) << listed;
    EXPECT_EQ(listed[0]["n"], 0);
    EXPECT_EQ(listed[0]["stash"], "stash@{0}");
    EXPECT_EQ(listed[0]["files"], nlohmann::json({"draft.md", "notes.md"}));
    const auto ts = listed[0]["ts"].get<std::string>();
    // The JSON and text listings must agree, so the expected text reuses the time read from the
    // JSON.
    EXPECT_EQ(home_.vorn_ok({"agent", "set-aside", "tovik"}),
              "0 " + ts + " stash@{0} 2 files\n  draft.md\n  notes.md\n");
    EXPECT_EQ(home_.json({"sync", "status"})["agents"][0]["set_aside"], 1);

    EXPECT_EQ(home_.vorn_ok({"agent", "restore", "tovik"}),
              "restored entry 0 of a-tovik (" + ts +
                  ", 2 files) and dropped it from the stash\n  restored draft.md\n  restored "
                  "notes.md\n");
    EXPECT_EQ(read_file(worktree() / "draft.md"), "draft\n");
    EXPECT_EQ(read_file(worktree() / "notes.md"), "edited draft.md\n");
    // A complete restore removes its entry, so neither the list nor the count in status may
    // mention it afterwards.
    EXPECT_EQ(stash_size(), 0U);
    EXPECT_EQ(home_.vorn_ok({"agent", "set-aside", "tovik"}), "nothing set aside from a-tovik\n");
    EXPECT_EQ(home_.json({"sync", "status", "--agent", "tovik"})["agents"][0]["set_aside"], 0);
}

// What is in the worktree now decides: an equal file is no collision, a different
// one stays, and the entry's version of it goes beside it.
TEST_F(SetAsideDraft, ARestoreNeverOverwritesADifferentFile) {
    // Two collisions, one on an untracked and one on a tracked path, and then a file whose content
    // equals the entry's and so is no collision.
    const struct {
        std::string file;
        std::string now;
    } cases[] = {
        {"draft.md", "written since\n"},
        {"notes.md", "committed elsewhere\n"},
        {"draft.md", "draft\n"},
    };
    for (const auto& [file, now] : cases) {
        SCOPED_TRACE(file + ": " + now);
        // The first pass uses the entry from SetUp. Each restore uses its entry up, so later
        // passes make another, with a commit under a new name such as later-notes.md.
        if (stash_size() == 0) {
            set_aside_draft("draft.md", "draft\n", "later-" + file);
        }
        auto when = home_.json({"agent", "set-aside", "tovik"})[0]["ts"].get<std::string>();
        std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
        write_file(worktree() / file, now);
        const bool collides = now != "draft\n";
        // Cuts the three characters of ".md" and puts the mark before the extension: "draft.md"
        // has 8, which leaves "draft" and gives draft.set-aside-<time>.md.
        const auto beside = file.substr(0, file.size() - 3) + ".set-aside-" + when + ".md";
        const auto output = home_.vorn({"agent", "restore", "tovik"});
        // A collision is no failure: the command succeeds, since nothing was lost and the output
        // says where the copy went.
        EXPECT_EQ(output.exit_code, 0) << output.err;
        EXPECT_THAT(output.out, HasSubstr(collides ? "\n  put beside " + file + " as " + beside +
                                                         " (" + file + " holds other content now)\n"
                                                   : "\n  restored " + file + "\n"));
        EXPECT_EQ(read_file(worktree() / file), now);
        if (collides) {
            EXPECT_EQ(read_file(worktree() / beside),
                      file == "draft.md" ? "draft\n" : "edited draft.md\n");
            // Removed here because the next pass stashes untracked files too and would sweep this
            // copy into its entry.
            fs::remove(worktree() / beside);
        }
        // The path that was not in dispute must come back as usual, so one collision does not stop
        // the rest of the entry.
        EXPECT_EQ(read_file(worktree() / "draft.md"), file == "draft.md" ? now : "draft\n");
        EXPECT_EQ(read_file(worktree() / "notes.md"),
                  file == "notes.md" ? now : "edited draft.md\n");
        EXPECT_EQ(stash_size(), 0U);
        // Resets tracked files only, so the untracked draft is removed by the line after it. Both
        // must go before the next entry is made.
        git_ok(worktree(), {"checkout", "--quiet", "--", "."});
        fs::remove(worktree() / "draft.md");
    }
}

// The same entry restored twice over a different file (stored again, as two
// entries made in one second are named alike): the second copy goes beside the
// first as "-2", and a nested file's copies stay in its folder.
TEST_F(SetAsideDraft, ASecondRestoreOfAPathPutsItsCopyBesideTheFirst) {
    // Drops the entry from SetUp, so the stash is empty and refs/stash below names the one made in
    // this test.
    git_ok(worktree(), {"stash", "drop", "--quiet"});
    for (const std::string folder : {"", "drafts/deep/"}) {
        SCOPED_TRACE("in \"" + folder + "\"");
        const auto draft = folder + "draft.md";
        fs::create_directories(worktree() / folder);
        set_aside_draft(draft, "draft\n", "later-" + std::to_string(folder.size()) + ".md");
        // Remembered before the restore drops the entry. The commit object stays in the repository
        // after that, so the same entry can be stored again with the same time.
        const auto commit = git_ok(worktree(), {"rev-parse", "refs/stash"});
        // The reflog subject is the entry's message, where git names the branch it was made on. It
        // is passed back to `stash store` so that the second entry reads like the first.
        const auto subject = git_ok(worktree(), {"log", "-g", "-n1", "--format=%gs", "refs/stash"});
        auto when = home_.json({"agent", "set-aside", "tovik"})[0]["ts"].get<std::string>();
        std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
        const auto first = folder + "draft.set-aside-" + when + ".md";
        const auto second = folder + "draft.set-aside-" + when + "-2.md";
        for (const auto& [now, beside] :
             {std::pair{"written since\n", first}, std::pair{"written again\n", second}}) {
            SCOPED_TRACE(beside);
            if (stash_size() == 0) {
                git_ok(worktree(), {"stash", "store", "--quiet", "-m", subject, commit});
            }
            // The entry took the untracked folder with it.
            fs::create_directories(worktree() / folder);
            // Different from the entry's "draft" and, in the second pass, from the first pass's
            // text, so both restores collide and the file in place can be seen to survive each.
            write_file(worktree() / draft, now);
            const auto output = home_.vorn({"agent", "restore", "tovik"});
            EXPECT_EQ(output.exit_code, 0) << output.err;
            EXPECT_THAT(output.out, HasSubstr("\n  put beside " + draft + " as " + beside + " (" +
                                              draft + " holds other content now)\n"));
            EXPECT_EQ(read_file(worktree() / draft), now);
            EXPECT_EQ(read_file(worktree() / beside), "draft\n");
        }
        // The second restore had to choose a new name, not reuse the first copy's, so that copy
        // must still be whole.
        EXPECT_EQ(read_file(worktree() / first), "draft\n");
        EXPECT_EQ(stash_size(), 0U);
        git_ok(worktree(), {"checkout", "--quiet", "--", "."});
    }
}

// Three entries share the stash, the newest made by zed. An agent's own numbers skip those of
// others: tovik's 0 is stash@{1} and its 1 is stash@{2}.
TEST_F(SetAsideDraft, TheSecondNewestIsRestoredAloneAndOtherAgentsEntriesAreNotCounted) {
    set_aside_draft("second.md", "second\n", "later2.md");
    home_.commit("zed", "z.md", "z\n");
    write_file(home_.worktree("zed") / "zdraft.md", "z draft\n");
    git_ok(home_.worktree("zed"), {"stash", "push", "--quiet", "--include-untracked"});
    home_.commit("zed", "z2.md", "z2\n");
    ASSERT_EQ(stash_size(), 3U);

    const auto listed = home_.json({"agent", "set-aside", "tovik"});
    ASSERT_EQ(listed.size(), 2U) << listed;
    EXPECT_EQ(listed[0]["files"], nlohmann::json({"notes.md", "second.md"}));
    EXPECT_EQ(listed[0]["stash"], "stash@{1}");
    EXPECT_EQ(listed[1]["files"], nlohmann::json({"draft.md", "notes.md"}));
    EXPECT_EQ(listed[1]["n"], 1);
    // The agents come in order of id, so tovik is at 0 with two entries and zed at 1 with one.
    const auto agents = home_.json({"sync", "status"})["agents"];
    EXPECT_EQ(agents[0]["set_aside"], 2);
    EXPECT_EQ(agents[1]["set_aside"], 1);

    // Takes the older entry and leaves the newer one, so second.md must not appear and notes.md
    // must hold the text of the first draft.
    home_.vorn_ok({"agent", "restore", "tovik", "1"});
    EXPECT_EQ(read_file(worktree() / "draft.md"), "draft\n");
    EXPECT_EQ(read_file(worktree() / "notes.md"), "edited draft.md\n");
    EXPECT_FALSE(fs::exists(worktree() / "second.md"));
    const auto left = home_.json({"agent", "set-aside", "tovik"});
    ASSERT_EQ(left.size(), 1U) << left;
    // Numbers are positions, not fixed names: with entry 1 gone the remaining one is 0, as it was
    // before.
    EXPECT_EQ(left[0]["n"], 0);
    EXPECT_EQ(left[0]["files"], nlohmann::json({"notes.md", "second.md"}));
    EXPECT_EQ(home_.json({"agent", "set-aside", "zed"})[0]["files"], nlohmann::json({"zdraft.md"}));
}

// Dropped for good: gone from the list, never put into the worktree.
TEST_F(SetAsideDraft, IsDroppedByNumberOrAgeAndTheWorktreeKeepsItsFiles) {
    set_aside_draft("second.md", "second\n", "later2.md");
    const auto listed = home_.json({"agent", "set-aside", "tovik"});
    ASSERT_EQ(listed.size(), 2U) << listed;
    const auto ts = listed[1]["ts"].get<std::string>();
    // The first row is too young to match anything and must leave both entries; the second drops
    // the older by its number. `left` is then checked against git's stash and against status.
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::size_t left;
    } cases[] = {
        {{"--older-than", "1d"}, "nothing set aside from a-tovik is older than 1 day\n", 2},
        {{"1"}, "dropped entry 1 of a-tovik (" + ts + ", 2 files) from the stash\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto args = std::vector<std::string>{"agent", "drop-set-aside", "tovik"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(home_.vorn_ok(args), c.out);
        EXPECT_EQ(stash_size(), c.left);
        EXPECT_EQ(home_.json({"sync", "status"})["agents"][0]["set_aside"], c.left);
    }
    EXPECT_FALSE(fs::exists(worktree() / "draft.md"));
    EXPECT_FALSE(fs::exists(worktree() / "second.md"));
    // The committed text, so dropping an entry did not write its edit of the file into the
    // worktree.
    EXPECT_EQ(read_file(worktree() / "notes.md"), "pushed\n");
    const auto left = home_.json({"agent", "set-aside", "tovik"});
    ASSERT_EQ(left.size(), 1U) << left;
    EXPECT_EQ(left[0]["files"], nlohmann::json({"notes.md", "second.md"}));

    // Made long ago: what a sync stashes is dated by the clock, so this one is stashed here.
    {
        // The date applies just within this block, so the vorn run below uses the real clock.
        // 1000000000 seconds after the epoch is 2001-09-09T01:46:40Z, the time expected in the
        // output.
        const ScopedEnv date("GIT_COMMITTER_DATE", "@1000000000 +0000");
        write_file(worktree() / "ancient.md", "old\n");
        git_ok(worktree(), {"stash", "push", "--quiet", "--include-untracked"});
    }
    // The ancient entry was stashed last and so is number 0, although its date is the oldest: age
    // is judged by date, not by place in the stash.
    EXPECT_EQ(home_.vorn_ok({"agent", "drop-set-aside", "tovik", "--older-than", "30d"}),
              "dropped 1 entry of a-tovik older than 30 days from the stash:\n  0 "
              "2001-09-09T01:46:40Z 1 file\n");
    // The entry with second.md is minutes old at most in this test and must survive the drop by
    // age.
    EXPECT_EQ(stash_size(), 1U);
    EXPECT_FALSE(fs::exists(worktree() / "ancient.md"));
}

TEST_F(SetAsideDraft, NothingIsRestoredWhileARebaseIsStopped) {
    // later.md is already tracked on both branches, so `commit -am` is enough, and changing it
    // differently on each makes the rebase below conflict and stop.
    git_ok(worktree(), {"checkout", "--quiet", "-b", "other"});
    write_file(worktree() / "later.md", "theirs\n");
    git_ok(worktree(), {"commit", "--quiet", "-am", "other later"});
    git_ok(worktree(), {"checkout", "--quiet", "a-tovik"});
    write_file(worktree() / "later.md", "ours\n");
    git_ok(worktree(), {"commit", "--quiet", "-am", "our later"});
    ASSERT_NE(git_in(worktree(), {"rebase", "other"}).exit_code, 0);

    // Refused before anything is touched: the entry must still be in the stash afterwards and its
    // draft absent from the worktree, so the restore can be repeated once the rebase is over.
    const auto output = home_.vorn({"agent", "restore", "tovik"});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.err,
              "a rebase is stopped in the worktree of a-tovik; nothing restored (finish or abort "
              "it first)\n");
    EXPECT_FALSE(fs::exists(worktree() / "draft.md"));
    EXPECT_EQ(stash_size(), 1U);
    EXPECT_EQ(home_.json({"sync", "status"})["agents"][0]["rebase_in_progress"], true);
}

}  // namespace
}  // namespace vorn::test
