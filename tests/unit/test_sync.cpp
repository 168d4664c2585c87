// The sync engine end to end against real git and a local bare "origin": the
// gates, the wiring of the remote, pull and push between two repositories.
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/sync/put_back_detail.hpp"
#include "test_sync_fixture.hpp"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace sync = vorn::common::sync;
namespace vornery = vorn::common::vornery;
using vorn::common::git::GitError;
using vorn::test::FakeGit;
using vorn::test::git_in;
using vorn::test::git_ok;
using vorn::test::read_file;
using vorn::test::TempDir;
using vorn::test::TempHome;
using vorn::test::write_file;
using vornery::SyncSettings;
using vornery::SyncState;
using namespace vorn::test::sync_fixture;

// Compares whole command lines; a recorded call that merely contains the wanted text does not
// count.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The form in which FakeGit records a call: its arguments joined by spaces, as in "-C /t/wt
// remote". "-C" and the folder are arguments 1 and 2, which is why rules elsewhere look for the
// subcommand in argument 3.
std::string call(const fs::path& worktree, const std::string& rest) {
    return "-C " + worktree.string() + " " + rest;
}

// --- gates -------------------------------------------------------------------

TEST(SyncDue, NeedsEnabledAndTheRetryTimeReached) {
    const std::string now = "2024-05-01T12:00:00Z";
    struct Case {
        SyncState state;
        std::optional<std::string> retry;
        bool expected;
    };
    // Both limits are inclusive: a retry time equal to now is due, and one exactly 24 hours ahead
    // is still waited for, while one second more counts as a bad clock and is due. In the states
    // other than Enabled the time does not help: Failing stays undue with a retry time decades
    // past.
    const std::vector<Case> cases{
        {SyncState::Enabled, std::nullopt, true},
        {SyncState::Enabled, "2024-05-01T11:59:59Z", true},
        {SyncState::Enabled, now, true},
        {SyncState::Enabled, "2024-05-01T12:00:01Z", false},
        // The longest wait is a day: a time further ahead came from a clock that ran fast.
        {SyncState::Enabled, "2024-05-02T12:00:00Z", false},
        {SyncState::Enabled, "2024-05-02T12:00:01Z", true},
        {SyncState::Enabled, "2031-01-01T00:00:00Z", true},
        {SyncState::Unset, std::nullopt, false},
        {SyncState::Declined, std::nullopt, false},
        {SyncState::RemindLater, std::nullopt, false},
        {SyncState::Failing, "2000-01-01T00:00:00Z", false},
    };
    for (const auto& c : cases) {
        // Built in memory and passed along with a fixed time, so the rule is tested without a
        // settings file or the real clock.
        SyncSettings settings;
        settings.state = c.state;
        settings.next_retry_after_ts = c.retry;
        EXPECT_EQ(sync::sync_due(settings, now), c.expected)
            << vornery::to_string(c.state) << " retry " << c.retry.value_or("none");
    }
}

TEST(SyncGate, StartsNothingAndWritesNothingUnlessDue) {
    VORN_REQUIRE_GIT();
    // Bits that say which entry points must hold still in a row. Enabled without a url silences
    // only the wiring, because a sync would go ahead and record a failed push; a retry time ahead
    // is checked against the sync alone.
    enum Ops { kWire = 1, kSync = 2 };
    struct Case {
        const char* label;
        std::optional<nlohmann::ordered_json> sync_member;  // nullopt: no settings file
        int ops;
    };
    // Leaves a missing value out of the object instead of writing null, so the settings are read
    // as a file that lacks the key.
    const auto member = [](const char* state, std::optional<std::string> url,
                           std::optional<std::string> retry) {
        nlohmann::ordered_json value{{"state", state}};
        if (url) {
            value["remote_url"] = *url;
        }
        if (retry) {
            value["next_retry_after_ts"] = *retry;
        }
        return value;
    };
    // Taken from the real clock, because sync_after_commit() is not handed a time. It has to lie
    // less than a day ahead: a later one would be taken for a clock error and the sync would run.
    const auto hour_ahead = vornery::timestamp_plus(vornery::now_timestamp(), 3600);
    const std::vector<Case> cases{
        {"fresh home", std::nullopt, kWire | kSync},
        {"unset", member("unset", "/srv/r.git", std::nullopt), kWire | kSync},
        {"declined", member("declined", "/srv/r.git", std::nullopt), kWire | kSync},
        {"remind-later", member("remind-later", "/srv/r.git", std::nullopt), kWire | kSync},
        {"failing", member("failing", "/srv/r.git", std::nullopt), kWire | kSync},
        {"enabled without remote_url", member("enabled", std::nullopt, std::nullopt), kWire},
        {"enabled, retry an hour ahead", member("enabled", "/srv/r.git", hour_ahead), kSync},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        TempDir root;
        const auto worktree = make_worktree(root.path(), "wt");
        // Imitates a rebase left stopped. A pull begins by undoing one, so finding the folder
        // still there at the end shows that no pull was begun.
        fs::create_directories(worktree / ".git" / "rebase-merge");
        const auto path = vornery::settings_path();
        // Compact on purpose: any save would rewrite it indented.
        if (c.sync_member) {
            write_file(path, nlohmann::ordered_json{{"sync", *c.sync_member}}.dump());
        }
        const auto before = file_exists(path) ? read_file(path) : std::string();
        if (c.sync_member) {
            // Makes sure the hand-written file was understood. Were it not, the row might pass on
            // default settings and prove nothing about its own state.
            ASSERT_EQ(vornery::to_string(vornery::load_sync_settings().state),
                      (*c.sync_member)["state"].get<std::string>());
        }

        // Created after the worktree, so the git calls of the setup are not among those it records
        // and an empty list means the sync code made none.
        FakeGit git;
        if (c.ops & kWire) {
            sync::ensure_origin_remote(worktree);
        }
        if (c.ops & kSync) {
            sync::sync_after_commit(kBranch, worktree);
        }
        // Four traces are ruled out from here on: a git call, a changed or newly created settings
        // file, a remote in the repository, and a sync log. The byte comparison works because the
        // file was written without indentation, which a save would add.
        EXPECT_TRUE(git.calls().empty());
        EXPECT_EQ(file_exists(path), c.sync_member.has_value());
        if (c.sync_member) {
            EXPECT_EQ(read_file(path), before);
        }
        EXPECT_TRUE(file_exists(worktree / ".git" / "rebase-merge"));
        EXPECT_EQ(git_ok(worktree, {"remote"}), "");
        EXPECT_FALSE(file_exists(vornery::sync_log_path()));
    }
}

// Also when a clock that ran fast recorded it years ahead.
TEST(SyncGate, RunsWhenTheRetryTimeHasCome) {
    VORN_REQUIRE_GIT();
    const auto now = vornery::now_timestamp();
    // The first value is the inclusive limit, the second lies one second past it, and the third is
    // further ahead than the longest wait of a day.
    for (const auto& retry :
         {now, vornery::timestamp_plus(now, -1), std::string("2031-01-01T00:00:00Z")}) {
        SCOPED_TRACE(retry);
        TempHome home;
        TempDir root;
        const auto origin = make_origin(root.path());
        const auto worktree = make_worktree(root.path(), "wt");
        auto settings = enabled(origin.string());
        settings.next_retry_after_ts = retry;
        save(settings);
        // The sync pushes to the name "origin" and does not add it, so the wiring has to come
        // first, as in the other tests that expect a push to arrive.
        sync::ensure_origin_remote(worktree);

        FakeGit git;
        sync::sync_after_commit(kBranch, worktree);
        // The call shows that the push was attempted; comparing the two tips afterwards shows that
        // it arrived.
        EXPECT_TRUE(contains(git.calls(), call(worktree, "push origin a-tovik")));
        EXPECT_EQ(git_ok(origin, {"rev-parse", "a-tovik"}),
                  git_ok(worktree, {"rev-parse", "HEAD"}));
    }
}

// --- origin wiring -----------------------------------------------------------

TEST(EnsureOriginRemote, AddsOriginOnceAndNeverChangesIt) {
    VORN_REQUIRE_GIT();
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> existing;
        std::string remote_url;
        std::string expected_url;
    };
    // Only a remote named exactly "origin" counts, so "origin2" must not keep it from being added,
    // and an existing origin keeps its url even when the settings name another. An empty url is
    // still a url and is added as it stands.
    const std::vector<Case> cases{
        {"no remotes", {}, "/srv/r.git", "/srv/r.git"},
        {"origin elsewhere", {{"origin", "/srv/old.git"}}, "/srv/r.git", "/srv/old.git"},
        {"only origin2", {{"origin2", "/srv/o2.git"}}, "/srv/r.git", "/srv/r.git"},
        {"upstream and origin2",
         {{"upstream", "/srv/up.git"}, {"origin2", "/srv/o2.git"}},
         "/srv/r.git",
         "/srv/r.git"},
        {"url that looks like an option",
         {},
         "--upload-pack=touch pwned",
         "--upload-pack=touch pwned"},
        {"empty url", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        TempDir root;
        const auto worktree = make_worktree(root.path(), "wt");
        for (const auto& [name, url] : c.existing) {
            git_ok(worktree, {"remote", "add", name, url});
        }
        save(enabled(c.remote_url));
        const auto settings_before = read_file(vornery::settings_path());

        FakeGit git;
        // The second call must find what the first one added: it lists the remotes again and stops
        // there.
        sync::ensure_origin_remote(worktree);
        sync::ensure_origin_remote(worktree);

        const bool had_origin = !c.existing.empty() && c.existing.front().first == "origin";
        // Without an origin the sequence is list, add, list; with one it is list, list. The "--"
        // in the add keeps a url that begins with dashes from being read as an option.
        std::vector<std::string> expected_calls{call(worktree, "remote")};
        if (!had_origin) {
            expected_calls.push_back(call(worktree, "remote add -- origin " + c.remote_url));
        }
        expected_calls.push_back(call(worktree, "remote"));
        EXPECT_EQ(git.calls(), expected_calls);
        EXPECT_EQ(git_ok(worktree, {"config", "--get", "remote.origin.url"}), c.expected_url);
        // The file would exist if the text of the url had been run as a command instead of stored.
        EXPECT_FALSE(file_exists(worktree / "pwned"));
        EXPECT_EQ(read_file(vornery::settings_path()), settings_before);
    }
}

TEST(EnsureOriginRemote, AddsOriginWhenTheListingFails) {
    VORN_REQUIRE_GIT();
    TempHome home;
    TempDir root;
    const auto worktree = make_worktree(root.path(), "wt");
    save(enabled("/srv/r.git"));
    // The rule fits only the bare listing, "-C <worktree> remote", which has exactly three
    // arguments. The add has more, so it passes to the real git. A failed listing is thus treated
    // like one without origin, and the add is still tried.
    FakeGit git({FakeGit::when_arg_count(3).and_arg(3, "remote").err("broken\n").exit(1)});
    sync::ensure_origin_remote(worktree);
    EXPECT_EQ(git.calls(),
              (std::vector<std::string>{call(worktree, "remote"),
                                        call(worktree, "remote add -- origin /srv/r.git")}));
    EXPECT_EQ(git_ok(worktree, {"config", "--get", "remote.origin.url"}), "/srv/r.git");
}

// --- pull and push -------------------------------------------------------------

// A home with sync enabled towards a fresh bare repository.
struct Remote {
    // The order of the members matters: `origin` is created inside `root`, so `root` must exist
    // first, and the constructor saves the settings into `home`. They are destroyed after the
    // destructor's body has run, so it can still read the log and the settings.
    TempHome home;
    TempDir root;
    fs::path origin = make_origin(root.path());

    // Enables sync towards the bare repository but touches no worktree; a test still calls
    // ensure_origin_remote() for a worktree it made itself. Clones made from the remote have their
    // origin already.
    Remote() { save(enabled(origin.string())); }
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;
    // What the syncs logged and recorded tells why a history is not the one expected.
    ~Remote() {
        // Silent for a test that passes. The existence check takes an error code so that it does
        // not throw out of the destructor when a path cannot be looked up.
        if (::testing::Test::HasFailure()) {
            for (const auto& path : {vornery::sync_log_path(), vornery::settings_path()}) {
                std::error_code error;
                if (fs::exists(path, error)) {
                    std::cerr << path.string() << ":\n" << read_file(path) << "\n";
                }
            }
        }
    }
    // Subjects of the branch as the bare repository holds it, newest first and one per line, so an
    // expected text reads from the last commit down to "base".
    std::string tip_subjects() const { return subjects(origin, kBranch); }
};

// Leaves out recovered_aborts on purpose: that counter tells of rebases that were undone, and it
// may be above zero although the sync succeeded in the end. The tests that undo a rebase check it
// themselves.
void expect_no_failures(const SyncSettings& settings) {
    EXPECT_EQ(settings.state, SyncState::Enabled);
    EXPECT_EQ(settings.consecutive_failures, 0U);
    EXPECT_EQ(settings.last_failure_ts, std::nullopt);
    EXPECT_EQ(settings.last_failure_reason, std::nullopt);
    EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
}

TEST(SyncAfterCommit, RoundTripBetweenTwoRepositories) {
    VORN_REQUIRE_GIT();
    Remote remote;
    const auto first = make_worktree(remote.root.path(), "first");
    // The first sync creates the branch on the remote, which has to hold it before the second
    // repository can be cloned from it.
    sync::ensure_origin_remote(first);
    sync::sync_after_commit(kBranch, first);
    ASSERT_EQ(remote.tip_subjects(), "base");

    const auto second = clone_branch(remote.root.path(), "second");
    commit_file(first, "a.txt", "from first\n", "first's commit");
    sync::sync_after_commit(kBranch, first);
    // Made without knowing of the first repository's commit, so the histories have parted. A push
    // alone would be refused; the sync has to fetch and replay this commit first.
    commit_file(second, "b.txt", "from second\n", "second's commit");
    sync::sync_after_commit(kBranch, second);

    // The second repository's commit was replayed on top of the first's.
    EXPECT_EQ(remote.tip_subjects(), "second's commit\nfirst's commit\nbase");
    EXPECT_EQ(read_file(second / "a.txt"), "from first\n");

    // Nothing new was committed here, so this sync only brings in the other repository's commit.
    // It shows that the repository that pushed first ends up with the same history.
    sync::sync_after_commit(kBranch, first);
    EXPECT_EQ(subjects(first, "HEAD"), "second's commit\nfirst's commit\nbase");
    EXPECT_EQ(read_file(first / "b.txt"), "from second\n");
    expect_no_failures(vornery::load_sync_settings());
}

TEST(SyncAfterCommit, ConflictIsSettledInFavourOfTheLocalCommit) {
    VORN_REQUIRE_GIT();
    Remote remote;
    const auto first = make_worktree(remote.root.path(), "first");
    sync::ensure_origin_remote(first);
    sync::sync_after_commit(kBranch, first);
    const auto second = clone_branch(remote.root.path(), "second");

    // Both repositories rewrite the single line of f.txt from the same base, so replaying the
    // second commit must conflict in its content.
    commit_file(first, "f.txt", "first's line\n", "first's edit");
    sync::sync_after_commit(kBranch, first);
    commit_file(second, "f.txt", "second's line\n", "second's edit");
    sync::sync_after_commit(kBranch, second);

    EXPECT_EQ(remote.tip_subjects(), "second's edit\nfirst's edit\nbase");
    EXPECT_EQ(git_ok(remote.origin, {"show", std::string(kBranch) + ":f.txt"}), "second's line");
    EXPECT_EQ(read_file(second / "f.txt"), "second's line\n");
    EXPECT_FALSE(file_exists(second / ".git" / "rebase-merge"));
    expect_no_failures(vornery::load_sync_settings());
    // The log says where the line the local one replaced is still to be found.
    const auto logged = sync::read_sync_log(1, std::nullopt);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged.front().steps.replaced.files, std::vector<std::string>{"f.txt"});
    // The recorded commit still holds the upstream version: at that commit f.txt reads "first's
    // line", although the branch tip now has "second's line". That is what lets a user get the
    // replaced text back.
    EXPECT_EQ(git_ok(second, {"show", logged.front().steps.replaced.commit + ":f.txt"}),
              "first's line");
}

// Two repositories on the agent branch of one remote, both at "base" (f.txt).
struct TwoClones {
    // Declared first because `first` is created inside its folder. `second` starts empty and is
    // filled in by the constructor, as there is no branch to clone until the first sync has pushed
    // it.
    Remote remote;
    fs::path first = make_worktree(remote.root.path(), "first");
    fs::path second;

    TwoClones() {
        sync::ensure_origin_remote(first);
        sync::sync_after_commit(kBranch, first);
        second = clone_branch(remote.root.path(), "second");
    }
};

// Turns a short script into one commit. "rm f.txt write f.txt/x remote" is two steps: f.txt is
// removed, then a folder of that name is created with x in it. Words are split at white space, so
// neither paths nor contents can contain spaces.
void change_and_commit(const fs::path& worktree, const std::string& script,
                       const std::string& subject) {
    // Each step is "verb path [contents]": write, rm, mv (to the contents' path),
    // link (to the contents as its target). A link is committed as git commits
    // one, and left in the worktree as the store's git leaves one: a plain file
    // holding its target. So no file system here needs links.
    std::istringstream steps(script);
    // Reads the two words that every step has; the third is read only in the branches that need
    // it, since "rm" has none and would otherwise swallow the next verb. A verb that is not write,
    // link or rm is carried out as mv.
    for (std::string verb, path, rest; steps >> verb >> path;) {
        if (verb == "write") {
            steps >> rest;
            // A step may write into a folder that does not exist yet, such as d/x.
            fs::create_directories((worktree / path).parent_path());
            write_file(worktree / path, rest + "\n");
            git_ok(worktree, {"add", "--", path});
        } else if (verb == "link") {
            steps >> rest;
            write_file(worktree / path, rest);
            // Puts the link straight into the index: the target's text is stored as a blob, then
            // entered under 120000, git's mode for a symbolic link. The text gets no line feed,
            // unlike that of "write", because it would become part of the target.
            const auto blob = git_ok(worktree, {"hash-object", "-w", "--", path});
            git_ok(worktree,
                   {"update-index", "--add", "--cacheinfo", "120000," + blob + "," + path});
        } else if (verb == "rm") {
            git_ok(worktree, {"rm", "-q", "--", path});
        } else {
            steps >> rest;
            git_ok(worktree, {"mv", "--", path, rest});
        }
    }
    // Commits what the steps have staged, so a script of several steps still makes a single commit
    // that a rebase replays as one.
    git_ok(worktree, {"commit", "-q", "-m", subject});
}

// The two halves of a label such as "modify/delete" describe the local and the remote change in
// varying order, so go by the fields: `remote_change` is in the upstream history by the time
// `local_change` is replayed.
struct SettlingCase {
    const char* label;
    std::string remote_change;  // pushed first, from the first repository
    std::string local_change;   // then replayed on top of it, in the second
    // The tree the second commit leaves: path and contents, "" for absent, or
    // "-> target" for a symbolic link, which the worktree holds as a plain file.
    std::vector<std::pair<std::string, std::string>> expected;
};

// Each case starts from two new clones at "base". The remote change is pushed from the first, the
// local one is committed in the second without fetching, and the second's sync has to settle the
// conflict. Then the history, the agreement of both tips, the worktree's status and the expected
// paths are checked.
void expect_settled_with_the_local_side(const std::vector<SettlingCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TwoClones clones;
        change_and_commit(clones.first, c.remote_change, "remote change");
        sync::sync_after_commit(kBranch, clones.first);
        change_and_commit(clones.second, c.local_change, "local change");

        sync::sync_after_commit(kBranch, clones.second);

        // Both changes stay in the history; the tree is the local commit's.
        EXPECT_EQ(clones.remote.tip_subjects(), "local change\nremote change\nbase");
        EXPECT_EQ(git_ok(clones.second, {"rev-parse", "HEAD"}),
                  git_ok(clones.remote.origin, {"rev-parse", kBranch}));
        // A link stands in the worktree as a plain file. With core.symlinks off git accepts that
        // form; otherwise it could report the path as changed in type.
        EXPECT_EQ(git_ok(clones.second, {"-c", "core.symlinks=false", "status", "--porcelain"}),
                  "");
        for (const auto& [path, contents] : c.expected) {
            // git_in returns the exit code and the untouched output. The code is needed because a
            // path that should be gone makes "show" fail, and the output because its final line
            // feed is compared as well.
            const auto shown =
                git_in(clones.remote.origin, {"show", std::string(kBranch) + ":" + path});
            if (contents.empty()) {
                EXPECT_NE(shown.exit_code, 0) << path << " should be gone";
            } else if (contents.starts_with("-> ")) {
                // The contents alone cannot tell a link from a file holding the same text, so the
                // mode in the remote's tree is checked first. "-> target" then loses its first
                // three characters, and the remaining "target" must match without a line feed.
                EXPECT_THAT(git_ok(clones.remote.origin, {"ls-tree", kBranch, "--", path}),
                            testing::StartsWith("120000 "));
                EXPECT_EQ(shown.out, contents.substr(3)) << path;
                EXPECT_FALSE(fs::is_symlink(fs::symlink_status(clones.second / path))) << path;
                EXPECT_EQ(read_file(clones.second / path), contents.substr(3)) << path;
            } else {
                EXPECT_EQ(shown.out, contents + "\n") << path;
            }
        }
        // Nothing moved aside under a "~" name.
        EXPECT_THAT(git_ok(clones.remote.origin, {"ls-tree", "-r", "--name-only", kBranch}),
                    testing::Not(testing::HasSubstr("~")));
        expect_no_failures(vornery::load_sync_settings());
    }
}

TEST(SyncAfterCommit, ConflictsLeftToAPersonAreSettledWithTheLocalSide) {
    VORN_REQUIRE_GIT();
    // In rename/rename both sides move f.txt; the local name h.txt stays with the text "base" and
    // the remote's g.txt disappears. In file/directory the remote's file d has to give way so that
    // d can be the folder holding x.
    expect_settled_with_the_local_side({
        {"modify/delete", "rm f.txt", "write f.txt local", {{"f.txt", "local"}}},
        {"rename/rename", "mv f.txt g.txt", "mv f.txt h.txt", {{"g.txt", ""}, {"h.txt", "base"}}},
        {"file/directory", "write d remote", "write d/x local", {{"d/x", "local"}}},
    });
}

TEST(SyncAfterCommit, MoreConflictsLeftToAPersonAreSettledWithTheLocalSide) {
#ifdef _WIN32
    GTEST_SKIP() << "settled by the same steps as the conflicts above, which run here too; "
                    "under wine these cases would add two minutes";
#endif
    VORN_REQUIRE_GIT();
    // When the local side deleted f.txt, the remote's renamed g.txt goes too, since it is the same
    // file under another name. When the local side renamed it, g.txt survives with the text
    // "base". In the last row "base" was removed and "bas" added, which similarity could pair as a
    // rename; the local edit must not wander into similar.txt.
    expect_settled_with_the_local_side({
        {"delete/modify", "write f.txt remote", "rm f.txt", {{"f.txt", ""}}},
        {"rename/delete", "mv f.txt g.txt", "rm f.txt", {{"f.txt", ""}, {"g.txt", ""}}},
        {"delete/rename", "rm f.txt", "mv f.txt g.txt", {{"f.txt", ""}, {"g.txt", "base"}}},
        // Not a rename: the edit stays in f.txt, the new file keeps its own text.
        {"delete and add a similar file/modify",
         "rm f.txt write similar.txt bas",
         "write f.txt base2",
         {{"f.txt", "base2"}, {"similar.txt", "bas"}}},
    });
}

// The local side keeps the path, whatever it holds.
TEST(SyncAfterCommit, TypeConflictsAreSettledWithTheLocalSide) {
    VORN_REQUIRE_GIT();
    // A tree cannot hold f.txt as a file and as a folder at once, so finding the local form also
    // proves that the remote's is gone. The last row pits two things under one name that are no
    // folders, and checks that the link's mode survives.
    expect_settled_with_the_local_side({
        {"directory/modify",
         "rm f.txt write f.txt/x remote",
         "write f.txt local",
         {{"f.txt", "local"}}},
        {"modify/directory",
         "write f.txt remote",
         "rm f.txt write f.txt/x local",
         {{"f.txt/x", "local"}}},
        {"modify/link",
         "write f.txt remote",
         "rm f.txt link f.txt target",
         {{"f.txt", "-> target"}}},
    });
}

TEST(SyncAfterCommit, MoreConflictsOfLinksAndFilesAreSettledWithTheLocalSide) {
#ifdef _WIN32
    GTEST_SKIP() << "settled as modify/link is, which runs here too; under wine these cases "
                    "would add a minute";
#endif
    VORN_REQUIRE_GIT();
    // In the two rows with g.txt the path is new on both sides, so there is no common version to
    // compare with; the local file or link has to win all the same.
    expect_settled_with_the_local_side({
        {"link/modify", "rm f.txt link f.txt target", "write f.txt local", {{"f.txt", "local"}}},
        {"add a link/add a file", "link g.txt target", "write g.txt local", {{"g.txt", "local"}}},
        {"add a file/add a link",
         "write g.txt remote",
         "link g.txt target",
         {{"g.txt", "-> target"}}},
    });
}

TEST(SyncAfterCommit, RebaseThatCannotBeSettledIsAbortedAtOnce) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    change_and_commit(clones.first, "rm f.txt", "first removes f");
    sync::sync_after_commit(kBranch, clones.first);
    change_and_commit(clones.second, "write f.txt edited", "second edits f");
    // Remembered to show later that the abort brought back this very commit, not merely one with
    // the same changes.
    const auto before = git_ok(clones.second, {"rev-parse", "HEAD"});
    // Without the list of unmerged paths nothing can be settled.
    FakeGit git({FakeGit::when_arg(3, "ls-files").exit(1)});

    // Only the calls with ls-files as third argument fail; the rebase, its abort and the push are
    // done by the real git. The push is refused because the remote holds "first removes f", which
    // the restored branch does not contain.
    sync::sync_after_commit(kBranch, clones.second);

    const auto settings = vornery::load_sync_settings();
    // The rebase's failure and then the refused push.
    EXPECT_EQ(settings.consecutive_failures, 2U);
    EXPECT_TRUE(settings.last_failure_reason->starts_with("nonzero: "))
        << *settings.last_failure_reason;
    // The abort is counted separately from the two failures.
    EXPECT_EQ(settings.recovered_aborts, 1U);
    // The branch is back where it was, with nothing in progress to commit onto.
    EXPECT_FALSE(file_exists(clones.second / ".git" / "rebase-merge"));
    // HEAD is detached while a rebase runs, and symbolic-ref would fail then, so this shows that
    // the branch is checked out again.
    EXPECT_EQ(git_ok(clones.second, {"symbolic-ref", "HEAD"}),
              "refs/heads/" + std::string(kBranch));
    EXPECT_EQ(git_ok(clones.second, {"rev-parse", "HEAD"}), before);
    EXPECT_EQ(clones.remote.tip_subjects(), "first removes f\nbase");
    // The conflict in f.txt was found before the rebase, which was then aborted and
    // replaced nothing: the log must name no file as replaced.
    const auto log = vorn::test::lines_of(read_file(vornery::sync_log_path()));
    // The log has one record per line with the newest last; the check keeps log.back() from being
    // called on an empty list.
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.back(), testing::HasSubstr(R"("rebase":"nonzero: )"));
    EXPECT_THAT(log.back(), testing::Not(testing::HasSubstr(R"("replaced")")));
}

TEST(SyncPullAndPush, NewBranchIsCreatedByThePushAndClearsFailures) {
    VORN_REQUIRE_GIT();
    Remote remote;
    const auto worktree = make_worktree(remote.root.path(), "wt");
    sync::ensure_origin_remote(worktree);
    // Starts with a full record of earlier failures, so that the test can tell what a successful
    // push clears from what it leaves alone.
    auto before = enabled(remote.origin.string());
    before.consecutive_failures = 2;
    before.recovered_aborts = 4;
    before.last_failure_ts = "2000-01-01T00:00:00Z";
    before.last_failure_reason = "timeout";
    before.next_retry_after_ts = "2000-01-01T00:05:00Z";
    save(before);
    const auto file_before = read_file(vornery::settings_path());

    // The remote has no such branch yet, so the fetch fails. sync_pull() and sync_push() are
    // called directly here, which leaves the check of the retry time out of the picture.
    const auto pulled = sync::sync_pull(kBranch, worktree);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().kind(), GitError::Kind::Failed);
    EXPECT_EQ(read_file(vornery::settings_path()), file_before) << "a failed fetch is not recorded";

    ASSERT_TRUE(sync::sync_push(kBranch, worktree).has_value());
    EXPECT_EQ(git_ok(remote.origin, {"rev-parse", kBranch}),
              git_ok(worktree, {"rev-parse", "HEAD"}));
    // Copied from `before`, so what is not reset below must be unchanged: recovered_aborts stays
    // at 4 while the count of failures drops from 2 to 0.
    auto expected = before;
    expected.consecutive_failures = 0;
    expected.last_failure_ts.reset();
    expected.last_failure_reason.reset();
    expected.next_retry_after_ts.reset();
    EXPECT_EQ(vornery::load_sync_settings(), expected);
}

TEST(SyncAfterCommit, WithoutOriginThePushFailureIsRecordedAndTheWorktreeIsLeftAlone) {
    VORN_REQUIRE_GIT();
    TempHome home;
    TempDir root;
    const auto worktree = make_worktree(root.path(), "wt");
    write_file(worktree / "notes.txt", "untracked\n");
    // No url is saved and ensure_origin_remote() is not called, so the worktree has no origin to
    // fetch from or push to.
    save(enabled(std::nullopt));

    sync::sync_after_commit(kBranch, worktree);

    const auto settings = vornery::load_sync_settings();
    // One failure and not two: the fetch fails as well, but only the push is recorded.
    EXPECT_EQ(settings.consecutive_failures, 1U);
    ASSERT_TRUE(settings.last_failure_reason.has_value());
    EXPECT_TRUE(settings.last_failure_reason->starts_with("nonzero: "))
        << *settings.last_failure_reason;
    ASSERT_TRUE(settings.last_failure_ts.has_value());
    // After a first failure the wait is 60 seconds, counted from the recorded failure time rather
    // than from the clock at the time of the check.
    EXPECT_EQ(settings.next_retry_after_ts, vornery::timestamp_plus(*settings.last_failure_ts, 60));
    EXPECT_EQ(read_file(worktree / "notes.txt"), "untracked\n");
    // An empty list shows that no entry was left behind for the untracked file.
    EXPECT_EQ(git_ok(worktree, {"stash", "list"}), "");
}

TEST(SyncPush, MissingRepositoryAnswersSwitchToFailing) {
    VORN_REQUIRE_GIT();
    // The push is answered by a fake git; every other call goes to the real one.
    struct Case {
        std::string stderr_text;
        bool missing;
    };
    // The wording of the error decides, not the number alone: "HTTP 404" and "404 Not Found" mean
    // the repository is missing, whereas "returned error: 404" is handled as an ordinary failure
    // that will be tried again.
    const std::vector<Case> cases{
        {"ERROR: Repository not found.\nfatal: Could not read from remote repository.\n", true},
        {"remote: Repository unavailable\n", true},
        {"error: RPC failed; HTTP 404 curl 22\n", true},
        {"fatal: unable to access 'https://h/x/': 404 Not Found\n", true},
        {"fatal: unable to access 'https://h/x/': The requested URL returned error: 404\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stderr_text);
        TempHome home;
        TempDir root;
        // Two earlier failures make the two outcomes easy to tell apart: an ordinary failure
        // brings the count to 3, while a missing repository leaves it at 2.
        auto before = enabled("https://h/x/");
        before.consecutive_failures = 2;
        before.recovered_aborts = 3;
        before.last_failure_ts = "2000-01-01T00:00:00Z";
        before.last_failure_reason = "timeout";
        before.next_retry_after_ts = "2000-01-01T00:05:00Z";
        save(before);
        FakeGit git({FakeGit::when_arg(3, "push").err(c.stderr_text).exit(1)});

        const auto pushed = sync::sync_push(kBranch, root.path());
        ASSERT_FALSE(pushed.has_value());
        // The error carries git's whole stderr, with its final line feed; the reason kept in the
        // settings has that line feed removed.
        EXPECT_EQ(pushed.error(), GitError::failed(c.stderr_text));

        const auto after = vornery::load_sync_settings();
        ASSERT_TRUE(after.last_failure_ts.has_value());
        EXPECT_NE(after.last_failure_ts, before.last_failure_ts);
        // The failure time comes from the clock, so it is copied over from the result after the
        // check that it has changed. Everything else is predicted, and the settings are compared
        // as a whole.
        auto expected = before;
        expected.last_failure_ts = after.last_failure_ts;
        // The state becomes Failing, for which no sync is due, whatever the time. That is why the
        // count and the old retry time are left as they were.
        if (c.missing) {
            expected.state = SyncState::Failing;
            expected.last_failure_reason = "remote-404";
        } else {
            // The third failure in a row, which waits 900 seconds; a first one waits 60.
            expected.consecutive_failures = 3;
            expected.last_failure_reason =
                "nonzero: " + c.stderr_text.substr(0, c.stderr_text.size() - 1);
            expected.next_retry_after_ts = vornery::timestamp_plus(*after.last_failure_ts, 900);
        }
        EXPECT_EQ(after, expected);
    }
}

// A path held in the index both as a file and as a folder: what a git killed while
// it wrote the index can leave behind, and what git refuses to stash.
void make_index_unstashable(const fs::path& worktree) {
    // Stores a real object for both index entries to point to, so that their names are the only
    // thing wrong with the index.
    const auto blob = git_ok(worktree, {"hash-object", "-w", "f.txt"});
    // A conflict stage lets both entries in; clearing it afterwards, in the file
    // itself, leaves the state no git command would write. Git checks the file's
    // checksum only in fsck.
    const auto index_info = "100644 " + blob + " 0\tnode/x.md\n100644 " + blob + " 2\tnode\n";
    const auto index =
        fs::path(git_ok(worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
    // The entries are fed to git through its standard input: node/x.md at stage 0 and node at
    // stage 2. This runs the real program directly because the call needs that input.
    ASSERT_EQ(
        vorn::test::run_to_end({.program = vorn::test::real_git_path(),
                                .args = {"-C", worktree.string(), "update-index", "--index-info"},
                                .input = index_info})
            .exit_code,
        0);
    auto bytes = read_file(index);
    // Names in the index end with a zero byte, so searching for "node" with that byte passes over
    // "node/x.md", where a slash follows. The length 5 is given because the string constructor
    // would otherwise stop at the zero.
    const auto name = bytes.find(std::string("node\0", 5));
    ASSERT_NE(name, std::string::npos);
    // The two bytes before a name are its flags, high byte first, and 0x30 covers the two stage
    // bits. Stage 2 is stored there as 0x20, so clearing the mask leaves stage 0 and the entry
    // looks like an ordinary file.
    bytes[name - 2] = static_cast<char>(bytes[name - 2] & ~0x30);
    write_file(index, bytes);
    // Gives node/x.md a file on disk with text that is nowhere in the history; once the index is
    // reset, it is an untracked draft the sync must not lose.
    fs::create_directories(worktree / "node");
    write_file(worktree / "node" / "x.md", "draft\n");
    // Confirms that the state is as broken as intended. If git did stash it, the test using this
    // would pass without reaching the reset.
    ASSERT_NE(git_in(worktree, {"stash", "--include-untracked"}).exit_code, 0)
        << "the index should be one git refuses to stash";
}

TEST(SyncAfterCommit, AnIndexGitCannotStashIsResetAndTheSyncGoesOn) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    // Gives the remote a commit the second repository lacks, so the sync has something to rebase
    // onto and needs the worktree's draft out of the way.
    change_and_commit(clones.first, "write up.txt upstream", "upstream commit");
    sync::sync_after_commit(kBranch, clones.first);
    const auto& worktree = clones.second;
    commit_file(worktree, "a.txt", "local\n", "local commit");
    make_index_unstashable(worktree);

    sync::sync_after_commit(kBranch, worktree);

    // The commit left the machine, the draft is back where it was, and the log says
    // how the stash got through.
    EXPECT_EQ(clones.remote.tip_subjects(), "local commit\nupstream commit\nbase");
    EXPECT_EQ(git_ok(worktree, {"status", "--porcelain", "--untracked-files=all"}), "?? node/x.md");
    EXPECT_EQ(read_file(worktree / "node" / "x.md"), "draft\n");
    EXPECT_EQ(git_ok(worktree, {"stash", "list"}), "");
    const auto logged = sync::read_sync_log(1, std::nullopt);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged.front().steps.index_reset, "ok");
    EXPECT_EQ(logged.front().steps.stash, "ok");
    EXPECT_EQ(logged.front().steps.put_back, "ok");
    expect_no_failures(vornery::load_sync_settings());
}

// Two repositories make the same change: the second's commit changes nothing
// upstream, and still reaches the remote with its message.
TEST(SyncAfterCommit, ACommitWhoseChangeIsUpstreamAlreadyIsKept) {
    VORN_REQUIRE_GIT();
    Remote remote;
    const auto first = make_worktree(remote.root.path(), "first");
    sync::ensure_origin_remote(first);
    sync::sync_after_commit(kBranch, first);
    const auto second = clone_branch(remote.root.path(), "second");
    // Once the first deletion is upstream, replaying the second one changes nothing. Git's rebase
    // usually drops a commit that becomes empty this way, which would lose its message; the
    // expected subjects show that it is kept.
    for (const auto& [repo, subject] :
         {std::pair{first, "first deletes"}, std::pair{second, "second deletes"}}) {
        git_ok(repo, {"rm", "-q", "f.txt"});
        git_ok(repo, {"commit", "-q", "-m", subject});
        sync::sync_after_commit(kBranch, repo);
    }
    EXPECT_EQ(remote.tip_subjects(), "second deletes\nfirst deletes\nbase");
    expect_no_failures(vornery::load_sync_settings());
}

// Upstream changed a file in a folder; the local commit turned the folder into a
// file. The local side wins, under its own name.
TEST(SyncAfterCommit, AFolderTurnedIntoAFileWinsUnderItsOwnName) {
    VORN_REQUIRE_GIT();
    Remote remote;
    const auto first = make_worktree(remote.root.path(), "first");
    // The folder is committed before the first sync, so both repositories start with node as a
    // folder and only the later local commit turns it into a file.
    fs::create_directories(first / "node");
    commit_file(first, "node/x.md", "base\n", "node as a folder");
    sync::ensure_origin_remote(first);
    sync::sync_after_commit(kBranch, first);
    const auto second = clone_branch(remote.root.path(), "second");
    commit_file(second, "node/x.md", "upstream\n", "upstream changes node/x.md");
    sync::sync_after_commit(kBranch, second);

    // Removing the last file also removes the empty folder, which frees the name for the file
    // written next.
    git_ok(first, {"rm", "-q", "node/x.md"});
    commit_file(first, "node", "file\n", "node as a file");
    sync::sync_after_commit(kBranch, first);

    EXPECT_EQ(remote.tip_subjects(),
              "node as a file\nupstream changes node/x.md\nnode as a folder\nbase");
    // The listing covers the top level only. With node as a file and nothing else beside f.txt,
    // neither side was left under a substitute name.
    EXPECT_EQ(git_ok(remote.origin, {"ls-tree", "--name-only", kBranch}), "f.txt\nnode");
    EXPECT_EQ(git_ok(remote.origin, {"show", std::string(kBranch) + ":node"}), "file");
    EXPECT_EQ(git_ok(first, {"status", "--porcelain"}), "");
}

TEST(SyncAfterCommit, ASyncThatReplacesNothingSaysNothingReplaced) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    // The two commits touch different files, so the rebase runs without a conflict and there is
    // nothing to settle.
    change_and_commit(clones.first, "write a.txt first", "first adds a");
    sync::sync_after_commit(kBranch, clones.first);
    change_and_commit(clones.second, "write f.txt second", "second edits f");
    sync::sync_after_commit(kBranch, clones.second);

    const auto logged = sync::read_sync_log(1, std::nullopt);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged.front().steps.rebase, "ok");
    EXPECT_EQ(logged.front().steps.replaced, sync::Replaced{});
    EXPECT_EQ(clones.remote.tip_subjects(), "second edits f\nfirst adds a\nbase");
}

// The ignored file the incoming history brings in is set aside, not overwritten;
// one it has no say about stays where it is.
TEST(SyncAfterCommit, AnIgnoredFileInTheWayIsSetAsideNotOverwritten) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    // Upstream tracks two files that the second repository will ignore, one of them in a
    // subfolder.
    change_and_commit(clones.first, "write notes.log upstream write logs/a.log upstream",
                      "upstream tracks logs");
    sync::sync_after_commit(kBranch, clones.first);
    // From here on the logs count as ignored in the second repository. Git overwrites ignored
    // files without asking when a checkout brings in the same path, so the sync has to rescue them
    // itself.
    change_and_commit(clones.second, "write .gitignore *.log", "ignore logs");
    write_file(clones.second / "notes.log", "A PRIVATE\n");
    fs::create_directories(clones.second / "logs");
    write_file(clones.second / "logs" / "a.log", "A LOG\n");
    write_file(clones.second / "other.log", "A OTHER\n");

    sync::sync_after_commit(kBranch, clones.second);

    EXPECT_EQ(clones.remote.tip_subjects(), "ignore logs\nupstream tracks logs\nbase");
    // The tracked version takes the place, and the ignored one is not put back over it, in keeping
    // with the IncomingHoldsIt row of PutBackRule.
    EXPECT_EQ(read_file(clones.second / "notes.log"), "upstream\n");
    EXPECT_EQ(read_file(clones.second / "other.log"), "A OTHER\n");
    EXPECT_EQ(git_ok(clones.second, {"log", "-1", "--format=%s", "stash@{0}"}),
              "On a-tovik: in the way of a sync");
    // The third parent of a stash entry holds the files that were not tracked. Both logs must be
    // there with their own text, and other.log must not, as nothing was in its way.
    EXPECT_EQ(git_ok(clones.second, {"show", "stash@{0}^3:notes.log"}), "A PRIVATE");
    EXPECT_EQ(git_ok(clones.second, {"show", "stash@{0}^3:logs/a.log"}), "A LOG");
    EXPECT_NE(git_in(clones.second, {"show", "stash@{0}^3:other.log"}).exit_code, 0);
    expect_no_failures(vornery::load_sync_settings());
}

// A local commit added a file and a later one removed it; the file is back in the
// worktree, untracked. The rebase replays the first commit, which would overwrite
// it, though neither end of the sync holds the file.
TEST(SyncAfterCommit, AnUntrackedFileWhereAReplayedCommitWroteIsSetAsideAndPutBack) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    change_and_commit(clones.first, "write a.txt upstream", "upstream adds a");
    sync::sync_after_commit(kBranch, clones.first);
    // Added here and removed in the next commit, the file is in neither the upstream tip nor the
    // local one. Comparing only those two trees would miss that the rebase writes it in between.
    change_and_commit(clones.second, "write draft.md committed", "second adds the draft");
    git_ok(clones.second, {"rm", "-q", "draft.md"});
    git_ok(clones.second, {"commit", "-q", "-m", "second removes the draft"});
    write_file(clones.second / "draft.md", "MINE\n");

    sync::sync_after_commit(kBranch, clones.second);

    EXPECT_EQ(clones.remote.tip_subjects(),
              "second removes the draft\nsecond adds the draft\nupstream adds a\nbase");
    // Unlike the ignored log files this draft returns to its place, since the path is free again
    // once the removing commit has been replayed.
    EXPECT_EQ(read_file(clones.second / "draft.md"), "MINE\n");
    EXPECT_EQ(git_ok(clones.second, {"status", "--porcelain"}), "?? draft.md");
    expect_no_failures(vornery::load_sync_settings());
}

// The put-back rule, row by row: the facts of a path after the rebase, and
// whether its draft goes back (making room first) or stays set aside, and why.
TEST(PutBackRule, DecidesEachPathFromItsFacts) {
    using namespace sync::detail;
    // Helpers that build the expected decision. A draft goes back without clearing anything unless
    // a row says otherwise, and one that stays aside needs a reason.
    const auto back = [](Clearing clear = Clearing::None) {
        return Decision{.verdict = Verdict::GoesBack, .clear = clear};
    };
    const auto aside = [](Reason why) {
        return Decision{.verdict = Verdict::StaysAside, .why = why};
    };
    const Decision gone{.verdict = Verdict::GoneAlready};
    // A row sets only the facts that matter to it; the others keep their defaults. Being written
    // again outranks the other reasons: an edit whose path was written again into a folder gives
    // WrittenAgain, not NowAFolder. A folder that became the very file the draft replaced is
    // cleared only for a new file, not for an edit. A new file goes back over an existing one only
    // if upstream brought that one and the draft is not ignored.
    const struct {
        const char* label;
        PathFacts facts;
        Decision decision;
    } rows[] = {
        // A deletion whose file is not there has nothing to do, whatever else holds.
        {"deleted, nothing there", {.draft = Draft::Deletion}, gone},
        {"deleted, a folder there",
         {.draft = Draft::Deletion, .found = Found::Folder, .written_again = true},
         gone},
        {"deleted, an empty folder there",
         {.draft = Draft::Deletion, .found = Found::EmptyFolder},
         gone},
        {"deleted, something else there", {.draft = Draft::Deletion, .found = Found::Other}, gone},
        {"deleted, a folder of it a file",
         {.draft = Draft::Deletion, .folders = Folders::Taken},
         gone},
        {"deleted, the file there", {.draft = Draft::Deletion, .found = Found::File}, back()},
        {"deleted, the file there changed upstream",
         {.draft = Draft::Deletion, .found = Found::File, .incoming_changed = true},
         back()},
        {"deleted, the file written again",
         {.draft = Draft::Deletion, .found = Found::File, .written_again = true},
         aside(Reason::WrittenAgain)},
        // An edit goes back over whatever the rebase left there, but a folder.
        {"edited, nothing there", {.draft = Draft::Edit}, back()},
        {"edited, the file there", {.draft = Draft::Edit, .found = Found::File}, back()},
        {"edited, changed upstream",
         {.draft = Draft::Edit, .found = Found::File, .incoming_changed = true},
         back()},
        {"edited, something else there", {.draft = Draft::Edit, .found = Found::Other}, back()},
        {"edited, an empty folder there",
         {.draft = Draft::Edit, .found = Found::EmptyFolder},
         back(Clearing::EmptyFolder)},
        {"edited, written again",
         {.draft = Draft::Edit, .found = Found::File, .written_again = true},
         aside(Reason::WrittenAgain)},
        {"edited, written again into a folder",
         {.draft = Draft::Edit, .found = Found::Folder, .written_again = true},
         aside(Reason::WrittenAgain)},
        {"edited, now a folder",
         {.draft = Draft::Edit, .found = Found::Folder, .incoming_changed = true},
         aside(Reason::NowAFolder)},
        {"edited, its folder a file",
         {.draft = Draft::Edit, .folders = Folders::Taken},
         aside(Reason::FolderNowAFile)},
        {"edited, its folder a file it could have replaced",
         {.draft = Draft::Edit, .folders = Folders::ReplacedFile},
         aside(Reason::FolderNowAFile)},
        // A new file goes back where nothing is, or over the incoming version.
        {"new, nothing there", {.draft = Draft::NewFile}, back()},
        {"new and ignored, nothing there",
         {.draft = Draft::NewFile, .incoming_changed = true, .ignored = true},
         back()},
        {"new, an empty folder there",
         {.draft = Draft::NewFile, .found = Found::EmptyFolder},
         back(Clearing::EmptyFolder)},
        {"new, its folder the file it replaced",
         {.draft = Draft::NewFile, .folders = Folders::ReplacedFile},
         back(Clearing::FileInTheWay)},
        {"new, its folder another file",
         {.draft = Draft::NewFile, .folders = Folders::Taken},
         aside(Reason::FolderNowAFile)},
        {"new, its folder the replaced file written again",
         {.draft = Draft::NewFile, .folders = Folders::ReplacedFile, .written_again = true},
         aside(Reason::WrittenAgain)},
        {"new, now a folder",
         {.draft = Draft::NewFile, .found = Found::Folder, .incoming_changed = true},
         aside(Reason::NowAFolder)},
        {"new, the incoming version there",
         {.draft = Draft::NewFile, .found = Found::File, .incoming_changed = true},
         back()},
        {"new, something else from upstream there",
         {.draft = Draft::NewFile, .found = Found::Other, .incoming_changed = true},
         back()},
        {"new, a file upstream did not bring there",
         {.draft = Draft::NewFile, .found = Found::File},
         aside(Reason::WrittenAgain)},
        {"new, written again",
         {.draft = Draft::NewFile,
          .found = Found::File,
          .written_again = true,
          .incoming_changed = true},
         aside(Reason::WrittenAgain)},
        {"new and ignored, the incoming version there",
         {.draft = Draft::NewFile, .found = Found::File, .incoming_changed = true, .ignored = true},
         aside(Reason::IncomingHoldsIt)},
    };
    // Compares the members one by one, so a failure tells whether the verdict, the reason or the
    // clearing is off.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto decided = put_back_decision(row.facts);
        EXPECT_EQ(decided.verdict, row.decision.verdict);
        EXPECT_EQ(decided.why, row.decision.why);
        EXPECT_EQ(decided.clear, row.decision.clear);
    }
    // The sync log's words for each reason.
    EXPECT_EQ(reason_text(Reason::WrittenAgain), "written again during the sync");
    EXPECT_EQ(reason_text(Reason::NowAFolder), "the incoming history made it a folder");
    EXPECT_EQ(reason_text(Reason::FolderNowAFile), "the incoming history made its folder a file");
    EXPECT_EQ(reason_text(Reason::IncomingHoldsIt), "the incoming history holds this path now");
}

// A draft that turns a path from a folder into a file, or back, is set aside whole
// for the rebase and comes back whole: also over the incoming version when the
// incoming history changed what the draft replaced, or made the same switch.
TEST(SyncAfterCommit, ADraftThatSwitchesAPathBetweenFileAndFolderGoesBack) {
    VORN_REQUIRE_GIT();
    for (const bool to_file : {true, false}) {
        // Three upstream changes for each of the two directions, six runs in all. With to_file the
        // base is node/x.md and the draft is a file named node; otherwise it is the other way
        // round. In the last row upstream makes the same switch as the draft, so both want the
        // same path in the same form but with different text.
        const std::pair<const char*, const char*> upstream_changes[] = {
            {"elsewhere", "write up.txt upstream"},
            {"changes it", to_file ? "write node/x.md upstream" : "write node upstream"},
            {"switches it",
             to_file ? "rm node/x.md write node upstream" : "rm node write node/x.md upstream"},
        };
        for (const auto& [label, upstream] : upstream_changes) {
            SCOPED_TRACE(std::string(to_file ? "folder to file" : "file to folder") +
                         ", upstream " + label);
            TwoClones clones;
            change_and_commit(clones.first, to_file ? "write node/x.md base" : "write node base",
                              "node");
            sync::sync_after_commit(kBranch, clones.first);
            // Brings the base form of node into the second repository, so the switch made there
            // afterwards is an uncommitted change to tracked content.
            sync::sync_after_commit(kBranch, clones.second);
            change_and_commit(clones.first, upstream, "upstream");
            sync::sync_after_commit(kBranch, clones.first);
            const auto& worktree = clones.second;
            // Removes the old form whole, file or folder, before the new one is written under the
            // same name. Nothing is committed or staged.
            fs::remove_all(worktree / "node");
            if (!to_file) {
                fs::create_directories(worktree / "node");
            }
            const auto draft = to_file ? worktree / "node" : worktree / "node" / "x.md";
            write_file(draft, "draft\n");

            sync::sync_after_commit(kBranch, worktree);

            EXPECT_EQ(read_file(draft), "draft\n");
            // The tip is upstream's own commit: the draft was not committed along the way, and
            // with the stash list empty it exists only in the worktree, where it belongs.
            EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), "upstream");
            EXPECT_EQ(git_ok(worktree, {"stash", "list"}), "");
            const auto logged = sync::read_sync_log(1, std::nullopt);
            ASSERT_EQ(logged.size(), 1U);
            EXPECT_EQ(logged.front().steps.stash, "ok");
            EXPECT_EQ(logged.front().steps.put_back, "ok");
            EXPECT_TRUE(logged.front().steps.kept_aside.empty());
            expect_no_failures(vornery::load_sync_settings());
        }
    }
}

// After the rebase every draft goes back, but one written again while the sync
// ran: that keeps its new content, and the draft it replaced stays set aside,
// alone in its entry. In a folder, the entry records the draft as the file it is
// and keeps the folder's other files, so that a restore brings every one back.
TEST(SyncAfterCommit, AFileWrittenDuringTheSyncKeepsItsNewContentAndTheRestGoesBack) {
    VORN_REQUIRE_GIT();
    // Once at the top level and once in a subfolder, because a draft in a folder must not drag the
    // folder's other files into the entry as changes.
    for (const std::string folder : {"", "notes/"}) {
        SCOPED_TRACE("in \"" + folder + "\"");
        TwoClones clones;
        change_and_commit(clones.first, "write up.txt upstream", "upstream commit");
        sync::sync_after_commit(kBranch, clones.first);
        const auto& worktree = clones.second;
        const auto mine = folder + "mine.txt";
        const auto also = folder + "also.txt";
        const auto other = folder + "other.md";
        if (!folder.empty()) {
            fs::create_directories(worktree / folder);
        }
        // Commits all three files, one commit each, so that the later writes to `mine` and `also`
        // are edits of tracked files and `other` is a neighbour that stays unchanged.
        commit_file(worktree, other, "other\n", "other");
        commit_file(worktree, also, "committed\n", "also");
        commit_file(worktree, mine, "committed\n", "local commit");
        // Three drafts are left uncommitted. Only the other two are written again during the sync;
        // f.txt is the one that must simply come back.
        write_file(worktree / "f.txt", "draft of f\n");
        write_file(worktree / mine, "draft of mine\n");
        write_file(worktree / also, "draft of also\n");
        {
            // The put-back's first look at the entry comes after the rebase.
            const FakeGit git({FakeGit::when_contains("^@")
                                   .write_file(worktree / mine, "written during the sync\n")
                                   .write_file(worktree / also, "also written\n")
                                   .pass()});
            // The rule writes both files and then lets the real git answer, so the sync meets new
            // content at just the moment it wants to put the drafts back. The fake ends with the
            // block, and the git calls below are not affected.
            sync::sync_after_commit(kBranch, worktree);
        }

        EXPECT_EQ(clones.remote.tip_subjects(), "local commit\nalso\nother\nupstream commit\nbase");
        EXPECT_EQ(read_file(worktree / "f.txt"), "draft of f\n");
        EXPECT_EQ(read_file(worktree / mine), "written during the sync\n");
        EXPECT_EQ(read_file(worktree / also), "also written\n");
        EXPECT_EQ(git_ok(worktree, {"stash", "list", "--format=%gs"}),
                  "On a-tovik: kept aside by a sync");
        // Each file the draft it is, and nothing else of the folder changed.
        EXPECT_EQ(git_ok(worktree, {"diff", "--name-status", "stash@{0}^1", "stash@{0}"}),
                  "M\t" + also + "\nM\t" + mine);
        EXPECT_EQ(git_ok(worktree, {"show", "stash@{0}:" + mine}), "draft of mine");
        const auto logged = sync::read_sync_log(1, std::nullopt);
        ASSERT_EQ(logged.size(), 1U);
        EXPECT_EQ(logged.front().steps.put_back, "ok");
        // The records come sorted by path, so `also` stands before `mine`, and carry the words
        // reason_text() gives for WrittenAgain.
        EXPECT_EQ(logged.front().steps.kept_aside,
                  (std::vector<sync::KeptAside>{{also, "written again during the sync"},
                                                {mine, "written again during the sync"}}));
        expect_no_failures(vornery::load_sync_settings());

        // Plain git restores the entry once what the sync found is gone.
        git_ok(worktree, {"checkout", "--quiet", "--", mine, also});
        // The pop would refuse to overwrite changed files, which is why both were first put back
        // to their committed text. It must also leave the draft of f.txt alone, which is still
        // uncommitted at this point.
        git_ok(worktree, {"stash", "pop", "--quiet"});
        EXPECT_EQ(read_file(worktree / mine), "draft of mine\n");
        EXPECT_EQ(read_file(worktree / also), "draft of also\n");
        EXPECT_EQ(read_file(worktree / other), "other\n");
        EXPECT_EQ(read_file(worktree / "f.txt"), "draft of f\n");
    }
}

// The content of `path` as an entry of the worktree's stash list holds it, in
// whichever part of the entry; none when no entry holds it.
std::optional<std::string> set_aside_copy(const fs::path& worktree, const std::string& path) {
    // Walks the log of refs/stash, newest entry first. Without a stash the command fails with no
    // output, the loop has nothing to visit and the function returns no value.
    const auto entries = git_in(worktree, {"log", "-g", "--format=%H", "refs/stash"});
    for (const auto& entry : vorn::test::lines_of(entries.out)) {
        // Looks at the untracked files first, then the staged ones, then the tracked files of the
        // worktree. An entry may have no third parent; "show" then fails and the next part is
        // tried.
        for (const char* part : {"^3", "^2", ""}) {
            const auto shown = git_in(worktree, {"show", entry + part + ":" + path});
            if (shown.exit_code == 0) {
                return shown.out;
            }
        }
    }
    return std::nullopt;
}

// Upstream turns a folder into a file: an ignored file in the folder would go with
// it, so it is set aside, and the sync goes through.
TEST(SyncAfterCommit, AnIgnoredFileInAFolderThatBecomesAFileIsSetAside) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    // Commits the ignore rule together with the folder, so the second repository already ignores
    // *.log when run.log is written there.
    change_and_commit(clones.first, "write .gitignore *.log write d/x base", "d as a folder");
    sync::sync_after_commit(kBranch, clones.first);
    sync::sync_after_commit(kBranch, clones.second);
    // Checks the starting point: d must have arrived as a folder, or the log file below could not
    // be written into it.
    ASSERT_EQ(read_file(clones.second / "d" / "x"), "base\n");
    write_file(clones.second / "d" / "run.log", "A RUN\n");
    change_and_commit(clones.first, "rm d/x write d upstream", "d as a file");
    sync::sync_after_commit(kBranch, clones.first);
    // A local commit makes the sync replay something on top of the incoming history instead of
    // merely moving forward to it.
    change_and_commit(clones.second, "write notes.md local", "local notes");

    sync::sync_after_commit(kBranch, clones.second);

    EXPECT_EQ(clones.remote.tip_subjects(), "local notes\nd as a file\nd as a folder\nbase");
    EXPECT_EQ(git_ok(clones.second, {"rev-parse", "HEAD"}),
              git_ok(clones.remote.origin, {"rev-parse", kBranch}));
    EXPECT_EQ(read_file(clones.second / "d"), "upstream\n");
    // The file cannot return to d/run.log while d is a file, so its text has to be found in the
    // stash list.
    EXPECT_EQ(set_aside_copy(clones.second, "d/run.log"), std::string("A RUN\n"));
    expect_no_failures(vornery::load_sync_settings());
}

// A process killed in the middle of a rebase left it stopped; the next sync
// undoes it first and then goes through.
TEST(SyncAfterCommit, ARebaseLeftStoppedIsUndoneAtTheStartOfThePull) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    change_and_commit(clones.first, "rm f.txt", "first removes f");
    sync::sync_after_commit(kBranch, clones.first);
    change_and_commit(clones.second, "write f.txt second", "second edits f");
    // Fetches and rebases by hand, the way an interrupted sync would have left things. One side
    // deleted f.txt and the other edited it, so git stops and waits.
    git_ok(clones.second, {"fetch", "-q", "origin"});
    ASSERT_NE(git_in(clones.second, {"rebase", "origin/" + std::string(kBranch)}).exit_code, 0);
    ASSERT_TRUE(sync::gitdir_rebase_in_progress(clones.second) ||
                file_exists(clones.second / ".git" / "rebase-merge"));

    sync::sync_after_commit(kBranch, clones.second);

    EXPECT_EQ(clones.remote.tip_subjects(), "second edits f\nfirst removes f\nbase");
    EXPECT_EQ(git_ok(clones.second, {"symbolic-ref", "HEAD"}),
              "refs/heads/" + std::string(kBranch));
    EXPECT_FALSE(file_exists(clones.second / ".git" / "rebase-merge"));
    const auto settings = vornery::load_sync_settings();
    // One abort, for the rebase found at the start. The sync's own rebase then meets the same
    // conflict and settles it, which counts neither as an abort nor as a failure.
    EXPECT_EQ(settings.recovered_aborts, 1U);
    EXPECT_EQ(settings.consecutive_failures, 0U);
}

// Each of two local commits stops the rebase on its own; one sync settles both.
TEST(SyncAfterCommit, ARebaseThatStopsAtTwoLocalCommitsSettlesBoth) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    // Adds a second shared file, so that two local commits can each conflict over a file of their
    // own.
    change_and_commit(clones.first, "write g.txt base", "add g");
    sync::sync_after_commit(kBranch, clones.first);
    git_ok(clones.second, {"pull", "-q", "origin", std::string(kBranch)});
    // One upstream commit removes both files, while the edits below are two commits. The rebase
    // therefore stops at the first, and again at the second after it has been continued.
    change_and_commit(clones.first, "rm f.txt rm g.txt", "first removes both");
    sync::sync_after_commit(kBranch, clones.first);
    change_and_commit(clones.second, "write f.txt second-f", "second edits f");
    change_and_commit(clones.second, "write g.txt second-g", "second edits g");

    // Settling only the first stop would leave the rebase unfinished and the push refused; both
    // texts reaching the remote shows that the sync carried on.
    sync::sync_after_commit(kBranch, clones.second);

    EXPECT_EQ(clones.remote.tip_subjects(),
              "second edits g\nsecond edits f\nfirst removes both\nadd g\nbase");
    EXPECT_EQ(git_ok(clones.remote.origin, {"show", std::string(kBranch) + ":f.txt"}), "second-f");
    EXPECT_EQ(git_ok(clones.remote.origin, {"show", std::string(kBranch) + ":g.txt"}), "second-g");
    EXPECT_EQ(git_ok(clones.second, {"status", "--porcelain"}), "");
    expect_no_failures(vornery::load_sync_settings());
}

// --- names that not every platform can hold ------------------------------------

// Each file of a commit's tree and its blob, from one listing.
std::map<std::string, std::string> blobs_of(const fs::path& repo, const std::string& rev) {
    // With -z git prints names as they are and ends each record with a zero byte. Otherwise names
    // with tabs, quotes or letters outside ASCII would come out quoted and not match the expected
    // paths.
    const auto listed = git_in(repo, {"ls-tree", "-r", "-z", rev});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::map<std::string, std::string> blobs;
    std::istringstream records(listed.out);
    // "<mode> blob <object>\t<path>"
    for (std::string record; std::getline(records, record, '\0');) {
        // The first tab ends the fixed part; later ones belong to the path, as in "tab\tname.md".
        // For "100644 blob abc\tx.md" the tab is at 15 and the last space before it at 11, so
        // three characters from 12 give "abc", and the key is "x.md".
        const auto tab = record.find('\t');
        const auto object = record.rfind(' ', tab);
        blobs[record.substr(tab + 1)] = record.substr(object + 1, tab - object - 1);
    }
    return blobs;
}

// The other machine pushed paths a Windows machine cannot check out, some deep in
// folders whose names are sound, and pairs that differ only in letter case or in
// Unicode normalization. The sync renames them in a commit on top of upstream,
// and the local commit goes out on top of that.
TEST(SyncAfterCommit, NamesNotEveryPlatformCanHoldAreRenamedOnTopOfUpstream) {
    VORN_REQUIRE_GIT();
    TwoClones clones;
    struct Incoming {
        std::string path;
        std::string healed;  // where its contents end up
    };
    // Forbidden characters become "_" one for one, as does a final dot or space; a reserved name
    // gets "_" before its extension. If the result is taken, "~2" is added: "a:b.md" gives way to
    // the existing "a_b.md". Of two names that differ only in case or normalization, the one first
    // in byte order keeps its name here: "Notes.md", "Docs", and the accented name spelled with a
    // plain "e".
    const std::vector<Incoming> incoming{
        {"notes: day 1.md", "notes_ day 1.md"},
        {"CON.md", "CON_.md"},
        {"aux", "aux_"},
        {"com1.txt", "com1_.txt"},
        {"nul.json", "nul_.json"},
        {"dot.", "dot_"},
        {"space ", "space_"},
        {"a<b>|c?*\".md", "a_b__c___.md"},
        {"back\\slash.md", "back_slash.md"},
        {"tab\tname.md", "tab_name.md"},
        {"Notes.md", "Notes.md"},
        {"notes.md", "notes~2.md"},
        {"a_b.md", "a_b.md"},
        {"a:b.md", "a_b~2.md"},
        {"sub:dir/x?.md", "sub_dir/x_.md"},
        {"Docs/a.md", "Docs/a.md"},
        {"docs/b.md", "docs~2/b.md"},
        {"deep/a/b/aux.md", "deep/a/b/aux_.md"},
        {"x/y/z/Q:.md", "x/y/z/Q_.md"},
        {"caf\xC3\xA9.md", "caf\xC3\xA9~2.md"},
        {"cafe\xCC\x81.md", "cafe\xCC\x81.md"},
    };
    // What the log should list. A renamed folder is listed once, so docs/b.md has no row of its
    // own. A file that is also renamed within such a folder gets a second row, from its old full
    // path to its new one, as with "sub:dir/x?.md".
    std::vector<sync::Renamed> renames{
        {"a:b.md", "a_b~2.md"},
        {"a<b>|c?*\".md", "a_b__c___.md"},
        {"aux", "aux_"},
        {"back\\slash.md", "back_slash.md"},
        {"com1.txt", "com1_.txt"},
        {"CON.md", "CON_.md"},
        {"caf\xC3\xA9.md", "caf\xC3\xA9~2.md"},
        {"deep/a/b/aux.md", "deep/a/b/aux_.md"},
        {"docs", "docs~2"},
        {"dot.", "dot_"},
        {"notes.md", "notes~2.md"},
        {"notes: day 1.md", "notes_ day 1.md"},
        {"nul.json", "nul_.json"},
        {"space ", "space_"},
        {"sub:dir", "sub_dir"},
        {"sub:dir/x?.md", "sub_dir/x_.md"},
        {"tab\tname.md", "tab_name.md"},
        {"x/y/z/Q:.md", "x/y/z/Q_.md"},
    };
    std::vector<std::pair<std::string, std::string>> files;
    // Starts with the two files that are not incoming: f.txt from the base and local.md from the
    // local commit.
    std::vector<std::string> expected_tree{"f.txt", "local.md"};
    for (const auto& [path, healed] : incoming) {
        // Each file holds its own original path, so no two blobs are alike and contents that ended
        // up under the wrong name would be noticed.
        files.emplace_back(path, "<" + path + ">");
        expected_tree.push_back(healed);
    }
    // Writes the commit straight into the bare repository from objects, because not every machine
    // running this test could have such names in a worktree.
    vorn::test::commit_by_plumbing(clones.remote.origin, kBranch, files, "other machine's names");
    change_and_commit(clones.second, "write local.md mine", "local change");

    sync::sync_after_commit(kBranch, clones.second);

    const std::string branch(kBranch);
    EXPECT_EQ(clones.remote.tip_subjects(),
              "local change\nsync: rename what not every platform can hold\n"
              "other machine's names\nbase");
    // Every file is where its rename put it, with the very blob it had.
    const auto pushed = blobs_of(clones.remote.origin, branch + "~2");
    // The tip is the local change, "~1" the commit with the renames and "~2" the other machine's
    // commit. Comparing the outer two shows what the renames did to the blobs.
    const auto healed = blobs_of(clones.remote.origin, branch);
    std::vector<std::string> tree;
    for (const auto& [path, blob] : healed) {
        tree.push_back(path);
    }
    // The map yields its paths in byte order, so the expected list is sorted the same way before
    // the two are compared.
    std::ranges::sort(expected_tree);
    EXPECT_EQ(tree, expected_tree);
    for (const auto& [path, healed_path] : incoming) {
        // A missing path counts as an empty blob name, which fails with the original path in the
        // message instead of throwing and ending the test.
        EXPECT_EQ(healed.contains(healed_path) ? healed.at(healed_path) : "", pushed.at(path))
            << path;
    }
    // The log and the commit's message name every rename; the commit is the store's.
    const auto logged = sync::read_sync_log(1, std::nullopt);
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged.front().steps.heal, "ok");
    auto logged_renames = logged.front().steps.healed.renamed;
    // Sorts both lists by the old name, as the order of the log's list is not what is tested.
    const auto by_from = [](const sync::Renamed& a, const sync::Renamed& b) {
        return a.from < b.from;
    };
    std::ranges::sort(logged_renames, by_from);
    std::ranges::sort(renames, by_from);
    EXPECT_EQ(logged_renames, renames);
    const auto heal = git_ok(clones.remote.origin,
                             {"log", "-1", "--format=%H%n%an <%ae>%n%cn <%ce>%n%B", branch + "~1"});
    // The output begins with the commit's hash, then author and committer. The hash has to be the
    // one in the log, and both identities must be the store's own, not those of whoever runs the
    // test.
    EXPECT_THAT(heal, testing::StartsWith(logged.front().steps.healed.commit +
                                          "\nqel-bootstrap <qel-bootstrap@localhost>\n"
                                          "qel-bootstrap <qel-bootstrap@localhost>\n"));
    for (const auto& [from, to] : renames) {
        EXPECT_THAT(heal, testing::HasSubstr(vorn::common::text::quoted(from) + " -> " +
                                             vorn::common::text::quoted(to) + "\n"));
    }
    // Nothing was set aside, and the worktree is the remote's tree.
    EXPECT_EQ(git_ok(clones.second, {"stash", "list"}), "");
    EXPECT_EQ(git_ok(clones.second, {"status", "--porcelain"}), "");
    // Checks in the worktree itself that the file under the new name has the contents that used to
    // be in notes.md.
    EXPECT_EQ(read_file(clones.second / "notes~2.md"), "<notes.md>");
    expect_no_failures(vornery::load_sync_settings());

    // A further sync finds nothing to heal and changes nothing.
    const auto tip = git_ok(clones.remote.origin, {"rev-parse", branch});
    // The renamed tree must count as sound, "~2" names included. If it did not, every sync would
    // add another commit of renames and the machines would go on answering each other.
    sync::sync_after_commit(kBranch, clones.second);
    EXPECT_EQ(git_ok(clones.remote.origin, {"rev-parse", branch}), tip);
    const auto again = sync::read_sync_log(1, std::nullopt);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again.front().steps.heal, "skipped");
    EXPECT_EQ(again.front().steps.healed, sync::Healed{});
}

// --- the shared stash list ---------------------------------------------------

// Each record as "stash@{k} <commit> <subject>", as `git stash list` words it.
std::vector<std::string> worded(const std::vector<sync::StashRecord>& records) {
    // Gives each record the shape that "git stash list" prints with the format %gd %H %gs, so the
    // two lists can be compared as plain text.
    std::vector<std::string> lines;
    for (const auto& record : records) {
        lines.push_back("stash@{" + std::to_string(record.index) + "} " + record.commit + " " +
                        record.subject);
    }
    return lines;
}

TEST(StashRecords, AreTheSharedListNewestFirstAsGitNumbersIt) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    const auto repo = dir / "repo";
    const auto linked = dir / "linked";
    fs::create_directories(repo);
    git_ok(repo, {"init", "-q", "-b", "main"});
    write_file(repo / "a.md", "a\n");
    git_ok(repo, {"add", "a.md"});
    git_ok(repo, {"commit", "-q", "-m", "first"});
    // A linked worktree has its own files and branch but shares the repository's stash list, so
    // entries made in either place must appear in one numbering.
    git_ok(repo, {"worktree", "add", "-q", "-b", "a-tovik", linked.string()});
    // Asks git from the linked worktree, while `records` reads from the repository's common
    // folder; agreement shows that it makes no difference where the list is looked at.
    const auto as_git_lists = [&] {
        return vorn::test::lines_of(git_ok(linked, {"stash", "list", "--format=%gd %H %gs"}));
    };
    const auto records = [&] {
        const auto read = sync::stash_records(repo / ".git");
        EXPECT_TRUE(read);
        return read ? worded(*read) : std::vector<std::string>{};
    };
    // A repository in which nothing was ever stashed gives an empty list, not an error.
    EXPECT_THAT(records(), testing::IsEmpty());

    // From either worktree, with and without a message of the stasher's.
    for (const auto& [where, message] : std::vector<std::pair<fs::path, std::string>>{
             {repo, "one"}, {linked, ""}, {linked, "in the way of a sync"}, {repo, ""}}) {
        // Changes the tracked file so that there is something to stash; even an empty message
        // leaves a lone line feed, which differs from the committed "a". The stash resets the
        // file, ready for the next round.
        write_file(where / "a.md", message + "\n");
        if (message.empty()) {
            git_ok(where, {"stash", "push", "-q"});
        } else {
            git_ok(where, {"stash", "push", "-q", "-m", message});
        }
    }
    // Makes sure that all four were stashed, as two empty lists would agree as well.
    ASSERT_EQ(as_git_lists().size(), 4U);
    EXPECT_EQ(records(), as_git_lists());

    // Dropping an entry from the middle moves the older ones up by one, so the numbers must follow
    // the present list and not the order of creation.
    git_ok(linked, {"stash", "drop", "-q", "stash@{1}"});
    EXPECT_EQ(records(), as_git_lists());
    git_ok(repo, {"stash", "clear"});
    EXPECT_THAT(records(), testing::IsEmpty());
}

TEST(StashRecords, OfRefsKeptInATableAreReadThroughGit) {
    const TempDir common;
    // The folder is the sign that refs are kept in a table and not in files, so there is no log
    // file to read and the list has to come from git.
    fs::create_directories(common / "reftable");
    // A pattern without an answer. The rows copy it through FakeGit::Rule before adding theirs, so
    // one row's answer does not show up in another.
    const auto exists = FakeGit::when_contains("rev-parse --verify --quiet refs/stash");
    const auto listing = FakeGit::when_contains("log -g --format=%H%x1f%gs refs/stash --");
    struct Case {
        const char* name;
        std::vector<FakeGit::Rule> rules;
        std::optional<std::vector<std::string>> records;  // nullopt: git's failure
    };
    // A silent exit code 1 from the first question means there is no stash, so the result is empty
    // and the listing is not asked for. The same question failing with a message is a real error.
    // In the listing, the byte 0x1f separates commit and subject, and the index is the line's
    // position: c2 becomes stash@{0}, c1 stash@{1}.
    const std::vector<Case> cases = {
        {"nothing ever stashed", {FakeGit::Rule(exists).exit(1)}, std::vector<std::string>{}},
        {"entries",
         {FakeGit::Rule(exists).out("c2\n"),
          FakeGit::Rule(listing).out("c2\x1fOn a-tovik: in the way of a sync\nc1\x1fWIP on main: "
                                     "abc first\n")},
         std::vector<std::string>{"stash@{0} c2 On a-tovik: in the way of a sync",
                                  "stash@{1} c1 WIP on main: abc first"}},
        {"git failing in words",
         {FakeGit::Rule(exists).err("fatal: broken\n").exit(128)},
         std::nullopt},
        {"the listing failing",
         {FakeGit::Rule(exists).out("c2\n"), FakeGit::Rule(listing).exit(1)},
         std::nullopt},
    };
    for (const auto& [name, rules, expected] : cases) {
        SCOPED_TRACE(name);
        // A call that no rule expects ends with exit code 2, so a question the code is not
        // supposed to ask turns up as a failure.
        const FakeGit git(rules, FakeGit::always().exit(2));
        const auto read = sync::stash_records(common.path());
        // Stops here if success and expectation differ, since the lines below read either the
        // value or the error and each exists only in its own case.
        ASSERT_EQ(read.has_value(), expected.has_value());
        if (read) {
            EXPECT_EQ(worded(*read), *expected);
        } else {
            EXPECT_EQ(read.error().kind(), GitError::Kind::Failed);
        }
    }
}

}  // namespace
