// Recording each sync step's outcome, with a growing wait after failures.
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::common::sync {

namespace {

// Clears the whole failure record, the retry time included, so sync_due no longer waits. The state
// is left alone: a success does not turn sync on.
void record_success(vornery::SyncSettings& settings) {
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
}

// A remote that says the repository is gone will not get better by retrying:
// sync stops until the user turns it on again. The counters stay as they were.
void record_missing_repository(vornery::SyncSettings& settings, const std::string& now) {
    settings.state = vornery::SyncState::Failing;
    settings.last_failure_reason = "remote-404";
    settings.last_failure_ts = now;
}

void record_failure(vornery::SyncSettings& settings, const git::GitError& error,
                    const std::string& now) {
    // Stops at the maximum, because wrapping to 0 would read as no failure at all.
    settings.consecutive_failures = detail::saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = failure_reason(error);
    // The first failure makes the count 1 and takes wait 0 of the table (60); the third takes wait
    // 2 (900).
    const auto index = settings.consecutive_failures == 0 ? 0 : settings.consecutive_failures - 1;
    settings.next_retry_after_ts = vornery::timestamp_plus(now, retry_backoff(index));
}

// Applies one outcome; true when it counted a failure.
bool apply_outcome(vornery::SyncSettings& settings,
                   const std::expected<std::string, git::GitError>& outcome,
                   const std::optional<FailureMark>& began) {
    const auto now = vornery::now_timestamp();
    if (outcome) {
        record_success(settings);
        return false;
    }
    // Comes before the overlap check, so a missing repository is recorded even if another sync has
    // just counted a failure. It returns false because the counter was not raised.
    if (outcome.error().kind() == git::GitError::Kind::Failed &&
        is_remote_not_found(outcome.error().stderr_text())) {
        record_missing_repository(settings, now);
        return false;
    }
    // Another sync counted a failure after this one began: the same outage.
    if (began && settings.consecutive_failures > 0 && failure_mark(settings) != *began) {
        return false;
    }
    record_failure(settings, outcome.error(), now);
    return true;
}

bool record(const std::expected<std::string, git::GitError>& outcome,
            const std::optional<FailureMark>& began) {
    bool counted = false;
    (void)vornery::update_sync_settings([&](vornery::SyncSettings& settings) {
        // Decides on the settings handed to this callback, not on a copy loaded earlier, so what
        // other syncs recorded meanwhile is taken into account.
        counted = apply_outcome(settings, outcome, began);
    });
    return counted;
}

}  // namespace

void record_sync_outcome(const std::expected<std::string, git::GitError>& outcome) {
    (void)record(outcome, std::nullopt);
}

// Count and time together tell failures apart: after a success and a new failure the count may be
// 1 again, but the time has moved on.
FailureMark failure_mark(const vornery::SyncSettings& settings) {
    return {settings.consecutive_failures, settings.last_failure_ts};
}

bool record_sync_outcome_unless_counted(const std::expected<std::string, git::GitError>& outcome,
                                        const FailureMark& began) {
    return record(outcome, began);
}

std::uint32_t retry_backoff(std::uint32_t failure_index) {
    static constexpr std::array<std::uint32_t, 6> kWaits{60, 300, 900, 3600, 21600, 86400};
    // Indexes 0 to 5 pick from the table; from 6 on the wait stays at 86400.
    return failure_index < kWaits.size() ? kWaits[failure_index] : kWaits.back();
}

std::uint32_t longest_retry_backoff() {
    // The largest index lies past the table and so yields its last wait. This holds only while the
    // table is in ascending order, and sync_due relies on it to spot a retry time too far ahead.
    return retry_backoff(std::numeric_limits<std::uint32_t>::max());
}

}  // namespace vorn::common::sync
