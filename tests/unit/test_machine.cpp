// This machine's names and its processes' lives.
#include "core/os/machine.hpp"
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::common::machine {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Each case sets both sources of the name: the COMPUTERNAME variable and a `hostname` program
// found through PATH. In the first case the program would print "other", yet " box " is expected,
// so a usable variable wins and keeps its blanks, while the program's output is trimmed.
TEST(MachineName, FallsBackFromComputerNameToHostnameToUnknown) {
    using Plan = test::PlannedProgram;
    struct Case {
        const char* name;
        std::optional<std::string> computer_name;
        // Absent means that PATH holds no `hostname` at all, unlike a program that runs and fails.
        std::optional<Plan::Rule> hostname_steps;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"set, kept untrimmed", " box ", Plan::always().out("other\n"), " box "},
        {"empty", "", Plan::always().out("  host\n\n"), "host"},
        {"unset", std::nullopt, Plan::always().out("h\xff\n"), "h\xEF\xBF\xBD"},
        // A lone surrogate: not valid text as UTF-8 bytes nor as UTF-16.
        {"not valid text", "\xED\xA0\x80", Plan::always().out("host\n"), "host"},
        {"hostname fails", std::nullopt, Plan::always().out("host\n").exit(1), "unknown"},
        {"hostname prints white space", std::nullopt, Plan::always().out(" \n"), "unknown"},
        {"no hostname", std::nullopt, std::nullopt, "unknown"},
    };
    for (const auto& [name, computer_name, hostname_steps, expected] : cases) {
        const TempDir empty;
        std::optional<Plan> hostname;
        if (hostname_steps) {
            hostname.emplace("hostname", std::vector<Plan::Rule>{}, *hostname_steps);
        }
        // Replaces PATH whole, so the machine's own `hostname` cannot answer; without a planned
        // program an empty folder is searched.
        const ScopedEnv path("PATH", (hostname ? hostname->dir() : empty.path()).string());
        const ScopedEnv machine("COMPUTERNAME", computer_name);
        EXPECT_EQ(machine_name(), expected) << name;
    }
}

TEST(ProcessAlive, LivesWhileTheProcessRunsAndNeverForIdsNoProcessCanHave) {
    auto running = process::Child::spawn({.program = VORN_TEST_CHILD, .args = {"sleep", "60000"}});
    ASSERT_TRUE(running) << running.error().message();
    // Kept outside the block because the id is checked after its Child object is gone.
    std::int64_t ended = 0;
    {
        auto child = process::Child::spawn({.program = VORN_TEST_CHILD, .args = {"exit", "0"}});
        ASSERT_TRUE(child) << child.error().message();
        ended = child->id();
        // Waits for the child to end; on POSIX an unreaped process still has its id and would look
        // alive.
        ASSERT_TRUE(child->communicate());
    }
    struct Case {
        const char* name;
        // 64 bits wide so that 2^40 fits: cut to 32 bits it would become 0, which names the
        // caller's group in kill(2).
        std::int64_t pid;
        bool alive;
    };
    // On POSIX a kill(2) of 0 or -1 would ask about the group or every process.
    const std::vector<Case> cases = {
        {"running", running->id(), true},
        {"ended and reaped", ended, false},
        {"zero", 0, false},
        {"minus one", -1, false},
        {"past every platform's ids", std::int64_t{1} << 40, false},
    };
    for (const auto& [name, pid, alive] : cases) {
        EXPECT_EQ(process_alive(pid), alive) << name;
    }
    // Only after the loop, since the first case needs this child still running.
    running->terminate();
}

}  // namespace
}  // namespace vorn::common::machine
