#include "common/sync_fixtures.hpp"

#include "common/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

namespace vorn::fixtures {

namespace {

constexpr const char* kHomeVariable = "QEL_HOME";

std::optional<std::string> read_home_variable() {
    const char* value = std::getenv(kHomeVariable);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || !common::text::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

// Empty on success, else the platform's reason.
std::string change_home_variable(const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::string assignment = std::string(kHomeVariable) + "=" + value.value_or("");
    const int result = _putenv(assignment.c_str());
#else
    const int result =
        value ? ::setenv(kHomeVariable, value->c_str(), 1) : ::unsetenv(kHomeVariable);
#endif
    if (result == 0) {
        return {};
    }
    return std::error_code(errno, std::generic_category()).message();
}

}  // namespace

std::unique_lock<std::mutex> lock_test(std::string_view name) {
    static std::mutex registry_mutex;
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
    return std::unique_lock<std::mutex>(*lock);
}

HomeEnvGuard HomeEnvGuard::set(const fs::path& path) {
    auto previous = read_home_variable();
    const auto value = path_text(path);
    if (const auto refused = change_home_variable(value); !refused.empty()) {
        throw FixtureFailure(std::string("cannot set ") + kHomeVariable + " to " + value + ": " +
                             refused);
    }
    return HomeEnvGuard(std::move(previous));
}

HomeEnvGuard::~HomeEnvGuard() {
    if (const auto refused = change_home_variable(previous_); !refused.empty()) {
        ADD_FAILURE() << "cannot " << (previous_ ? "restore " : "remove ") << kHomeVariable
                      << (previous_ ? " to " + *previous_ : std::string()) << ": " << refused;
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
    const auto text = path.u8string();
    std::string bytes(text.begin(), text.end());
    if (!common::text::is_valid_utf8(bytes)) {
        throw FixtureFailure("path is not valid text: " + bytes);
    }
    return bytes;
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
