#include "core/base/text.hpp"

#include <cstdint>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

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

TEST(Text, SplitKeepsEmptyPartsButNoneAfterAFinalSeparator) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> parts;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a b", {"a", "b"}},
        {"a b ", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {" a", {"", "a"}},
        {" ", {""}},
    };
    for (const auto& [input, parts] : cases) {
        EXPECT_EQ(text::split(input, ' '), parts) << '"' << input << '"';
    }
}

TEST(Text, ToLowerUsesFullCaseMapping) {
    EXPECT_EQ(text::to_lower("Already EXISTS"), "already exists");
    EXPECT_EQ(text::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    EXPECT_EQ(text::to_lower("\xE2\x84\xAA"), "k");                       // Kelvin sign
    EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");                   // İ
    EXPECT_EQ(text::to_lower("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");  // ПРИ
    EXPECT_EQ(text::to_lower("\xC4\x80\xC4\x81"), "\xC4\x81\xC4\x81");                  // Āā
}

// UTF-8 of the given code points, so that cases read as code points.
std::string utf8(std::u32string_view code_points) {
    std::string out;
    for (const char32_t code_point : code_points) {
        text::append_utf8(out, code_point);
    }
    return out;
}

struct MappingCase {
    std::u32string input;
    std::u32string expected;
    const char* what;
};

TEST(Text, ToLowerCoversCasedLettersAcrossScripts) {
    const MappingCase cases[] = {
        {U"\u01A0\u01AF", U"\u01A1\u01B0", "O and U with horn"},
        {U"\u0182\u0183", U"\u0183\u0183", "capital and small B with topbar"},
        {U"\u023A\u2C6F", U"\u2C65\u0250", "two bytes to three, three to two"},
        {U"\u0220\u023D\u0243\u0244\u0245", U"\u019E\u019A\u0180\u0289\u028C", "Latin Extended-B"},
        {U"\u0376\u037F\u03CF\u03FD\u03FF", U"\u0377\u03F3\u03D7\u037B\u037D", "archaic Greek"},
        {U"\u10C7\u10CD", U"\u2D27\u2D2D", "Georgian Asomtavruli"},
        {U"\u13F0\u13F5", U"\u13F8\u13FD", "Cherokee"},
        {U"\u1C90\u1CBA\u1CBB\u1CBD\u1CBF", U"\u10D0\u10FA\u1CBB\u10FD\u10FF",
         "Georgian Mtavruli around an unassigned gap"},
        {U"\u1F59\u1F5F", U"\u1F51\u1F57", "upsilon with dasia"},
        {U"\u1F88\u1F8F\u1FAF\u1FBC\u1FCC\u1FFC", U"\u1F80\u1F87\u1FA7\u1FB3\u1FC3\u1FF3",
         "prosgegrammeni becomes ypogegrammeni"},
        {U"\u1FB8\u1FBB\u1FC8\u1FD8\u1FEC\u1FF8", U"\u1FB0\u1F71\u1F72\u1FD0\u1FE5\u1F78",
         "Greek with vrachy and oxia"},
        {U"\u2C60\u2C62\u2C63\u2C64\u2C6D\u2C70\u2C7E\u2C7F",
         U"\u2C61\u026B\u1D7D\u027D\u0251\u0252\u023F\u0240", "Latin Extended-C"},
        {U"\u2CEB\u2CF2", U"\u2CEC\u2CF3", "Coptic"},
        {U"\uA77D\uA78D\uA7AA\uA7AE\uA7B0\uA7B4\uA7C5\uA7C7\uA7F5",
         U"\u1D79\u0265\u0266\u026A\u029E\uA7B5\u0282\uA7C8\uA7F6", "Latin Extended-D"},
        {U"\u2C2F\uA7C0\uA7D0\uA7D6\uA7D8", U"\u2C5F\uA7C1\uA7D1\uA7D7\uA7D9", "new in Unicode 14"},
        {U"\U00010570\U0001057B\U00010595", U"\U00010597\U0001057B\U000105BC",
         "Vithkuqi around an unassigned gap"},
        {U"\U00016E40\U00016E5F", U"\U00016E60\U00016E7F", "Medefaidrin"},
        {U"\u01C5\u1E9E\u2126\u212B", U"\u01C6\u00DF\u03C9\u00E5", "titlecase and compatibility"},
        {U"\u0130STANBUL", U"i\u0307stanbul", "dotted capital I: two code points"},
        {U"a\u0130\u0130z", U"ai\u0307i\u0307z", "expansions side by side"},
        {U"\u03A3\u0391\u03A3 \u039F\u03A3", U"\u03C3\u03B1\u03C3 \u03BF\u03C3",
         "sigma ignores its place in the word"},
        {U"\u00DF\u0131\u03C2\u1F80\u10D0\uFB00\u0250",
         U"\u00DF\u0131\u03C2\u1F80\u10D0\uFB00\u0250", "already lower case"},
        {U"9 \u2160\u24B6 \u00AA\U0001F642", U"9 \u2170\u24D0 \u00AA\U0001F642",
         "numerals and symbols"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_lower(utf8(c.input)), utf8(c.expected)) << c.what;
    }
}

TEST(Text, ToLowerIsStableOnItsOwnOutput) {
    // A wrong offset or step would land on another capital, or move a small letter.
    std::u32string every_scalar_value;
    for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        if (code_point < 0xD800 || code_point > 0xDFFF) {
            every_scalar_value.push_back(code_point);
        }
    }
    const auto once = text::to_lower(utf8(every_scalar_value));
    ASSERT_TRUE(text::is_valid_utf8(once));
    if (text::to_lower(once) == once) {
        return;
    }
    for (const char32_t code_point : every_scalar_value) {
        const auto lower = text::to_lower(utf8({&code_point, 1}));
        EXPECT_EQ(text::to_lower(lower), lower)
            << std::hex << static_cast<std::uint32_t>(code_point);
    }
}

TEST(Text, ToNfdDecomposesCanonicallyAndOrdersTheMarks) {
    const MappingCase cases[] = {
        {U"caf\u00E9", U"cafe\u0301", "precomposed e acute"},
        {U"cafe\u0301", U"cafe\u0301", "decomposed already"},
        {U"\u01D5", U"U\u0308\u0304", "decomposition of a decomposition"},
        {U"\u1E69", U"s\u0323\u0307", "two marks in canonical order"},
        {U"s\u0307\u0323", U"s\u0323\u0307", "marks typed out of order"},
        {U"\u1E0B\u0323", U"d\u0323\u0307", "a mark after a precomposed letter"},
        {U"a\u0301\u0300", U"a\u0301\u0300", "marks of one class keep their order"},
        {U"\u0344", U"\u0308\u0301", "a mark that is two"},
        {U"\u2126\u212B\u212A", U"\u03A9A\u030AK", "Ohm, Angstrom and Kelvin signs"},
        {U"\uF900\U0002F800", U"\u8C48\u4E3D", "compatibility ideographs"},
        {U"\U0001D15E", U"\U0001D157\U0001D165", "beyond the Basic Multilingual Plane"},
        {U"\uAC00\uAC01\uD7A3", U"\u1100\u1161\u1100\u1161\u11A8\u1112\u1175\u11C2",
         "Hangul syllables, with and without a final consonant"},
        {U"\uFB01\u00BD\u2460", U"\uFB01\u00BD\u2460", "compatibility forms stay"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_nfd(utf8(c.input)), utf8(c.expected)) << c.what;
    }
}

TEST(Text, IsPrintableFollowsTheGeneralCategory) {
    const struct {
        char32_t code_point;
        bool printable;
        const char* category;
    } cases[] = {
        {0x0000, false, "Cc"},
        {0x001B, false, "Cc"},
        {0x007F, false, "Cc"},
        {0x0085, false, "Cc"},
        {0x0020, true, "Zs"},
        {0x00A0, false, "Zs"},
        {0x1680, false, "Zs"},
        {0x3000, false, "Zs"},
        {0x2028, false, "Zl"},
        {0x2029, false, "Zp"},
        {0x00AD, false, "Cf"},
        {0x0600, false, "Cf"},
        {0x200B, false, "Cf"},
        {0xFEFF, false, "Cf"},
        {0xE0001, false, "Cf"},
        {0xD800, false, "Cs"},
        {0xDFFF, false, "Cs"},
        {0xE000, false, "Co"},
        {0xF0000, false, "Co"},
        {0x10FFFD, false, "Co"},
        {0x0378, false, "Cn"},
        {0xFFFE, false, "Cn"},
        {0x10FFFF, false, "Cn"},
        {0x0041, true, "Lu"},
        {0x00E9, true, "Ll"},
        {0x0301, true, "Mn"},
        {0x0903, true, "Mc"},
        {0x0660, true, "Nd"},
        {0x2014, true, "Pd"},
        {0x20AC, true, "Sc"},
        {0xFFFD, true, "So"},
        {0x1F642, true, "So"},
        {0x0870, true, "Lo, new in 14"},
        {0x1FAE0, true, "So, new in 14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_printable(c.code_point), c.printable)
            << std::hex << static_cast<std::uint32_t>(c.code_point) << " " << c.category;
    }
}

TEST(Text, RedactUrlSecretsHidesThePasswordOrTheTokenOfAWebUrl) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://example.invalid/r.git", "https://example.invalid/r.git"},
        // A web URL's user without a password is a token.
        {"https://ghp_token@example.invalid/r.git", "https://***@example.invalid/r.git"},
        {"HTTP://token@example.invalid:8080/r", "HTTP://***@example.invalid:8080/r"},
        {"https://token:@example.invalid/r", "https://***:@example.invalid/r"},
        {"https://@example.invalid/r", "https://@example.invalid/r"},
        {"ssh://git@example.invalid/team/r.git", "ssh://git@example.invalid/team/r.git"},
        {"git+ssh://git@example.invalid/r", "git+ssh://git@example.invalid/r"},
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
        {"ssh://u:@h/r", "ssh://u:@h/r"},
        {"not a url://u:p@h", "not a url://u:p@h"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::redact_url_secrets(c.url), c.shown) << c.url;
    }
}

// What git says of a remote names its URL, token and all.
TEST(Text, RedactUrlSecretsInHidesTheSecretOfEveryUrlAMessageNames) {
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"fatal: could not read Password for 'https://ghp_token@example.invalid': terminal "
         "prompts disabled",
         "fatal: could not read Password for 'https://***@example.invalid': terminal prompts "
         "disabled"},
        {"from https://u:pw@a.invalid/r and http://tok@b.invalid/s\n",
         "from https://u:***@a.invalid/r and http://***@b.invalid/s\n"},
        {"(https://tok@a.invalid/r)", "(https://***@a.invalid/r)"},
        {"\"https://tok@a.invalid\"", "\"https://***@a.invalid\""},
        {"ssh://git@a.invalid/r stays", "ssh://git@a.invalid/r stays"},
        {"no url: just :// marks", "no url: just :// marks"},
        {"https://tok@a.invalid", "https://***@a.invalid"},
        {"://tok@a.invalid", "://tok@a.invalid"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::redact_url_secrets_in(c.message), c.shown) << c.message;
    }
}

}  // namespace
