// The settings file and its "sync" section.
#pragma once

#include "core/home/vornery.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::vornery {

namespace fs = std::filesystem;

enum class SyncState : std::uint8_t { Unset, Enabled, Declined, RemindLater, Failing };

[[nodiscard]] std::string_view to_string(SyncState state);
[[nodiscard]] std::optional<SyncState> parse_sync_state(std::string_view text);

struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;

    bool operator==(const SyncSettings&) const = default;
};

// The settings file of the home the environment names, which is made when missing;
// each call below without a home finds it so.
[[nodiscard]] fs::path settings_path();
// Never fails: any problem with the file yields the defaults.
[[nodiscard]] SyncSettings load_sync_settings();
[[nodiscard]] SyncSettings load_sync_settings(const Home& home);
// How many days an agent's worktree may stand unchanged, its agent not live,
// before maintenance retires it: "worktrees": {"retire_after_days": N} in the
// settings file, a whole number; 0 keeps every worktree.
inline constexpr std::uint32_t kRetireAfterDays = 30;
[[nodiscard]] std::uint32_t retire_after_days(const Home& home);

// The record as a load finds it, or why a load takes the defaults instead: the
// file cannot be read, holds no JSON object, or its "sync" member is not in the
// form vorn writes. A file that is not there yet holds the defaults.
[[nodiscard]] std::expected<SyncSettings, std::string> read_sync_settings(const Home& home);
// Replaces the "sync" member and keeps every other member in place.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings(const Home& home,
                                                                      const SyncSettings& settings);
// Loads, changes and saves the record under the settings lock, so that changes made
// by several processes at once all land, none lost to another's older copy.
[[nodiscard]] std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace vorn::common::vornery
