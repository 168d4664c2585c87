/*
 * Gives tests named in-process mutexes, a scoped change of one environment variable, and git run
 * as a child process. Set-up errors leave as FixtureFailure, while the guard's destructor records
 * a test failure instead. The guard takes no lock itself, so keeping other threads off the
 * variable is up to its caller. path_text supplies the text both for the variable's value and for
 * git's -C argument.
 */
#include "common/sync_fixtures.hpp"

#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "support/kit.hpp"

#include <map>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace vorn::fixtures {

namespace {

constexpr const char* kHomeVariable = "QEL_HOME";

// UTF-16 on Windows, as the library reads it; a value that is not valid text is absent.
std::optional<std::string> read_home_variable() {
    return common::vornery::getenv_text(kHomeVariable);
}

}  // namespace

std::unique_lock<std::mutex> lock_test(std::string_view name) {
    static std::mutex registry_mutex;
    // Entries are never erased and each mutex has its own allocation, so the pointer taken below
    // outlives the registry lock.
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
    std::mutex* lock = nullptr;
    {
        const std::lock_guard<std::mutex> guard(registry_mutex);
        auto found = registry.find(name);
        if (found == registry.end()) {
            found = registry.emplace(std::string(name), std::make_unique<std::mutex>()).first;
        }
        lock = found->second.get();
    }
    // Waits only after registry_mutex is released; waiting inside the block would stall callers
    // asking for other names too.
    return std::unique_lock<std::mutex>(*lock);
}

HomeEnvGuard HomeEnvGuard::set(const fs::path& path) {
    auto previous = read_home_variable();
    const auto value = path_text(path);
    if (const auto changed = test::set_env(kHomeVariable, value); !changed) {
        throw FixtureFailure(std::string("cannot set ") + kHomeVariable + " to " + value + ": " +
                             changed.error());
    }
    // Built in place in the caller, as copying is deleted, so the restore runs once. Nested guards
    // unwind in reverse: the inner one puts back the outer one's path.
    return HomeEnvGuard(std::move(previous));
}

HomeEnvGuard::~HomeEnvGuard() {
    // A destructor must not throw here, so a refused change becomes a non-fatal failure.
    if (const auto changed = test::set_env(kHomeVariable, previous_); !changed) {
        ADD_FAILURE() << "cannot " << (previous_ ? "restore " : "remove ") << kHomeVariable
                      << (previous_ ? " to " + *previous_ : std::string()) << ": "
                      << changed.error();
    }
}

bool git_available() {
    common::process::Command command;
    command.program = "git";
    command.args = {"--version"};
    command.capture_stdout = false;
    command.capture_stderr = false;
    const auto result = common::process::run(command, std::nullopt);
    return result && result->output.success();
}

std::string path_text(const fs::path& path) {
    auto text = common::os_text::path_to_utf8(path);
    if (!text) {
        throw FixtureFailure("path is not valid text: " +
                             common::os_text::path_to_utf8_lossy(path));
    }
    return std::move(*text);
}

common::process::Output fixture_git(const fs::path& dir, const std::vector<std::string>& args) {
    common::process::Command command;
    command.program = "git";
    command.args = {"-C", path_text(dir)};
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto result = common::process::run(command, std::nullopt);
    if (!result) {
        throw FixtureFailure("git spawn failed: " + result.error().message());
    }
    return std::move(result->output);
}

}  // namespace vorn::fixtures
