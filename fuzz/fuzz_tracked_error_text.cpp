// The quoted and diagnostic forms of TrackedError: a reader of this file's own
// takes the quoted text back to the very bytes it was made from, and the quoted
// text stays on one line and valid UTF-8 whatever it was given.
#include "core/base/text.hpp"
#include "core/store/tracked.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using vorn::common::tracked::TrackedError;
using vorn::fuzz::require;

// Reads back what the TrackedError formatters print, with a small parser that shares no unescaping
// code with them. check_round_trip hands a printed form to between, which strips the expected
// prefix, lets unquote decode the quoted part by way of braced_hex, and demands that exactly the
// suffix remains. The position `at` is passed by reference through these readers, so each
// continues where the one before stopped. The entry point does this for the plain quoted form, for
// several error kinds and, when the input is long enough to hold an int, for I/O errors.
struct Unquoted {
    std::string text;
    bool had_raw_bytes = false;  // \x{..}: a byte of no valid sequence
};

// Reads {digits} at `at` and leaves `at` after the closing brace: "{1b}" gives 1 * 16 + 11 = 27.
// After a nullopt the position is of no use, and the callers give up at once.
std::optional<std::uint32_t> braced_hex(std::string_view quoted, std::size_t& at) {
    if (at >= quoted.size() || quoted[at] != '{') {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (++at; at < quoted.size() && quoted[at] != '}'; ++at, ++digits) {
        const char c = quoted[at];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        // Lower case and no leading zeros, as written.
        const bool leading_zero =
            digits == 0 && digit == 0 && (at + 1 >= quoted.size() || quoted[at + 1] != '}');
        // Six digits at most keep the value within 0xFFFFFF, so the sum cannot overflow. A lone
        // zero passes because the brace follows it, while "{01}" is refused.
        if (digit < 0 || digits >= 6 || leading_zero) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // Either the text ended before a closing brace or the braces were empty.
    if (at >= quoted.size() || digits == 0) {
        return std::nullopt;
    }
    ++at;
    return value;
}

// Reads one quoted text from the front of `quoted`; `at` ends after its closing quote.
std::optional<Unquoted> unquote(std::string_view quoted, std::size_t& at) {
    if (at >= quoted.size() || quoted[at] != '"') {
        return std::nullopt;
    }
    Unquoted out;
    // The loop header has no step of its own, since an escape takes a varying number of bytes;
    // reading a character moves `at` on.
    for (++at; at < quoted.size();) {
        const char c = quoted[at++];
        if (c == '"') {
            return out;
        }
        // Bytes that are not escaped are copied one by one, so a multi-byte UTF-8 sequence comes
        // through whole.
        if (c != '\\') {
            out.text += c;
            continue;
        }
        if (at >= quoted.size()) {
            return std::nullopt;
        }
        const char escape = quoted[at++];
        switch (escape) {
            case '"':
            case '\\':
                out.text += escape;
                break;
            case '0':
                out.text += '\0';
                break;
            case 't':
                out.text += '\t';
                break;
            case 'r':
                out.text += '\r';
                break;
            case 'n':
                out.text += '\n';
                break;
            case 'u': {
                const auto code = braced_hex(quoted, at);
                // Surrogates and values past 0x10FFFF are no Unicode scalar values and have no
                // UTF-8 form.
                if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) {
                    return std::nullopt;
                }
                vorn::common::text::append_utf8(out.text, *code);
                break;
            }
            case 'x': {
                const auto byte = braced_hex(quoted, at);
                // A larger value would lose its upper bits in the cast to char and could then pass
                // for another byte.
                if (!byte || *byte > 0xFF) {
                    return std::nullopt;
                }
                out.text += static_cast<char>(*byte);
                out.had_raw_bytes = true;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // The input ended before a closing quote.
    return std::nullopt;
}

// `form` is prefix, a quoted text, suffix; yields the text read back.
std::optional<Unquoted> between(std::string_view form, std::string_view prefix,
                                std::string_view suffix) {
    // substr shortens its count to what is there, so a form shorter than the prefix compares
    // unequal and does not throw.
    if (form.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::size_t at = prefix.size();
    auto text = unquote(form, at);
    // After a successful unquote `at` is at most the form's size, so this substr cannot throw.
    // Comparing the whole rest also catches text after the suffix.
    if (!text || form.substr(at) != suffix) {
        return std::nullopt;
    }
    return text;
}

bool one_readable_line(std::string_view quoted) {
    for (const char c : quoted) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return vorn::common::text::is_valid_utf8(quoted);
}

// Beyond the round trip, this ties the kind of escape to the input: a \x escape may appear only
// when the input as a whole is not valid UTF-8.
void check_round_trip(std::string_view form, std::string_view prefix, std::string_view suffix,
                      const std::string& input) {
    const auto read_back = between(form, prefix, suffix);
    require(read_back.has_value(), "the form reads as prefix, quoted text, suffix");
    require(read_back->text == input, "the quoted text reads back as the input");
    require(!read_back->had_raw_bytes || !vorn::common::text::is_valid_utf8(input),
            "valid UTF-8 needs no byte escapes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(vorn::fuzz::as_text(data, size));

    const std::string quoted = vorn::common::tracked::quoted(input);
    require(one_readable_line(quoted), "the quoted text is one line of valid UTF-8");
    check_round_trip(quoted, "", "", input);

    using vorn::common::tracked::debug_string;
    using vorn::common::tracked::to_string;
    check_round_trip(to_string(TrackedError::invalid_id(input)),
                     "invalid id: ", " (must match [A-Za-z0-9_-]+)", input);
    check_round_trip(to_string(TrackedError::invalid_trigger(input)),
                     "invalid trigger: ", " (must be one of boot|pulse|commune|signoff)", input);
    check_round_trip(debug_string(TrackedError::git_failed(input)), "GitFailed(", ")", input);
    check_round_trip(debug_string(TrackedError::worktree_failed(input)), "WorktreeFailed(", ")",
                     input);
    check_round_trip(debug_string(TrackedError::invalid_id(input)), "InvalidId(", ")", input);
    check_round_trip(debug_string(TrackedError::invalid_trigger(input)), "InvalidTrigger(", ")",
                     input);

    // An I/O error's diagnostic form carries the system's own message, quoted.
    if (size >= sizeof(int)) {
        int value = 0;
        // Copied bytewise because the fuzzer's buffer need not be aligned for an int.
        std::memcpy(&value, data, sizeof value);
        // The same number can have a different message in each category, so both supply texts to
        // quote.
        for (const auto* category : {&std::generic_category(), &std::system_category()}) {
            const std::error_code error(value, *category);
            const std::string prefix =
                "Io(" + std::string(category->name()) + ":" + std::to_string(value) + " ";
            check_round_trip(debug_string(TrackedError::io(error)), prefix, ")", error.message());
        }
    }
    return 0;
}
