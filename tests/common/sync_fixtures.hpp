// Fixtures of the sync_noop program: the test lock, the QEL_HOME guard, the git
// probe and a git runner for worktrees. None of them is used by the library.
#pragma once

#include "core/os/process.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::fixtures {

namespace fs = std::filesystem;

// A set-up step that failed: thrown so that it ends the whole test body, not
// only the helper that found it. The harness reports its message.
struct FixtureFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The process-wide test lock for `name`, held exclusively until the returned
// lock is destroyed; waits while another holder has it.
std::unique_lock<std::mutex> lock_test(std::string_view name);

// Points QEL_HOME at a path for its lifetime, then restores the previous value
// or removes the variable again. Unlike the kit's ScopedEnv, a previous value that
// is no valid text counts as unset, as the library reads it, and a refused change
// throws FixtureFailure, which ends the whole test body.
class HomeEnvGuard {
  public:
    static HomeEnvGuard set(const fs::path& path);
    ~HomeEnvGuard();
    HomeEnvGuard(const HomeEnvGuard&) = delete;
    HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;

  private:
    explicit HomeEnvGuard(std::optional<std::string> previous) : previous_(std::move(previous)) {}

    std::optional<std::string> previous_;
};

// True when git starts and reports success for --version. Prints nothing.
bool git_available();

// Runs `git -C dir args...` without a time limit; the output whatever git's
// exit status. Throws FixtureFailure ("git spawn failed: ...") when git cannot
// be started.
common::process::Output fixture_git(const fs::path& dir, const std::vector<std::string>& args);

// UTF-8 text of a path; throws FixtureFailure when it has none.
std::string path_text(const fs::path& path);

}  // namespace vorn::fixtures
