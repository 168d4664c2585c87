// Timestamp texts: parsing RFC 3339, adding seconds, formatting in UTC.
#include "core/home/timestamp.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::common::vornery {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// One row of a table: timestamp_plus(text, seconds) has to give expected. Where the call cannot
// produce a result, expected repeats text exactly as written, with its offset and not converted to
// UTC.
struct PlusCase {
    const char* text;
    std::int64_t seconds;
    const char* expected;
};

TEST(TimestampPlus, AddsSecondsAcrossCalendarBoundaries) {
    // Most rows start 30 seconds before midnight, so adding 60 lands 30 seconds into the next day
    // and shows which day that is. February covers the leap rules: 2024 has a 29th, 2023 has none,
    // 2000 has one because it divides by 400, and 1900 has none because it divides by 100 but not
    // by 400. 366 * 86400 seconds span the whole leap year 2024.
    const std::vector<PlusCase> cases = {
        {"2024-05-01T12:34:56Z", 60, "2024-05-01T12:35:56Z"},
        {"2024-05-01T23:59:30Z", 60, "2024-05-02T00:00:30Z"},
        {"2024-04-30T23:59:30Z", 60, "2024-05-01T00:00:30Z"},
        {"2024-01-31T23:59:30Z", 60, "2024-02-01T00:00:30Z"},
        {"2023-12-31T23:59:30Z", 60, "2024-01-01T00:00:30Z"},
        {"2024-02-28T23:59:30Z", 60, "2024-02-29T00:00:30Z"},
        {"2024-02-29T23:59:30Z", 60, "2024-03-01T00:00:30Z"},
        {"2023-02-28T23:59:30Z", 60, "2023-03-01T00:00:30Z"},
        {"2000-02-28T23:59:30Z", 60, "2000-02-29T00:00:30Z"},
        {"1900-02-28T23:59:30Z", 60, "1900-03-01T00:00:30Z"},
        {"2024-03-01T00:00:00Z", -1, "2024-02-29T23:59:59Z"},
        {"1970-01-01T00:00:00Z", -1, "1969-12-31T23:59:59Z"},
        {"2024-01-01T00:00:00Z", 366 * 86400, "2025-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00Z", 0, "2024-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_plus(c.text, c.seconds), c.expected) << c.text << " + " << c.seconds;
    }
}

TEST(TimestampPlus, AcceptsOtherRfc3339FormsAndAnswersInUtc) {
    // An offset is subtracted to reach UTC, which can change the day: 00:30 at +01:00 is 23:30 the
    // day before, and 20:00 at -05:30 is 01:30 the day after. For the last row, 23:59:60.5 counts
    // as 00:00:00.5 on January 1st; one second less is 23:59:59.5, and dropping the fraction
    // leaves 23:59:59.
    const std::vector<PlusCase> cases = {
        {"2024-05-01t12:34:56z", 0, "2024-05-01T12:34:56Z"},
        {"2024-05-01 12:34:56Z", 0, "2024-05-01T12:34:56Z"},
        {"2024-01-01T00:30:00+01:00", 0, "2023-12-31T23:30:00Z"},
        {"2023-12-31T20:00:00-05:30", 0, "2024-01-01T01:30:00Z"},
        {"2024-05-01T12:34:56+00:00", 60, "2024-05-01T12:35:56Z"},
        {"2024-05-01T12:34:56-00:00", 0, "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56+23:59", 0, "2024-04-30T12:35:56Z"},
        // The fraction is dropped after the addition, never rounded up.
        {"2024-05-01T12:34:56.999Z", 0, "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56.5Z", 1, "2024-05-01T12:34:57Z"},
        {"2024-05-01T12:34:56.5Z", -1, "2024-05-01T12:34:55Z"},
        {"2024-05-01T12:34:56.123456789012+02:00", 0, "2024-05-01T10:34:56Z"},
        // A leap second is the first second of the following minute.
        {"2016-12-31T23:59:60Z", 0, "2017-01-01T00:00:00Z"},
        {"2016-12-31T23:59:60.5Z", -1, "2016-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_plus(c.text, c.seconds), c.expected) << c.text << " + " << c.seconds;
    }
}

TEST(TimestampPlus, ResultsBeyondFourDigitYearsLeaveTheTextUnchanged) {
    // The extreme addends would overflow 64-bit arithmetic if they were added to a large time
    // without a check.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The limit applies to the UTC result, not to the year as written: 0000-01-01T00:30:00+01:00
    // falls in the year before 0000 once converted, so it comes back as it was even with nothing
    // added. The 2024 rows show that an excessive sum is not clamped to the nearest end of the
    // range.
    const std::vector<PlusCase> cases = {
        {"9999-12-31T23:59:59Z", 0, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:58Z", 1, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59Z", 1, "9999-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00Z", 0, "0000-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", -1, "0000-01-01T00:00:00Z"},
        {"0000-01-01T00:30:00+01:00", 0, "0000-01-01T00:30:00+01:00"},
        {"9999-12-31T23:30:00-01:00", 0, "9999-12-31T23:30:00-01:00"},
        {"2024-05-01T12:34:56Z", kMax, "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56Z", kMin, "2024-05-01T12:34:56Z"},
        {"9999-12-31T23:59:59+23:59", kMax, "9999-12-31T23:59:59+23:59"},
        {"0000-01-01T00:00:00-23:59", kMin, "0000-01-01T00:00:00-23:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_plus(c.text, c.seconds), c.expected) << c.text << " + " << c.seconds;
    }
}

TEST(TimestampPlus, TextThatIsNoDateTimeIsReturnedUnchanged) {
    // Several rows sit just past a limit that the tables above accept: second 61 where 60 passes,
    // offset +24:00 where +23:59 passes, and February 29th in a year without one.
    const std::vector<std::string> texts = {
        "",
        "not a date",
        "2024-05-01",
        "2024-05-01T12:34:56",
        "2024-05-01T12:34Z",
        "2024-13-01T00:00:00Z",
        "2024-00-10T00:00:00Z",
        "2024-05-00T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-05-01T24:00:00Z",
        "2024-05-01T12:60:00Z",
        "2024-05-01T12:34:61Z",
        "2024-05-01T12:34:56.Z",
        "2024-05-01T12:34:56,5Z",
        "2024-05-01T12:34:56+0100",
        "2024-05-01T12:34:56+01",
        "2024-05-01T12:34:56+24:00",
        "2024-05-01T12:34:56+01:60",
        "2024-05-01T12:34:56ZZ",
        "2024-05-01T12:34:56Z ",
        " 2024-05-01T12:34:56Z",
        "2024-5-01T12:34:56Z",
        "2024/05/01T12:34:56Z",
        "2024-05-01X12:34:56Z",
        "+2024-05-01T12:34:56Z",
        "12024-05-01T12:34:56Z",
        "2024-05-01T-1:34:56Z",
    };
    for (const auto& text : texts) {
        // Adding 60 rather than 0 matters: a text wrongly accepted would come back a minute later,
        // while 0 could return it looking untouched.
        EXPECT_EQ(timestamp_plus(text, 60), text);
    }
}

TEST(FormatTimestamp, WholeSecondsInUtc) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(format_timestamp(epoch), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_timestamp(epoch + 999ms), "1970-01-01T00:00:00Z");
    // Times before the epoch round down, not towards zero: -1 ms belongs to the second that starts
    // at 23:59:59.
    EXPECT_EQ(format_timestamp(epoch - 1ms), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_timestamp(epoch + 1714566896s), "2024-05-01T12:34:56Z");
}

TEST(NowTimestamp, IsTheCurrentTimeAsTimestampText) {
    // The current time cannot be predicted, so it is bracketed by two readings. Texts of this
    // fixed width sort in time order, which lets plain string comparison stand for comparing
    // times.
    const auto before = format_timestamp(system_clock::now());
    const auto now = now_timestamp();
    const auto after = format_timestamp(system_clock::now());
    ASSERT_EQ(now.size(), 20U);
    EXPECT_EQ(timestamp_plus(now, 0), now);
    // Equality is allowed because the readings often fall within the same second.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace vorn::common::vornery
