// Private: small pieces shared by the sync engine's source files.
#pragma once

#include "core/git/git.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace vorn::common::sync {
struct SyncSteps;
}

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

// After a fetch that brought history into `upstream`: when that holds names not
// every platform can hold, commits their renames on top of it (git's objects
// alone, nothing checked out) and yields that commit for the rebase to go onto;
// otherwise yields `upstream`. The outcome goes to `steps` (sync_heal.cpp).
std::string heal_upstream(const std::string& dir, const std::string& upstream, SyncSteps& steps);

}  // namespace vorn::common::sync::detail
