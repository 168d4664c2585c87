// `vorn doctor` on a home where everything holds, then with one thing broken at a
// time: each check names what is wrong, and only that check does.
#include "core/home/timestamp.hpp"
#include "support/test_support.hpp"
#include "support/vorn_home.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A home syncing tovik with a bare repository of its own, the host's hook in place.
class Doctor : public ::testing::Test {
  protected:
    // The order matters: the bare repository must be there before its path is given to `sync
    // enable`, and the hook and the commit complete the home that the healthy run expects. The
    // cases further down each start from this state and spoil one part of it.
    void SetUp() override {
        VORN_REQUIRE_GIT();
        git_ok(scratch_.path(), {"init", "-q", "--bare", remote_.string()});
        home_.vorn_ok({"sync", "enable", remote_.string()});
        home_.vorn_ok({"hooks", "install"});
        // This commit gives tovik a worktree with something to replay: the stopped_rebase case
        // rebases onto HEAD~1, which needs a commit with a parent on the branch.
        home_.commit("tovik", "notes.md", "notes\n");
    }

    // Parsing runs with exceptions off, so output that is no JSON yields a discarded value instead
    // of a throw. Callers therefore assert is_object() first, which fails with the value printed
    // and ends the test.
    nlohmann::json report() const {
        return nlohmann::json::parse(home_.vorn({"doctor", "--json"}).out, nullptr, false);
    }

    fs::path seed() const { return home_.seed_repo(); }
    fs::path settings() const { return home_.qel() / "settings.json"; }
    // The settings with the sync member's `key` set to `value`.
    void set_sync(const std::string& key, const nlohmann::json& value) const {
        // Reads, changes and rewrites the whole document, so the other settings that `sync enable`
        // wrote survive. The method is const because it changes a file, not the fixture, which
        // lets the cases call it through a const reference.
        auto document = nlohmann::json::parse(read_file(settings()));
        document["sync"][key] = value;
        write_file(settings(), document.dump());
    }

    // Members are built in the order declared, and remote_ is derived from scratch_, so scratch_
    // has to stay above it.
    TempDir scratch_;
    fs::path remote_ = scratch_ / "remote.git";
    Home home_{"alpha"};
};

// Runs the doctor twice, once as text and once as JSON, and holds the two against each other: a
// check that appears in one form has to appear in the other under the same name.
TEST_F(Doctor, SaysAllHoldsOnAHomeThatSyncs) {
    const auto text = home_.vorn({"doctor"});
    EXPECT_EQ(text.exit_code, 0) << text.out;
    EXPECT_THAT(text.out, StartsWith("ok    git: "));
    EXPECT_THAT(text.out, ::testing::EndsWith("\nall checks hold\n"));
    // Eleven checks and the closing "all checks hold" make twelve lines, so a new check changes
    // this number as well as the list of names below.
    EXPECT_EQ(lines_of(text.out).size(), 12U) << text.out;
    const auto checks = report();
    ASSERT_TRUE(checks.is_object()) << checks;
    EXPECT_EQ(checks["ok"], true);
    std::vector<std::string> names;
    for (const auto& check : checks["checks"]) {
        names.push_back(check["check"]);
        EXPECT_EQ(check["status"], "ok") << check;
        EXPECT_TRUE(check["fix"].is_null()) << check;
        // Each check is a line of the text (free space and time move between runs).
        EXPECT_THAT(text.out, HasSubstr("ok    " + check["check"].get<std::string>() + ": "));
    }
    // The vectors are compared element by element, so a missing, added or reordered check fails
    // here, not just a renamed one.
    EXPECT_EQ(names,
              (std::vector<std::string>{"git", "home", "settings", "remote", "hooks", "rebases",
                                        "locks", "set-aside", "maintenance", "objects", "clock"}));
}

TEST_F(Doctor, SkipsWhatCannotApplyToAFreshHome) {
    // A home of its own, because SetUp has already enabled sync, installed the hook and made a
    // worktree in home_.
    const Home fresh;
    const auto remote = fresh.doctor_check("remote");
    EXPECT_EQ(remote["status"], "skip") << remote;
    // The list of a syncing home has no check named store, yet a fresh home reports one as
    // skipped: the set of checks depends on what the home holds.
    EXPECT_EQ(fresh.doctor_check("store")["status"], "skip");
    EXPECT_EQ(fresh.doctor_check("home")["status"], "ok");
    // Asked after three runs of the doctor, so it shows that looking at a home that does not exist
    // yet leaves it nonexistent.
    EXPECT_FALSE(fs::exists(fresh.qel())) << "the doctor made the home";
    const auto hooks = fresh.doctor_check("hooks");
    EXPECT_EQ(hooks["status"], "fail");
    EXPECT_EQ(hooks["fix"], "run vorn hooks install");
}

// Declared ahead because the two types need each other: Breakage takes a DoctorBroken in its
// function, and DoctorBroken has Breakage as its test parameter.
class DoctorBroken;

// A plain TEST without the Doctor fixture: it needs no remote, sync or hook, just a path that
// exists and is a file where the home's folder should be.
TEST(DoctorHome, MustBeAFolderVornCanWriteIn) {
    const TempDir scratch;
    const auto file = scratch / "qel";
    write_file(file, "not a folder\n");
    const Home home({.qel = file, .user = scratch.path()});
    const auto checked = home.doctor_check("home");
    EXPECT_EQ(checked["status"], "fail") << checked;
    EXPECT_THAT(checked["detail"].get<std::string>(), HasSubstr("is no folder"));
    EXPECT_THAT(checked["fix"].get<std::string>(), HasSubstr("QEL_HOME"));
}

// One row of the table below: how to break the home, then what the doctor must say about it.
// `check` and `status` are compared whole, while `detail` and `fix` need only occur somewhere in
// the reported text, so paths and versions around them may vary.
struct Breakage {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Breaks one thing; what it yields lives until the doctor has run.
    std::function<std::any(const DoctorBroken&)> apply;
    const char* check;
    const char* status;
    const char* detail;
    const char* fix;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Breakage. Without it a failing case would show its parameter as raw bytes.
void PrintTo(const Breakage& breakage, std::ostream* out) {
    *out << breakage.name;
}

// The using declarations turn protected members of Doctor public, since the functions in the table
// are not members and reach the fixture from outside.
class DoctorBroken : public Doctor, public ::testing::WithParamInterface<Breakage> {
  public:
    using Doctor::remote_;
    using Doctor::seed;
    using Doctor::set_sync;
    using Doctor::settings;
    const Home& home() const { return home_; }
};

TEST_P(DoctorBroken, NamesTheBrokenThingAndItsFix) {
    const auto& breakage = GetParam();
    // Must stay alive until report() has returned: for no_git and old_git it owns the object that
    // stands in for git, and dropping the value would end that effect before the doctor runs.
    const auto kept = breakage.apply(*this);
    const auto report = this->report();
    ASSERT_TRUE(report.is_object()) << report;
    // Stays null when no check has the wanted name, so the is_object() assertion after the loop
    // tells a missing check apart from one with the wrong status.
    nlohmann::json found;
    for (const auto& check : report["checks"]) {
        if (check["check"] == breakage.check) {
            found = check;
        }
    }
    ASSERT_TRUE(found.is_object()) << report;
    EXPECT_EQ(found["status"], breakage.status) << found;
    EXPECT_THAT(found["detail"].get<std::string>(), HasSubstr(breakage.detail));
    ASSERT_TRUE(found["fix"].is_string()) << found;
    EXPECT_THAT(found["fix"].get<std::string>(), HasSubstr(breakage.fix));
    // A warning leaves the overall result good: set_aside expects "warn" and so ok == true,
    // stale_lock expects "fail" and so ok == false. The std::string makes this a comparison of
    // text, not of two pointers.
    EXPECT_EQ(report["ok"], std::string(breakage.status) != "fail") << report;
}

// An empty value for the cases whose damage lies on disk or in the repository and needs no object
// to keep it up.
std::any nothing() {
    return {};
}

// In a linked worktree .git is a file that points elsewhere, so git is asked for the real folder,
// where this worktree's index and its lock live.
fs::path worktree_gitdir(const Home& home) {
    const fs::path dir = git_ok(home.worktree("tovik"), {"rev-parse", "--absolute-git-dir"});
    return dir;
}

void backdate(const fs::path& file, std::chrono::minutes by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

INSTANTIATE_TEST_SUITE_P(
    OneAtATime, DoctorBroken,
    ::testing::Values(
        Breakage{"no_git",
                 [](const DoctorBroken&) { return std::any(std::make_shared<NoGitOnPath>()); },
                 "git", "fail", "git does not run: git unavailable", "install git 2.38 or newer"},
        Breakage{"old_git",
                 [](const DoctorBroken&) {
                     // The fake answers `--version` with 2.20.1, which is below the 2.38 that the
                     // fix asks for. It is held by a shared_ptr because std::any takes only
                     // copyable values.
                     return std::any(std::make_shared<FakeGit>(std::vector<PlannedProgram::Rule>{
                         PlannedProgram::when_arg(1, "--version").out("git version 2.20.1\n")}));
                 },
                 "git", "fail", "git version 2.20.1, too old", "install git 2.38 or newer"},
        Breakage{"settings_not_json",
                 [](const DoctorBroken& t) {
                     // Cut off after the colon, so the file exists and can be read but does not
                     // parse.
                     write_file(t.settings(), "{\"sync\": ");
                     return nothing();
                 },
                 "settings", "fail", "holds no JSON object", "repair or remove"},
        Breakage{"settings_failing",
                 [](const DoctorBroken& t) {
                     // Both members are set through set_sync, so the file remains valid JSON and
                     // the check fails on the recorded state, not on the form of the file.
                     t.set_sync("state", "failing");
                     t.set_sync("last_failure_reason", "remote-404");
                     return nothing();
                 },
                 "settings", "fail", "sync failing", "vorn sync enable <url> again"},
        Breakage{"remote_gone",
                 [](const DoctorBroken& t) {
                     // Renamed: git's read-only objects keep Windows from removing it.
                     fs::rename(t.remote_, t.remote_.string() + ".gone");
                     return nothing();
                 },
                 "remote", "fail", ": not found (", "create the repository"},
        Breakage{"hook_program_missing",
                 [](const DoctorBroken& t) {
                     // The same vorn, in a folder it was moved out of.
                     const auto file = *t.home().user_home() / ".claude" / "settings.json";
                     auto settings = nlohmann::json::parse(read_file(file));
                     // A reference into the parsed document: the assignment below has to reach
                     // `settings`, which is what gets written back.
                     auto& command =
                         settings["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
                     auto text = command.get<std::string>();
                     // Inserts before the last separator ahead of the program's name: in
                     // "/opt/bin/vorn hook", "vorn" starts at 9 and the separator is at 8, which
                     // gives "/opt/bin-moved/vorn hook", a path in a folder that does not exist.
                     text.insert(text.find_last_of("/\\", text.rfind("vorn")), "-moved");
                     command = text;
                     write_file(file, settings.dump());
                     return nothing();
                 },
                 "hooks", "fail", "-moved", "run vorn hooks install"},
        Breakage{"hook_uninstalled",
                 [](const DoctorBroken& t) {
                     t.home().vorn_ok({"hooks", "uninstall"});
                     return nothing();
                 },
                 "hooks", "fail", "no settings file of the host runs vorn", "vorn hooks install"},
        Breakage{"stopped_rebase",
                 [](const DoctorBroken& t) {
                     const auto worktree = t.home().worktree("tovik");
                     // `--exec false` runs a command that fails after the replayed commit, which
                     // stops the rebase without needing a conflict. Setting the editor to `true`
                     // lets any request for an editor succeed at once instead of waiting for
                     // input.
                     const auto stopped = git_in(worktree, {"-c", "core.editor=true", "rebase",
                                                            "--exec", "false", "HEAD~1"});
                     EXPECT_NE(stopped.exit_code, 0) << "the rebase did not stop";
                     return nothing();
                 },
                 "rebases", "fail", "a rebase is stopped in tovik", "vorn sync-pull --agent"},
        Breakage{"stale_lock",
                 [](const DoctorBroken& t) {
                     const auto lock = worktree_gitdir(t.home()) / "index.lock";
                     write_file(lock, "");
                     // Age is what makes this lock a fault: the same empty file with a current
                     // time passes in LeavesFreshLocksAndRetriesDueSoonAlone.
                     backdate(lock, 60min);
                     return nothing();
                 },
                 "locks", "fail", "index.lock", "remove them"},
        Breakage{"set_aside",
                 [](const DoctorBroken& t) {
                     const auto worktree = t.home().worktree("tovik");
                     write_file(worktree / "draft.md", "draft\n");
                     // The draft is untracked, so without --include-untracked git would find
                     // nothing to stash and no entry would be made.
                     git_ok(worktree, {"stash", "push", "--quiet", "--include-untracked"});
                     return nothing();
                 },
                 "set-aside", "warn", "1 set-aside entries, of tovik", "vorn agent restore"},
        Breakage{"maintenance_failed",
                 [](const DoctorBroken& t) {
                     write_file(t.home().qel() / "maintenance-stamp",
                                "2027-01-01T00:00:00Z failed: git timed out\n");
                     return nothing();
                 },
                 "maintenance", "warn", "failed: git timed out", "vorn maintain"},
        Breakage{"loose_objects",
                 [](const DoctorBroken& t) {
                     const auto file = t.seed().parent_path() / "blob";
                     // Each round has other contents because git names an object by its contents:
                     // equal blobs would collapse into one. With 120 different ones, 120 loose
                     // objects are written.
                     for (int i = 0; i < 120; ++i) {
                         write_file(file, "blob " + std::to_string(i) + "\n");
                         git_ok(t.seed(), {"hash-object", "-w", file.string()});
                     }
                     return nothing();
                 },
                 "objects", "warn", "loose objects", "vorn maintain"},
        Breakage{"retry_far_ahead",
                 [](const DoctorBroken& t) {
                     t.set_sync("next_retry_after_ts", "2099-01-01T00:00:00Z");
                     return nothing();
                 },
                 "clock", "fail", "the next retry is recorded at 2099-01-01T00:00:00Z",
                 "set the machine's clock right"},
        Breakage{"maintained_in_the_future",
                 [](const DoctorBroken& t) {
                     // The same file as in maintenance_failed, but with a good result and a far
                     // date, so it is the date that the clock check objects to.
                     write_file(t.home().qel() / "maintenance-stamp",
                                "2099-01-01T00:00:00Z ok: loose objects 1 -> 0\n");
                     return nothing();
                 },
                 "clock", "fail", "the last maintenance is recorded at 2099", "clock right"}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

// A lock a git may hold now is no fault; nor is a retry within the longest wait.
TEST_F(Doctor, LeavesFreshLocksAndRetriesDueSoonAlone) {
    // Just created and not backdated, unlike in stale_lock, so it may belong to a git still at
    // work.
    write_file(worktree_gitdir(home_) / "index.lock", "");
    set_sync("next_retry_after_ts",
             common::vornery::timestamp_plus(common::vornery::now_timestamp(), 600));
    EXPECT_EQ(home_.doctor_check("locks")["status"], "ok");
    EXPECT_EQ(home_.doctor_check("clock")["status"], "ok");
}

}  // namespace
}  // namespace vorn::test
