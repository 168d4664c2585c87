// POSIX paths and environment values are bytes; UTF-8 is what they are read as.
#include "core/base/text.hpp"
#include "core/os/os_text.hpp"

#include <cerrno>
#include <cstdlib>

namespace vorn::common::os_text {

namespace {

std::error_code not_text() {
    return std::make_error_code(std::errc::illegal_byte_sequence);
}

}  // namespace

std::expected<std::string, std::error_code> path_to_utf8(const fs::path& path) {
    // The check only reads the bytes: a valid path comes back unchanged, with no normalising.
    if (!text::is_valid_utf8(path.native())) {
        return std::unexpected(not_text());
    }
    return path.native();
}

// Different paths can give the same text here, so the result cannot be relied on to find the file
// again.
std::string path_to_utf8_lossy(const fs::path& path) {
    return text::decode_lossy(path.native());
}

std::expected<fs::path, std::error_code> path_from_utf8(std::string_view utf8) {
    if (!text::is_valid_utf8(utf8)) {
        return std::unexpected(not_text());
    }
    return fs::path(std::string(utf8));
}

// No UTF-8 check, unlike path_to_utf8: a name holding the byte 0xFF goes through, and
// path_from_argument restores it. This half cannot return an error; the Windows one can.
std::expected<std::string, std::error_code> path_to_argument(const fs::path& path) {
    return path.native();
}

std::expected<fs::path, std::error_code> path_from_argument(std::string_view argument) {
    return fs::path(std::string(argument));
}

std::optional<std::string> getenv_utf8(std::string_view name) {
    // getenv needs a terminating NUL, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || !text::is_valid_utf8(value)) {
        return std::nullopt;
    }
    // Copied out because the pointer leads into the environment, where a later setenv may change
    // it.
    return std::string(value);
}

std::expected<void, std::error_code> setenv_path(std::string_view name, const fs::path& value) {
    const std::string key(name);
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {  // NOLINT(concurrency-mt-unsafe)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

}  // namespace vorn::common::os_text
