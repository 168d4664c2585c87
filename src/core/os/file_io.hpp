// Private: whole-file reads and writes that report the system's reason on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::file_io {

// A missing file fails with std::errc::no_such_file_or_directory.
[[nodiscard]] std::expected<std::string, std::error_code> read_bytes(
    const std::filesystem::path& path);

// A sibling of `target` that no other process or thread writing the same target
// uses at the same time: the target's name, ".tmp-", the process id and a number
// of the calling thread.
[[nodiscard]] std::filesystem::path private_temp_path(const std::filesystem::path& target);

struct ReplaceOptions {
    // Added to the target's name to name the temporary file beside it. Empty: the
    // private_temp_path, for writers that may overlap. A fixed one suits a writer
    // that is alone (under a lock): a crash leaves one file, which the next replaces.
    std::string temp_suffix{};
    // POSIX: the bits of a file that replaces none; nullopt: as a plain create
    // makes it (0666 narrowed by the umask). One that replaces a file keeps its bits.
    std::optional<std::filesystem::perms> new_file_perms =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // True: a symbolic link at the target stays, and the file it leads to is
    // replaced. False: the link itself is replaced.
    bool follow_links = true;
};

// Writes the bytes to a temporary file beside the target, flushes them to the
// disk, renames the file over the target and flushes that too (POSIX: the folder;
// Windows: a write-through move). A reader sees the old content or the new, never
// a mix, and after a crash or power cut the target holds one of them, never an
// empty file. A failure before the rename leaves the target as it was and removes
// the temporary file this made; a failure to flush the folder after it is
// reported with the new content in place.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                std::string_view bytes,
                                                                const ReplaceOptions& options = {});

// Appends the line and a line feed in one write to a file opened for appending,
// so that lines of concurrent writers never interleave. A new file is owner-only
// on POSIX. A short write is reported as an error, never completed by a second one.
[[nodiscard]] std::expected<void, std::error_code> append_line(const std::filesystem::path& path,
                                                               std::string_view line);

}  // namespace vorn::common::file_io
