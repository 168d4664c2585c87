// Private: small pieces shared by the tracked store's sources.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::common::tracked::detail {

namespace fs = std::filesystem;

// Repository set-up and worktree creation, and the worktree prunes.
inline constexpr std::chrono::milliseconds kSetupLimit{2000};
inline constexpr std::chrono::milliseconds kPruneLimit{500};

// The path as UTF-8 text for git's command line and for messages; what cannot be
// represented becomes U+FFFD rather than failing the call.
std::string path_text(const fs::path& path);
// The path as UTF-8 text only when every part of it is valid.
std::optional<std::string> exact_path_text(const fs::path& path);

// True when git's (valid UTF-8) output, lower-cased, contains `needle`, which is
// given in lower case.
bool mentions(std::string_view git_output, std::string_view needle);

// One line on standard error; a failed write is ignored.
void write_line(std::string_view line);

}  // namespace vorn::common::tracked::detail
