// Timestamp texts: RFC 3339 in, "YYYY-MM-DDTHH:MM:SSZ" out.
#include "core/home/timestamp.hpp"

#include "core/home/vornery.hpp"

#include <optional>

namespace vorn::common::vornery {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Four-digit years only: beyond them the texts would no longer sort as times.
constexpr sys_seconds kEarliest{sys_days{std::chrono::year{0} / 1 / 1}};
constexpr sys_seconds kLatest{sys_days{std::chrono::year{9999} / 12 / 31} + hours{23} +
                              minutes{59} + seconds{59}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `count` ASCII digits at `at`; nullopt when any is missing.
std::optional<int> number_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool char_at(std::string_view text, std::size_t at, std::string_view allowed) {
    return at < text.size() && allowed.find(text[at]) != std::string_view::npos;
}

// The offset east of UTC that ends the text at `at`, or nullopt.
std::optional<minutes> parse_offset(std::string_view text, std::size_t at) {
    if (at + 1 == text.size() && char_at(text, at, "Zz")) {
        return minutes{0};
    }
    if (at + 6 != text.size() || !char_at(text, at, "+-") || !char_at(text, at + 3, ":")) {
        return std::nullopt;
    }
    const auto h = number_at(text, at + 1, 2);
    const auto m = number_at(text, at + 4, 2);
    if (!h || !m || *h > 23 || *m > 59) {
        return std::nullopt;
    }
    const minutes offset = hours{*h} + minutes{*m};
    return text[at] == '-' ? -offset : offset;
}

// full-date ("T" / "t" / " ") partial-time time-offset. A leap second (:60) is
// taken as the first second of the next minute; the fraction is dropped, which
// floors the time since a fraction only ever adds to it.
std::optional<sys_seconds> parse_rfc3339(std::string_view text) {
    const auto year = number_at(text, 0, 4);
    const auto month = number_at(text, 5, 2);
    const auto day = number_at(text, 8, 2);
    const auto hour = number_at(text, 11, 2);
    const auto minute = number_at(text, 14, 2);
    const auto second = number_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !char_at(text, 4, "-") ||
        !char_at(text, 7, "-") || !char_at(text, 10, "Tt ") || !char_at(text, 13, ":") ||
        !char_at(text, 16, ":")) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (char_at(text, at, ".")) {
        const std::size_t digits_start = ++at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
        }
        if (at == digits_start) {
            return std::nullopt;
        }
    }
    const auto offset = parse_offset(text, at);
    if (!offset) {
        return std::nullopt;
    }
    return sys_seconds{sys_days{date}} + hours{*hour} + minutes{*minute} + seconds{*second} -
           *offset;
}

std::string padded(int value, std::size_t width) {
    std::string digits = std::to_string(value);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// `when` must lie within the four-digit years.
std::string format_utc(sys_seconds when) {
    const auto day = std::chrono::floor<days>(when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{when - day};
    return padded(static_cast<int>(date.year()), 4) + "-" +
           padded(static_cast<int>(static_cast<unsigned>(date.month())), 2) + "-" +
           padded(static_cast<int>(static_cast<unsigned>(date.day())), 2) + "T" +
           padded(static_cast<int>(time.hours().count()), 2) + ":" +
           padded(static_cast<int>(time.minutes().count()), 2) + ":" +
           padded(static_cast<int>(time.seconds().count()), 2) + "Z";
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    const auto whole = std::chrono::floor<seconds>(when);
    if (whole < kEarliest) {
        return format_utc(kEarliest);
    }
    if (whole > kLatest) {
        return format_utc(kLatest);
    }
    return format_utc(whole);
}

std::string now_timestamp() {
    return format_timestamp(std::chrono::system_clock::now());
}

std::string timestamp_plus(std::string_view timestamp, std::int64_t seconds_to_add) {
    const auto start = parse_rfc3339(timestamp);
    if (!start) {
        return std::string(timestamp);
    }
    // Both bounds are small next to the 64-bit range, so neither difference overflows;
    // the sum is formed only once it is known to stay within the four-digit years.
    if (seconds_to_add > (kLatest - *start).count() ||
        seconds_to_add < (kEarliest - *start).count()) {
        return std::string(timestamp);
    }
    return format_utc(*start + seconds{seconds_to_add});
}

}  // namespace vorn::common::vornery
