// Private: the one place where child processes are started. POSIX and Windows
// implementations live side by side (process_posix.cpp, process_windows.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::common::process {

struct Command {
    // Found on the executable search path unless it contains a directory separator.
    std::string program{};
    // Each item arrives as exactly one argument; nothing goes through a shell.
    std::vector<std::string> args{};
    // Changes to the inherited environment, for the child only. A name both set and
    // unset is set: the removals apply to what is inherited, the settings after them.
    std::vector<std::pair<std::string, std::string>> set_env{};
    std::vector<std::string> unset_env{};
    // Absent: standard input is the null device. Present (even empty): a pipe that
    // receives these bytes and is then closed.
    std::optional<std::string> input{};
    // When false the stream goes to the null device.
    bool capture_stdout = true;
    bool capture_stderr = true;
};

struct Output {
    // Absent when the child ended without an exit code (killed by a signal).
    std::optional<int> exit_code{};
    std::string out{};
    std::string err{};

    [[nodiscard]] bool success() const { return exit_code == 0; }
};

// A program name, argument or environment change holding a NUL byte would reach
// the child cut short, so no child starts for it: the refusal is an error of this
// category, equal to std::errc::invalid_argument, whose message names the item.
[[nodiscard]] const std::error_category& nul_byte_category();
// That refusal for `command`; no error when nothing in it holds a NUL byte.
[[nodiscard]] std::error_code find_nul_byte(const Command& command);

// A started child. It runs in a process group (POSIX) or job object (Windows) of
// its own so that terminate() reaches everything it started. The child stays
// unreaped until the Child is destroyed, so its id is never reused meanwhile.
class [[nodiscard]] Child {
  public:
    [[nodiscard]] static std::expected<Child, std::error_code> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Terminates a child that was never waited for, then reaps it.
    ~Child();

    // Writes the command's input (if any) and closes the pipe; a child that has
    // already exited is not an error and cannot kill the caller.
    void feed_input();
    // Drains both captured streams to their end at once, then waits for the exit.
    [[nodiscard]] std::expected<Output, std::error_code> communicate();
    // The process id; it stays the child's until the Child is destroyed.
    [[nodiscard]] int id() const;
    // Forced termination of the child and everything it started; safe to call from
    // another thread while communicate() runs.
    void terminate() noexcept;
    // Asks the child and everything it started to end (SIGTERM), so that each can
    // remove its own temporary and lock files; thread-safe as terminate(). Where
    // no such request exists (Windows) it is terminate().
    void interrupt() noexcept;

  private:
    struct State;
    explicit Child(State* state) : state_(state) {}
    State* state_;
};

// How long a child asked to end may take before it is terminated.
inline constexpr std::chrono::milliseconds kInterruptGrace{200};

// Bounds a child's run by a time limit: a thread waits for the completion message
// for at most the limit, then interrupts the child (and everything it started) and
// terminates it if it has not ended within kInterruptGrace. The child must outlive
// the watchdog.
class Watchdog {
  public:
    Watchdog(Child& child, std::chrono::milliseconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Sends the completion message and joins the thread. True when the limit
    // passed first and the child was terminated.
    [[nodiscard]] bool finish();

  private:
    void watch(Child& child, std::chrono::milliseconds limit);

    std::mutex mutex_;
    std::condition_variable completed_;
    bool completion_sent_ = false;
    // Written by the thread only, read after the join.
    bool timed_out_ = false;
    std::thread thread_;
};

// A seam for test programs alone. Under an emulator a process start costs many
// times a real one, so the tests that run real git there set
// VORN_TEST_LIMIT_STRETCH=<factor> and call this (as does the build of vorn they
// run) to multiply every limit a Watchdog enforces. The tool itself never calls it:
// its users always get the limits as written.
void stretch_limits_for_tests_from_environment();

// Starts, feeds, drains and waits. With a limit, a child still running when it
// passes is terminated (with everything it started); `timed_out` is then set.
struct RunResult {
    Output output{};
    bool timed_out = false;
};
[[nodiscard]] std::expected<RunResult, std::error_code> run(
    const Command& command, std::optional<std::chrono::milliseconds> limit);

// Makes SIGINT, SIGTERM and SIGHUP end every child that is still running, with
// everything it started, before they end this process as they would have: each is
// interrupted, and terminated if it has not ended within kInterruptGrace. A
// signal set to be ignored stays ignored. On Windows each child's job object
// already ends with the process.
void end_children_on_terminating_signals();

// Starts `body` on a thread that never takes those signals: a second one sent
// while the handler ends the children must wait for it rather than end the
// process at once on another thread, leaving the children running.
[[nodiscard]] std::thread start_thread_without_stop_signals(std::function<void()> body);

// Starts a child that outlives the caller: its own session or process group, all
// standard streams on the null device. Never waited for.
[[nodiscard]] std::expected<void, std::error_code> spawn_detached(const Command& command);

// Windows command-line quoting: each argument comes back as exactly one argv item.
// Pure, so it is tested on every platform.
[[nodiscard]] std::string quote_windows_argument(const std::string& argument);
[[nodiscard]] std::string build_windows_command_line(const std::string& program,
                                                     const std::vector<std::string>& args);
// The inverse, by the rules the Windows C runtime uses to split a command line.
[[nodiscard]] std::vector<std::string> split_windows_command_line(const std::string& command_line);

}  // namespace vorn::common::process
