#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>

namespace vorn::common::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the longest valid prefix of a sequence starting at `bytes[0]`, and the
// full length it would need; equal lengths mean a whole valid sequence.
struct SequenceScan {
    std::size_t valid;
    std::size_t needed;
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Needs at least one byte. A byte that cannot start a sequence gives {0, 1}, so the two lengths
// differ for every kind of bad input, and callers test only that. The bounds on the second byte do
// the work that the lead byte alone cannot: they shut out overlong forms, surrogates and values
// past the end of Unicode.
SequenceScan scan_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return {1, 1};
    }
    std::size_t needed = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        needed = 3;
        if (lead == 0xE0) {
            // A lower second byte would be an overlong form: E0 80 80 would spell U+0000 in three
            // bytes. F0 gets the same treatment below with 0x90.
            second_low = 0xA0;
        } else if (lead == 0xED) {
            second_high = 0x9F;  // no surrogates
        }
    } else if (in_range(lead, 0xF0, 0xF4)) {
        needed = 4;
        if (lead == 0xF0) {
            second_low = 0x90;
        } else if (lead == 0xF4) {
            second_high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        // Continuation bytes (80 to BF), C0 and C1 (which could only begin overlong ASCII) and F5
        // to FF start nothing.
        return {0, 1};
    }
    std::size_t valid = 1;
    // Input that ends in mid-sequence leaves the loop with valid below needed, the same result as
    // a wrong byte.
    while (valid < needed && valid < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[valid]);
        const bool ok =
            valid == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!ok) {
            break;
        }
        ++valid;
    }
    return {valid, needed};
}

// The shapes that the generated tables below are written in.
struct CodeRange {
    char32_t first;
    char32_t last;
};

// Code points from first to last, taken every step, move by delta to their lower case. With first
// 0x100, step 2 and delta 1, 0x100 becomes 0x101 while 0x101 stays as it is. The step must not be
// zero, since append_lower divides by it.
struct LowerRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t step;
};

// A lower case written out as text, for mappings that one added delta cannot express. These
// entries win over LowerRange.
struct LowerExpansion {
    char32_t code_point;
    std::string_view lower_utf8;
};

struct CombiningRange {
    char32_t first;
    char32_t last;
    std::uint8_t combining_class;
};

// The text must be the full decomposition: append_decomposed copies its code points out and does
// not look them up again.
struct Decomposition {
    char32_t code_point;
    std::string_view nfd_utf8;
};

#include "core/base/unicode_data.inc"

// The lookups are binary searches, so a table out of order would miss entries silently; these
// checks stop the build instead.
static_assert(std::ranges::is_sorted(kNotPrintable, {}, &CodeRange::first));
static_assert(std::ranges::is_sorted(kLowerRanges, {}, &LowerRange::first));
static_assert(std::ranges::is_sorted(kLowerExpansions, {}, &LowerExpansion::code_point));
static_assert(std::ranges::is_sorted(kCombiningRanges, {}, &CombiningRange::first));
static_assert(std::ranges::is_sorted(kDecompositions, {}, &Decomposition::code_point));

// Below the first of these, nothing decomposes and nothing combines.
constexpr char32_t kFirstDecomposed = kDecompositions.front().code_point;
// combining_class answers 0 for everything below kFirstDecomposed without a search, which is right
// only while no combining range starts that low.
static_assert(kFirstDecomposed < kCombiningRanges.front().first);

// Past this, no code point changes case: most of the code space skips the searches.
constexpr char32_t kLastLowerCased = [] {
    char32_t last = 0;
    // Either table may hold the highest entry, so both count. append_lower copies anything above
    // the result unchanged.
    for (const auto& range : kLowerRanges) {
        last = std::max(last, range.last);
    }
    for (const auto& expansion : kLowerExpansions) {
        last = std::max(last, expansion.code_point);
    }
    return last;
}();

// The range with the greatest first code point not above `code_point`, if any.
template <typename Range, std::size_t Size>
const Range* range_at(const std::array<Range, Size>& ranges, char32_t code_point) {
    // upper_bound finds the first range that starts after the code point, so the one before it is
    // the only candidate, provided ranges do not overlap. For ranges 10-20 and 30-40, 25 picks
    // 10-20 and is then refused because it lies past 20.
    const auto after = std::ranges::upper_bound(ranges, code_point, {}, &Range::first);
    if (after == ranges.begin()) {
        return nullptr;
    }
    const Range& range = *std::prev(after);
    return code_point <= range.last ? &range : nullptr;
}

void append_lower(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(
            code_point >= U'A' && code_point <= U'Z' ? code_point + (U'a' - U'A') : code_point));
        return;
    }
    if (code_point > kLastLowerCased) {
        append_utf8(out, code_point);
        return;
    }
    const auto expansion =
        std::ranges::lower_bound(kLowerExpansions, code_point, {}, &LowerExpansion::code_point);
    if (expansion != kLowerExpansions.end() && expansion->code_point == code_point) {
        out += expansion->lower_utf8;
        return;
    }
    const auto* range = range_at(kLowerRanges, code_point);
    if (range != nullptr && (code_point - range->first) % range->step == 0) {
        // The sum is done signed because delta may be negative.
        code_point = static_cast<char32_t>(static_cast<std::int32_t>(code_point) + range->delta);
    }
    append_utf8(out, code_point);
}

std::uint8_t combining_class(char32_t code_point) {
    if (code_point < kFirstDecomposed) {
        return 0;
    }
    const auto* range = range_at(kCombiningRanges, code_point);
    return range == nullptr ? 0 : range->combining_class;
}

// Hangul syllables decompose by arithmetic rather than by table.
constexpr char32_t kHangulFirst = 0xAC00;
constexpr char32_t kHangulLast = 0xD7A3;
constexpr char32_t kHangulLeading = 0x1100;
constexpr char32_t kHangulVowel = 0x1161;
// One below the first trailing consonant: a trailing index of 0 means the syllable has none, so
// real ones start at 0x11A8.
constexpr char32_t kHangulTrailing = 0x11A7;
constexpr char32_t kHangulVowels = 21;
constexpr char32_t kHangulTrailings = 28;

void append_decomposed(std::u32string& out, char32_t code_point) {
    if (code_point < kFirstDecomposed) {
        out.push_back(code_point);
        return;
    }
    if (code_point >= kHangulFirst && code_point <= kHangulLast) {
        // Syllables are numbered by leading consonant, then vowel, then trailing consonant. U+D55C
        // has index 10588: 10588 / 588 is 18, giving U+1112; the remainder 4 / 28 is 0, giving
        // U+1161; 10588 % 28 is 4, giving U+11AB.
        const char32_t index = code_point - kHangulFirst;
        out.push_back(kHangulLeading + index / (kHangulVowels * kHangulTrailings));
        out.push_back(kHangulVowel + index % (kHangulVowels * kHangulTrailings) / kHangulTrailings);
        if (index % kHangulTrailings != 0) {
            out.push_back(kHangulTrailing + index % kHangulTrailings);
        }
        return;
    }
    const auto found =
        std::ranges::lower_bound(kDecompositions, code_point, {}, &Decomposition::code_point);
    if (found == kDecompositions.end() || found->code_point != code_point) {
        out.push_back(code_point);
        return;
    }
    for (auto rest = found->nfd_utf8; !rest.empty();) {
        const auto part = next_code_point(rest);
        out.push_back(part.value);
        rest.remove_prefix(part.length);
    }
}

// Digits come out lowest first, hence the insertion at the front. The do-while makes zero "0"
// rather than nothing; 31 gives "1f".
std::string hex(std::uint32_t value) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return out;
}

// The backslash is escaped too, so that a literal \n in the text cannot be mistaken for an escaped
// newline.
void append_escaped(std::string& out, char32_t code_point) {
    switch (code_point) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\0':
            out += "\\0";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        default:
            break;
    }
    if (is_printable(code_point)) {
        append_utf8(out, code_point);
    } else {
        out += "\\u{" + hex(code_point) + "}";
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto scan = scan_sequence(bytes);
        if (scan.valid != scan.needed) {
            return false;
        }
        bytes.remove_prefix(scan.valid);
    }
    return true;
}

// Each broken sequence becomes one U+FFFD, however many of its bytes were good: E2 82 41 gives
// U+FFFD and then "A", as the 41 is scanned afresh. The result is valid UTF-8 and may be longer
// than the input, since one bad byte turns into three.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto scan = scan_sequence(bytes);
        if (scan.valid == scan.needed) {
            out.append(bytes.substr(0, scan.valid));
            bytes.remove_prefix(scan.valid);
        } else {
            append_utf8(out, kReplacement);
            // A byte that starts nothing has a valid length of 0; dropping one byte regardless
            // keeps the loop moving.
            bytes.remove_prefix(scan.valid == 0 ? 1 : scan.valid);
        }
    }
    return out;
}

// Reads the length from the lead byte alone and checks neither the bytes nor the size, so the
// input must be non-empty and valid. E2 82 AC yields 0x2000 | 0x80 | 0x2C, which is U+20AC, with
// length 3.
CodePoint next_code_point(std::string_view valid_utf8) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(valid_utf8[i]));
    };
    const char32_t lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    if (lead < 0xE0) {
        return {((lead & 0x1FU) << 6U) | (byte(1) & 0x3FU), 2};
    }
    if (lead < 0xF0) {
        return {((lead & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU), 3};
    }
    return {((lead & 0x07U) << 18U) | ((byte(1) & 0x3FU) << 12U) | ((byte(2) & 0x3FU) << 6U) |
                (byte(3) & 0x3FU),
            4};
}

// Expects a scalar value and does not check for surrogates or values above U+10FFFF. U+00E9
// becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t code_point) {
    const auto put = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0U | (code_point >> 6U));
        put(0x80U | (code_point & 0x3FU));
    } else if (code_point < 0x10000) {
        put(0xE0U | (code_point >> 12U));
        put(0x80U | ((code_point >> 6U) & 0x3FU));
        put(0x80U | (code_point & 0x3FU));
    } else {
        put(0xF0U | (code_point >> 18U));
        put(0x80U | ((code_point >> 12U) & 0x3FU));
        put(0x80U | ((code_point >> 6U) & 0x3FU));
        put(0x80U | (code_point & 0x3FU));
    }
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Walks forward, because next_code_point decodes only from a lead byte, and remembers where the
// last non-space ended. Text that is all whitespace, or empty, leaves end at 0 and gives an empty
// view.
std::string_view trim_end(std::string_view valid_utf8) {
    std::size_t end = 0;
    std::size_t position = 0;
    while (position < valid_utf8.size()) {
        const auto code_point = next_code_point(valid_utf8.substr(position));
        position += code_point.length;
        if (!is_unicode_whitespace(code_point.value)) {
            end = position;
        }
    }
    return valid_utf8.substr(0, end);
}

std::string_view trim(std::string_view valid_utf8) {
    while (!valid_utf8.empty()) {
        const auto code_point = next_code_point(valid_utf8);
        if (!is_unicode_whitespace(code_point.value)) {
            break;
        }
        valid_utf8.remove_prefix(code_point.length);
    }
    return trim_end(valid_utf8);
}

// Without a newline the whole text is returned; a '\r' before the newline stays.
std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find('\n'));
}

std::size_t scalar_count(std::string_view valid_utf8) {
    std::size_t count = 0;
    for (const char byte : valid_utf8) {
        // Every scalar value has exactly one byte that is not a continuation byte.
        if ((static_cast<unsigned char>(byte) & 0xC0U) != 0x80U) {
            ++count;
        }
    }
    return count;
}

// Cuts only between code points, so the result stays valid UTF-8, though a letter may lose a
// combining mark that follows it. A count beyond the text returns all of it.
std::string_view scalar_prefix(std::string_view valid_utf8, std::size_t count) {
    std::size_t position = 0;
    for (std::size_t taken = 0; taken < count && position < valid_utf8.size(); ++taken) {
        position += next_code_point(valid_utf8.substr(position)).length;
    }
    return valid_utf8.substr(0, position);
}

// Each code point is mapped on its own, without regard to its neighbours or to any locale.
std::string to_lower(std::string_view valid_utf8) {
    std::string out;
    out.reserve(valid_utf8.size());
    while (!valid_utf8.empty()) {
        const auto code_point = next_code_point(valid_utf8);
        valid_utf8.remove_prefix(code_point.length);
        append_lower(out, code_point.value);
    }
    return out;
}

// Works on the whole text as code points, since marks from separate input characters may have to
// change places, and encodes only at the end.
std::string to_nfd(std::string_view valid_utf8) {
    std::u32string decomposed;
    decomposed.reserve(valid_utf8.size());
    while (!valid_utf8.empty()) {
        const auto code_point = next_code_point(valid_utf8);
        valid_utf8.remove_prefix(code_point.length);
        append_decomposed(decomposed, code_point.value);
    }
    // Canonical order: each run of combining marks sorted by class, stably.
    const auto is_starter = [](char32_t c) { return combining_class(c) == 0; };
    // Skips starters (class 0) to the next mark, then sorts up to the following starter. An acute
    // (class 230) before a dot below (class 220) swaps with it, so both typing orders compare
    // equal. Marks of one class must keep their order, as it carries meaning. At the end of the
    // text both iterators meet and the sort does nothing.
    for (auto run = decomposed.begin(); run != decomposed.end();) {
        run = std::find_if_not(run, decomposed.end(), is_starter);
        const auto run_end = std::find_if(run, decomposed.end(), is_starter);
        std::stable_sort(run, run_end, [](char32_t a, char32_t b) {
            return combining_class(a) < combining_class(b);
        });
        run = run_end;
    }
    std::string out;
    out.reserve(decomposed.size());
    for (const auto code_point : decomposed) {
        append_utf8(out, code_point);
    }
    return out;
}

bool is_printable(char32_t code_point) {
    return range_at(kNotPrintable, code_point) == nullptr;
}

// Bytes that are no UTF-8 still show, one \x{..} each, so that nothing is lost.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto scan = scan_sequence(text);
        if (scan.valid == scan.needed) {
            append_escaped(out, next_code_point(text).value);
            text.remove_prefix(scan.valid);
        } else {
            out += "\\x{" + hex(static_cast<unsigned char>(text.front())) + "}";
            // One byte at a time, unlike decode_lossy, so the good start of a broken sequence is
            // shown as well: E2 82 prints as \x{e2}\x{82}, the 82 failing its own scan on the next
            // turn.
            text.remove_prefix(1);
        }
    }
    out += "\"";
    return out;
}

namespace {

// A letter, then letters, digits, '+', '-' or '.', as URL syntax has it. Text that merely contains
// "://" after something else is thereby not treated as a URL.
bool is_url_scheme(std::string_view scheme) {
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (scheme.empty() || !is_alpha(scheme.front())) {
        return false;
    }
    for (const char c : scheme) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string redact_url_secrets(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !is_url_scheme(url.substr(0, scheme_end))) {
        return std::string(url);
    }
    const auto scheme = to_lower(url.substr(0, scheme_end));
    const bool web = scheme == "http" || scheme == "https";
    const std::size_t authority_start = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority_start);
    const auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : authority_end - authority_start);
    // The last '@' ends the user part: a password typed with a raw '@' stays hidden whole.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    const auto colon = authority.substr(0, at).find(':');
    const bool has_password = colon != std::string_view::npos && colon + 1 != at;
    if (has_password) {
        std::string shown(url.substr(0, authority_start + colon + 1));
        shown += "***";
        shown += url.substr(authority_start + at);
        return shown;
    }
    // Without a password, the user part of a web URL is the token itself.
    const auto user_end = colon == std::string_view::npos ? at : colon;
    if (!web || user_end == 0) {
        return std::string(url);
    }
    std::string shown(url.substr(0, authority_start));
    shown += "***";
    shown += url.substr(authority_start + user_end);
    return shown;
}

std::string redact_url_secrets_in(std::string_view message) {
    constexpr std::string_view kUrlEnds = " \t\r\n'\"<>`";
    std::string shown;
    std::size_t done = 0;
    for (auto marker = message.find("://"); marker != std::string_view::npos;
         marker = message.find("://", marker + 3)) {
        auto start = marker;
        while (start > done && is_url_scheme(message.substr(start - 1, marker - start + 1))) {
            --start;
        }
        if (start == marker) {
            continue;
        }
        auto end = message.find_first_of(kUrlEnds, marker);
        end = end == std::string_view::npos ? message.size() : end;
        shown += message.substr(done, start - done);
        shown += redact_url_secrets(message.substr(start, end - start));
        done = end;
        marker = std::max(marker, end > 3 ? end - 3 : 0);
    }
    shown += message.substr(done);
    return shown;
}

// Takes names ended or separated by NUL; the last may lack its NUL. Empty names are dropped, so
// "a", NUL, NUL, "b" gives just a and b.
std::vector<std::string> nul_separated_names(std::string_view listing) {
    std::vector<std::string> names;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        if (end != 0) {
            names.emplace_back(listing.substr(0, end));
        }
        // With no NUL left, the name took the whole rest; npos + 1 would wrap to 0 and the loop
        // would never end.
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    }
    return names;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return parts;
}

}  // namespace vorn::common::text
