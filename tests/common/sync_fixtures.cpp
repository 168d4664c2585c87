/*
 * Supports tests that touch process-wide state: named mutexes serialise them, a scoped guard swaps
 * the home variable, and git is run as a child process. The guard reads the old value before
 * writing the new one, and its destructor writes the old one back through the same helper. It
 * takes no lock itself, so tests sharing a process must arrange their own exclusion, for which the
 * named locks can serve. Paths pass through one UTF-8 check before they reach the environment or
 * git's arguments.
 */
#include "common/sync_fixtures.hpp"

#include "core/base/text.hpp"
#include "core/home/vornery.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vorn::fixtures {

namespace {

constexpr const char* kHomeVariable = "QEL_HOME";

// UTF-16 on Windows, as the library reads it; a value that is not valid text is absent.
std::optional<std::string> read_home_variable() {
    return common::vornery::getenv_text(kHomeVariable);
}

// Empty on success, else the platform's reason.
std::string change_home_variable(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The process's own block, which the library reads and children inherit, in
    // UTF-16: the runtime's narrow copy would go through the ANSI code page.
    std::wstring wide;
    // MultiByteToWideChar fails on a length of zero, so an empty value skips the conversion and
    // leaves `wide` empty.
    if (value && !value->empty()) {
        const int length = static_cast<int>(value->size());
        wide.resize(static_cast<std::size_t>(
            MultiByteToWideChar(CP_UTF8, 0, value->data(), length, nullptr, 0)));
        MultiByteToWideChar(CP_UTF8, 0, value->data(), length, wide.data(),
                            static_cast<int>(wide.size()));
    }
    // An empty string makes this call remove the variable, so the call below has to come second:
    // it tells a value that is set but empty from an absent one (nullptr).
    _wputenv_s(L"QEL_HOME", wide.c_str());  // keeps getenv in step
    if (SetEnvironmentVariableW(L"QEL_HOME", value ? wide.c_str() : nullptr)) {
        return {};
    }
    return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
#else
    const int result =
        value ? ::setenv(kHomeVariable, value->c_str(), 1) : ::unsetenv(kHomeVariable);
    if (result == 0) {
        return {};
    }
    return std::error_code(errno, std::generic_category()).message();
#endif
}

}  // namespace

std::unique_lock<std::mutex> lock_test(std::string_view name) {
    static std::mutex registry_mutex;
    // Entries are never erased, so a mutex pointer stays valid after registry_mutex is released.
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
    // Waits only after registry_mutex is released, so a test blocked on "a" does not hold up one
    // asking for "b". The calling thread must not already hold this name, as std::mutex is not
    // recursive.
    return std::unique_lock<std::mutex>(*lock);
}

HomeEnvGuard HomeEnvGuard::set(const fs::path& path) {
    auto previous = read_home_variable();
    const auto value = path_text(path);
    if (const auto refused = change_home_variable(value); !refused.empty()) {
        throw FixtureFailure(std::string("cannot set ") + kHomeVariable + " to " + value + ": " +
                             refused);
    }
    // The guard is not copyable; it is built directly in the caller's object, so no temporary's
    // destructor undoes the change early.
    return HomeEnvGuard(std::move(previous));
}

HomeEnvGuard::~HomeEnvGuard() {
    // A destructor must not throw, so a failed restore is recorded as a non-fatal test failure
    // instead.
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
