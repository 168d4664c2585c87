// Windows speaks UTF-16; the library speaks UTF-8. Every conversion between the
// two goes through here.
#include "core/base/text.hpp"
#include "core/os/os_text.hpp"

#include <limits>

#include <windows.h>

namespace vorn::common::os_text {

namespace {

std::error_code not_text() {
    return std::make_error_code(std::errc::illegal_byte_sequence);
}

bool is_high_surrogate(wchar_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(wchar_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::expected<std::wstring, std::error_code> utf8_to_utf16(std::string_view utf8) {
    if (utf8.empty()) {
        // The system call rejects a length of 0, so without this branch empty text would be
        // reported as invalid.
        return std::wstring();
    }
    // The system takes lengths as int; this bound keeps the cast below from changing the value.
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
    // Checked here too: the system's rule for encoded surrogates has varied.
    if (!text::is_valid_utf8(utf8)) {
        return std::unexpected(not_text());
    }
    const int length = static_cast<int>(utf8.size());
    // With no output buffer the call only measures. The length is passed explicitly, so no
    // terminating NUL is counted: the four bytes of U+1F600 give a size of 2, a surrogate pair.
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (size <= 0) {
        return std::unexpected(not_text());
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), size);
    return wide;
}

std::expected<std::string, std::error_code> utf16_to_utf8(std::wstring_view utf16) {
    if (utf16.empty()) {
        return std::string();
    }
    if (utf16.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
    const int length = static_cast<int>(utf16.size());
    // Measures first, as utf8_to_utf16 does. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail
    // instead of being replaced, which keeps this conversion exact. The last two arguments must be
    // null for CP_UTF8.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), length,
                                         nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::unexpected(not_text());
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), length, utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

// Replaced here rather than by the system: what it substitutes has varied between
// versions, and the result must match the POSIX rule of one U+FFFD per fault.
std::string utf16_to_utf8_lossy(std::wstring_view utf16) {
    std::wstring repaired(utf16);
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        // A high surrogate directly followed by a low one is a valid pair and stays. For D83D DE00
        // D83D, the pair at 0 is kept, i moves on to 2, and the last unit, with nothing after it,
        // becomes FFFD.
        if (is_high_surrogate(repaired[i]) && i + 1 < repaired.size() &&
            is_low_surrogate(repaired[i + 1])) {
            // Steps over the low half, which the next round would otherwise take for an unpaired
            // one and replace.
            ++i;
        } else if (is_high_surrogate(repaired[i]) || is_low_surrogate(repaired[i])) {
            repaired[i] = static_cast<wchar_t>(0xFFFD);
        }
    }
    // No unpaired surrogate is left by now, so the exact conversion no longer fails on one. If it
    // fails for another reason, such as a text longer than an int can count, the result is empty.
    return utf16_to_utf8(repaired).value_or(std::string());
}

std::optional<std::wstring> getenv_utf16(std::wstring_view name) {
    const std::wstring key(name);
    // Only a first guess, with room for the NUL: a value of 63 units fits at once, while one of 64
    // makes the call return 65 and takes a second round.
    std::wstring value(64, L'\0');
    for (;;) {
        // An empty variable also reports 0; only the error code tells it from an unset one.
        SetLastError(ERROR_SUCCESS);
        const DWORD got =
            GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (got == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();
        }
        // On success `got` leaves out the NUL, so it is always below the buffer size, and the
        // resize cuts off the unused rest.
        if (got < value.size()) {
            value.resize(got);
            return value;
        }
        // Too small: `got` is the size needed, terminating NUL included. The
        // variable may grow again meanwhile, hence the loop.
        value.resize(got);
    }
}

std::expected<std::string, std::error_code> path_to_utf8(const fs::path& path) {
    return utf16_to_utf8(path.native());
}

std::string path_to_utf8_lossy(const fs::path& path) {
    return utf16_to_utf8_lossy(path.native());
}

std::expected<fs::path, std::error_code> path_from_utf8(std::string_view utf8) {
    auto wide = utf8_to_utf16(utf8);
    if (!wide) {
        return std::unexpected(wide.error());
    }
    return fs::path(std::move(*wide));
}

// Can fail, unlike the POSIX half: a path with an unpaired surrogate has no UTF-8 form to hand on.
std::expected<std::string, std::error_code> path_to_argument(const fs::path& path) {
    return path_to_utf8(path);
}

std::expected<fs::path, std::error_code> path_from_argument(std::string_view argument) {
    return path_from_utf8(argument);
}

std::optional<std::string> getenv_utf8(std::string_view name) {
    const auto wide_name = utf8_to_utf16(name);
    if (!wide_name) {
        return std::nullopt;
    }
    const auto value = getenv_utf16(*wide_name);
    if (!value) {
        return std::nullopt;
    }
    // A value with an unpaired surrogate is reported like an unset variable, not repaired;
    // getenv_utf16 still returns it as it is.
    auto utf8 = utf16_to_utf8(*value);
    if (!utf8) {
        return std::nullopt;
    }
    return std::move(*utf8);
}

std::expected<void, std::error_code> setenv_path(std::string_view name, const fs::path& value) {
    const auto wide_name = utf8_to_utf16(name);
    if (!wide_name) {
        return std::unexpected(wide_name.error());
    }
    // Only the name is converted; the path is already UTF-16 and goes in as it stands. This
    // changes the process's own environment block, which getenv_utf16 reads, and not the copy the
    // C runtime keeps for getenv.
    if (!SetEnvironmentVariableW(wide_name->c_str(), value.c_str())) {
        return std::unexpected(
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    return {};
}

}  // namespace vorn::common::os_text
