// Timestamps as the store writes them: RFC 3339, UTC, whole seconds, "Z" (20
// characters).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::common::vornery {

[[nodiscard]] std::string now_timestamp();
// The text `seconds` later, in UTC; the text unchanged when it is no RFC 3339 date-time.
[[nodiscard]] std::string timestamp_plus(std::string_view timestamp, std::int64_t seconds);
// The UTC timestamp text of a point in time (fraction dropped).
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point when);

}  // namespace vorn::common::vornery
