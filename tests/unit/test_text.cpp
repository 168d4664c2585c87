#include "common/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace text = vorn::common::text;

namespace {

struct LossyCase {
    std::string input;
    std::string expected;
};

TEST(Text, DecodeLossyReplacesEachMaximalInvalidSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const LossyCase cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x82", fffd},  // truncated three-byte sequence
        {"\xE2\x82"
         "x",
         fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                        // overlong lead is never valid
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::decode_lossy(input), expected) << input;
        EXPECT_EQ(text::is_valid_utf8(input), input == expected) << input;
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim(" \t\r\nword\n"), "word");
    EXPECT_EQ(text::trim("\xC2\xA0"
                         "a b\xE3\x80\x80"),
              "a b");
    EXPECT_EQ(text::trim(" \n "), "");
    EXPECT_EQ(text::trim_end("  x \r"), "  x");
    EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is no white space
}

TEST(Text, ScalarCountingAndPrefix) {
    const std::string subject = "h\xC3\xA9llo \xF0\x9F\x98\x80!";
    EXPECT_EQ(text::scalar_count(subject), 8U);
    EXPECT_EQ(text::scalar_prefix(subject, 2), "h\xC3\xA9");
    EXPECT_EQ(text::scalar_prefix(subject, 7), "h\xC3\xA9llo \xF0\x9F\x98\x80");
    EXPECT_EQ(text::scalar_prefix(subject, 100), subject);
    EXPECT_EQ(text::first_line("one\ntwo"), "one");
    EXPECT_EQ(text::first_line(""), "");
}

TEST(Text, ToLowerUsesFullCaseMapping) {
    EXPECT_EQ(text::to_lower("Already EXISTS"), "already exists");
    EXPECT_EQ(text::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    EXPECT_EQ(text::to_lower("\xE2\x84\xAA"), "k");                       // Kelvin sign
    EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");                   // İ
    EXPECT_EQ(text::to_lower("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");  // ПРИ
    EXPECT_EQ(text::to_lower("\xC4\x80\xC4\x81"), "\xC4\x81\xC4\x81");                  // Āā
}

TEST(Text, RedactUrlPasswordHidesOnlyThePassword) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://example.invalid/r.git", "https://example.invalid/r.git"},
        {"https://user@example.invalid/r.git", "https://user@example.invalid/r.git"},
        {"https://user:token@example.invalid/r.git", "https://user:***@example.invalid/r.git"},
        {"https://user:to:ken@example.invalid", "https://user:***@example.invalid"},
        {"https://user:p@ss@example.invalid/r", "https://user:***@example.invalid/r"},
        {"git@example.invalid:team/r.git", "git@example.invalid:team/r.git"},
        {"/srv/git/r.git", "/srv/git/r.git"},
        {"C:\\repos\\r.git", "C:\\repos\\r.git"},
        {"file:///srv/u:p@h/r.git", "file:///srv/u:p@h/r.git"},
        {"ssh://u:p@h:22/x", "ssh://u:***@h:22/x"},
        {"ssh://h:22/x", "ssh://h:22/x"},
        {"https://example.invalid/a:b@c/r.git", "https://example.invalid/a:b@c/r.git"},
        {"https://example.invalid?u:p@h", "https://example.invalid?u:p@h"},
        {"https://u:p@example.invalid#f@g", "https://u:***@example.invalid#f@g"},
        {"u:@h", "u:@h"},
        {"https://u:@h/r", "https://u:@h/r"},
        {"not a url://u:p@h", "not a url://u:p@h"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::redact_url_password(c.url), c.shown) << c.url;
    }
}

}  // namespace
