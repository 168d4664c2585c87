// Private: where text meets the operating system. Paths as UTF-8 and back, UTF-16
// on Windows, the environment and the user's home; the POSIX and Windows halves
// live side by side (os_text_posix.cpp, os_text_windows.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::os_text {

namespace fs = std::filesystem;

// A path as UTF-8 text. Exact: std::errc::illegal_byte_sequence when the path
// holds what UTF-8 cannot say (bytes that are no UTF-8 on POSIX, an unpaired
// surrogate on Windows). Lossy, for a person to read: each such part is U+FFFD.
[[nodiscard]] std::expected<std::string, std::error_code> path_to_utf8(const fs::path& path);
[[nodiscard]] std::string path_to_utf8_lossy(const fs::path& path);

// UTF-8 text as a path, never through the narrow code page. Exact: an error when
// the text is no valid UTF-8. Lossy: each invalid sequence becomes U+FFFD.
[[nodiscard]] std::expected<fs::path, std::error_code> path_from_utf8(std::string_view utf8);
[[nodiscard]] fs::path path_from_utf8_lossy(std::string_view utf8);

// A path as a child process (process::Command) gets it in an argument, and the
// path such an argument names. Both are exact: POSIX hands bytes on as they are,
// so every path can be passed there; Windows hands on UTF-16 made from UTF-8.
[[nodiscard]] std::expected<std::string, std::error_code> path_to_argument(const fs::path& path);
[[nodiscard]] std::expected<fs::path, std::error_code> path_from_argument(
    std::string_view argument);

// A variable of this process's environment as UTF-8; nullopt when it is unset, or
// when its name or value is no valid text.
[[nodiscard]] std::optional<std::string> getenv_utf8(std::string_view name);
// For this process and every child it starts from now on.
[[nodiscard]] std::expected<void, std::error_code> setenv_path(std::string_view name,
                                                               const fs::path& value);

// The user's home folder: USERPROFILE on Windows, HOME elsewhere; nullopt when
// that is unset, empty or no valid text.
[[nodiscard]] std::optional<fs::path> user_home();

#ifdef _WIN32
// Exact both ways: an error for invalid UTF-8 or an unpaired surrogate.
[[nodiscard]] std::expected<std::wstring, std::error_code> utf8_to_utf16(std::string_view utf8);
[[nodiscard]] std::expected<std::string, std::error_code> utf16_to_utf8(std::wstring_view utf16);
// Each unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::wstring_view utf16);
// For values handed back to the system as they are (PATH): nothing to convert.
[[nodiscard]] std::optional<std::wstring> getenv_utf16(std::wstring_view name);
#endif

}  // namespace vorn::common::os_text
