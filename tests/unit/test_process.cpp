/*
 * Checks how command lines are quoted and split by the Windows rules, and how child programs are
 * started, fed, drained, limited and ended. The process tests mostly run the helper program
 * VORN_TEST_CHILD, whose arguments are a script of steps. They go either through run, which does
 * everything under an optional limit, or through Child::spawn, after which the test itself calls
 * feed_input or terminate and then communicate to collect output and exit code. Several faults
 * would show as a hang and not as a wrong value, which is why limits, a watchdog and very long
 * sleeps appear.
 */
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <sys/wait.h>
#endif

namespace vorn::common::process {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Long enough that a child which survives its termination makes the test time out.
constexpr const char* kForever = "600000";

// The steps run from left to right, each word followed by its own operands: {"out", "x", "exit",
// "42"} writes "x" and then ends with code 42.
Command child_command(std::vector<std::string> steps) {
    // Members not named here keep their defaults, with which both output streams are captured and
    // the child gets no input.
    return Command{.program = VORN_TEST_CHILD, .args = std::move(steps)};
}

// Runs a command that is expected to start. The default limit of 60 seconds turns a hang into a
// result with timed_out set.
RunResult run_ok(const Command& command, std::optional<std::chrono::milliseconds> limit = 60s) {
    auto result = run(command, limit);
    // The operands after << are evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    // After a failed start the caller goes on with an empty result: the failure is already
    // recorded and the later checks have something to read.
    return result.value_or(RunResult{});
}

// Quoting and splitting must be inverses. The awkward items are empty ones, blanks, quotes, and
// backslashes before a quote or at the end, where a closing quote may follow.
TEST(WindowsCommandLine, QuotedArgumentsSplitBackIntoTheSameItems) {
    const std::vector<std::string> cases = {
        "plain",
        "",
        "two words",
        "tab\there",
        "line\nfeed\nin a commit message",
        "say \"hi\"",
        "\"",
        "\\",
        "trailing\\",
        "trailing space \\",
        "double trailing\\\\",
        "back\\\"slash before quote",
        "\\\\\"",
        "C:\\path\\with\\backslashes",
        "\\\\server\\share\\",
        "-dash",
        "caf\xc3\xa9",
    };
    // One program name needs no quotes and the other holds a space, so the first item of the line
    // is tested in both forms.
    for (const auto& program :
         {std::string("git"), std::string("C:\\Program Files\\Git\\git.exe")}) {
        const auto line = build_windows_command_line(program, cases);
        std::vector<std::string> expected = {program};
        expected.insert(expected.end(), cases.begin(), cases.end());
        EXPECT_EQ(split_windows_command_line(line), expected) << line;
    }
    // Once more with each item alone. It is now the last one on the line, where a stray backslash
    // or an unclosed quote has no neighbour to spill into.
    for (const auto& argument : cases) {
        EXPECT_EQ(split_windows_command_line("p " + quote_windows_argument(argument)),
                  (std::vector<std::string>{"p", argument}))
            << quote_windows_argument(argument);
    }
}

TEST(WindowsCommandLine, QuotingLeavesSimpleArgumentsAlone) {
    EXPECT_EQ(quote_windows_argument("rev-parse"), "rev-parse");
    EXPECT_EQ(quote_windows_argument("a\\b\\"), "a\\b\\");
    EXPECT_EQ(quote_windows_argument(""), "\"\"");
    EXPECT_EQ(quote_windows_argument("a b\\"), "\"a b\\\\\"");
    EXPECT_EQ(quote_windows_argument("a\"b"), "\"a\\\"b\"");
}

// Backslashes count as escapes just in front of a quote. An even run is halved and the quote opens
// or closes; an odd run is halved and the quote is a literal one.
TEST(WindowsCommandLine, SplitFollowsTheRuntimeRules) {
    struct Case {
        std::string line;
        std::vector<std::string> items;
    };
    // Three backslashes and a quote give one backslash and a literal quote; four give two
    // backslashes and open a quoted part, so "b c" stays together. In a"b"" c d the doubled quote
    // inside quotes is a literal quote and the quoted part goes on to the end of the line, which
    // gives the single item ab" c d.
    const std::vector<Case> cases = {
        {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
        {R"(p "ab\"c" "\\" d)", {"p", "ab\"c", "\\", "d"}},
        {R"(p a\\\b d"e f"g h)", {"p", "a\\\\\\b", "de fg", "h"}},
        {R"(p a\\\"b c d)", {"p", "a\\\"b", "c", "d"}},
        {R"(p a\\\\"b c" d e)", {"p", "a\\\\b c", "d", "e"}},
        {R"(p a"b"" c d)", {"p", "ab\" c d"}},
        {R"("C:\Program Files\x.exe" arg)", {"C:\\Program Files\\x.exe", "arg"}},
        {R"(C:\dir\x.exe   "" 	 x)", {"C:\\dir\\x.exe", "", "x"}},
        {"p", {"p"}},
    };
    for (const auto& [line, items] : cases) {
        EXPECT_EQ(split_windows_command_line(line), items) << line;
    }
}

TEST(Process, ArgumentsArriveIntact) {
    // Items such as $HOME, * and 'single' would change if a shell stood between the test and the
    // child; the others strain the quoting and the encoding.
    const std::vector<std::string> arguments = {
        "plain", "",      "two words", "say \"hi\"", "trailing\\", "back\\\"quote", "line\nfeed",
        "tab\t", "$HOME", "*",         "'single'",   "-dash",      "caf\xc3\xa9",
    };
    auto steps = std::vector<std::string>{"args"};
    steps.insert(steps.end(), arguments.begin(), arguments.end());
    const auto result = run_ok(child_command(steps));

    // The child ends each item with a NUL byte. No argument can hold one, so an empty item or one
    // with a line feed cannot be confused with its neighbours.
    std::string expected;
    for (const auto& argument : arguments) {
        expected += argument;
        expected += '\0';
    }
    EXPECT_EQ(result.output.out, expected);
    EXPECT_EQ(result.output.exit_code, 0);
}

TEST(Process, DrainsLargeOutputsOnBothStreamsAtOnce) {
    // Each stream gets far more than a pipe holds, the first one filled first: a
    // reader that waits on one stream while the other is full never returns.
    constexpr int kRepeats = 200000;
    // Ten bytes repeated 200000 times make 2000000 bytes for each stream.
    const std::string out_block = "0123456789";
    const std::string err_block = "abcdefghij";
    // Both orders are tried, so a reader that drains the streams one after the other blocks in one
    // of them, whichever it prefers.
    for (const bool stderr_first : {true, false}) {
        std::vector<std::string> out_step = {"out-repeat", std::to_string(kRepeats), out_block};
        std::vector<std::string> err_step = {"err-repeat", std::to_string(kRepeats), err_block};
        // A copy, because the steps of the other stream are appended to it. The child thus
        // finishes one stream before it begins the next.
        auto steps = stderr_first ? err_step : out_step;
        const auto& second = stderr_first ? out_step : err_step;
        steps.insert(steps.end(), second.begin(), second.end());

        const auto result = run_ok(child_command(steps));
        EXPECT_FALSE(result.timed_out);
        // The sizes are asserted before the contents: substr below throws when its start lies
        // beyond the end of a string that came back too short.
        ASSERT_EQ(result.output.out.size(), out_block.size() * kRepeats);
        ASSERT_EQ(result.output.err.size(), err_block.size() * kRepeats);
        EXPECT_EQ(result.output.out.substr(0, 20), out_block + out_block);
        EXPECT_EQ(result.output.err.substr(err_block.size() * (kRepeats - 1)), err_block);
    }
}

TEST(Process, InputReachesTheChildAndIsClosed) {
    std::string large(3 * 1024 * 1024, 'x');
    // The step is 3 more than 4096, so the NUL bytes fall at shifting places within blocks of that
    // size. Code that treats the input as a C string would lose the rest.
    for (std::size_t i = 0; i < large.size(); i += 4099) {
        large[i] = '\0';
    }
    // The length 3 is needed: built from the literal alone, the string would end before its NUL
    // byte.
    for (const auto& input : {std::string(), std::string("a\0b", 3), large}) {
        // The child copies its input until the input ends and only then writes "END". Seeing that
        // word last shows that the pipe was closed and that nothing was lost before it.
        auto command = child_command({"stdin", "out", "END"});
        command.input = input;
        const auto result = run_ok(command);
        EXPECT_FALSE(result.timed_out) << "the input pipe was not closed";
        EXPECT_EQ(result.output.out.size(), input.size() + 3);
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
        EXPECT_TRUE(result.output.out == input + "END");
    }
}

TEST(Process, WithoutInputTheChildReadsTheNullDevice) {
    // No input is set, so "stdin" must meet the end at once. A child that inherited the test's own
    // input could wait on it or copy foreign bytes.
    const auto result = run_ok(child_command({"stdin", "out", "END"}));
    EXPECT_EQ(result.output.out, "END");
}

TEST(Process, InputToAChildThatAlreadyExitedIsDropped) {
    // The child reads nothing and exits: most of the input meets a closed pipe.
    auto command = child_command({"exit", "3"});
    // 4 MiB is far more than a pipe takes in, so the write cannot be finished before the child is
    // gone.
    command.input = std::string(4 * 1024 * 1024, 'y');
    const auto result = run_ok(command);
    EXPECT_EQ(result.output.exit_code, 3);

    // Here the child has surely exited before the first byte is written.
    auto child = Child::spawn(command);
    ASSERT_TRUE(child.has_value());
#ifndef _WIN32
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child to be collected; without it communicate()
    // would find no exit status to report.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child->id()), &info, WEXITED | WNOWAIT), 0);
#endif
    // Writing to a pipe that has lost its reader must neither end the test program nor hide the
    // child's own exit code, 3.
    child->feed_input();
    const auto output = child->communicate();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->exit_code, 3);
}

TEST(Process, ReportsExitCodes) {
    // 255 is the largest code that a POSIX wait status can carry.
    for (const int code : {0, 1, 42, 255}) {
        const auto result = run_ok(child_command({"out", "x", "exit", std::to_string(code)}));
        EXPECT_EQ(result.output.exit_code, code);
        EXPECT_EQ(result.output.success(), code == 0);
        EXPECT_EQ(result.output.out, "x");
    }
}

TEST(Process, StreamsNotCapturedGoToTheNullDevice) {
    // The child turns the escapes into bytes itself: the argument is plain text, because an
    // argument cannot hold a NUL byte. The two escapes and the "e" come back as three bytes.
    auto command = child_command({"out", "o", "err", "e\\x00\\xff"});
    command.capture_stdout = false;
    auto result = run_ok(command);
    EXPECT_EQ(result.output.out, "");
    EXPECT_EQ(result.output.err, std::string("e\0\xff", 3));

    // The same command runs again with the streams swapped, which shows that each switch works
    // without the other.
    command.capture_stdout = true;
    command.capture_stderr = false;
    result = run_ok(command);
    EXPECT_EQ(result.output.out, "o");
    EXPECT_EQ(result.output.err, "");
    EXPECT_EQ(result.output.exit_code, 0);
}

TEST(Process, TerminatedChildHasNoSuccessStatus) {
    auto child = Child::spawn(child_command({"sleep", kForever}));
    ASSERT_TRUE(child.has_value());
    // communicate() still has to follow a termination: it collects the child and reports how it
    // ended.
    child->terminate();
    const auto output = child->communicate();
    ASSERT_TRUE(output.has_value());
    EXPECT_FALSE(output->success());
    EXPECT_EQ(output->exit_code, std::nullopt) << "ended from outside, not by itself";
}

TEST(Process, DestroyingAChildNeverWaitedForTerminatesIt) {
    // Holding the pipes open for ever, a surviving child would hang the reap.
    auto child = Child::spawn(child_command({"grandchild", kForever, "sleep", kForever}));
    // The test proper is the end of this scope, where the destructor has to end the child and the
    // grandchild and collect them without any call to communicate().
    ASSERT_TRUE(child.has_value());
}

TEST(Process, LimitTerminatesTheChildAndEverythingItStarted) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        // What was written before the limit struck; it must be handed over and not thrown away.
        std::string out;
    };
    // In the second row the child itself ends at once, but its grandchild still holds the output
    // pipes. The output has therefore not ended, and the run counts as timed out although the
    // child is gone.
    const std::vector<Case> cases = {
        {"child sleeps", {"out", "started", "sleep", kForever}, "started"},
        {"grandchild holds the pipes", {"out", "done", "grandchild", kForever}, "done"},
        {"both", {"grandchild", kForever, "sleep", kForever}, ""},
    };
    for (const auto& [name, steps, out] : cases) {
        // Each child writes before anything slow; the limit leaves a loaded machine
        // (or wine, where a start alone can take half a second) time to get there.
        const auto result = run_ok(child_command(steps), 2s);
        EXPECT_TRUE(result.timed_out) << name;
        EXPECT_EQ(result.output.out, out) << name;
    }
}

TEST(Process, ChildFinishingWithinTheLimitIsNotTimedOut) {
    const auto result = run_ok(child_command({"out", "quick"}), 60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.output.out, "quick");
}

TEST(Process, EnvironmentChangesApplyToTheChildOnly) {
    // Set in the test's own process, so that the child could inherit all three and each change has
    // something to act on.
    const ScopedEnv inherited("VORN_TEST_INHERITED", "kept");
    const ScopedEnv replaced("VORN_TEST_REPLACED", "old");
    const ScopedEnv removed("VORN_TEST_REMOVED", "present");
    auto command = child_command({"env", "VORN_TEST_INHERITED", "env", "VORN_TEST_REPLACED", "env",
                                  "VORN_TEST_ADDED", "env", "VORN_TEST_REMOVED"});
    // The value "a=b c" holds an equals sign itself: a name ends at the first one, and the rest
    // must reach the child whole.
    command.set_env = {{"VORN_TEST_REPLACED", "new"}, {"VORN_TEST_ADDED", "a=b c"}};
    command.unset_env = {"VORN_TEST_REMOVED"};

    const auto result = run_ok(command);
    EXPECT_EQ(result.output.out, "kept\nnew\na=b c\n<unset>\n");
    // The parent's own variables are read again afterwards, which catches an implementation that
    // changes them for the start of the child.
    EXPECT_EQ(test::get_env("VORN_TEST_REPLACED"), "old");
    EXPECT_EQ(test::get_env("VORN_TEST_ADDED"), std::nullopt);
    EXPECT_EQ(test::get_env("VORN_TEST_REMOVED"), "present");
}

// Three kinds of failure: a bare name that no search finds, a full path to nothing, and a file
// that exists but is no program that can be run. Each must come back as an error of the start, not
// as a child with an odd exit code.
TEST(Process, ProgramThatCannotStartIsAnError) {
    const test::TempDir dir;
    test::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    for (const auto& program : {std::string("vorn-no-such-program"), (dir / "missing").string(),
                                (dir / "not-executable").string()}) {
        const auto child = Child::spawn(Command{.program = program});
        EXPECT_FALSE(child.has_value()) << program;
        EXPECT_FALSE(run(Command{.program = program}, std::nullopt).has_value()) << program;
    }
}

// A NUL byte would cut the item short on its way to the child: the command is
// refused before any attempt to start it, even of a program that does not exist.
TEST(Process, ItemHoldingANulByteIsRefusedBeforeAnythingStarts) {
    const std::string nul("a\0b", 3);
    // Arguments are counted from 1 but variables from 0. In {"args", "fine", nul} the bad item is
    // argument 3, while in {"X", nul} it is variable 1.
    const struct {
        Command command;
        std::string message;
    } cases[] = {
        {Command{.program = std::string(VORN_TEST_CHILD) + nul},
         "the program name holds a NUL byte"},
        {child_command({"args", "fine", nul}), "argument 3 holds a NUL byte"},
        {Command{.program = "vorn-no-such-program", .args = {nul}}, "argument 1 holds a NUL byte"},
        {Command{.program = VORN_TEST_CHILD, .args = {"args"}, .set_env = {{"X", "1"}, {"Y", nul}}},
         "environment variable 1 to set holds a NUL byte"},
        {Command{.program = VORN_TEST_CHILD, .args = {"args"}, .set_env = {{nul, "1"}}},
         "environment variable 0 to set holds a NUL byte"},
        {Command{.program = VORN_TEST_CHILD, .args = {"args"}, .unset_env = {"X", nul}},
         "environment variable 1 to unset holds a NUL byte"},
    };
    for (const auto& [command, message] : cases) {
        SCOPED_TRACE(message);
        const auto child = Child::spawn(command);
        ASSERT_FALSE(child.has_value());
        // The error belongs to a category of its own, which carries the detailed message, and
        // still compares equal to the general invalid_argument.
        EXPECT_EQ(child.error(), std::errc::invalid_argument);
        EXPECT_EQ(child.error().category(), nul_byte_category());
        EXPECT_EQ(child.error().message(), message);
        // run and spawn_detached must refuse the command with the very same error as Child::spawn.
        const auto ran = run(command, 60s);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error(), child.error());
        const auto detached = spawn_detached(command);
        ASSERT_FALSE(detached.has_value());
        EXPECT_EQ(detached.error(), child.error());
    }
    // A NUL byte in the input is data like any other.
    auto with_input = child_command({"stdin"});
    with_input.input = nul;
    EXPECT_EQ(run_ok(with_input).output.out, nul);
}

TEST(Process, NoPipeLeaksIntoAnotherChild) {
    // `first` copies its input until the input ends. Were its input pipe inherited
    // by `second`, which runs on, that end would never come.
    auto first_command = child_command({"stdin"});
    // The payload is sent by feed_input() further down, so the pipe is still open in this process
    // while `second` starts. That is the moment at which it could be inherited.
    first_command.input = "payload";
    auto first = Child::spawn(first_command);
    ASSERT_TRUE(first.has_value());
    auto second = Child::spawn(child_command({"sleep", kForever}));
    ASSERT_TRUE(second.has_value());

    first->feed_input();
    // Bounds the wait at 20 seconds. finish() must answer false, meaning that the output ended
    // before the watchdog had to act.
    Watchdog watchdog(*first, 20s);
    const auto output = first->communicate();
    EXPECT_FALSE(watchdog.finish()) << "the input never ended";
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, "payload");
}

TEST(Process, DetachedChildStarts) {
    // Nothing waits for a detached child or reads its output; the result tells merely whether it
    // started.
    EXPECT_TRUE(spawn_detached(child_command({"out", "ignored"})).has_value());
    EXPECT_FALSE(spawn_detached(Command{.program = "vorn-no-such-program"}).has_value());
}

#ifdef _WIN32
// The start of a process as one number, in units of 100 nanoseconds, so that two can be compared.
// Zero stands for a failed query: a candidate with zero looks older than its parent and is
// dropped.
std::uint64_t creation_time(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// The running processes of the program `image` that `parent` started, each held
// open so that its id cannot be reused while the test looks at it. A process
// older than `parent` names it as its parent only because an id was reused.
std::vector<HANDLE> children_of(DWORD parent, const std::wstring& image) {
    // The handles put in here belong to the caller, who has to close them.
    std::vector<HANDLE> children;
    const HANDLE parent_handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
    if (parent_handle == nullptr) {
        ADD_FAILURE() << "cannot open process " << parent << ": " << GetLastError();
        return children;
    }
    const auto parent_created = creation_time(parent_handle);
    CloseHandle(parent_handle);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "no process snapshot: " << GetLastError();
        return children;
    }
    PROCESSENTRY32W entry{};
    // Windows requires the size to be set first; Process32FirstW fails without it.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parent || _wcsicmp(entry.szExeFile, image.c_str()) != 0) {
            continue;
        }
        // SYNCHRONIZE is what the later wait on the handle needs; the query right serves the
        // creation time and the exit code.
        const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                           entry.th32ProcessID);
        // A process may end between the snapshot and this call. It is then passed over and not
        // counted as a failure.
        if (process == nullptr) {
            continue;
        }
        if (creation_time(process) >= parent_created) {
            children.push_back(process);
        } else {
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);
    return children;
}

TEST(WindowsProcess, TerminationEndsTheGrandchildThroughTheJob) {
    auto child = Child::spawn(child_command({"grandchild", kForever, "sleep", kForever}));
    ASSERT_TRUE(child.has_value());
    const auto image = std::filesystem::path(VORN_TEST_CHILD).filename().wstring();
    std::vector<HANDLE> grandchildren;
    // The grandchild appears some time after the child has started, so the list is read again
    // every 100 ms, up to 600 times, about a minute in all.
    for (int attempt = 0; attempt < 600 && grandchildren.empty(); ++attempt) {
        grandchildren = children_of(static_cast<DWORD>(child->id()), image);
        if (grandchildren.empty()) {
            Sleep(100);
        }
    }
    // Asserted before the termination, since front() below needs an element and the test proves
    // nothing without a running grandchild.
    ASSERT_EQ(grandchildren.size(), 1U) << "the child never started its grandchild";

    child->terminate();
    const auto output = child->communicate();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->exit_code, std::nullopt);
    // It sleeps for ever: only the job can have ended it (a survivor hangs the wait).
    ASSERT_EQ(WaitForSingleObject(grandchildren.front(), INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(grandchildren.front(), &code));
    // A process that slept to its end would be expected to report 0; another code shows that it
    // was ended from outside.
    EXPECT_NE(code, 0U);
    CloseHandle(grandchildren.front());
}
#endif

}  // namespace
}  // namespace vorn::common::process
