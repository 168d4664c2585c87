// Private: UTF-8 text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence (maximal subpart) becomes U+FFFD.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);
// The code point at the front of valid UTF-8 and its length in bytes.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
[[nodiscard]] CodePoint next_code_point(std::string_view valid_utf8);
void append_utf8(std::string& out, char32_t code_point);

[[nodiscard]] bool is_unicode_whitespace(char32_t code_point);
// Trims Unicode white space from both ends of valid UTF-8.
[[nodiscard]] std::string_view trim(std::string_view valid_utf8);
[[nodiscard]] std::string_view trim_end(std::string_view valid_utf8);
// The text before the first line feed.
[[nodiscard]] std::string_view first_line(std::string_view text);
// The names of a NUL-separated listing (git's "-z"), empty ones left out.
[[nodiscard]] std::vector<std::string> nul_separated_names(std::string_view listing);
// The parts of `text` between each `separator`; none after a final one.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);
// Number of Unicode scalar values of valid UTF-8.
[[nodiscard]] std::size_t scalar_count(std::string_view valid_utf8);
// The first `count` scalar values of valid UTF-8.
[[nodiscard]] std::string_view scalar_prefix(std::string_view valid_utf8, std::size_t count);
// Lower-cases valid UTF-8 by Unicode's full case mapping, code point by code point:
// capital sigma always becomes the small sigma, never its final form.
[[nodiscard]] std::string to_lower(std::string_view valid_utf8);
// Valid UTF-8 in Unicode's canonical decomposition (NFD): the form in which text
// that differs only in how its characters are composed ("\u00E9" and "e\u0301")
// is one and the same.
[[nodiscard]] std::string to_nfd(std::string_view valid_utf8);

// False for what does not show as itself: controls, format characters, surrogates,
// private use, unassigned code points, and every space or separator but U+0020.
[[nodiscard]] bool is_printable(char32_t code_point);
// `text` between double quotes with quotes, backslashes and what is not printable
// escaped; the result is valid UTF-8 on one line whatever `text` holds.
[[nodiscard]] std::string quoted(std::string_view text);

// A remote URL fit to be shown: the password of a "scheme://user:password@host"
// URL becomes "***", and so does the user of an http(s) URL that has no password,
// where hosting services take a token ("https://<token>@host/..."). An ssh user
// such as "git" stays; anything else comes back unchanged.
[[nodiscard]] std::string redact_url_secrets(std::string_view url);
// `message` with each URL in it as redact_url_secrets shows it: git names the
// user of a web URL in what it says ("could not read Password for
// 'https://<token>@host'"). A URL ends at white space or a quote.
[[nodiscard]] std::string redact_url_secrets_in(std::string_view message);

}  // namespace vorn::common::text
