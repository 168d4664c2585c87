// Private: small pieces shared by the tracked store's sources.
#pragma once

#include "common/text.hpp"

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

using text::exact_path_text;
using text::path_text;

// True when git's (valid UTF-8) output, lower-cased, contains `needle`, which is
// given in lower case.
bool mentions(std::string_view git_output, std::string_view needle);

// One line on standard error; a failed write is ignored.
void write_line(std::string_view line);

}  // namespace vorn::common::tracked::detail
