// Private: the settings document as text, apart from the file that holds it, so
// that load and save can be exercised without touching a home directory.
#pragma once

#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::vornery::settings_text {

// Documents nested this deep or deeper are unusable: writing them back would
// recurse once per level.
inline constexpr int kMaxDepth = 1000;

// The record a load finds in the file's bytes; the defaults when there is none.
[[nodiscard]] SyncSettings decode(std::string_view bytes);

// The text a save writes: `existing` (the file's bytes; nullopt when there is no
// file) with its "sync" member replaced, or a fresh document when `existing` is
// no usable JSON object.
[[nodiscard]] std::expected<std::string, std::error_code> encode(
    std::optional<std::string_view> existing, const SyncSettings& settings);

}  // namespace vorn::common::vornery::settings_text
