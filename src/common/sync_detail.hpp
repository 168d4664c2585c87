// Private: small pieces shared by the sync engine's source files.
#pragma once

#include "common/text.hpp"

#include <chrono>
#include <cstdint>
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

using text::path_text;

// UTF-8 text as a path, on every platform (not through the narrow code page).
fs::path text_path(const std::string& utf8);

}  // namespace vorn::common::sync::detail
