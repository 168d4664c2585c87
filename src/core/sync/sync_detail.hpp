// Private: small pieces shared by the sync engine's source files.
#pragma once

#include "core/git/git.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace vorn::common::sync::detail {

namespace fs = std::filesystem;

// Short steps (listing, wiring, abort) and the network-bound ones.
inline constexpr std::chrono::milliseconds kShortLimit{5000};
inline constexpr std::chrono::milliseconds kLongLimit{30000};

inline std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

// A folder as git's "-C" argument: exactly the folder, never a lossy text that
// could name another one.
std::expected<std::string, git::GitError> dir_argument(const fs::path& dir);

}  // namespace vorn::common::sync::detail
