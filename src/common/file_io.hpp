// Private: whole-file reads and writes that report the system's reason on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::file_io {

// A missing file fails with std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path);
// Creates or truncates the file and writes all bytes.
std::expected<void, std::error_code> write_bytes(const std::filesystem::path& path,
                                                 std::string_view bytes);

}  // namespace vorn::common::file_io
