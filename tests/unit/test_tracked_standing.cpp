// Every agent's standing and set-aside entries read for the whole store at once:
// the same answers as reading each agent and each entry with git one at a time,
// in a number of git runs that does not grow with the store; and set-aside
// entries dropped by number or by age.
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::common::tracked {

// Readable failures for whole-record comparisons.
inline void PrintTo(const AgentSyncStatus& s, std::ostream* out) {
    // Tells an absent value from a zero one in failure output: a branch without a copy at origin
    // prints ahead=none, an equal one ahead=0.
    const auto opt = [](const auto& value) {
        return value ? ::testing::PrintToString(*value) : std::string("none");
    };
    *out << "{" << s.id << " branch=" << opt(s.branch) << " ahead=" << opt(s.ahead)
         << " behind=" << opt(s.behind) << " rebase=" << s.rebase_in_progress
         << " set_aside=" << s.set_aside << " last_sync=" << opt(s.last_sync_ts) << "}";
}

// GoogleTest finds PrintTo through the namespace of the argument's type, which is why both
// overloads sit in the library's namespace and not in the test's own.
inline void PrintTo(const SetAsideEntry& e, std::ostream* out) {
    *out << "{" << e.n << " " << e.stash_ref << " " << e.commit << " " << e.ts << " "
         << ::testing::PrintToString(e.files) << "}";
}

}  // namespace vorn::common::tracked

namespace vorn::test {
namespace {

namespace tracked = common::tracked;
namespace vornery = common::vornery;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tracked::AgentSyncStatus;
using tracked::SetAsideEntry;

// For git questions whose "no" is a non-zero exit code, such as whether a ref exists. A failure
// gives nullopt, while a success with no output gives an empty string, so callers must test the
// optional and not the text.
std::optional<std::string> git_quiet(const fs::path& dir,
                                     std::initializer_list<std::string_view> args) {
    const auto output = git_in(dir, args);
    if (output.exit_code != 0) {
        return std::nullopt;
    }
    std::string out = output.out;
    // Output is used as a ref or commit name afterwards, so the line ending has to go, in its CRLF
    // form too.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Splits what git prints under -z, where each name ends in a NUL and is not quoted, so spaces and
// newlines in names survive. "a\0b\0" gives a and b with no empty field after the last NUL.
std::vector<std::string> nul_fields(const std::string& text) {
    std::vector<std::string> fields;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        fields.emplace_back(rest.substr(0, end));
        // Without a closing NUL, find gives npos: substr has then taken the whole remainder, and
        // removing npos + 1 would remove nothing and loop forever.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return fields;
}

// Takes Unix seconds as decimal text and formats them with the library's own function, so the
// result can be compared as a string with what the library returns.
std::string timestamp_of(std::string_view seconds) {
    return vornery::format_timestamp(std::chrono::system_clock::time_point(
        std::chrono::seconds(std::stoll(std::string(seconds)))));
}

// The reference: each entry's files asked of git on their own, as the listing
// once did.
std::vector<SetAsideEntry> entries_one_at_a_time(const fs::path& worktree,
                                                 const std::string& branch) {
    std::vector<SetAsideEntry> entries;
    // With nothing ever stashed the ref does not exist and the log below would fail, so an absent
    // list is answered as an empty one.
    if (!git_quiet(worktree, {"rev-parse", "--verify", "--quiet", "refs/stash"})) {
        return entries;
    }
    // Walks the reflog of refs/stash, which is the stash list, newest first. Each line is commit,
    // commit time in seconds and reflog subject, parted by the unit separator so that the free
    // text of a subject cannot be mistaken for a field border.
    const auto listing =
        git_ok(worktree, {"log", "-g", "--format=%H%x1f%ct%x1f%gs", "refs/stash", "--"});
    std::set<std::string> seen;
    std::size_t index = 0;
    for (const auto& line : lines_of(listing)) {
        // Counted for each line, also those skipped below, because stash@{n} is a place in the
        // list shared by all agents, not among one agent's entries.
        const auto place = index++;
        const auto first = line.find('\x1f');
        const auto second = line.find('\x1f', first + 1);
        const auto commit = line.substr(0, first);
        const auto subject = line.substr(second + 1);
        // Git names a stash "WIP on branch:" without a message and "On branch:" with one. The
        // colon is part of the match so that a-legacy does not take the entries of a-legacy-ahead.
        // A commit enters seen after its branch matched; meeting it again means the same entry is
        // listed twice, and the newer place is kept.
        if ((!subject.starts_with("WIP on " + branch + ":") &&
             !subject.starts_with("On " + branch + ":")) ||
            !seen.insert(commit).second) {
            continue;
        }
        std::set<std::string> files;
        // A stash commit holds the worktree's tracked files and its first parent is the HEAD it
        // was made from, so this diff is the set of tracked changes. Without rename detection a
        // moved file shows under both its old and its new name.
        for (const auto& file : nul_fields(git_in(worktree, {"diff-tree", "-r", "-z", "--name-only",
                                                             "--no-renames", commit + "^1", commit})
                                               .out)) {
            files.insert(file);
        }
        // A third parent exists when untracked files were stashed too. It has no parent of its
        // own, so its whole tree is listed rather than a diff.
        if (git_quiet(worktree, {"rev-parse", "--verify", "--quiet", commit + "^3"})) {
            for (const auto& file : nul_fields(
                     git_in(worktree, {"ls-tree", "-r", "-z", "--name-only", commit + "^3"}).out)) {
                files.insert(file);
            }
        }
        // Skipped before a number is given, so entries holding no file leave no gap in the
        // numbering.
        if (files.empty()) {
            continue;
        }
        // The number is the count of entries kept so far, while the stash reference uses the place
        // in the full list. In the first test below, synced's entry 0 is stash@{0} but its entry 1
        // is stash@{3}, as a branchless and a file-less entry lie between. The set hands over the
        // files sorted and without repeats.
        entries.push_back({entries.size(), "stash@{" + std::to_string(place) + "}", commit,
                           timestamp_of(line.substr(first + 1, second - first - 1)),
                           std::vector<std::string>(files.begin(), files.end())});
    }
    return entries;
}

// The reference: one agent's standing read with a git run per question.
AgentSyncStatus status_one_at_a_time(const std::string& id) {
    const auto worktree = vornery::agent_dir(id);
    const auto branch = "a-" + id;
    const auto local = "refs/heads/" + branch;
    const auto remote = "refs/remotes/origin/" + branch;
    AgentSyncStatus status;
    status.id = id;
    // In a linked worktree this is its private git directory, where git keeps the state of a
    // rebase running there, not the directory shared with the other worktrees.
    const fs::path gitdir = git_ok(worktree, {"rev-parse", "--absolute-git-dir"});
    // Git uses one of these two directories depending on how the rebase is done. HEAD is detached
    // while it is stopped, so the branch being rebased has to come from head-name, which holds the
    // full ref, such as refs/heads/a-stuck.
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
        if (fs::exists(gitdir / state)) {
            status.rebase_in_progress = true;
            auto name = read_file(gitdir / state / "head-name");
            name = name.substr(0, name.find('\n'));
            status.branch = name.substr(std::string_view("refs/heads/").size());
        }
    }
    // Fails on a detached HEAD and then leaves the branch as it was: the one found in the rebase
    // state, or none at all.
    if (const auto head = git_quiet(worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"})) {
        status.branch = head;
    }
    const bool has_local =
        git_quiet(worktree, {"rev-parse", "--verify", "--quiet", local}).has_value();
    const bool has_remote =
        git_quiet(worktree, {"rev-parse", "--verify", "--quiet", remote}).has_value();
    // With either side missing there is nothing to compare, and the counts stay absent rather than
    // becoming 0.
    if (has_local && has_remote) {
        // The three dots count commits found on one side alone, printed as left, tab, right. Local
        // is on the left, so "2\t0" reads as two ahead and none behind.
        const auto counted =
            git_ok(worktree, {"rev-list", "--left-right", "--count", local + "..." + remote});
        const auto tab = counted.find('\t');
        status.ahead = static_cast<std::uint32_t>(std::stoul(counted.substr(0, tab)));
        status.behind = static_cast<std::uint32_t>(std::stoul(counted.substr(tab + 1)));
    }
    // The reflog of origin's copy records when it last moved here, so its newest entry gives the
    // time of the last sync. With unix dates the selector ends in "@{seconds}".
    if (has_remote) {
        const auto selector =
            git_ok(worktree, {"log", "-g", "-n1", "--date=unix", "--format=%gd", remote, "--"});
        const auto open = selector.rfind("@{");
        // Skips the two opening characters and drops the closing brace. For "r@{123}" open is 1
        // and the size 7, so three characters are taken from position 3.
        status.last_sync_ts =
            timestamp_of(std::string_view(selector).substr(open + 2, selector.size() - open - 3));
    }
    // Counted by branch name, not by worktree: what was stashed on a detached HEAD in this agent's
    // folder does not count for the agent.
    status.set_aside = entries_one_at_a_time(worktree, branch).size();
    return status;
}

// A home with sync on towards a bare origin of its own.
class Store {
  public:
    Store() {
        git_ok(remote_.path(), {"init", "--bare", "--quiet", origin().string()});
        vornery::SyncSettings settings;
        settings.state = vornery::SyncState::Enabled;
        settings.remote_url = origin().string();
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor. The same holds below for the static helper that returns a path.
        EXPECT_TRUE(vornery::save_sync_settings(settings).has_value());
    }

    fs::path origin() const { return remote_.path() / "origin.git"; }

    // Created when missing; an existing one is left as it is, detached or not.
    static fs::path worktree(const std::string& id) {
        if (!fs::exists(vornery::agent_dir(id))) {
            const auto made = tracked::ensure_agent_worktree(id);
            EXPECT_TRUE(made) << debug_string(made.error());
        }
        return vornery::agent_dir(id);
    }

    // Through the library: the commit and the sync that follows it.
    void synced_commit(const std::string& id, const std::string& file) const {
        // The text is the file's own name, so two files of a test differ in content as well as in
        // name.
        write_file(worktree(id) / file, file + "\n");
        const std::vector<std::string> files{file};
        const auto committed = tracked::commit_agent_payload(id, files, "add " + file);
        EXPECT_TRUE(committed) << debug_string(committed.error());
    }

    // A commit that no sync followed.
    void local_commit(const std::string& id, const std::string& file) const {
        // Uses plain git and not the library, so origin's copy stays where it was and the branch
        // gets one commit ahead of it.
        const auto dir = worktree(id);
        write_file(dir / file, file + "\n");
        git_ok(dir, {"add", file});
        git_ok(dir, {"commit", "--quiet", "-m", "local " + file});
    }

    // What a sync sets aside: a new file and an edit, stashed from the worktree.
    void set_aside(const std::string& id, const std::string& draft) const {
        const auto dir = worktree(id);
        write_file(dir / draft, draft + "\n");
        // The draft is a new file, which a plain stash would leave behind. Afterwards the worktree
        // is clean again and the draft is in the stash alone.
        git_ok(dir, {"stash", "push", "--quiet", "--include-untracked"});
    }

    // The newest entry a second time in the list, as an overlapping stash once
    // left; stored through any worktree, the list being the store's.
    void duplicate_newest(const std::string& through) const {
        const auto dir = worktree(through);
        // Commit and subject both come from the top of the shared list, so the argument picks the
        // folder git runs in, not whose entry is copied. Passing the old subject on keeps the
        // branch name by which an entry is matched to its agent.
        const auto commit = git_ok(dir, {"rev-parse", "refs/stash"});
        const auto subject = git_ok(dir, {"log", "-g", "-n1", "--format=%gs", "refs/stash"});
        git_ok(dir, {"stash", "store", "-m", subject, commit});
    }

    // An entry whose only change was in the index: it holds no file.
    void set_aside_index_only(const std::string& id, const std::string& file) const {
        const auto dir = worktree(id);
        // The file must be committed and unchanged. The index gets other text, then the worktree
        // copy is put back to equal HEAD, so the stash commit shows no difference from its first
        // parent.
        const auto before = read_file(dir / file);
        write_file(dir / file, "staged\n");
        git_ok(dir, {"add", file});
        write_file(dir / file, before);
        git_ok(dir, {"stash", "push", "--quiet"});
    }

  private:
    // Both members are built before the constructor body runs, so the home and the folder for
    // origin exist by the time the settings are saved.
    TempHome home_;
    TempDir remote_;
};

// Keeps the order of the reading, so a comparison with the result also checks how the agents are
// sorted.
std::vector<std::string> ids_of(const std::vector<AgentSyncStatus>& statuses) {
    std::vector<std::string> ids;
    for (const auto& status : statuses) {
        ids.push_back(status.id);
    }
    return ids;
}

class StoreStanding : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so the tests of this fixture need
    // no check of their own.
    void SetUp() override { VORN_REQUIRE_GIT(); }
};

TEST_F(StoreStanding, EqualsEachAgentReadOnItsOwn) {
    const Store store;
    // synced: pushed by sync; ahead: then a commit no sync followed.
    store.synced_commit("synced", "s.md");
    store.synced_commit("ahead", "a.md");
    store.local_commit("ahead", "a2.md");
    store.local_commit("ahead", "a3.md");
    // behind and diverged: origin got a commit that is no longer here.
    for (const std::string id : {"behind", "diverged"}) {
        // The second commit is pushed and then reset away locally. The push moved origin's copy as
        // known here, so the branch is left one behind; diverged then gets another commit below
        // and ends one ahead and one behind.
        store.synced_commit(id, "b.md");
        const auto worktree = Store::worktree(id);
        store.local_commit(id, "gone-here.md");
        git_ok(worktree, {"push", "--quiet", "origin", "a-" + id});
        git_ok(worktree, {"reset", "--quiet", "--hard", "HEAD~1"});
    }
    store.local_commit("diverged", "d.md");
    // Pushed before sync recorded upstreams: equal to origin's copy, and ahead of it.
    for (const std::string id : {"legacy", "legacy-ahead"}) {
        const auto worktree = Store::worktree(id);
        store.local_commit(id, "l.md");
        // A push without -u updates origin's copy as known here but records no upstream for the
        // branch, so the counts cannot rest on an upstream being set.
        git_ok(worktree, {"push", "--quiet", "origin", "a-" + id});
    }
    store.local_commit("legacy-ahead", "l2.md");
    // never: never pushed; dropped: origin's copy is no longer known here.
    store.local_commit("never", "n.md");
    store.synced_commit("dropped", "x.md");
    // Deleting the ref takes its reflog with it, so the counts and the time of the last sync must
    // both come back absent.
    git_ok(Store::worktree("dropped"), {"update-ref", "-d", "refs/remotes/origin/a-dropped"});
    // stuck: a rebase stopped; detached: HEAD on no branch.
    store.synced_commit("stuck", "e.md");
    const auto stuck = Store::worktree("stuck");
    // Both branches change the same file from the same base, so the rebase meets a conflict and
    // stops with a non-zero exit. The ref a-stuck does not move until a rebase finishes, which
    // leaves it one commit ahead of origin.
    git_ok(stuck, {"checkout", "--quiet", "-b", "other"});
    write_file(stuck / "e.md", "theirs\n");
    git_ok(stuck, {"commit", "--quiet", "-am", "other e"});
    git_ok(stuck, {"checkout", "--quiet", "a-stuck"});
    write_file(stuck / "e.md", "ours\n");
    git_ok(stuck, {"commit", "--quiet", "-am", "our e"});
    ASSERT_NE(git_in(stuck, {"rebase", "other"}).exit_code, 0);
    store.synced_commit("detached", "t.md");
    git_ok(Store::worktree("detached"), {"checkout", "--quiet", "--detach"});
    // Entries of several agents, one twice, one holding no file, one from no branch.
    store.set_aside("synced", "draft1.md");
    store.set_aside("ahead", "other-agent.md");
    store.set_aside("synced", "draft2.md");
    store.duplicate_newest("synced");
    store.set_aside_index_only("synced", "s.md");
    // Made on a detached HEAD, its subject names no branch, so it must count for no agent, not
    // even the one whose folder it came from.
    store.set_aside("detached", "nobranch.md");
    store.set_aside("synced", "draft3.md");

    const auto statuses = tracked::agent_sync_statuses();
    ASSERT_TRUE(statuses) << debug_string(statuses.error());
    EXPECT_THAT(ids_of(*statuses),
                ElementsAre("ahead", "behind", "detached", "diverged", "dropped", "legacy",
                            "legacy-ahead", "never", "stuck", "synced"));
    // Three readings are held against each other: the whole store at once, the reference asking
    // git step by step, and the library's reading of a single agent.
    for (const auto& status : *statuses) {
        SCOPED_TRACE(status.id);
        EXPECT_EQ(status, status_one_at_a_time(status.id));
        const auto one = tracked::agent_sync_status(status.id);
        ASSERT_TRUE(one) << debug_string(one.error());
        EXPECT_EQ(*one, status);
    }

    // What the reference must have seen too, lest both be wrong alike.
    using Count = std::optional<std::uint32_t>;
    // Fixed expectations, listed in the same id order as the reading because the loop below pairs
    // them by index.
    const struct {
        std::string id;
        std::optional<std::string> branch;
        Count ahead;
        Count behind;
        bool synced;
        std::size_t set_aside;
    } cases[] = {
        {"ahead", "a-ahead", 2, 0, true, 1},
        {"behind", "a-behind", 0, 1, true, 0},
        {"detached", std::nullopt, 0, 0, true, 0},
        {"diverged", "a-diverged", 1, 1, true, 0},
        {"dropped", "a-dropped", std::nullopt, std::nullopt, false, 0},
        {"legacy", "a-legacy", 0, 0, true, 0},
        {"legacy-ahead", "a-legacy-ahead", 1, 0, true, 0},
        {"never", "a-never", std::nullopt, std::nullopt, false, 0},
        {"stuck", "a-stuck", 1, 0, true, 0},
        {"synced", "a-synced", 0, 0, true, 3},
    };
    // Has to stop the test on a mismatch, since the loop indexes both lists up to the number of
    // cases.
    ASSERT_EQ(statuses->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& status = (*statuses)[i];
        SCOPED_TRACE(c.id);
        EXPECT_EQ(status.branch, c.branch);
        EXPECT_EQ(status.ahead, c.ahead);
        EXPECT_EQ(status.behind, c.behind);
        EXPECT_EQ(status.last_sync_ts.has_value(), c.synced);
        EXPECT_EQ(status.rebase_in_progress, c.id == "stuck");
        // For synced the three are its drafts; neither the repeated entry nor the one holding no
        // file adds to the count.
        EXPECT_EQ(status.set_aside, c.set_aside);
    }

    // Covers an agent with mixed entries, one with a single entry, one whose stash belongs to no
    // branch, and one that never stashed.
    for (const std::string id : {"synced", "ahead", "detached", "never"}) {
        SCOPED_TRACE(id);
        const auto listed = tracked::list_set_aside(id);
        ASSERT_TRUE(listed) << debug_string(listed.error());
        EXPECT_EQ(*listed, entries_one_at_a_time(vornery::agent_dir(id), "a-" + id));
    }
    const auto synced = tracked::list_set_aside("synced");
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->size(), 3U);
    EXPECT_THAT((*synced)[0].files, ElementsAre("draft3.md"));
    EXPECT_THAT((*synced)[1].files, ElementsAre("draft2.md"));
    EXPECT_THAT((*synced)[2].files, ElementsAre("draft1.md"));
}

// Edits, deletions, new files deep in folders with spaces in their names, and
// entries of untracked or of tracked files alone.
TEST_F(StoreStanding, EntriesListEveryKindOfChange) {
    const Store store;
    store.synced_commit("tovik", "keep.md");
    // Committed first so that removing it later is a change to a tracked file, which reaches the
    // stash through the diff and not through the untracked tree.
    store.local_commit("tovik", "gone.md");
    const auto worktree = Store::worktree("tovik");
    fs::create_directories(worktree / "a folder" / "deep");
    write_file(worktree / "a folder" / "deep" / "new file.md", "x\n");
    write_file(worktree / "keep.md", "edited\n");
    fs::remove(worktree / "gone.md");
    // Each stash cleans the worktree, so the next holds just what is written after it. This one
    // needs both sources of names; the second has an empty diff and untracked files alone, and the
    // third has no third parent.
    git_ok(worktree, {"stash", "push", "--quiet", "--include-untracked"});
    write_file(worktree / "only-untracked.md", "u\n");
    git_ok(worktree, {"stash", "push", "--quiet", "--include-untracked"});
    write_file(worktree / "keep.md", "tracked only\n");
    git_ok(worktree, {"stash", "push", "--quiet"});

    const auto listed = tracked::list_set_aside("tovik");
    ASSERT_TRUE(listed) << debug_string(listed.error());
    EXPECT_EQ(*listed, entries_one_at_a_time(worktree, "a-tovik"));
    ASSERT_EQ(listed->size(), 3U);
    EXPECT_THAT((*listed)[0].files, ElementsAre("keep.md"));
    EXPECT_THAT((*listed)[1].files, ElementsAre("only-untracked.md"));
    // Expected in byte order, not in the order of the changes, and the path with spaces comes back
    // whole and unquoted.
    EXPECT_THAT((*listed)[2].files, ElementsAre("a folder/deep/new file.md", "gone.md", "keep.md"));
}

// The git runs of one reading, each as "$*".
template <class Read>
std::vector<std::string> git_runs_of(Read read) {
    // Lives for this one call, so git runs made while building the store or asking the reference
    // do not enter the count. The calls are fetched before it is destroyed.
    const FakeGit git;
    read();
    return git.calls();
}

// `agents` agents, each synced, ahead by one commit, with two entries set aside.
void grow_store(const Store& store, int agents) {
    for (int i = 0; i < agents; ++i) {
        const auto id = "agent" + std::to_string(i);
        store.synced_commit(id, "f.md");
        store.local_commit(id, "g.md");
        store.set_aside(id, "draft.md");
        // Adds to the stash list but not to the agent's count, because it holds no file: a reading
        // has two entries to look at and reports one.
        store.set_aside_index_only(id, "f.md");
    }
}

// Two against more: a count that grew would show at any size, and under wine
// each agent or entry made costs half a minute.
#ifdef _WIN32
constexpr int kMoreThanTwo = 3;
#else
constexpr int kMoreThanTwo = 6;
#endif

TEST_F(StoreStanding, GitRunsDoNotGrowWithTheAgents) {
    std::vector<std::vector<std::size_t>> runs;
    for (const int agents : {2, kMoreThanTwo}) {
        SCOPED_TRACE(agents);
        const Store store;
        grow_store(store, agents);
        std::vector<std::size_t> counts;
        std::vector<AgentSyncStatus> all;
        // The assertion returns from the lambda alone, not from the test, so the size of the
        // result is checked again after both counts are taken.
        counts.push_back(git_runs_of([&] {
                             auto read = tracked::agent_sync_statuses();
                             ASSERT_TRUE(read) << debug_string(read.error());
                             all = std::move(*read);
                         }).size());
        counts.push_back(git_runs_of([&] {
                             // agent1 exists at both sizes and is the second by id, hence index 1.
                             // Numbers stay below ten, so the order by text equals the order by
                             // number.
                             const auto read = tracked::agent_sync_status("agent1");
                             ASSERT_TRUE(read) << debug_string(read.error());
                             EXPECT_EQ(*read, all.at(1));
                         }).size());
        ASSERT_EQ(all.size(), static_cast<std::size_t>(agents));
        for (const auto& status : all) {
            EXPECT_EQ(status, status_one_at_a_time(status.id));
        }
        runs.push_back(counts);
    }
    // Compares the pair of counts at both sizes: the reading of the whole store and that of one
    // agent must each cost the same with more agents.
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(StoreStanding, GitRunsDoNotGrowWithTheEntries) {
    std::vector<std::size_t> runs;
    for (const int entries : {2, kMoreThanTwo}) {
        SCOPED_TRACE(entries);
        const Store store;
        store.synced_commit("tovik", "f.md");
        store.synced_commit("zed", "z.md");
        // The two agents alternate, so the entries sought are spread through the list, and another
        // agent's share grows along with them.
        for (int i = 0; i < entries; ++i) {
            store.set_aside("zed", "zdraft" + std::to_string(i) + ".md");
            store.set_aside("tovik", "draft" + std::to_string(i) + ".md");
        }
        // The newest entry at this point is tovik's last draft, not one of zed's, so the repeat
        // falls among the entries being listed.
        store.duplicate_newest("zed");
        store.set_aside_index_only("tovik", "f.md");
        std::vector<SetAsideEntry> listed;
        runs.push_back(git_runs_of([&] {
                           auto read = tracked::list_set_aside("tovik");
                           ASSERT_TRUE(read) << debug_string(read.error());
                           listed = std::move(*read);
                       }).size());
        // Equals the number of drafts: neither the repeated commit nor the entry without files may
        // show up.
        EXPECT_EQ(listed.size(), static_cast<std::size_t>(entries));
        EXPECT_EQ(listed, entries_one_at_a_time(vornery::agent_dir("tovik"), "a-tovik"));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// Once sync pushed a branch, git knows origin's copy as its upstream.
TEST_F(StoreStanding, SyncRecordsTheUpstreamOnce) {
    const Store store;
    const auto upstream_sets = [](const std::vector<std::string>& calls) {
        return std::ranges::count_if(calls, [](const std::string& call) {
            // Looks for the command inside the joined arguments, since options may stand before
            // it. The leading space keeps it to a whole word.
            return call.find(" branch --set-upstream-to=origin/a-tovik") != std::string::npos;
        });
    };
    std::vector<std::ptrdiff_t> sets;
    for (int i = 0; i < 2; ++i) {
        // The first round also creates the worktree and must record the upstream once; the second
        // finds it recorded and must not set it again, hence 1 and then 0.
        sets.push_back(upstream_sets(
            git_runs_of([&] { store.synced_commit("tovik", std::to_string(i) + ".md"); })));
        EXPECT_EQ(
            git_ok(Store::worktree("tovik"), {"rev-parse", "--symbolic-full-name", "@{upstream}"}),
            "refs/remotes/origin/a-tovik");
    }
    EXPECT_THAT(sets, ElementsAre(1, 0));
}

// --- dropping entries ----------------------------------------------------------

// Entries of tovik (one of them twice in the list) and of zed.
class DropSetAside : public StoreStanding {
  protected:
    void SetUp() override {
        StoreStanding::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // store would still be built on a machine without git.
        if (IsSkipped()) {
            return;
        }
        // Held in an optional so that the store is built here, after the check for git, and not
        // together with the fixture object.
        store_.emplace();
        store_->synced_commit("tovik", "t.md");
        store_->synced_commit("zed", "z.md");
        store_->set_aside("tovik", "oldest.md");
        store_->set_aside("zed", "zed.md");
        store_->set_aside("tovik", "middle.md");
        // The newest entry is tovik's middle.md here; zed's folder is merely where git runs. It
        // has to come before newest.md is stashed, or that one would be repeated instead.
        store_->duplicate_newest("zed");
        store_->set_aside("tovik", "newest.md");
    }

    static std::vector<std::string> files_of(const std::string& id) {
        const auto listed = tracked::list_set_aside(id);
        EXPECT_TRUE(listed) << debug_string(listed.error());
        std::vector<std::string> files;
        // A failed listing has been reported by the line above and then counts as empty, so the
        // helper can still return. Files come in the order of the entries, newest first.
        for (const auto& entry : listed.value_or(std::vector<SetAsideEntry>{})) {
            files.insert(files.end(), entry.files.begin(), entry.files.end());
        }
        return files;
    }

    std::optional<Store> store_;
};

TEST_F(DropSetAside, ByNumberDropsThatEntryWhereverItIsInTheList) {
    const auto zed = tracked::list_set_aside("zed");
    ASSERT_TRUE(zed);
    // The cases build on each other. The list starts as newest, middle, oldest; dropping 1 takes
    // middle, then oldest moves up to 1, and at last newest is 0.
    const struct {
        std::size_t n;
        std::string dropped;
        std::vector<std::string> left;
    } cases[] = {
        // The one listed twice goes from both places.
        {1, "middle.md", {"newest.md", "oldest.md"}},
        {1, "oldest.md", {"newest.md"}},
        {0, "newest.md", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropped);
        const auto dropped = tracked::drop_set_aside("tovik", c.n);
        ASSERT_TRUE(dropped) << debug_string(dropped.error());
        EXPECT_EQ(dropped->n, c.n);
        EXPECT_THAT(dropped->files, ElementsAre(c.dropped));
        EXPECT_EQ(files_of("tovik"), c.left);
        // Dropping discards the files, unlike a pop, which would put them back in the worktree.
        EXPECT_FALSE(fs::exists(vornery::agent_dir("tovik") / c.dropped)) << "it was restored";
        const auto still = tracked::list_set_aside("zed");
        ASSERT_TRUE(still);
        ASSERT_EQ(still->size(), 1U);
        // Compared by commit, since places in the shared list shift as tovik's entries go and
        // zed's stash reference may change with them.
        EXPECT_EQ(still->front().commit, zed->front().commit);
    }
    const auto none = tracked::drop_set_aside("tovik", 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), tracked::TrackedError::no_set_aside("entry 0 of a-tovik (it has 0)"));
    // zed's entry alone is left in the store's list.
    EXPECT_THAT(lines_of(git_ok(vornery::seed_dir(), {"log", "-g", "--format=%gs", "refs/stash"})),
                ElementsAre(::testing::StartsWith("WIP on a-zed:")));
}

TEST_F(DropSetAside, RefusesWhatIsNotThereAndDropsNothing) {
    // Numbers start at 0, so a number equal to the count is the first one out of range: 3 for
    // tovik's three entries, 1 for zed's one.
    const struct {
        std::string id;
        std::size_t n;
        tracked::TrackedError error;
    } cases[] = {
        {"tovik", 3, tracked::TrackedError::no_set_aside("entry 3 of a-tovik (it has 3)")},
        {"zed", 1, tracked::TrackedError::no_set_aside("entry 1 of a-zed (it has 1)")},
        {"nobody", 0, tracked::TrackedError::no_worktree("nobody")},
        {"a b", 0, tracked::TrackedError::invalid_id("a b")},
    };
    const auto list = [] {
        return git_ok(vornery::seed_dir(), {"log", "-g", "--format=%H %gs", "refs/stash"});
    };
    // Commits and subjects of the full list in order, so a lost, added or moved entry of either
    // agent would show.
    const auto before = list();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto dropped = tracked::drop_set_aside(c.id, c.n);
        ASSERT_FALSE(dropped);
        EXPECT_EQ(dropped.error(), c.error);
    }
    // With an age of zero the age itself would spare no past entry, so the refusal has to come
    // from the id.
    for (const std::string id : {"nobody", "a b"}) {
        const auto aged = tracked::drop_set_aside_older_than(id, std::chrono::seconds(0));
        ASSERT_FALSE(aged) << id;
    }
    // A refused call must not create the worktree it was asked about.
    EXPECT_FALSE(fs::exists(vornery::agent_dir("nobody")));
    EXPECT_EQ(list(), before);
}

TEST(DropSetAsideByAge, DropsOnlyThatAgentsEntriesOlderThanTheAge) {
    VORN_REQUIRE_GIT();
    using std::chrono::hours;
    // Gives git's raw date form, Unix seconds after an @ sign and a zone, which needs no calendar
    // formatting.
    const auto days_ago = [](int days) {
        const auto when = std::chrono::system_clock::now() - hours(24 * days);
        return "@" +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch())
                       .count()) +
               " +0000";
    };
    const struct {
        int days;
        std::vector<std::string> dropped;
        std::vector<std::string> left;
    } cases[] = {
        // One store through every age, each drop taking what the age says of what is left.
        {100, {}, {"new.md", "ten.md", "twenty.md", "forty.md"}},
        {30, {"forty.md"}, {"new.md", "ten.md", "twenty.md"}},
        {5, {"ten.md", "twenty.md"}, {"new.md"}},
    };
    const Store store;
    store.synced_commit("tovik", "t.md");
    store.synced_commit("zed", "z.md");
    // Stashed from oldest to newest, because the list is ordered by when an entry was added and
    // not by its commit date; the newest-first lists expected above depend on this.
    for (const auto& [id, draft, age] :
         {std::tuple{"tovik", "forty.md", 40}, std::tuple{"zed", "zed-forty.md", 40},
          std::tuple{"tovik", "twenty.md", 20}, std::tuple{"tovik", "ten.md", 10}}) {
        // An entry's age is read from its commit date, so backdating the committer makes it old.
        // The variable is scoped to one round, which leaves new.md below with the present time.
        const ScopedEnv date("GIT_COMMITTER_DATE", days_ago(age));
        store.set_aside(id, draft);
    }
    store.set_aside("tovik", "new.md");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        const auto dropped =
            tracked::drop_set_aside_older_than("tovik", std::chrono::hours(24 * c.days));
        ASSERT_TRUE(dropped) << debug_string(dropped.error());
        std::vector<std::string> dropped_files;
        for (const auto& entry : *dropped) {
            dropped_files.insert(dropped_files.end(), entry.files.begin(), entry.files.end());
        }
        // With 30 days forty.md goes and twenty.md stays; with 5 days both ten.md and twenty.md
        // go. Dropped entries are reported newest first, like a listing.
        EXPECT_EQ(dropped_files, c.dropped);
        std::vector<std::string> left;
        const auto listed = tracked::list_set_aside("tovik");
        ASSERT_TRUE(listed);
        for (const auto& entry : *listed) {
            left.insert(left.end(), entry.files.begin(), entry.files.end());
        }
        EXPECT_EQ(left, c.left);
        // zed's entry is forty days old, past the last two ages, and has to survive them because
        // it belongs to another agent.
        const auto zed = tracked::list_set_aside("zed");
        ASSERT_TRUE(zed);
        ASSERT_EQ(zed->size(), 1U);
        EXPECT_THAT(zed->front().files, ElementsAre("zed-forty.md"));
    }
}

}  // namespace
}  // namespace vorn::test
