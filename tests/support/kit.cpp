/*
 * Gives tests a throwaway setting: temporary folders, scoped changes of variables and working
 * directory, and runs of vorn inside a home laid out for it. The platform split sits in set_env
 * and get_env, and ScopedEnv builds on that pair. VornHome leaves this process's own variables
 * alone: env() lists them, command() packs them with the arguments, and run() hands that to
 * process::run and copies the outcome into a VornRun. Environment and working directory belong to
 * the whole process, so overlapping scopes must end in the reverse order of their start.
 */
#include "support/kit.hpp"

#include "core/base/text.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include "core/os/os_text.hpp"

#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace vorn::test {

namespace {

// Only the name is made here. The random number and clock keep processes apart, the counter keeps
// calls within one process apart, even from several threads. Uniqueness rests on the name alone,
// since create_directories accepts a folder that already exists.
fs::path unique_temp_path(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << prefix << '-' << std::hex << device() << '-' << stamp << '-' << counter++;
    return fs::temp_directory_path() / name.str();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(unique_temp_path(prefix)) {
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Permissions may have been taken away by a test; give them back first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Runs before the increment that descends into the entry, so a folder the test had locked
        // can be listed by the time the walk enters it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

#ifdef _WIN32
namespace {

namespace os_text = common::os_text;

// ED A0 80 to ED BF BF: what UTF-8 would make of a surrogate D800 to DFFF.
bool spells_surrogate(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t n) { return static_cast<unsigned char>(bytes[at + n]); };
    // The length check must come first, as byte() reads unchecked. ED alone does not decide: ED 80
    // 80 to ED 9F BF are ordinary characters, so the second byte has to lie in A0 to BF.
    return at + 2 < bytes.size() && byte(0) == 0xED && (byte(1) & 0xE0) == 0xA0 &&
           (byte(2) & 0xC0) == 0x80;
}

// Between spelt surrogates the text is UTF-8 as the library reads it, each invalid
// sequence U+FFFD.
std::wstring to_wide(std::string_view bytes) {
    std::wstring wide;
    std::size_t run = 0;
    // Converts the pending text from run up to end; run is the first byte not yet written to wide.
    const auto convert_run = [&](std::size_t end) {
        const auto text = common::text::decode_lossy(bytes.substr(run, end - run));
        wide += os_text::utf8_to_utf16(text).value_or(std::wstring());
    };
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (spells_surrogate(bytes, at)) {
            convert_run(at);
            const auto low_bits = [&](std::size_t n) {
                return static_cast<unsigned>(static_cast<unsigned char>(bytes[at + n]) & 0x3F);
            };
            // Six payload bits from each of the last two bytes go under D000. For ED A0 80 that is
            // 20 shifted by six, or 800, plus 0, giving D800.
            wide += static_cast<wchar_t>(0xD000U | (low_bits(1) << 6U) | low_bits(2));
            // Two here and one from the loop step over the three bytes; run starts right after
            // them, so they are not converted a second time.
            at += 2;
            run = at + 1;
        }
    }
    convert_run(bytes.size());
    return wide;
}

bool is_surrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The high half must come first: D800 DC00 is a pair, while DC00 D800 is two lone surrogates.
bool is_pair(std::wstring_view wide, std::size_t at) {
    return at + 1 < wide.size() && wide[at] >= 0xD800 && wide[at] <= 0xDBFF &&
           wide[at + 1] >= 0xDC00 && wide[at + 1] <= 0xDFFF;
}

// The inverse of to_wide: lone surrogates come back spelt as their three bytes.
std::string from_wide(std::wstring_view wide) {
    std::string bytes;
    std::size_t run = 0;
    const auto convert_run = [&](std::size_t end) {
        bytes += os_text::utf16_to_utf8(wide.substr(run, end - run)).value_or(std::string());
    };
    for (std::size_t at = 0; at < wide.size(); ++at) {
        if (is_pair(wide, at)) {
            // A pair stays in the pending run, to be converted whole; skipping its second half
            // keeps that from being taken for a lone surrogate.
            ++at;
        } else if (is_surrogate(wide[at])) {
            convert_run(at);
            common::text::append_utf8(bytes, static_cast<char32_t>(wide[at]));
            run = at + 1;
        }
    }
    convert_run(wide.size());
    return bytes;
}

// Reads the calling thread's last error, so it must follow the failed call before another system
// call replaces it.
std::string system_reason() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

}  // namespace

std::expected<void, std::string> set_env(const std::string& name,
                                         const std::optional<std::string>& value) {
    const auto wide_name = to_wide(name);
    // Unset and empty look the same to the C runtime, which removes the variable for an empty
    // value. The system call after it tells them apart, by a null pointer or an empty string, and
    // so has to come second.
    const auto wide_value = to_wide(value.value_or(""));
    // The C runtime's copy first (getenv), then the process's own block, which the
    // library reads and children inherit and which alone can hold an empty value.
    if (_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) {
        return std::unexpected("the C runtime refused " + name);
    }
    if (!SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr)) {
        return std::unexpected(system_reason());
    }
    return {};
}

std::optional<std::string> get_env(const std::string& name) {
    const auto wide_name = to_wide(name);
    // Cleared because a zero length is judged by the last error, and a leftover "not found" would
    // make an empty value look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    }
    std::wstring value(needed, L'\0');
    // The first call counted the terminating null, the second returns the length without it, so
    // the resize drops it.
    value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed));
    return from_wide(value);
}
#else
std::expected<void, std::string> set_env(const std::string& name,
                                         const std::optional<std::string>& value) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const int result = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    if (result != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return {};
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer.
    return std::string(value);
}
#endif

std::expected<ScopedEnv, std::string> ScopedEnv::change(std::string name,
                                                        std::optional<std::string> value) {
    // Read before the change, or the old value would be lost. When the change is refused no
    // ScopedEnv exists, so nothing is restored later.
    auto previous = get_env(name);
    if (auto changed = set_env(name, value); !changed) {
        return std::unexpected("cannot change " + name + ": " + changed.error());
    }
    return ScopedEnv(std::move(name), std::move(previous), true);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : ScopedEnv([&] {
          auto changed = change(std::move(name), std::move(value));
          if (!changed) {
              throw std::runtime_error(changed.error());
          }
          // Moving out disarms the object left in `changed`; otherwise its destruction would undo
          // the change before the constructor finished.
          return std::move(*changed);
      }()) {}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : name_(std::move(other.name_)),
      previous_(std::move(other.previous_)),
      restores_(std::exchange(other.restores_, false)) {}

ScopedEnv::~ScopedEnv() {
    if (!restores_) {
        return;
    }
    // Puts back what this object found, not what was there at first. If one scope sets an unset
    // variable to 1 and an inner one sets it to 2, the inner restores 1 and the outer then unsets
    // it.
    if (auto restored = set_env(name_, previous_); !restored) {
        std::fprintf(stderr, "cannot restore %s: %s\n", name_.c_str(), restored.error().c_str());
        std::abort();
    }
}

// The old folder is saved before the switch. If `dir` cannot be entered this throws, and the
// destructor does not run.
ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

// own_ is declared before layout_ and therefore built first, which lets the layout take its paths
// from it.
VornHome::VornHome(fs::path vorn)
    : own_(std::make_unique<TempDir>()),
      vorn_(std::move(vorn)),
      layout_{.qel = own_->path() / ".qel", .user = own_->path(), .machine = {}} {}

VornHome::VornHome(fs::path vorn, std::string machine)
    : own_(std::make_unique<TempDir>()),
      vorn_(std::move(vorn)),
      layout_{.qel = own_->path() / "qel",
              .user = own_->path() / "user",
              .machine = std::move(machine)} {
    fs::create_directories(*layout_.user);
}

// own_ stays null, which is how path() knows to return an empty path and why nothing is deleted at
// the end.
VornHome::VornHome(fs::path vorn, Layout layout)
    : vorn_(std::move(vorn)), layout_(std::move(layout)) {}

fs::path VornHome::path() const {
    return own_ ? own_->path() : fs::path();
}

fs::path VornHome::seed_repo() const {
    return layout_.qel / "psyches" / "tracked" / "seed";
}

fs::path VornHome::worktree(std::string_view agent) const {
    return layout_.qel / "psyches" / "tracked" / "agents" / agent;
}

std::vector<std::pair<std::string, std::string>> VornHome::env() const {
    std::vector<std::pair<std::string, std::string>> variables{{"QEL_HOME", layout_.qel.string()}};
    if (layout_.user) {
        variables.emplace_back("HOME", layout_.user->string());
        variables.emplace_back("USERPROFILE", layout_.user->string());
    }
    if (!layout_.machine.empty()) {
        variables.emplace_back("COMPUTERNAME", layout_.machine);
    }
    return variables;
}

process::Command VornHome::command(std::vector<std::string> args,
                                   std::optional<std::string> input) const {
    return {.program = vorn_.string(),
            .args = std::move(args),
            .set_env = env(),
            .unset_env = {"QEL_TRACE"},
            .input = std::move(input)};
}

VornRun VornHome::run(std::vector<std::string> args, std::chrono::milliseconds limit,
                      std::optional<std::string> input) const {
    VornRun run;
    auto result = process::run(command(std::move(args), std::move(input)), limit);
    if (!result) {
        // exit_code stays empty here, and an empty optional does not equal 0, so ok() is false for
        // a run that never started.
        run.err = "cannot start vorn: " + result.error().message();
        return run;
    }
    run.exit_code = result->output.exit_code;
    run.timed_out = result->timed_out;
    run.out = std::move(result->output.out);
    run.err = std::move(result->output.err);
    return run;
}

}  // namespace vorn::test
