#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vorn::test {

namespace {

fs::path unique_temp_path() {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "vorn-test-" << std::hex << device() << '-' << stamp << '-' << counter++;
    return fs::temp_directory_path() / name.str();
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

}  // namespace

TempDir::TempDir() : path_(unique_temp_path()) { fs::create_directories(path_); }

TempDir::~TempDir() {
    std::error_code ignored;
    // Permissions may have been taken away by a test; give them back first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::string assignment = name + "=" + value.value_or("");
    ASSERT_EQ(_putenv(assignment.c_str()), 0) << "cannot change " << name;
#else
    const int result = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    ASSERT_EQ(result, 0) << "cannot change " << name;
#endif
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(file) << "cannot write " << path;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file) << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

std::string real_git_path() {
    static const std::string found = [] {
        std::istringstream path(get_env("PATH").value_or(""));
        std::string dir;
        while (std::getline(path, dir, kPathSeparator)) {
#ifdef _WIN32
            const fs::path candidate = fs::path(dir) / "git.exe";
#else
            const fs::path candidate = fs::path(dir) / "git";
#endif
            std::error_code error;
            if (!dir.empty() && fs::is_regular_file(candidate, error)) {
                return candidate.string();
            }
        }
        return std::string("git");
    }();
    return found;
}

FakeGit::FakeGit(std::string_view script_body) {
#ifdef _WIN32
    GTEST_SKIP() << "a fake git script needs a POSIX shell";
#else
    const auto real = real_git_path();
    const fs::path script = dir_.path() / "git";
    write_file(script, "#!/bin/sh\nREAL_GIT='" + real + "'\n" + std::string(script_body) + "\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    log_env_.emplace("FAKE_GIT_LOG", (dir_.path() / "calls.log").string());
    path_env_.emplace("PATH", dir_.path().string() + kPathSeparator + get_env("PATH").value_or(""));
#endif
}

std::vector<std::string> FakeGit::calls() const {
    std::vector<std::string> lines;
    std::ifstream log(dir_.path() / "calls.log");
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

NoGitOnPath::NoGitOnPath() : path_env_("PATH", empty_.path().string()) {}

process::Output git_in(const fs::path& dir, std::initializer_list<std::string_view> args) {
    process::Command command{.program = real_git_path(), .args = {"-C", dir.string()}};
    for (const auto arg : args) {
        command.args.emplace_back(arg);
    }
    auto result = process::run(command, std::nullopt);
    if (!result) {
        ADD_FAILURE() << "git spawn failed: " << result.error().message();
        return {};
    }
    return result->output;
}

std::string git_ok(const fs::path& dir, std::initializer_list<std::string_view> args) {
    auto output = git_in(dir, args);
    EXPECT_EQ(output.exit_code, 0) << "git failed in " << dir << ": " << output.err;
    auto text = output.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

void age_file(const fs::path& path, int seconds) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
    fs::last_write_time(path, when);
}

}  // namespace vorn::test
