#include "core/git/git.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::common::git {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr auto kGenerous = 60s;
const std::string kReplacement = "\xEF\xBF\xBD";

std::vector<std::string> in_dir(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    return args;
}

TEST(RunGit, YieldsTrimmedOutputOfRealGit) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    ASSERT_TRUE(run_git(std::vector<std::string>{"init", "-q", dir.path().string()}, std::nullopt,
                        kGenerous)
                    .has_value());
    const auto top = run_git(in_dir(dir.path(), {"rev-parse", "--is-inside-work-tree"}),
                             std::nullopt, kGenerous);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(*top, "true");
}

TEST(RunGit, EmptyInputIsAClosedPipe) {
    VORN_REQUIRE_GIT();
    // The empty tree's id; git would wait for ever on an input left open.
    const TempDir dir;
    test::git_ok(dir.path(), {"init", "-q"});
    const auto id = run_git(in_dir(dir.path(), {"hash-object", "-t", "tree", "--stdin"}),
                            std::string_view(), kGenerous);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST(RunGit, InputBytesReachGit) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    test::git_ok(dir.path(), {"init", "-q"});
    const auto id = run_git(in_dir(dir.path(), {"hash-object", "--stdin"}),
                            std::string_view("hello\n"), kGenerous);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "ce013625030ba8dba906f756967f9e9ca394464a");
}

// The store's own settings outrank what a repository's configuration says.
TEST(RunGit, StoreSettingsOutrankTheRepositorysOwn) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    test::git_ok(dir.path(), {"init", "-q"});
    struct Case {
        const char* key;
        const char* repository_says;
        const char* git_sees;
    };
    for (const auto& [key, repository_says, git_sees] : {
             Case{"core.longpaths", "false", "true"},
             Case{"gc.auto", "20", "0"},
             Case{"maintenance.auto", "true", "false"},
             Case{"commit.gpgSign", "true", "false"},
         }) {
        test::git_ok(dir.path(), {"config", key, repository_says});
        EXPECT_EQ(run_git(in_dir(dir.path(), {"config", "--get", key}), std::nullopt, kGenerous),
                  git_sees)
            << key;
    }
}

// One step sees the repository's own word on a setting the store otherwise
// decides, and a caller's configuration variables never reach git in its place.
TEST(Git, SettingsLeftOutAndTheCallersConfigurationVariables) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    test::git_ok(dir.path(), {"init", "-q"});
    test::git_ok(dir.path(), {"config", "gc.auto", "20"});
    const auto git = Git::in(dir.path(), kGenerous);
    ASSERT_TRUE(git.has_value());
    EXPECT_EQ(git->run({"config", "--get", "gc.auto"}), "0");
    EXPECT_EQ(git->without_settings({"gc.auto"}).run({"config", "--get", "gc.auto"}), "20");
    // Left out for that run alone.
    EXPECT_EQ(git->run({"config", "--get", "gc.auto"}), "0");

    const test::ScopedEnv count("GIT_CONFIG_COUNT", "1");
    const test::ScopedEnv key("GIT_CONFIG_KEY_0", "user.name");
    const test::ScopedEnv value("GIT_CONFIG_VALUE_0", "someone else");
    EXPECT_EQ(git->run({"config", "--get", "user.name"}), std::string(kCommitName));
    EXPECT_EQ(git->with_variables({{"GIT_CONFIG_COUNT", "0"}}).run({"config", "--get", "gc.auto"}),
              "20");
}

// Each copy keeps its own options; the folder goes first, the pathspecs rule after.
TEST(Git, OptionsMakeCopiesAndTheFolderComesFirst) {
    const test::FakeGit fake({}, test::FakeGit::always().out("ok\n"));
    const auto git = Git::in(fake.dir(), kGenerous);
    ASSERT_TRUE(git.has_value());
    EXPECT_EQ(git->dir(), fake.dir().string());
    EXPECT_EQ(git->with_literal_pathspecs().with_limit(1s).limit(), 1s);
    EXPECT_EQ(git->limit(), kGenerous);
    EXPECT_EQ(git->with_no_limit().limit(), std::nullopt);
    ASSERT_EQ(git->with_literal_pathspecs().run({"status"}), "ok");
    ASSERT_EQ(git->run({"log"}), "ok");
    EXPECT_EQ(fake.calls(),
              (std::vector<std::string>{"-C " + fake.dir().string() + " --literal-pathspecs status",
                                        "-C " + fake.dir().string() + " log"}));
}

TEST(RunGit, FailureKeepsStandardErrorAsWritten) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    const auto result = run_git(in_dir(dir.path(), {"rev-parse", "HEAD"}), std::nullopt, kGenerous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), GitError::Kind::Failed);
    EXPECT_NE(result.error().stderr_text().find("not a git repository"), std::string::npos);
    EXPECT_EQ(result.error().stderr_text().back(), '\n');
}

using test::FakeGit;

TEST(RunGit, DecodesWhatAFakeGitPrints) {
    struct Case {
        const char* name;
        FakeGit::Rule answer;
        std::expected<std::string, GitError> expected;
    };
    const std::vector<Case> cases = {
        {"word and line break", FakeGit::always().out("word\n"), "word"},
        {"only white space", FakeGit::always().out(" \n\t\n"), ""},
        {"invalid UTF-8 replaced", FakeGit::always().out("a\377b\300\n"),
         "a" + kReplacement + "b" + kReplacement},
        {"standard error with success", FakeGit::always().out("out\n").err("noise\n"), "out"},
        {"failure untrimmed, decoded", FakeGit::always().out("o\n").err(" bad\377\n\n").exit(3),
         std::unexpected(GitError::failed(" bad" + kReplacement + "\n\n"))},
        {"failure without output", FakeGit::always().exit(1),
         std::unexpected(GitError::failed(""))},
    };
    for (const auto& [name, answer, expected] : cases) {
        const FakeGit fake({}, answer);
        EXPECT_EQ(run_git(std::vector<std::string>{"anything"}, std::nullopt, kGenerous), expected)
            << name;
    }
}

TEST(RunGit, ArgumentsAndInputReachGitUnchanged) {
    const FakeGit fake({}, FakeGit::always().bracketed_args().out("|").copy_input());
    const std::vector<std::string> args = {"-C", "dir with space", "", "-m", "line1\nline2 \"q\""};
    const auto result = run_git(args, std::string_view("in\0put", 6), kGenerous);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result,
              "[-C][dir with space][][-m][line1\nline2 \"q\"]|" + std::string("in\0put", 6));
}

// Git must never wait on a person: whatever the caller's environment says, it
// gets no terminal prompt, askpass program or editor, and (where the system
// shows it) it runs in a session of its own, without the caller's controlling
// terminal. An empty GIT_ASKPASS is set, not absent: git then runs none.
TEST(RunGit, GitCannotPromptOrOpenAnEditor) {
    const test::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    const test::ScopedEnv editor("GIT_EDITOR", "vi");
    const test::ScopedEnv askpass("GIT_ASKPASS", "/usr/bin/ssh-askpass");
    const test::ScopedEnv ssh_askpass("SSH_ASKPASS", "/usr/bin/ssh-askpass");
    const test::ScopedEnv ssh_require("SSH_ASKPASS_REQUIRE", "force");
    auto report = FakeGit::always();
    for (const char* name : {"GIT_TERMINAL_PROMPT", "GCM_INTERACTIVE", "GIT_EDITOR", "GIT_ASKPASS",
                             "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"}) {
        report.env(name);
    }
    const FakeGit fake({}, report.own_session());
    for (const bool quick : {false, true}) {
        const auto answer =
            quick
                ? git_query(fake.dir(), std::vector<std::string>{"status"}, kQuickLimit)
                : run_git(std::vector<std::string>{"fetch"}, std::nullopt, kGenerous).value_or("");
        EXPECT_EQ(answer, "0\nnever\n:\n\n<unset>\nnever\nown session")
            << (quick ? "git_query" : "run_git");
    }
}

// git words its messages in the user's language (Git for Windows in the display
// language), and the store reads them: every git of the store is told to speak
// English. The locale itself, which also chooses the character set, stays the
// user's. Where git ships translations the repairs are shown working in several
// languages (test_tracked_worktree); this shows the telling on every platform.
TEST(RunGit, GitIsToldToSpeakEnglish) {
    const test::ScopedEnv language("LANGUAGE", "de");
    const test::ScopedEnv messages("LC_MESSAGES", "fr_FR.UTF-8");
    const test::ScopedEnv all("LC_ALL", "es_ES.UTF-8");
    const FakeGit fake({}, FakeGit::always().env("LANGUAGE").env("LC_MESSAGES").env("LC_ALL"));
    for (const bool quick : {false, true}) {
        const auto answer =
            quick
                ? git_query(fake.dir(), std::vector<std::string>{"status"}, kQuickLimit)
                : run_git(std::vector<std::string>{"fetch"}, std::nullopt, kGenerous).value_or("");
        EXPECT_EQ(answer, "C\nC\nes_ES.UTF-8") << (quick ? "git_query" : "run_git");
    }
}

TEST(RunGit, CommandOutlivingItsLimitIsTimedOut) {
    // The sleeps outlast the test's own time-out: only termination of git and of
    // what it started lets the calls return. git_query has no timed-out flag: git
    // that exited with success before its grandchild was ended still answers; its
    // limit leaves a loaded machine (or wine, where a start alone can take half a
    // second) time to get there.
    constexpr auto kForever = 600s;
    struct Case {
        const char* name;
        FakeGit::Rule answer;
        std::optional<std::string> query_answer;
    };
    const std::vector<Case> cases = {
        {"git hangs", FakeGit::always().out("partial\n").sleep(kForever), std::nullopt},
        {"grandchild holds the pipes", FakeGit::always().grandchild(kForever).out("done\n"),
         "done"},
        {"grandchild and git hang", FakeGit::always().grandchild(kForever).sleep(kForever),
         std::nullopt},
    };
    for (const auto& [name, answer, query_answer] : cases) {
        const FakeGit fake({}, answer);
        const auto result = run_git(std::vector<std::string>{"fetch"}, std::nullopt, 200ms);
        EXPECT_EQ(result, std::unexpected(GitError::timed_out())) << name;
        EXPECT_EQ(git_query(fake.dir(), std::vector<std::string>{"log"}, 2s), query_answer) << name;
    }
}

// A git ended at its limit may leave the locks it made in the worktree's git
// folders, and those go; one made before it began may be a live git's, and stays.
TEST(RunGit, AGitEndedAtItsLimitTakesOnlyTheLocksMadeSinceItBegan) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    const auto repo = dir / "repo";
    const auto worktree = dir / "worktree";
    test::git_ok(dir.path(), {"init", "-q", "-b", "main", repo.string()});
    test::git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    test::git_ok(repo, {"worktree", "add", "-q", "-b", "a-tovik", worktree.string()});
    const auto common = repo / ".git";
    // Where a stash in the worktree locks: its own index, its branch, the stash list.
    const std::vector<fs::path> locks{common / "worktrees" / "worktree" / "index.lock",
                                      common / "refs" / "heads" / "a-tovik.lock",
                                      common / "refs" / "stash.lock",
                                      common / "logs" / "refs" / "stash.lock"};
    const auto stash = in_dir(worktree, {"stash", "push"});
    const auto timed_out = std::unexpected(GitError::timed_out());

    for (const auto& lock : locks) {
        test::write_file(lock, "");
        test::age_file(lock, 60);
    }
    {
        const FakeGit hanging({}, FakeGit::always().sleep(600s));
        EXPECT_EQ(run_git(stash, std::nullopt, 300ms), timed_out);
    }
    for (const auto& lock : locks) {
        EXPECT_TRUE(fs::exists(lock)) << lock << " was there before the git began";
        fs::remove(lock);
    }

    const auto made = dir / "made";
    auto making = FakeGit::always();
    for (const auto& lock : locks) {
        making.write_file(lock, "");
    }
    const FakeGit leaving({}, making.write_file(made, "").sleep(600s));
    // Longer each time, so that a busy machine too lets the git make them all.
    for (auto limit = 500ms; !fs::exists(made) && limit <= 8s; limit *= 4) {
        EXPECT_EQ(run_git(stash, std::nullopt, limit), timed_out);
    }
    ASSERT_TRUE(fs::exists(made)) << "the git never got to make its locks";
    for (const auto& lock : locks) {
        EXPECT_FALSE(fs::exists(lock)) << lock << " was made by the git that was ended";
    }
}

// The test child standing in for git: the runner's outcomes on every platform,
// also where no shell script can play git (Windows).
TEST(RunGit, OutcomesOfAChildStandingInForGit) {
    constexpr auto kForever = 600s;
    struct Case {
        const char* name;
        FakeGit::Rule steps;
        std::chrono::milliseconds limit;
        std::expected<std::string, GitError> expected;
    };
    const std::vector<Case> cases = {
        {"output trimmed", FakeGit::always().out(" word\n\n"), kGenerous, "word"},
        {"invalid UTF-8 replaced",
         FakeGit::always().out("a\xff"
                               "b\xc0\n"),
         kGenerous, "a" + kReplacement + "b" + kReplacement},
        {"failure keeps standard error", FakeGit::always().out("o").err(" bad\xff\n\n").exit(3),
         kGenerous, std::unexpected(GitError::failed(" bad" + kReplacement + "\n\n"))},
        {"git hangs", FakeGit::always().out("partial\n").sleep(kForever), 200ms,
         std::unexpected(GitError::timed_out())},
        {"grandchild holds the pipes", FakeGit::always().grandchild(kForever).out("done\n"), 200ms,
         std::unexpected(GitError::timed_out())},
    };
    for (const auto& [name, steps, limit, expected] : cases) {
        const FakeGit git({}, steps);
        EXPECT_EQ(run_git(std::vector<std::string>{"fetch"}, std::nullopt, limit), expected)
            << name;
    }
}

TEST(RunGit, ArgumentsAndInputReachAChildStandingInForGit) {
    const FakeGit git({}, FakeGit::always().copy_input().out("|").args());
    const std::vector<std::string> args = {
        "-C", "dir with space", "", "-m", "line1\nline2 \"q\"", "C:\\trailing\\", "caf\xc3\xa9"};
    const std::string input("in\0put", 6);
    const auto result = run_git(args, input, kGenerous);
    ASSERT_TRUE(result.has_value());
    std::string expected = input + "|";
    for (const auto& arg : args) {
        expected += arg;
        expected += '\0';
    }
    EXPECT_EQ(*result, expected);
}

TEST(RunGit, AbsentGitIsUnavailable) {
    const test::NoGitOnPath no_git;
    EXPECT_EQ(run_git(std::vector<std::string>{"--version"}, std::nullopt, kGenerous),
              std::unexpected(GitError::unavailable()));
    EXPECT_EQ(run_git(std::vector<std::string>{"--version"}, std::string_view("x"), kGenerous),
              std::unexpected(GitError::unavailable()));
    EXPECT_EQ(git_query(".", std::vector<std::string>{"status"}, kGenerous), std::nullopt);
}

// The argument could not reach git whole; that is no sign of a missing git.
TEST(RunGit, ArgumentHoldingANulByteIsAnIoErrorNamingIt) {
    const std::vector<std::string> args = {"--version", std::string("a\0b", 3)};
    const auto check = [&] {
        const auto result = run_git(args, std::nullopt, kGenerous);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), GitError::Kind::Io);
        EXPECT_EQ(result.error().io_error(), std::errc::invalid_argument);
        EXPECT_EQ(result.error().io_error().message(), "argument 2 holds a NUL byte");
    };
    check();
    const test::NoGitOnPath no_git;
    check();
}

TEST(GitQuery, AnswersOnlyOnSuccessWithValidText) {
    struct Case {
        const char* name;
        FakeGit::Rule answer;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"answer", FakeGit::always().out("  answer \n"), "answer"},
        {"empty answer", FakeGit::always().out("\n"), ""},
        {"invalid UTF-8", FakeGit::always().out("a\377\n"), std::nullopt},
        {"failure", FakeGit::always().out("partial\n").exit(1), std::nullopt},
        {"standard error is dropped", FakeGit::always().out("x\n").err("e\n"), "x"},
    };
    for (const auto& [name, answer, expected] : cases) {
        const FakeGit fake({}, answer);
        EXPECT_EQ(git_query(fake.dir(), std::vector<std::string>{"q"}, kGenerous), expected)
            << name;
    }
}

TEST(GitQuery, PassesTheDirectoryFirst) {
    const FakeGit fake({}, FakeGit::always().bracketed_args());
    const std::vector<std::string> args = {"rev-parse", "--abbrev-ref", "HEAD"};
    EXPECT_EQ(git_query("/some where", args, kQuickLimit),
              "[-C][/some where][rev-parse][--abbrev-ref][HEAD]");
}

TEST(GitQuery, AsksRealGit) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    test::git_ok(dir.path(), {"init", "-q", "-b", "trunk"});
    EXPECT_EQ(git_query(dir.path(), std::vector<std::string>{"symbolic-ref", "HEAD"}, kQuickLimit),
              "refs/heads/trunk");
    EXPECT_EQ(git_query(dir.path(), std::vector<std::string>{"rev-parse", "HEAD"}, kQuickLimit),
              std::nullopt);
}

TEST(CommonDir, IsWhatAGitDirNamesRelativeToItUnlessAbsolute) {
    const TempDir dir;
    const auto gitdir = dir / "gitdir";
    const auto shared = dir / "shared";
    fs::create_directories(gitdir);
    struct Case {
        const char* name;
        std::optional<std::string> written;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, gitdir},
        {"relative, as git writes it", "../shared\n", gitdir / "../shared"},
        {"between white space, CRLF", " ../shared \r\n", gitdir / "../shared"},
        {"absolute", shared.string() + "\n", shared},
        {"not UTF-8", "\xFF\n", gitdir},
    };
    for (const auto& [name, written, expected] : cases) {
        if (written) {
            test::write_file(gitdir / "commondir", *written);
        } else {
            fs::remove(gitdir / "commondir");
        }
        EXPECT_EQ(common_dir(gitdir), expected) << name;
    }
}

TEST(CommonDir, OfALinkedWorktreeIsItsRepositorysGitDir) {
    VORN_REQUIRE_GIT();
    const TempDir dir;
    const auto repo = dir / "repo";
    fs::create_directories(repo);
    test::git_ok(repo, {"init", "-q", "-b", "trunk"});
    test::git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    test::git_ok(repo, {"worktree", "add", "-q", "-b", "side", (dir / "linked").string()});
    const auto gitdirs = linked_gitdirs(dir / "linked");
    ASSERT_EQ(gitdirs.size(), 1U);
    EXPECT_TRUE(fs::equivalent(common_dir(gitdirs.front()), repo / ".git"));
    EXPECT_EQ(common_dir(repo / ".git"), repo / ".git");
}

}  // namespace
// The words a person acts on, from what git and the resolvers of each platform
// say; the servers the sync tests start give the rest their real texts.
TEST(RemoteTrouble, IsNamedFromWhatGitSays) {
    using common::git::GitError;
    using common::git::RemoteTrouble;
    const struct {
        GitError error;
        RemoteTrouble trouble;
    } cases[] = {
        {GitError::failed("fatal: unable to access 'https://h.invalid/r.git/': Could not resolve "
                          "host: h.invalid\n"),
         RemoteTrouble::HostUnknown},
        {GitError::failed("ssh: Could not resolve hostname h.invalid: Name or service not known\n"
                          "fatal: Could not read from remote repository.\n"),
         RemoteTrouble::HostUnknown},
        {GitError::failed(
             "fatal: unable to look up h.invalid (port 9418) (No such host is known. )"),
         RemoteTrouble::HostUnknown},
        {GitError::failed(
             "fatal: could not read Username for 'https://h.invalid': terminal prompts "
             "disabled\n"),
         RemoteTrouble::LoginNeeded},
        {GitError::failed(
             "remote: Repository not found.\nfatal: repository 'https://h.invalid/r/' not "
             "found\n"),
         RemoteTrouble::NotFound},
        {GitError::failed("fatal: unable to access 'https://h.invalid/': Failed to connect to "
                          "h.invalid port 443: "
                          "Connection timed out\n"),
         RemoteTrouble::TimedOut},
        {GitError::failed("fatal: unable to connect to 127.0.0.1:\nerrno=Connection refused\n"),
         RemoteTrouble::CannotConnect},
        {GitError::failed("fatal: something else entirely\n"), RemoteTrouble::Other},
        {GitError::timed_out(), RemoteTrouble::TimedOut},
        {GitError::unavailable(), RemoteTrouble::GitUnavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::git::remote_trouble(c.error), c.trouble) << c.error.stderr_text();
    }
    EXPECT_EQ(common::git::to_string(RemoteTrouble::LoginNeeded), "login needed");
}

}  // namespace vorn::common::git
