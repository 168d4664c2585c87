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

// A sibling of `target` that no other process or thread writing the same target
// uses at the same time: the target's name, ".tmp-", the process id and a number
// of the calling thread.
std::filesystem::path private_temp_path(const std::filesystem::path& target);
// Writes the bytes to private_temp_path(target) and renames that over the
// target, so that a reader sees the old or the new content, never a mix, however
// many writers overlap. The temporary file is removed when this fails.
// A symbolic link at `target` stays in place: the file it leads to is replaced.
// On POSIX the new file has the permission bits of the one it replaces, or is
// owner-only when there was none.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes);

// Appends the line and a line feed in one write to a file opened for appending,
// so that lines of concurrent writers never interleave. A new file is owner-only
// on POSIX. A short write is reported as an error, never completed by a second one.
std::expected<void, std::error_code> append_line(const std::filesystem::path& path,
                                                 std::string_view line);

}  // namespace vorn::common::file_io
