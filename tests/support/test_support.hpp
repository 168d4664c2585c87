// Shared helpers of the test programs, on top of the kit (support/kit.hpp): files,
// planned programs and a fake git on PATH, and real git in a directory.
#pragma once

#include "core/os/process.hpp"
#include "support/kit.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vorn::test {

// True when `text` is `shape` with each '#' standing for one decimal digit, as in
// "####-##-##". (GoogleTest's regular expressions differ between platforms.)
bool has_shape(std::string_view text, std::string_view shape);

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

#ifndef _WIN32
// A known umask, so that what a plain create would give is certain.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

#endif

// Polls the observable effect of background work; by default for a minute at most.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = std::chrono::minutes(1)) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Points QEL_HOME at a fresh temporary directory for the test's lifetime.
class TempHome {
  public:
    TempHome() : env_("QEL_HOME", dir_.path().string()) {}
    const fs::path& path() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

// True when a real git starts here and answers, which it does not for a Windows
// program under wine, for one. Probed once per process.
bool git_can_start();

// Skip the calling test (from its body or its fixture's SetUp) when it cannot run
// here. A plain function cannot do this: skipping returns from the caller.
#define VORN_REQUIRE_GIT()               \
    if (::vorn::test::git_can_start()) { \
    } else                               \
        GTEST_SKIP() << "git cannot be started here"

// The test child installed as the program `name` in a directory of its own, with a
// plan beside it: every call is logged, then answered by the first rule it meets, or
// else by `otherwise`. A compiled program, so that git starts it directly on every
// platform, where a script would need a shell.
class PlannedProgram {
  public:
    // Conditions that must all hold (none: every call), then steps run in order.
    // A call ends with exit code 0 after the last step unless a step ended it.
    class Rule {
      public:
        Rule& and_contains(std::string_view text);     // in the arguments joined by spaces
        Rule& and_arg(int n, std::string_view value);  // argument n, counted from 1
        Rule& and_any_arg(std::string_view value);
        Rule& and_arg_count(int count);

        Rule& out(std::string_view bytes);
        Rule& err(std::string_view bytes);
        Rule& exit(int code);
        Rule& sleep(std::chrono::milliseconds duration);
        // Goes on when the file exists or `at_most` has passed.
        Rule& wait_for(const fs::path& file, std::chrono::milliseconds at_most);
        // Written whole at once; "{pid}" and "{ppid}" in the text stand for the ids of
        // the fake git and of the process that started it.
        Rule& write_file(const fs::path& file, std::string_view text);
        // Empties the file, creating it, every `every` for `during`, as a process
        // at work keeps its lock fresh.
        Rule& touch(const fs::path& file, std::chrono::milliseconds every,
                    std::chrono::milliseconds during);
        // Deaf to the request to end (SIGTERM); Windows has none.
        Rule& ignore_stop();
        Rule& copy_input();                // standard input to standard output
        Rule& args();                      // every argument followed by a NUL byte
        Rule& bracketed_args();            // "[arg]" for each argument
        Rule& env(std::string_view name);  // its value or "<unset>", and a line feed
        Rule& own_session();               // "own session" or "shared session"
        // Starts a process that holds the standard output and error for `sleeping`.
        Rule& grandchild(std::chrono::milliseconds sleeping);
        // Every argument followed by a NUL byte, into the file.
        Rule& save_args(const fs::path& file);
        // Runs the real git with the arguments and ends with its exit code. The git
        // commands that git itself runs go to the real git, unlogged.
        Rule& pass();

      private:
        friend class PlannedProgram;
        Rule& line(std::vector<std::string> words);
        std::vector<std::string> conditions_;
        std::vector<std::string> steps_;
    };

    static Rule always() { return {}; }
    static Rule when_contains(std::string_view text) { return always().and_contains(text); }
    static Rule when_arg(int n, std::string_view value) { return always().and_arg(n, value); }
    static Rule when_any_arg(std::string_view value) { return always().and_any_arg(value); }
    static Rule when_arg_count(int count) { return always().and_arg_count(count); }
    static Rule pass_through() { return always().pass(); }

    PlannedProgram(std::string_view name, const std::vector<Rule>& rules, const Rule& otherwise);
    const fs::path& dir() const { return dir_.path(); }
    // The installed program's path.
    const fs::path& program() const { return program_; }
    // Each call's arguments joined by spaces, in the order the calls began.
    std::vector<std::string> calls() const;

  private:
    TempDir dir_;
    std::string name_;
    fs::path program_;
};

// A git that misbehaves as a test says: a planned program named `git`, put first on
// PATH for the object's lifetime. By default a call goes on to the real git with
// its arguments.
class FakeGit : public PlannedProgram {
  public:
    // Logs every call and passes it on to the real git.
    FakeGit() : FakeGit(std::vector<Rule>{}) {}
    explicit FakeGit(const std::vector<Rule>& rules, const Rule& otherwise = pass_through());

  private:
    std::optional<ScopedEnv> path_env_;
};

// The absolute path of the real git, found on PATH before any fake is installed.
std::string real_git_path();

// PATH without any git: the test sees git as absent.
class NoGitOnPath {
  public:
    NoGitOnPath();

  private:
    TempDir empty_;
    ScopedEnv path_env_;
};

// Runs real git with "-C dir" and the arguments; fails the test when git cannot be
// started. The result is returned whatever git's exit status.
process::Output git_in(const fs::path& dir, std::initializer_list<std::string_view> args);
// As git_in, and fails the test unless git succeeded; yields trimmed standard output.
std::string git_ok(const fs::path& dir, std::initializer_list<std::string_view> args);

// A commit on top of `branch` of the repository `repo` (a bare one: no checkout)
// that adds `files` (path, contents), made by git's plumbing alone: what another
// machine can push whatever its names, with no file system asked to hold them.
void commit_by_plumbing(const fs::path& repo, std::string_view branch,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        std::string_view subject);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Runs a program to its end (90 s at most) and yields what it left; a program
// that cannot start or does not end fails the test.
process::Output run_to_end(const process::Command& command);

// Live processes (zombies aside) whose working directory or command line lies
// under `dir`, as "pid: command line". Absent where processes cannot be listed.
std::optional<std::vector<std::string>> processes_under(const fs::path& dir);

// Sets a file's modification time `seconds` into the past (negative: future).
void age_file(const fs::path& path, int seconds);

}  // namespace vorn::test
