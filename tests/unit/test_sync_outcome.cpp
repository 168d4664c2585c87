// Outcome recording: reasons, the retry backoff, the missing-repository switch
// and what stays untouched in the settings file.
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "test_sync_fixture.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
namespace sync = vorn::common::sync;
namespace vornery = vorn::common::vornery;
using vorn::common::git::GitError;
using vorn::test::TempHome;
using vornery::SyncSettings;
using vornery::SyncState;
using namespace vorn::test::sync_fixture;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
using Outcome = std::expected<std::string, GitError>;

// A record with every field set, so that a change to any of them shows.
SyncSettings busy_record() {
    SyncSettings settings = enabled("/srv/remote.git");
    settings.last_prompted_ts = "2024-01-01T00:00:00Z";
    settings.remind_after_ts = "2024-01-02T00:00:00Z";
    settings.acked_ts = "2024-01-03T00:00:00Z";
    settings.consecutive_failures = 3;
    settings.recovered_aborts = 5;
    settings.last_failure_ts = "2024-01-04T00:00:00Z";
    settings.last_failure_reason = "timeout";
    settings.next_retry_after_ts = "2024-01-04T00:15:00Z";
    return settings;
}

// Records one outcome and checks the failure time against the clock around it.
SyncSettings record(const Outcome& outcome) {
    const auto before = vornery::now_timestamp();
    sync::record_sync_outcome(outcome);
    const auto after = vornery::now_timestamp();
    auto settings = vornery::load_sync_settings();
    if (settings.last_failure_ts) {
        EXPECT_LE(before, *settings.last_failure_ts);
        EXPECT_GE(after, *settings.last_failure_ts);
    }
    return settings;
}

TEST(RetryBackoff, FollowsTheTableAndStaysAtOneDay) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{
        {0, 60}, {1, 300}, {2, 900}, {3, 3600}, {4, 21600}, {5, 86400}, {6, 86400}, {kMax, 86400}};
    for (const auto& [index, seconds] : cases) {
        EXPECT_EQ(sync::retry_backoff(index), seconds) << "index " << index;
    }
}

TEST(RemoteNotFound, MatchesTheFourTextsExactlyAnywhere) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"ERROR: Repository not found.\nfatal: Could not read from remote repository.", true},
        {"remote: Repository unavailable", true},
        {"error: RPC failed; HTTP 404 curl 22", true},
        {"fatal: unable to access 'https://h/x/': 404 Not Found", true},
        {"fatal: unable to access 'https://h/x/': The requested URL returned error: 404", false},
        {"ERROR: repository not found.", false},
        {"remote: repository moved", false},
        {"http 404", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(sync::is_remote_not_found(text), expected) << text;
    }
}

TEST(RecordSyncOutcome, GivesEachKindOfFailureItsReason) {
    const std::string long_text(5000, 'x');
    const auto io_error = std::make_error_code(std::errc::broken_pipe);
    const std::vector<std::pair<GitError, std::string>> cases{
        {GitError::unavailable(), "spawn-failed"},
        {GitError::timed_out(), "timeout"},
        {GitError::failed("  fatal: bad object\n"), "nonzero: fatal: bad object"},
        {GitError::failed("error: one\r\nerror: two\r\n"), "nonzero: error: one\r\nerror: two"},
        {GitError::failed("fatal: The requested URL returned error: 404\n"),
         "nonzero: fatal: The requested URL returned error: 404"},
        {GitError::failed(long_text), "nonzero: " + long_text},
        {GitError::failed(" \n"), "nonzero: git said nothing"},
        {GitError::io(io_error), "io: " + io_error.message()},
    };
    for (const auto& [error, reason] : cases) {
        SCOPED_TRACE(reason.substr(0, 60));
        TempHome home;
        save(enabled("/srv/remote.git"));
        const auto settings = record(std::unexpected(error));

        auto expected = enabled("/srv/remote.git");
        expected.consecutive_failures = 1;
        expected.last_failure_reason = reason;
        expected.last_failure_ts = settings.last_failure_ts;
        ASSERT_TRUE(settings.last_failure_ts.has_value());
        expected.next_retry_after_ts = vornery::timestamp_plus(*settings.last_failure_ts, 60);
        EXPECT_EQ(settings, expected);
    }
}

TEST(RecordSyncOutcome, EachFurtherFailureWaitsLongerUpToOneDay) {
    TempHome home;
    save(enabled("/srv/remote.git"));
    const std::vector<std::int64_t> waits{60, 300, 900, 3600, 21600, 86400, 86400, 86400};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const auto settings = record(std::unexpected(GitError::timed_out()));
        ASSERT_EQ(settings.consecutive_failures, i + 1);
        ASSERT_TRUE(settings.last_failure_ts.has_value());
        EXPECT_EQ(settings.next_retry_after_ts,
                  vornery::timestamp_plus(*settings.last_failure_ts, waits[i]))
            << "failure " << i + 1;
        EXPECT_EQ(settings.state, SyncState::Enabled);
    }
}

TEST(RecordSyncOutcome, FailureCountSaturates) {
    for (const std::uint32_t start : {kMax - 1, kMax}) {
        TempHome home;
        auto before = busy_record();
        before.consecutive_failures = start;
        save(before);
        const auto settings = record(std::unexpected(GitError::failed("fatal: x\n")));
        EXPECT_EQ(settings.consecutive_failures, kMax) << "from " << start;
        ASSERT_TRUE(settings.last_failure_ts.has_value());
        EXPECT_EQ(settings.next_retry_after_ts,
                  vornery::timestamp_plus(*settings.last_failure_ts, 86400));
    }
}

TEST(RecordSyncOutcome, MissingRepositorySwitchesToFailingAndKeepsCounters) {
    TempHome home;
    const auto before = busy_record();
    save(before);
    const auto settings =
        record(std::unexpected(GitError::failed("remote: Repository not found.\n")));

    auto expected = before;
    expected.state = SyncState::Failing;
    expected.last_failure_reason = "remote-404";
    expected.last_failure_ts = settings.last_failure_ts;
    EXPECT_NE(settings.last_failure_ts, before.last_failure_ts);
    EXPECT_EQ(settings, expected);
}

TEST(RecordSyncOutcome, SuccessClearsFailuresAndKeepsStateAndAborts) {
    for (const auto state : {SyncState::Enabled, SyncState::Failing}) {
        TempHome home;
        auto before = busy_record();
        before.state = state;
        save(before);
        sync::record_sync_outcome(Outcome("Everything up-to-date"));

        auto expected = before;
        expected.consecutive_failures = 0;
        expected.last_failure_ts.reset();
        expected.last_failure_reason.reset();
        expected.next_retry_after_ts.reset();
        EXPECT_EQ(vornery::load_sync_settings(), expected);
    }
}

TEST(RecordSyncOutcome, KeepsTheRestOfTheSettingsDocument) {
    TempHome home;
    const auto path = vornery::settings_path();
    vorn::test::write_file(path, R"({"editor":{"theme":"dark","sizes":[1,2.5]},)"
                                 R"("sync":{"state":"enabled","remote_url":"/srv/r.git"},)"
                                 R"("zeta":null})");
    sync::record_sync_outcome(std::unexpected(GitError::timed_out()));
    sync::count_aborted_rebase();
    sync::record_sync_outcome(std::unexpected(GitError::failed("remote: Repository gone")));

    const auto document = nlohmann::ordered_json::parse(vorn::test::read_file(path));
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"editor", "sync", "zeta"}));
    EXPECT_EQ(document["editor"],
              nlohmann::ordered_json::parse(R"({"theme":"dark","sizes":[1,2.5]})"));
    EXPECT_TRUE(document["zeta"].is_null());

    const auto settings = vornery::load_sync_settings();
    EXPECT_EQ(settings.state, SyncState::Failing);
    EXPECT_EQ(settings.consecutive_failures, 1U);
    EXPECT_EQ(settings.recovered_aborts, 1U);
    EXPECT_EQ(settings.remote_url, "/srv/r.git");
}

}  // namespace

namespace {

// One outage seen by syncs that ran at the same time is counted once: a failure
// meeting one counted since its sync read the record leaves the record alone.
// Syncs one after the other count each failure, within the same second too.
TEST(RecordSyncOutcomeUnlessCounted, AnOutageSeenByOverlappingSyncsCountsOnce) {
    struct Case {
        const char* label;
        std::uint32_t failures_before;
        std::optional<std::string> last_failure_ts;
        sync::FailureMark began;
        std::uint32_t failures_after;
    };
    const std::string earlier = "2024-05-01T12:00:00Z";
    const std::string later = "2024-05-01T12:00:05Z";
    const std::vector<Case> cases{
        {"no failure on record", 0, std::nullopt, {0, std::nullopt}, 1},
        {"a failure from before this sync began", 1, earlier, {1, earlier}, 2},
        {"a failure recorded since this sync began", 1, later, {0, std::nullopt}, 1},
        {"another failure recorded since, in the same second", 2, later, {1, later}, 2},
        {"the sync before, in the same second as this one", 1, later, {1, later}, 2},
        // A success cleared the count: whatever the old time says, this one counts.
        {"a cleared record keeps an old time", 0, later, {1, earlier}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempHome home;
        SyncSettings settings = enabled("/srv/remote.git");
        settings.consecutive_failures = c.failures_before;
        settings.last_failure_ts = c.last_failure_ts;
        save(settings);
        const bool counted = sync::record_sync_outcome_unless_counted(
            std::unexpected(GitError::timed_out()), c.began);
        const auto after = vornery::load_sync_settings();
        EXPECT_EQ(after.consecutive_failures, c.failures_after);
        EXPECT_EQ(counted, c.failures_after > c.failures_before);
        if (!counted) {
            EXPECT_EQ(after, settings) << "a failure not counted changes nothing";
        }
    }
    // Successes and a missing repository are recorded whatever came before.
    TempHome home;
    SyncSettings settings = enabled("/srv/remote.git");
    settings.consecutive_failures = 1;
    settings.last_failure_ts = later;
    save(settings);
    EXPECT_FALSE(sync::record_sync_outcome_unless_counted(Outcome("ok"), {0, std::nullopt}));
    EXPECT_EQ(vornery::load_sync_settings().consecutive_failures, 0U);
}

}  // namespace
