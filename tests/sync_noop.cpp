// sync_noop: as long as the user has never opted in to sync, nothing may start
// sync work, wire a remote, record a sync failure or leave a rebase behind.
#include "common/sync_fixtures.hpp"
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace vorn::common;
using vorn::fixtures::fixture_git;
using vorn::fixtures::FixtureFailure;
using vorn::fixtures::git_available;
using vorn::fixtures::HomeEnvGuard;
using vorn::test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kAgentId = "tovik";
// Passed to process::run for each child, so a vorn that hangs cannot hold up the whole test run.
constexpr std::chrono::milliseconds kVornLimit = std::chrono::seconds(20);
// Plain fragments looked for in a child's standard error; one hit anywhere in the text fails the
// test. A harmless new message on the quiet path must therefore avoid them too: "rebase" alone is
// enough.
constexpr std::array<std::string_view, 8> kSyncMarkers = {
    "sync-pull", "fetch origin", "rebase",     "push origin",
    "git fetch", "git push",     "remote-404", "FAILING",
};

// Binary mode keeps "\n" a single byte on Windows as well, and an existing file is cut to nothing
// first.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers both steps: a stream that failed to open is already in a failed state, and
    // the write leaves it so.
    if (!file) {
        throw FixtureFailure("cannot write " + path.string());
    }
}

// The assistant host's own files, as it leaves them for a user home `dir`.
void write_host_settings(const fs::path& dir) {
    std::error_code error;
    // A folder that already exists is no error here, so the throw below is kept for real failures.
    fs::create_directories(dir / ".claude", error);
    if (error) {
        throw FixtureFailure("cannot create " + (dir / ".claude").string() + ": " +
                             error.message());
    }
    std::string bin = VORN_EXE;
    // The path is pasted into JSON unescaped, where a backslash starts an escape: in
    // C:\build\vorn.exe the "\b" would be read as a backspace. C:/build/vorn.exe needs no
    // escaping.
    std::replace(bin.begin(), bin.end(), '\\', '/');
    write_bytes(dir / ".claude" / "settings.json",
                R"({"env":{"VORN":")" + bin + R"(","LIVE":")" + bin + R"( live"},"hooks":{}})");
    write_bytes(dir / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
}

// `vorn` in an isolated home `dir`; the test process's own environment stays as it is.
process::Command vorn_command(const fs::path& dir) {
    const auto home = vorn::fixtures::path_text(dir);
    process::Command command;
    command.program = VORN_EXE;
    // Both HOME and USERPROFILE are set, so that the home is the isolated one on POSIX and on
    // Windows. QEL_HOME is set outright because a value inherited from the caller would otherwise
    // reach the child.
    command.set_env = {
        {"HOME", home},
        {"USERPROFILE", home},
        {"QEL_HOME", vorn::fixtures::path_text(dir / ".qel")},
    };
    // The tests judge the child by its standard error, so the caller's own value of this variable
    // is kept from it.
    command.unset_env = {"QEL_TRACE"};
    return command;
}

// Case counts and word limits do not: "git fetch" is found inside a longer line, "Git Fetch" is
// not found.
bool has_sync_markers(std::string_view text) {
    for (const auto marker : kSyncMarkers) {
        if (text.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// `git remote` prints one name a line, so after trimming, no remotes gives "" and a single one
// gives "origin" rather than "origin\n".
std::string worktree_remotes(const fs::path& dir) {
    const auto output = fixture_git(dir, {"remote"});
    return std::string(text::trim(text::decode_lossy(output.out)));
}

// Anything at all, also a dangling link; a ".git" file is not looked through.
bool anything_at(const fs::path& path) {
    // symlink_status looks at the link itself, not at what it points to. With an error code it
    // does not throw: a missing path yields not_found and a failed lookup yields none, and both
    // count as nothing there.
    std::error_code error;
    const auto type = fs::symlink_status(path, error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Works inside the test process, unlike the two tests that start vorn: it makes a worktree,
// commits one file and then looks for traces of sync.
void sync_noop_post_commit_does_not_wire_origin() {
    if (!git_available()) {
        std::cerr << "skip sync_noop_post_commit_does_not_wire_origin: git not on PATH\n";
        return;
    }
    const TempDir tmp;
    // The calls below that make the worktree, commit and load the settings are given no folder, so
    // this guard must outlive them all. Declared after `tmp`, it is also undone before the folder
    // goes.
    const auto guard = HomeEnvGuard::set(tmp.path());

    const auto worktree = tracked::ensure_agent_worktree(kAgentId);
    if (!worktree) {
        FAIL() << "ensure worktree: " << tracked::debug_string(worktree.error());
    }
    const fs::path& wt = *worktree;
    // The starting point: without it, a remote found after the commit could not be blamed on the
    // commit.
    ASSERT_EQ(worktree_remotes(wt), "") << "fresh worktree must have no remote";

    // Gives the commit something to record; `files` names it relative to the worktree.
    write_bytes(wt / "test.md", "phase 35 noop\n");
    const std::string files[] = {"test.md"};
    if (auto committed = tracked::commit_agent_payload(kAgentId, files, "test commit");
        !committed) {
        FAIL() << "commit_agent_payload must succeed: " << tracked::debug_string(committed.error());
    }
    ASSERT_EQ(worktree_remotes(wt), "")
        << "state=Unset must NOT wire an origin remote on the agent worktree";

    // Loaded only after the commit, so that a failure recorded on the way would show.
    const auto settings = vornery::load_sync_settings();
    ASSERT_EQ(settings.consecutive_failures, 0u) << "no failures expected on no-op path";
    if (settings.last_failure_ts) {
        FAIL() << "last_failure_ts must stay None";
    }
    if (settings.last_failure_reason) {
        FAIL() << "last_failure_reason must stay None";
    }
    if (settings.next_retry_after_ts) {
        FAIL() << "next_retry_after_ts must stay None";
    }
    if (anything_at(wt / ".git" / "rebase-merge")) {
        FAIL() << "no rebase-merge state expected";
    }
}

void sync_noop_async_pull_subcommand_is_silent() {
    const TempDir tmp;
    write_host_settings(tmp.path());

    auto command = vorn_command(tmp.path());
    command.args = {"sync-pull-async", "--agent", std::string(kAgentId)};
    command.input = std::string();
    const auto run = process::run(command, kVornLimit);
    if (!run) {
        FAIL() << "failed to run vorn sync-pull-async: " << run.error().message();
    }
    // A run that ended without an exit code reads as -1 and so fails here as well.
    ASSERT_EQ(run->output.exit_code.value_or(-1), 0)
        << "sync-pull-async must always exit 0 (D-14 fire-and-forget)";
    const auto stderr_text = text::decode_lossy(run->output.err);
    if (has_sync_markers(stderr_text)) {
        FAIL() << "no-op sync-pull-async must fire NO sync subprocess; got stderr: " << stderr_text;
    }
    // Spelled out by hand, since the home was set for the child only. It has to follow the
    // QEL_HOME that vorn_command sets, which is ".qel" below the same folder.
    const auto rebase_state = tmp.path() / ".qel" / "psyches" / "tracked" / "agents" /
                              std::string(kAgentId) / ".git" / "rebase-merge";
    if (anything_at(rebase_state)) {
        FAIL() << "no rebase state expected after a no-op async pull";
    }
}

void sync_noop_hook_prompt_subcommand_is_silent() {
    const TempDir tmp;
    write_host_settings(tmp.path());

    auto command = vorn_command(tmp.path());
    command.args = {"hook-prompt"};
    command.input = R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
    const auto run = process::run(command, kVornLimit);
    if (!run) {
        FAIL() << "failed to run vorn hook-prompt: " << run.error().message();
    }
    ASSERT_EQ(run->output.exit_code.value_or(-1), 0) << "hook-prompt must exit 0 on the no-op path";
    const auto stderr_text = text::decode_lossy(run->output.err);
    if (has_sync_markers(stderr_text)) {
        FAIL() << "no-op hook-prompt must fire NO sync subprocess; got stderr: " << stderr_text;
    }

    // The guard lives only as long as the lambda, just for the load. It must name the same ".qel"
    // folder the child was given; with any other, the checks below would look at settings the
    // child never touched.
    const auto settings = [&] {
        const auto guard = HomeEnvGuard::set(tmp.path() / ".qel");
        return vornery::load_sync_settings();
    }();
    ASSERT_EQ(settings.consecutive_failures, 0u)
        << "hook-prompt no-op must not record any sync failure";
    if (settings.last_failure_reason) {
        FAIL() << "no sync failure reason expected on no-op hook-prompt";
    }
}

}  // namespace

// Every body holds the process-wide test lock "", also while it fails: two of them
// change QEL_HOME and all of them start children that inherit it.
#define SYNC_NOOP_TEST(name)                             \
    TEST(sync_noop, name) {                              \
        const auto lock = vorn::fixtures::lock_test(""); \
        name();                                          \
    }

// For a test filter the full name is sync_noop.sync_noop_async_pull_subcommand_is_silent. A FAIL
// or ASSERT in a body returns from that function only, which is enough because the call is the
// last statement of the test.
SYNC_NOOP_TEST(sync_noop_async_pull_subcommand_is_silent)
SYNC_NOOP_TEST(sync_noop_hook_prompt_subcommand_is_silent)
SYNC_NOOP_TEST(sync_noop_post_commit_does_not_wire_origin)

int main(int argc, char** argv) {
    // Takes GoogleTest's own flags out of argv and must come before RUN_ALL_TESTS, or a filter
    // given on the command line would have no effect.
    testing::InitGoogleTest(&argc, argv);
    // Only under wine is the stretch set: git starts there many times slower.
    vorn::common::process::stretch_limits_for_tests_from_environment();
    return RUN_ALL_TESTS();
}
