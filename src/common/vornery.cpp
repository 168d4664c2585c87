// Home resolution, the directory layout below it, and atomic file writes.
#include "common/vornery.hpp"

#include "common/file_io.hpp"
#include "common/text.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vorn::common::vornery {

namespace {

// Throws FatalError with "message: description". As it does not return, callers can go on to use
// the value they have just checked.
[[noreturn]] void fail(std::string_view message, std::string_view description) {
    throw FatalError(std::string(message) + ": " + std::string(description));
}

// Creates the directory and its missing parents unless something already exists
// there. A directory created concurrently by someone else counts as success.
void ensure_directory(const fs::path& path, std::string_view fatal_message) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        return;
    }
    fs::create_directories(path, ec);
    // The second check has its own error code so that `ec` keeps the reason for the failed
    // creation, which goes into the message.
    std::error_code probe;
    if (ec && !fs::is_directory(path, probe)) {
        fail(fatal_message, ec.message());
    }
}

// Environment texts are UTF-8; on Windows a narrow path would take the ANSI code page.
fs::path path_from_text(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// An unset and an empty variable are both fatal, each with its own description. An empty one would
// otherwise give a relative path.
fs::path required_path(const EnvLookup& env, std::string_view name) {
    const auto value = env(name);
    if (!value) {
        fail(std::string(name) + " must be set",
             std::string(name) + " is not present or not valid text");
    }
    if (value->empty()) {
        fail(std::string(name) + " must be set", std::string(name) + " is empty");
    }
    return path_from_text(*value);
}

#ifdef _WIN32
// Strict when `lossy` is false: an unpaired surrogate yields nullopt.
std::optional<std::string> utf16_to_utf8(std::wstring_view wide, bool lossy) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t unit = static_cast<char16_t>(wide[i]);
        // A high surrogate followed by a low one makes one code point. 0xD83D 0xDE00 gives 0x10000
        // + (0x3D << 10) + 0x200 = 0x1F600. The bound on `i` keeps the look ahead inside the text.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half, which has already been used.
                ++i;
                continue;
            }
        }
        // Pairs were handled above, so a surrogate that gets here stands alone and has no UTF-8
        // form. U+FFFD takes its place when the caller accepts loss.
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (!lossy) {
                return std::nullopt;
            }
            unit = 0xFFFD;
        }
        text::append_utf8(out, unit);
    }
    return out;
}

// The input must be valid UTF-8; getenv_text checks that before calling.
std::wstring utf8_to_utf16(std::string_view valid_utf8) {
    std::wstring out;
    while (!valid_utf8.empty()) {
        const auto cp = text::next_code_point(valid_utf8);
        if (cp.value >= 0x10000) {
            // The reverse of the sum in utf16_to_utf8: 0x1F600 leaves 0xF600, whose upper bits
            // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            const char32_t v = cp.value - 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp.value));
        }
        valid_utf8.remove_prefix(cp.length);
    }
    return out;
}

std::optional<std::string> path_text(const fs::path& path) {
    return utf16_to_utf8(path.native(), false);
}

std::string path_text_lossy(const fs::path& path) {
    // The dereference holds because utf16_to_utf8 returns nullopt only in strict mode.
    return *utf16_to_utf8(path.native(), true);
}
#else
std::optional<std::string> path_text(const fs::path& path) {
    if (!text::is_valid_utf8(path.native())) {
        return std::nullopt;
    }
    return path.native();
}

std::string path_text_lossy(const fs::path& path) {
    return text::decode_lossy(path.native());
}
#endif

}  // namespace

std::optional<std::string> getenv_text(std::string_view name) {
#ifdef _WIN32
    if (!text::is_valid_utf8(name)) {
        return std::nullopt;
    }
    const std::wstring wide_name = utf8_to_utf16(name);
    // An empty variable also reports 0; only the error code tells it from an unset one.
    SetLastError(ERROR_SUCCESS);
    // With no buffer the call returns the size needed, counting the terminating null.
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    }
    std::wstring value(needed, L'\0');
    // On success the count leaves out the terminating null and so is below `needed`. A value that
    // grew between the two calls reports a larger size and is refused rather than cut short.
    const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    if (written == 0 || written >= needed) {
        return std::nullopt;
    }
    value.resize(written);
    return utf16_to_utf8(value, false);
#else
    // A string_view need not end in a null, which getenv requires, so the name is copied first.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe)
    // A value that is not valid UTF-8 is reported just like an unset one.
    if (value == nullptr || !text::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

// An empty LOCALAPPDATA counts as unset; the folder is then built from USERPROFILE, and if that is
// unset too the call throws FatalError. Variables are read only through `env`, so the function
// does not depend on the platform it runs on.
fs::path windows_default_home(const EnvLookup& env) {
    if (const auto local = env("LOCALAPPDATA"); local && !local->empty()) {
        return path_from_text(*local) / "qel";
    }
    const auto profile = env("USERPROFILE");
    if (!profile) {
        fail("LOCALAPPDATA or USERPROFILE must be set on Windows",
             "USERPROFILE is not present or not valid text");
    }
    return path_from_text(*profile) / "AppData" / "Local" / "qel";
}

fs::path posix_default_home(const EnvLookup& env) {
    return required_path(env, "HOME") / ".qel";
}

fs::path default_home_dir() {
#ifdef _WIN32
    return windows_default_home(getenv_text);
#else
    return posix_default_home(getenv_text);
#endif
}

// Fixes a relative QEL_HOME to the current directory, so that later home_dir calls and child
// processes mean the same folder. Call it before the working directory changes and while no other
// thread uses the environment, since it rewrites the variable. An unset, empty or absolute value
// is left alone.
void anchor_home_override() {
    const auto value = getenv_text("QEL_HOME");
    if (!value || value->empty() || path_from_text(*value).is_absolute()) {
        return;
    }
    std::error_code error;
    const auto home = fs::absolute(path_from_text(*value), error);
    if (error) {
        return;
    }
#ifdef _WIN32
    SetEnvironmentVariableW(L"QEL_HOME", home.c_str());
#else
    setenv("QEL_HOME", home.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
#endif
}

// Reads the environment afresh on each call and creates the folder if needed, so the helpers built
// on it touch the disk too and can throw FatalError.
fs::path home_dir() {
    if (const auto override_home = getenv_text("QEL_HOME");
        override_home && !override_home->empty()) {
        // Git reads a relative path against its "-C" folder, not against ours.
        std::error_code error;
        fs::path home = fs::absolute(path_from_text(*override_home), error);
        if (error) {
            home = path_from_text(*override_home);
        }
        ensure_directory(home, "Failed to create QEL_HOME directory");
        return home;
    }
    fs::path home = default_home_dir();
    ensure_directory(home, "Failed to create qel home directory");
    return home;
}

fs::path vornery_dir() {
    fs::path dir = home_dir() / "vornery";
    ensure_directory(dir, "Failed to create vornery directory");
    return dir;
}

// Creates the parent folder but not the entry itself, so the returned path may not exist.
fs::path vornery_entry_dir(std::string_view name) {
    return vornery_dir() / name;
}

fs::path vornery_info_path(std::string_view name) {
    return info_path(vornery_entry_dir(name));
}

fs::path info_path(const fs::path& dir) {
    return dir / "info.json";
}

// Creates the folder, while detail::tracked_root in the tracked store names the same place and
// creates only the home folder. Code that merely looks should use that one.
fs::path psyche_dir() {
    fs::path dir = home_dir() / "psyches" / "tracked";
    ensure_directory(dir, "Failed to create psyche directory");
    return dir;
}

fs::path seed_dir() {
    return psyche_dir() / "seed";
}

// The id is joined as given, so it must be checked beforehand: an absolute path would replace
// everything in front of it.
fs::path agent_dir(std::string_view id) {
    return psyche_dir() / dir_name(WorktreeKind::Agent) / id;
}

fs::path project_dir(std::string_view name) {
    return psyche_dir() / dir_name(WorktreeKind::Project) / name;
}

fs::path tracked_dir(WorktreeKind kind, std::string_view name) {
    return kind == WorktreeKind::Agent ? agent_dir(name) : project_dir(name);
}

fs::path agent_info_path(std::string_view id) {
    return info_path(agent_dir(id));
}

// The directory is left to the writer: a log it cannot create is no reason to stop.
fs::path sync_log_path() {
    return home_dir() / "vornery" / "sync.log";
}

fs::path previous_sync_log_path() {
    return home_dir() / "vornery" / "sync.log.1";
}

// Only names the file; neither the "locks" folder nor the lock itself is created here.
fs::path lock_path(std::string_view name) {
    return home_dir() / "locks" / path_from_text(std::string(name) + ".lock");
}

std::string_view dir_name(WorktreeKind kind) {
    return kind == WorktreeKind::Agent ? "agents" : "projects";
}

// The prefix keeps an agent and a project of the same name on separate branches: "x" becomes "a-x"
// or "p-x". agent_sync_statuses passes an empty name to get the bare prefix for its ref patterns.
std::string branch_name(WorktreeKind kind, std::string_view name) {
    return (kind == WorktreeKind::Agent ? "a-" : "p-") + std::string(name);
}

// Gives a text form of the path with forward slashes. Undecodable parts are replaced and each
// backslash is changed, even where it is a legal file name character, so the result may not lead
// back to the same file.
std::string normalize_path(const fs::path& path) {
    std::string shown = path_text_lossy(path);
    for (char& c : shown) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Compared after the slashes are turned, so "\\?\C:\x" has become "//?/C:/x" by now and ends
    // as "C:/x".
    constexpr std::string_view kExtendedPrefix = "//?/";
    if (shown.starts_with(kExtendedPrefix)) {
        shown.erase(0, kExtendedPrefix.size());
    }
    return shown;
}

// Writes the bytes to a neighbouring file and then renames it over the target, so a reader finds
// either the old content or the new. Writers of the same target must take turns, because they
// share one temporary name.
std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    const auto name = path_text(target.filename());
    // A target whose file name is empty or has no UTF-8 form still needs a usable name for the
    // temporary file.
    const std::string base = name && !name->empty() ? *name : "epoch";
    fs::path temp = target;
    // "info.json" is written as "info.json.tmp" in the same folder, which keeps the rename within
    // one file system.
    temp.replace_filename(path_from_text(base + ".tmp"));

    // When writing fails the rename is not reached, so the target keeps its old content.
    if (auto written = file_io::write_bytes(temp, bytes); !written) {
        return written;
    }

    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace vorn::common::vornery
