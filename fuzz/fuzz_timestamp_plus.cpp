// timestamp_plus against a reader and writer of RFC 3339 texts of this file's own:
// a text that parses comes back as the 20-character UTC form of the moment plus
// the seconds (while that stays within the four-digit years), anything else
// comes back unchanged.
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vorn::fuzz::require;

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as the end of the previous year, which puts the leap day last:
    // 2000-02-29 belongs to counting year 1999.
    year -= month <= 2 ? 1 : 0;
    // Integer division truncates towards zero, so negative years are shifted to round down: -1
    // becomes -400 / 400 = -1, leaving year_of_era at 399 rather than negative.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Months run from March as 0, and (153 * m + 2) / 5 gives the days before month m: 31 for
    // April (m = 1), 61 for May (m = 2).
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the distance from 0000-03-01 to the epoch. For 1970-01-01 the era is 4 and
    // day_of_era is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t days) {
    days += 719468;
    // Rounds down for days before 0000-03-01, as the forward conversion does for years.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The corrections take out the leap days before dividing. The last day of an era, 146096,
    // becomes 146096 - 100 + 4 - 1 = 145999 and gives year 399, where a plain division by 365
    // would give 400.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month formula above: day_of_year 31 gives mp 1, and the next line gives day 1,
    // so April 1.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted into the previous year, so one is added back.
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool leap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table directly.
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Text that is too short counts as no number, which lets callers ask for fixed columns without
    // checking the length first.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

bool is(std::string_view text, std::size_t at, std::string_view allowed) {
    // A position past the end is simply no match, so callers may probe beyond the text.
    return at < text.size() && allowed.find(text[at]) != std::string_view::npos;
}

// RFC 3339 date-time (with the lower-case and space separators it permits, and a
// leap second counted into the next minute) as seconds since the epoch.
std::optional<std::int64_t> epoch_seconds(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // Once this passes, the text holds at least 19 characters, with every field at its fixed
    // column.
    if (!year || !month || !day || !hour || !minute || !second || !is(text, 4, "-") ||
        !is(text, 7, "-") || !is(text, 10, "Tt ") || !is(text, 13, ":") || !is(text, 16, ":")) {
        return std::nullopt;
    }
    // The month is tested before days_in_month is called, since the order of the || chain protects
    // its table. Second 60 is accepted in any minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (is(text, at, ".")) {
        ++at;
        const std::size_t first_digit = at;
        // Fraction digits are skipped, not rounded, so .999 adds nothing. A dot without a digit is
        // refused below.
        while (is(text, at, "0123456789")) {
            ++at;
        }
        if (at == first_digit) {
            return std::nullopt;
        }
    }
    std::int64_t offset = 0;
    // Both zone forms must end exactly at the end of the text, so trailing characters make it
    // unparsable.
    if (at + 1 == text.size() && is(text, at, "Zz")) {
        offset = 0;
    } else if (at + 6 == text.size() && is(text, at, "+-") && is(text, at + 3, ":")) {
        const auto offset_hours = digits(text, at + 1, 2);
        const auto offset_minutes = digits(text, at + 4, 2);
        if (!offset_hours || !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) {
            return std::nullopt;
        }
        // The LL factors make the arithmetic signed, which the factor -1 needs because the fields
        // are unsigned.
        offset = (text[at] == '-' ? -1 : 1) * (*offset_hours * 3600LL + *offset_minutes * 60LL);
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00Z. Second 60 just adds
    // up, so 23:59:60Z is the next midnight.
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600LL + *minute * 60LL +
           *second - offset;
}

std::string two(unsigned value) {
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::string utc_text(std::int64_t seconds) {
    // Rounds down so that of_day stays within 0 to 86399: second -1 is day -1 with of_day 86399,
    // printed as 23:59:59.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const auto of_day = static_cast<unsigned>(seconds - days * 86400);
    const Civil date = civil_from_days(days);
    // The caller keeps the moment between kEarliest and kLatest, so the year is 0 to 9999 and
    // splits into two pairs of digits.
    const auto year = static_cast<unsigned>(date.year);
    return two(year / 100) + two(year % 100) + "-" + two(date.month) + "-" + two(date.day) + "T" +
           two(of_day / 3600) + ":" + two(of_day / 60 % 60) + ":" + two(of_day % 60) + "Z";
}

// Both bounds are inclusive and in UTC. An offset can carry a valid text past them:
// 0000-01-01T00:00:00+01:00 lies an hour before kEarliest.
const std::int64_t kEarliest = days_from_civil(0, 1, 1) * 86400;
const std::int64_t kLatest = days_from_civil(9999, 12, 31) * 86400 + 86399;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) {
        return 0;
    }
    // Eight bytes of seconds, then the text. The first byte picks between small
    // offsets (days either way) and the whole 64-bit range.
    std::int64_t seconds = 0;
    // Copied bytewise because data + 1 need not be aligned for a 64-bit read.
    std::memcpy(&seconds, data + 1, sizeof seconds);
    if ((data[0] & 1) == 0) {
        // The remainder keeps its sign, so the result is less than 40 days in either direction.
        seconds %= 40LL * 86400;
    }
    const std::string_view text = vorn::fuzz::as_text(data + 9, size - 9);

    const std::string result = vorn::common::vornery::timestamp_plus(text, seconds);

    // The unchanged text is the default expectation; it is replaced only when the text parses and
    // the sum stays in range.
    std::string expected(text);
    if (const auto start = epoch_seconds(text)) {
        std::int64_t end = 0;
        // The overflow test comes first, so a wrapped sum is never compared with the bounds.
        if (!__builtin_add_overflow(*start, seconds, &end) && end >= kEarliest && end <= kLatest) {
            expected = utc_text(end);
        }
    }
    require(result == expected, "timestamp_plus gives the UTC text of the moment plus the seconds");
    if (result != text) {
        require(result.size() == 20 && result.back() == 'Z', "a changed text is the 20-char form");
    }
    return 0;
}
