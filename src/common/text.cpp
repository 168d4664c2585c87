/*
 * Text helpers over UTF-8 bytes: checking and repairing them, trimming, splitting, counting and
 * lower-casing them, hiding passwords in URLs, and turning file system paths into text. Untrusted
 * bytes go through scan_sequence, on which is_valid_utf8 and decode_lossy are both built. The
 * functions taking `valid_utf8` walk the text with next_code_point, which checks nothing, so
 * callers must validate or decode first. Views returned here point into the caller's buffer and
 * live no longer than it does. Path conversion has two builds, because a native path is UTF-16 on
 * Windows and plain bytes elsewhere.
 */
#include "common/text.hpp"

#include <array>
#include <cstdint>

namespace vorn::common::text {

namespace {

// U+FFFD, put in place of bytes that decode to nothing.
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

// Reads the lead byte for the length and for the limits of the second byte, then counts the bytes
// that fit. `bytes` must not be empty, since the lead is read unchecked. A sequence cut off by the
// end of input comes back with `valid` below `needed`, just like a malformed one.
SequenceScan scan_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) {
        return {1, 1};
    }
    std::size_t needed = 0;
    // Most leads accept any continuation byte second; the special cases below narrow these two
    // limits.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes, an overlong
    // form UTF-8 forbids.
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        needed = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong: E0 80 80 would spell U+0000 in
        // three bytes.
        if (lead == 0xE0) {
            second_low = 0xA0;
        } else if (lead == 0xED) {
            second_high = 0x9F;  // no surrogates
        }
    } else if (in_range(lead, 0xF0, 0xF4)) {
        needed = 4;
        // The same overlong rule for four bytes: below 0x90 the value would fit in three.
        if (lead == 0xF0) {
            second_low = 0x90;
        } else if (lead == 0xF4) {
            second_high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        // A stray continuation byte or an impossible lead. `valid` 0 against `needed` 1 keeps the
        // two unequal, so it reads as an error.
        return {0, 1};
    }
    std::size_t valid = 1;
    while (valid < needed && valid < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[valid]);
        const bool ok =
            valid == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        // The offending byte is not counted, so the caller scans it again as a possible lead: in
        // E2 82 41 the result is {2, 3} and 'A' survives.
        if (!ok) {
            break;
        }
        ++valid;
    }
    return {valid, needed};
}

// Simple lower-case mappings that are a fixed offset over a contiguous range.
struct RangeOffset {
    char32_t first;
    char32_t last;
    // Signed, because the Greek blocks from 0x1F08 on have their lower-case letters before the
    // capitals.
    std::int32_t offset;
};

// Ranges are split around code points that must not move: 0x00D7, the multiplication sign, sits
// between 0x00D6 and 0x00D8.
constexpr std::array kRangeOffsets{
    RangeOffset{U'A', U'Z', 32},        RangeOffset{0x00C0, 0x00D6, 32},
    RangeOffset{0x00D8, 0x00DE, 32},    RangeOffset{0x0388, 0x038A, 37},
    RangeOffset{0x0391, 0x03A1, 32},    RangeOffset{0x03A3, 0x03AB, 32},
    RangeOffset{0x0400, 0x040F, 80},    RangeOffset{0x0410, 0x042F, 32},
    RangeOffset{0x0531, 0x0556, 48},    RangeOffset{0x10A0, 0x10C5, 7264},
    RangeOffset{0x13A0, 0x13EF, 38864}, RangeOffset{0x1F08, 0x1F0F, -8},
    RangeOffset{0x1F18, 0x1F1D, -8},    RangeOffset{0x1F28, 0x1F2F, -8},
    RangeOffset{0x1F38, 0x1F3F, -8},    RangeOffset{0x1F48, 0x1F4D, -8},
    RangeOffset{0x1F68, 0x1F6F, -8},    RangeOffset{0x2160, 0x216F, 16},
    RangeOffset{0x24B6, 0x24CF, 26},    RangeOffset{0x2C00, 0x2C2F, 48},
    RangeOffset{0xFF21, 0xFF3A, 32},    RangeOffset{0x10400, 0x10427, 40},
    RangeOffset{0x104B0, 0x104D3, 40},  RangeOffset{0x10C80, 0x10CB2, 64},
    RangeOffset{0x118A0, 0x118BF, 32},  RangeOffset{0x1E900, 0x1E921, 34},
};

// Ranges where an upper-case letter at an even (or odd) code point is followed by
// its lower-case partner.
struct AlternatingRange {
    char32_t first;
    char32_t last;
};

// A range must start on an upper-case letter, because simple_lower judges case by the distance
// from `first`, not by the code point's own parity. In the range from 0x0139, that letter becomes
// 0x013A, while 0x013A, at distance 1, stays.
constexpr std::array kAlternatingRanges{
    AlternatingRange{0x0100, 0x012F}, AlternatingRange{0x0132, 0x0137},
    AlternatingRange{0x0139, 0x0148}, AlternatingRange{0x014A, 0x0177},
    AlternatingRange{0x0179, 0x017E}, AlternatingRange{0x01CD, 0x01DC},
    AlternatingRange{0x01DE, 0x01EF}, AlternatingRange{0x01F8, 0x021F},
    AlternatingRange{0x0222, 0x0233}, AlternatingRange{0x0246, 0x024F},
    AlternatingRange{0x0370, 0x0373}, AlternatingRange{0x03D8, 0x03EF},
    AlternatingRange{0x0460, 0x0481}, AlternatingRange{0x048A, 0x04BF},
    AlternatingRange{0x04C1, 0x04CE}, AlternatingRange{0x04D0, 0x052F},
    AlternatingRange{0x1E00, 0x1E95}, AlternatingRange{0x1EA0, 0x1EFF},
    AlternatingRange{0x2C80, 0x2CE3}, AlternatingRange{0xA640, 0xA66D},
    AlternatingRange{0xA680, 0xA69B}, AlternatingRange{0xA722, 0xA72F},
    AlternatingRange{0xA732, 0xA76F}, AlternatingRange{0xA77E, 0xA787},
    AlternatingRange{0xA790, 0xA793}, AlternatingRange{0xA796, 0xA7A9},
};

struct SingleMapping {
    // Also holds title-case digraphs: 0x01C4 and 0x01C5 both map to 0x01C6.
    char32_t upper;
    char32_t lower;
};

constexpr std::array kSingleMappings{
    SingleMapping{0x0178, 0x00FF}, SingleMapping{0x0181, 0x0253}, SingleMapping{0x0186, 0x0254},
    SingleMapping{0x0189, 0x0256}, SingleMapping{0x018A, 0x0257}, SingleMapping{0x018E, 0x01DD},
    SingleMapping{0x018F, 0x0259}, SingleMapping{0x0190, 0x025B}, SingleMapping{0x0193, 0x0260},
    SingleMapping{0x0194, 0x0263}, SingleMapping{0x0196, 0x0269}, SingleMapping{0x0197, 0x0268},
    SingleMapping{0x019C, 0x026F}, SingleMapping{0x019D, 0x0272}, SingleMapping{0x019F, 0x0275},
    SingleMapping{0x01A9, 0x0283}, SingleMapping{0x01AE, 0x0288}, SingleMapping{0x01B1, 0x028A},
    SingleMapping{0x01B2, 0x028B}, SingleMapping{0x01B7, 0x0292}, SingleMapping{0x01C4, 0x01C6},
    SingleMapping{0x01C5, 0x01C6}, SingleMapping{0x01C7, 0x01C9}, SingleMapping{0x01C8, 0x01C9},
    SingleMapping{0x01CA, 0x01CC}, SingleMapping{0x01CB, 0x01CC}, SingleMapping{0x01F1, 0x01F3},
    SingleMapping{0x01F2, 0x01F3}, SingleMapping{0x01F6, 0x0195}, SingleMapping{0x01F7, 0x01BF},
    SingleMapping{0x0386, 0x03AC}, SingleMapping{0x038C, 0x03CC}, SingleMapping{0x038E, 0x03CD},
    SingleMapping{0x038F, 0x03CE}, SingleMapping{0x03F4, 0x03B8}, SingleMapping{0x03F7, 0x03F8},
    SingleMapping{0x03F9, 0x03F2}, SingleMapping{0x03FA, 0x03FB}, SingleMapping{0x04C0, 0x04CF},
    SingleMapping{0x1E9E, 0x00DF}, SingleMapping{0x2126, 0x03C9}, SingleMapping{0x212A, U'k'},
    SingleMapping{0x212B, 0x00E5}, SingleMapping{0x2132, 0x214E}, SingleMapping{0x2183, 0x2184},
};

// Tries the three tables in turn and returns the code point unchanged when none has it. The tables
// do not overlap, so their order does not affect the result; a new entry should keep it that way.
char32_t simple_lower(char32_t code_point) {
    for (const auto& range : kRangeOffsets) {
        if (code_point >= range.first && code_point <= range.last) {
            return static_cast<char32_t>(static_cast<std::int32_t>(code_point) + range.offset);
        }
    }
    for (const auto& range : kAlternatingRanges) {
        if (code_point >= range.first && code_point <= range.last) {
            const bool is_upper = (code_point - range.first) % 2 == 0;
            return is_upper ? code_point + 1 : code_point;
        }
    }
    for (const auto& mapping : kSingleMappings) {
        if (mapping.upper == code_point) {
            return mapping.lower;
        }
    }
    return code_point;
}

}  // namespace

// Accepts empty input, and stops at the first sequence that is not whole.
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

// Copies whole sequences and writes one U+FFFD for each broken prefix, not for each byte: E2 82 41
// gives one replacement and then 'A', while E0 80 gives two, as 80 cannot follow E0.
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
            // At least one byte must go, or a bad lead, with `valid` 0, would loop forever.
            bytes.remove_prefix(scan.valid == 0 ? 1 : scan.valid);
        }
    }
    return out;
}

// Picks the length from the lead byte alone and joins the payload bits: E2 82 AC gives 0x2000 |
// 0x80 | 0x2C, U+20AC, length 3. Empty or truncated input would be read past its end.
CodePoint next_code_point(std::string_view valid_utf8) {
    const auto byte = [&](std::size_t i) {
        // Through unsigned char first: where char is signed, a byte from 0x80 up would otherwise
        // widen to a huge value.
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

// The inverse of next_code_point: U+20AC is written as E2 82 AC. Surrogates and values above
// 0x10FFFF are not checked for, so callers must pass scalar values.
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

// Walks forward and remembers where the last non-blank code point ended, so inner blanks stay: "a
// b " moves `end` to 1, then 3. Text of blanks only leaves it at 0 and gives an empty view.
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

// Without a newline, find gives npos and the whole text is returned. A '\r' before the newline is
// kept. Cutting at '\n' cannot split a character, as that byte never occurs inside a multi-byte
// sequence.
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

// A `count` beyond the end returns the whole text; the cut falls between code points, though it
// may part a letter from its combining mark.
std::string_view scalar_prefix(std::string_view valid_utf8, std::size_t count) {
    std::size_t position = 0;
    for (std::size_t taken = 0; taken < count && position < valid_utf8.size(); ++taken) {
        position += next_code_point(valid_utf8.substr(position)).length;
    }
    return valid_utf8.substr(0, position);
}

// Maps each code point without looking at its neighbours, so a capital sigma becomes U+03C3 even
// at the end of a word. The byte length may change: U+212A takes three bytes and its 'k' one.
std::string to_lower(std::string_view valid_utf8) {
    std::string out;
    out.reserve(valid_utf8.size());
    while (!valid_utf8.empty()) {
        const auto code_point = next_code_point(valid_utf8);
        valid_utf8.remove_prefix(code_point.length);
        if (code_point.value == 0x0130) {
            // The one full mapping that differs from the simple one: İ -> i + dot above.
            out.push_back('i');
            append_utf8(out, 0x0307);
        } else {
            append_utf8(out, simple_lower(code_point.value));
        }
    }
    return out;
}

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale.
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

std::string redact_url_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !is_url_scheme(url.substr(0, scheme_end))) {
        return std::string(url);
    }
    const std::size_t authority_start = scheme_end + 3;
    // Bounds the search, so that an '@' in a path or query is not taken for the end of the user
    // part.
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
    // A user name alone, or a colon with nothing after it, leaves no password to hide.
    if (colon == std::string_view::npos || colon + 1 == at) {
        return std::string(url);
    }
    std::string shown(url.substr(0, authority_start + colon + 1));
    shown += "***";
    shown += url.substr(authority_start + at);
    return shown;
}

#ifdef _WIN32
namespace {

// UTF-16 to UTF-8; an unpaired surrogate is reported through `valid`.
std::string from_wide(std::wstring_view wide, bool& valid) {
    std::string out;
    valid = true;
    for (std::size_t at = 0; at < wide.size(); ++at) {
        char32_t unit = static_cast<char32_t>(wide[at]);
        // The length test comes first so that a high surrogate at the very end never reads past
        // the text.
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < wide.size() && wide[at + 1] >= 0xDC00 &&
            wide[at + 1] <= 0xDFFF) {
            // Moves `at` on as well, so the low half is not met again as an unpaired one. D83D
            // DE00 gives 0x10000 + 0xF400 + 0x200, U+1F600.
            const auto low = static_cast<char32_t>(wide[++at]);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
            valid = false;
        }
        append_utf8(out, unit);
    }
    return out;
}

}  // namespace

// For display or for passing on as text: unpaired surrogates become U+FFFD, so two different paths
// can give the same text.
std::string path_text(const std::filesystem::path& path) {
    bool valid = true;
    return from_wide(path.native(), valid);
}

// Gives nullopt where path_text would substitute. The verdict comes from the UTF-16 units, so a
// name that really contains U+FFFD still counts as exact.
std::optional<std::string> exact_path_text(const std::filesystem::path& path) {
    bool valid = true;
    auto out = from_wide(path.native(), valid);
    if (!valid) {
        return std::nullopt;
    }
    return out;
}
#else
std::string path_text(const std::filesystem::path& path) {
    return decode_lossy(path.native());
}

// Returns the native bytes unchanged, or nullopt if they are not valid UTF-8, so the text still
// names the same path.
std::optional<std::string> exact_path_text(const std::filesystem::path& path) {
    if (!is_valid_utf8(path.native())) {
        return std::nullopt;
    }
    return path.native();
}
#endif

}  // namespace vorn::common::text
