// The README's getting started, run from the Debian package as a new user would:
// the package unpacked into a scratch root (VORN_PACKAGE_ROOT; without it every
// test skips), a fresh home, the host's hook run from the settings file through a
// shell with a prompt event, against a real git server on 127.0.0.1; then the
// doctor with one thing broken at a time, the manual page and bash completion.
#include "support/kit.hpp"
#include "support/servers.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An unset variable and an empty one both count as no package. A path that is set is returned
// unchecked, so a wrong one fails later in SetUp instead of skipping.
std::optional<fs::path> package_root() {
    const auto root = get_env("VORN_PACKAGE_ROOT");
    if (!root || root->empty()) {
        return std::nullopt;
    }
    return fs::path(*root);
}

// A macro and not a function, because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave only the helper and the setup would go on.
#define REQUIRE_PACKAGE()                                                                        \
    if (!package_root()) {                                                                       \
        GTEST_SKIP() << "VORN_PACKAGE_ROOT names no unpacked package (.ci/run release_package)"; \
    }

// Googletest builds a new fixture for each test, so each one gets its own home and nothing a test
// breaks there reaches the next. When SetUp skips or fails, the test body does not run, which is
// why the helpers use home_ without checking that it holds a value.
class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PACKAGE();
        VORN_REQUIRE_GIT();
        vorn_ = *package_root() / "usr" / "bin" / "vorn";
        // A package root that is named but lacks the program is a failure, not a skip.
        ASSERT_TRUE(fs::is_regular_file(vorn_)) << vorn_;
        home_.emplace(vorn_, "alpha");
    }

    process::Output vorn(std::vector<std::string> args) const {
        return run_to_end(home_->command(std::move(args)));
    }

    // Through a shell, as the host runs a hook, with the home's variables.
    process::Output shell(const std::string& script, std::optional<std::string> input = {}) const {
        // Built from the home's own command so that its environment is kept; only the program, its
        // arguments and the input are then replaced.
        auto command = home_->command({});
        command.program = "/bin/sh";
        command.args = {"-c", script};
        command.input = std::move(input);
        return run_to_end(command);
    }

    nlohmann::json doctor() const {
        const auto output = vorn({"doctor", "--json"});
        auto report = nlohmann::json::parse(output.out, nullptr, false);
        // Ties the exit status to the report, so every call also checks that the two agree: "ok"
        // true demands 0, while false or absent demands 1. It is an EXPECT because a fatal
        // assertion cannot be used in a function that returns a value.
        EXPECT_EQ(output.exit_code, report.value("ok", false) ? 0 : 1) << output.out;
        return report;
    }

    // Returns the first entry whose "check" equals the name, or a JSON null when there is none.
    static nlohmann::json check(const nlohmann::json& report, std::string_view name) {
        for (const auto& each : report.value("checks", nlohmann::json::array())) {
            if (each.value("check", "") == name) {
                return each;
            }
        }
        return nullptr;
    }

    fs::path host_settings() const { return *home_->user_home() / ".claude" / "settings.json"; }

    fs::path vorn_;
    // Optional because the home needs the program's path, which is known only once SetUp has found
    // the package.
    std::optional<VornHome> home_;
};

TEST_F(Package, GoesFromInstalledToASyncedAgentWithTheReadmesCommands) {
    // Declared before the daemon, so it is destroyed after it and the folder outlives the server
    // that reads it.
    const TempDir served;
    auto daemon = servers::GitDaemon::start(served.path());
    ASSERT_TRUE(daemon) << daemon.error();
    // The path on disk, used to look into the repository directly; vorn itself is given only the
    // daemon's address.
    const auto remote = servers::bare_repo(served.path(), "agents.git");

    // 1. install is done; 2. the hook.
    const auto installed = vorn({"hooks", "install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const auto settings = nlohmann::json::parse(read_file(host_settings()));
    // Taken from the settings exactly as installed, since step 5 runs this very text.
    const auto hook =
        settings["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
    EXPECT_THAT(hook, HasSubstr(vorn_.string()));

    // An agent of the host at work before sync is on: its commit stays here.
    write_file(*home_->user_home() / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids": ["tovik"]})");
    ASSERT_EQ(vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    write_file(home_->worktree("tovik") / "notes.md", "first notes\n");
    // The message doubles as the marker that step 5 looks for in the remote's log.
    ASSERT_EQ(vorn({"agent", "commit", "tovik", "-m", "first notes", "notes.md"}).exit_code, 0);

    // 3. sync; 4. the doctor.
    const auto enabled = vorn({"sync", "enable", daemon->url("agents.git")});
    ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_THAT(enabled.out, HasSubstr("the remote answers"));
    const auto all = doctor();
    EXPECT_EQ(all["ok"], true) << all.dump(2);

    // 5. The next prompt: the host runs the hook's command through its shell.
    const auto prompted = shell(hook, R"({"hook_event_name":"UserPromptSubmit","prompt":"go"})");
    // A zero status says only that the hook itself ended well. The push runs in the background and
    // may still be under way, hence the polling below.
    EXPECT_EQ(prompted.exit_code, 0) << prompted.err;
    EXPECT_TRUE(eventually(
        [&] {
            // Until the branch a-tovik reaches the remote, git fails with nothing on its output,
            // which differs from the expected subject, so the wait goes on.
            return git_in(remote, {"log", "-1", "--format=%s", "a-tovik"}).out == "first notes\n";
        },
        60s))
        << "the prompt's background sync did not push the agent's commit";

    // 6. What sync did.
    EXPECT_THAT(vorn({"sync", "log"}).out, HasSubstr("a-tovik"));
}

TEST_F(Package, TheDoctorNamesEachThingBrokenOneAtATime) {
    const TempDir served;
    auto daemon = servers::GitDaemon::start(served.path());
    ASSERT_TRUE(daemon) << daemon.error();
    const auto remote = servers::bare_repo(served.path(), "agents.git");
    const auto url = daemon->url("agents.git");
    ASSERT_EQ(vorn({"hooks", "install"}).exit_code, 0);
    ASSERT_EQ(vorn({"sync", "enable", url}).exit_code, 0);
    // Two rounds leave two commits on the agent's branch, so that HEAD~1 exists for the rebase
    // case at the end.
    for (const auto* file : {"a.md", "b.md"}) {
        ASSERT_EQ(vorn({"agent", "ensure", "tovik"}).exit_code, 0);
        write_file(home_->worktree("tovik") / file, "notes\n");
        ASSERT_EQ(vorn({"agent", "commit", "tovik", "-m", file, file}).exit_code, 0);
    }
    // The starting point has to be healthy, and each case below ends by restoring that state, so a
    // failed check belongs to the one thing just broken. The second doctor() runs only when the
    // assertion fails.
    ASSERT_EQ(doctor()["ok"], true) << doctor().dump(2);

    {
        SCOPED_TRACE("remote gone");
        // The daemon keeps running while its repository is moved away, so the server still answers
        // and the failure is "not found", not a refused connection.
        fs::rename(remote, remote.string() + ".gone");
        const auto named = check(doctor(), "remote");
        EXPECT_EQ(named["status"], "fail") << named;
        EXPECT_THAT(named["detail"].get<std::string>(), HasSubstr(": not found ("));
        fs::rename(remote.string() + ".gone", remote);
        EXPECT_EQ(doctor()["ok"], true);
    }
    // Where the HTTP server cannot run, only this case is left out; the cases after it still run.
    if (!servers::HttpGitServer::unavailable()) {
        SCOPED_TRACE("login needed");
        auto web = servers::HttpGitServer::start(served.path());
        ASSERT_TRUE(web) << web.error();
        servers::bare_repo(served.path(), "private/agents.git");
        // Enabling succeeds even though this remote wants a login; the problem shows up in the
        // doctor's report.
        ASSERT_EQ(vorn({"sync", "enable", web->url("private/agents.git")}).exit_code, 0);
        const auto named = check(doctor(), "remote");
        EXPECT_EQ(named["status"], "fail") << named;
        EXPECT_THAT(named["detail"].get<std::string>(), HasSubstr(": login needed ("));
        // Points sync back at the git daemon, on which the remaining cases depend.
        ASSERT_EQ(vorn({"sync", "enable", url}).exit_code, 0);
        EXPECT_EQ(doctor()["ok"], true);
    }
    {
        SCOPED_TRACE("hook pointing at a missing program");
        auto text = read_file(host_settings());
        const auto bin = (*package_root() / "usr" / "bin").string();
        // Changes the first occurrence only: ".../usr/bin/vorn" becomes ".../usr/bin-moved/vorn",
        // which does not exist. The package stays untouched, so vorn can still be run to report
        // the fault and repair it.
        text.replace(text.find(bin), bin.size(), bin + "-moved");
        write_file(host_settings(), text);
        const auto named = check(doctor(), "hooks");
        EXPECT_EQ(named["status"], "fail") << named;
        EXPECT_THAT(named["fix"].get<std::string>(), HasSubstr("vorn hooks install"));
        // The repair is the command the doctor's own "fix" text names, so this also shows that the
        // advice works.
        ASSERT_EQ(vorn({"hooks", "install"}).exit_code, 0);
        EXPECT_EQ(doctor()["ok"], true);
    }
    {
        SCOPED_TRACE("stopped rebase");
        // Replays the last commit and then runs "false", whose failure makes git stop with the
        // rebase still in progress. Setting the editor to "true" keeps any editor git might open
        // from waiting for a user.
        const auto stopped = git_in(home_->worktree("tovik"), {"-c", "core.editor=true", "rebase",
                                                               "--exec", "false", "HEAD~1"});
        // Here a non-zero status is the wanted result: it shows that the rebase did stop.
        ASSERT_NE(stopped.exit_code, 0);
        const auto named = check(doctor(), "rebases");
        EXPECT_EQ(named["status"], "fail") << named;
        EXPECT_THAT(named["fix"].get<std::string>(), HasSubstr("vorn sync-pull --agent"));
        ASSERT_EQ(vorn({"sync-pull", "--agent", "tovik"}).exit_code, 0);
        EXPECT_EQ(doctor()["ok"], true);
    }
}

TEST_F(Package, ShipsAManualPageAndBashCompletion) {
    const auto page = *package_root() / "usr" / "share" / "man" / "man1" / "vorn.1.gz";
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    // Unpacking the page also shows that the file really is gzip data.
    const auto shown = shell("gzip -dc '" + page.string() + "'");
    EXPECT_THAT(shown.out, HasSubstr("vorn hooks install"));
    EXPECT_THAT(shown.out, HasSubstr("doctor"));

    const auto completion =
        *package_root() / "usr" / "share" / "bash-completion" / "completions" / "vorn";
    ASSERT_TRUE(fs::is_regular_file(completion)) << completion;
    // The completions of agent names below need an agent to offer.
    ASSERT_EQ(vorn({"agent", "ensure", "tovik"}).exit_code, 0);
    // Does by hand what bash does on Tab: loads the completion file, fills COMP_WORDS and
    // COMP_CWORD, calls the function and prints the candidates joined by spaces. The index counts
    // from 0 with "vorn" as word 0, so in "vorn sync ''" index 2 is the empty word being
    // completed.
    const auto complete = [&](const std::string& words, int index) {
        const auto output =
            run_to_end({.program = "bash",
                        .args = {"-c", ". '" + completion.string() + "'; COMP_WORDS=(" + words +
                                           "); COMP_CWORD=" + std::to_string(index) +
                                           "; _vorn; echo \"${COMPREPLY[*]}\""},
                        .set_env = home_->env()});
        EXPECT_EQ(output.exit_code, 0) << output.err;
        return output.out;
    };
    EXPECT_THAT(complete("vorn ''", 1), HasSubstr("doctor"));
    EXPECT_THAT(complete("vorn sync ''", 2), HasSubstr("enable"));
    // Compared whole, so the prefix "t" must yield this one agent and nothing else; the newline
    // comes from echo.
    EXPECT_EQ(complete("vorn sync-pull --agent t", 3), "tovik\n");
    EXPECT_EQ(complete("vorn agent set-aside ''", 3), "tovik --help\n");
}

}  // namespace
}  // namespace vorn::test
