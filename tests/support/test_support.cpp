#include "support/test_support.hpp"

#include "common/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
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

TempDir::TempDir() : path_(unique_temp_path()) {
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Permissions may have been taken away by a test; give them back first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

#ifdef _WIN32
namespace {

// Texts on the Windows side are UTF-16; tests write them as UTF-8 in which a lone
// surrogate may be spelt as its three bytes (ED A0 80 for D800), so that a value
// that is not valid text stays expressible. Any other invalid byte becomes U+FFFD.
std::wstring to_wide(std::string_view bytes) {
    std::wstring wide;
    std::size_t i = 0;
    const auto at = [&](std::size_t n) { return static_cast<unsigned char>(bytes[n]); };
    const auto continuation = [&](std::size_t n) {
        return n < bytes.size() && (at(n) & 0xC0) == 0x80;
    };
    while (i < bytes.size()) {
        const unsigned char lead = at(i);
        char32_t code = 0xFFFD;
        std::size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xE0 && continuation(i + 1)) {
            code = ((lead & 0x1FU) << 6) | (at(i + 1) & 0x3FU);
            length = 2;
        } else if (lead >= 0xE0 && lead < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
            code = ((lead & 0x0FU) << 12) | ((at(i + 1) & 0x3FU) << 6) | (at(i + 2) & 0x3FU);
            length = code >= 0x800 ? 3 : 1;
            code = code >= 0x800 ? code : 0xFFFD;
        } else if (lead >= 0xF0 && lead < 0xF5 && continuation(i + 1) && continuation(i + 2) &&
                   continuation(i + 3)) {
            code = ((lead & 0x07U) << 18) | ((at(i + 1) & 0x3FU) << 12) |
                   ((at(i + 2) & 0x3FU) << 6) | (at(i + 3) & 0x3FU);
            length = code >= 0x10000 && code <= 0x10FFFF ? 4 : 1;
            code = length == 4 ? code : 0xFFFD;
        }
        if (code >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
        i += length;
    }
    return wide;
}

// The inverse of to_wide: lone surrogates come back as their three bytes.
std::string from_wide(std::wstring_view wide) {
    std::string bytes;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t code = static_cast<char16_t>(wide[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes += static_cast<char>(0xE0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (code >> 18));
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
    const auto wide_name = to_wide(name);
    const auto wide_value = to_wide(value.value_or(""));
    // The C runtime's copy first (getenv), then the process's own block, which the
    // library reads and children inherit and which alone can hold an empty value.
    ASSERT_EQ(_wputenv_s(wide_name.c_str(), wide_value.c_str()), 0) << "cannot change " << name;
    ASSERT_TRUE(SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr))
        << "cannot change " << name;
}

std::optional<std::string> get_env(const std::string& name) {
    const auto wide_name = to_wide(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    }
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed));
    return from_wide(value);
}
#else
void set_env(const std::string& name, const std::optional<std::string>& value) {
    const int result = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    ASSERT_EQ(result, 0) << "cannot change " << name;
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}
#endif

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, previous_);
}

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

bool has_shape(std::string_view text, std::string_view shape) {
    return std::ranges::equal(text, shape, [](char c, char wanted) {
        return wanted == '#' ? c >= '0' && c <= '9' : c == wanted;
    });
}

bool git_can_start() {
    static const bool answers = [] {
        const process::Command command{.program = real_git_path(), .args = {"--version"}};
        const auto result = process::run(command, std::chrono::seconds(30));
        return result && !result->timed_out && result->output.success() &&
               result->output.out.starts_with("git version");
    }();
    return answers;
}

bool fake_git_supported() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

FakeGit::FakeGit([[maybe_unused]] std::string_view script_body) {
#ifdef _WIN32
    ADD_FAILURE() << "a fake git needs a POSIX shell: begin the test with VORN_REQUIRE_FAKE_GIT()";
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

StandIn::StandIn(const fs::path& test_child, std::string_view name,
                 const std::vector<std::string>& steps) {
#ifdef _WIN32
    const fs::path program = dir_.path() / (std::string(name) + ".exe");
#else
    const fs::path program = dir_.path() / name;
#endif
    std::error_code error;
    if (fs::copy_file(test_child, program, error); error) {
        ADD_FAILURE() << "cannot copy " << test_child << ": " << error.message();
        return;
    }
    std::string script;
    for (std::size_t n = 0; n < steps.size(); ++n) {
        EXPECT_EQ(steps[n].find('\n'), std::string::npos) << "a step is one line: use \\n";
        script += (n == 0 ? "" : "\n") + steps[n];
    }
    script_env_.emplace("VORN_TEST_CHILD_SCRIPT", script);
    path_env_.emplace("PATH", dir_.path().string() + kPathSeparator + get_env("PATH").value_or(""));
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

#ifdef __linux__
namespace {

// Empty when the process is gone, also when it ends in the middle of the read
// (which a stream would report by throwing).
std::string read_whole(const fs::path& path) {
    return common::file_io::read_bytes(path).value_or(std::string());
}

// The state letter of /proc/<pid>/stat comes after the command's closing parenthesis.
bool is_zombie(const fs::path& proc_entry) {
    const std::string stat = read_whole(proc_entry / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace
#endif

std::optional<std::vector<std::string>> processes_under(const fs::path& dir) {
#ifdef __linux__
    std::error_code error;
    const std::string root = fs::weakly_canonical(dir, error).string();
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self ||
            is_zombie(entry.path())) {
            continue;
        }
        std::string command = read_whole(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        std::error_code cwd_error;
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", cwd_error).string();
        if (cwd == root || cwd.starts_with(root + "/") || command.find(root) != std::string::npos) {
            found.push_back(pid + ": " + command);
        }
    }
    if (error) {
        return std::nullopt;
    }
    return found;
#else
    (void)dir;
    return std::nullopt;
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

process::Output run_to_end(const process::Command& command) {
    auto run = process::run(command, std::chrono::seconds(90));
    if (!run) {
        ADD_FAILURE() << "cannot run " << command.program << ": " << run.error().message();
        return {};
    }
    EXPECT_FALSE(run->timed_out) << command.program << " did not return";
    return run->output;
}

}  // namespace vorn::test
