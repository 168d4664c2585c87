// Keeping the store packed. Every time-limited git step runs with git's automatic
// maintenance off, so the store is maintained here instead: under a limit and a
// lock of its own, in a process nobody waits for (the prompt hook's) or for a user
// who asks.
#pragma once

#include "core/git/git.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::common::maintenance {

namespace fs = std::filesystem;

// Long enough to pack a large store; a maintenance still running then is ended.
inline constexpr std::chrono::milliseconds kLimit{std::chrono::minutes(10)};
// How often the prompt hook starts one.
inline constexpr std::chrono::hours kInterval{24};

// <home>/maintenance-stamp. Its time is when a maintenance last ran or was
// started; its one line, "<timestamp> <outcome>", says how that went.
[[nodiscard]] fs::path stamp_path();

// For the prompt hook; when none is due it costs one stat. A stamp older than
// kInterval (or from the future) makes one due: the stamp is renewed first, so
// that the prompts after it start no other, and true says to start one. A
// missing stamp starts the clock instead.
[[nodiscard]] bool claim_due_run();

// The loose objects past which a background sync has the store maintained at
// once instead of at the prompt hook's next daily run: every set-aside entry adds
// some, and each listing reads them one file at a time. git's loose-objects task
// packs from the same count on unless configured otherwise
// (maintenance.loose-objects.auto).
inline constexpr std::uint64_t kLooseObjectsToPack = 100;

// Whether the store holds more than `count` loose objects, counted from the file
// system and only until there are more.
[[nodiscard]] bool loose_objects_past(std::uint64_t count);

struct ObjectCounts {
    std::uint64_t loose = 0;
    std::uint64_t packs = 0;

    bool operator==(const ObjectCounts&) const = default;
};

struct Report {
    // What a maintenance that was ended had left and was removed, one line each.
    std::vector<std::string> cleared;
    ObjectCounts before;
    ObjectCounts after;
};

struct MaintenanceError {
    enum class Kind : std::uint8_t {
        // There is no store yet: nothing to maintain.
        NoStore,
        // Another process holds the maintenance lock (`holder`, when known).
        Busy,
        // A git maintenance that vorn did not start holds objects/maintenance.lock.
        GitBusy,
        // The maintenance step or a count of objects failed (`git`).
        Git,
        // The lock could not be taken (`io`).
        Io,
    };
    Kind kind = Kind::Io;
    std::optional<std::int64_t> holder{};
    std::optional<git::GitError> git{};
    std::error_code io{};
};

// Under the store-wide lock "maintenance", waiting up to `lock_wait` for it (zero:
// one try): removes what a maintenance that was ended left behind (a gc.pid of a
// process of this machine that is gone, an objects/maintenance.lock older than
// `limit`), then runs `git maintenance run --auto` on the store within `limit`.
// The store's own gc.auto (else git's default) says whether anything is packed.
// The stamp records the outcome of every attempt.
[[nodiscard]] std::expected<Report, MaintenanceError> run(std::chrono::milliseconds lock_wait,
                                                          std::chrono::milliseconds limit = kLimit);

}  // namespace vorn::common::maintenance
