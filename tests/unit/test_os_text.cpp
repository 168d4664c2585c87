// Paths as UTF-8 and back, UTF-16 on Windows, the environment and the user's home.
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::common::os_text {
namespace {

using test::ScopedEnv;
using test::TempDir;

// U+FFFD, the replacement character, as its three UTF-8 bytes; the expected lossy texts below are
// built from it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// "Łódź", and a letter beyond the Basic Multilingual Plane (U+1F600).
const std::string kLetters =
    "\xC5\x81\xC3\xB3"
    "d\xC5\xBA";
// Four bytes in UTF-8 and a surrogate pair in UTF-16, so it exercises the longest form of both
// encodings.
const std::string kAstral = "\xF0\x9F\x98\x80";

// Texts that are no UTF-8, each with what the lossy reading makes of it.
struct InvalidCase {
    const char* name;
    std::string bytes;
    std::string lossy;
};

// The number of replacements is part of the expectation. E2 82 is a valid start that lacks its
// last byte, so the two give one; C0 can start nothing and AF is then a stray, so they give two;
// ED may not be followed by A0, so ED, A0 and 80 give one each, three in all. The "b" stands in a
// literal of its own because \xAF would otherwise take it as a further hex digit.
std::vector<InvalidCase> invalid_utf8() {
    const std::string r(kReplacement);
    return {
        {"stray byte", "bad\xFFname", "bad" + r + "name"},
        {"cut short", "end\xE2\x82", "end" + r},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a" + r + r + "b"},
        {"encoded surrogate", "x\xED\xA0\x80y", "x" + r + r + r + "y"},
    };
}

TEST(OsText, ValidTextRoundTripsExactly) {
    for (const std::string& text :
         {std::string("plain"), std::string("two words"), kLetters, kAstral + "-" + kLetters,
          std::string("dir") + static_cast<char>(fs::path::preferred_separator) + kLetters}) {
        SCOPED_TRACE(text);
        const auto path = path_from_utf8(text);
        ASSERT_TRUE(path) << path.error().message();
        // For valid text the exact, lossy and argument conversions must all agree, in both
        // directions.
        EXPECT_EQ(path_to_utf8(*path), text);
        EXPECT_EQ(path_to_utf8_lossy(*path), text);
        EXPECT_EQ(path_from_utf8_lossy(text), *path);
        EXPECT_EQ(path_to_argument(*path), text);
        EXPECT_EQ(path_from_argument(text), *path);
    }
}

TEST(OsText, TextThatIsNoUtf8IsRefusedExactlyAndReplacedLossily) {
    for (const auto& c : invalid_utf8()) {
        SCOPED_TRACE(c.name);
        const auto exact = path_from_utf8(c.bytes);
        ASSERT_FALSE(exact);
        EXPECT_EQ(exact.error(), std::errc::illegal_byte_sequence);
        // The lossy path holds valid text by now, so even the exact conversion back succeeds and
        // shows the replacements.
        EXPECT_EQ(path_to_utf8(path_from_utf8_lossy(c.bytes)), c.lossy);
    }
}

// The letters must reach the file system as themselves, not through a code page.
TEST(OsText, NamesBeyondAsciiReachTheFileSystemIntact) {
    const TempDir dir;
    const auto name = path_from_utf8(kLetters + "-" + kAstral);
    ASSERT_TRUE(name);
    test::write_file(dir.path() / *name, "x");
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // The name is read back from the directory, not from the path that was written; one that
        // cannot be converted is listed as a marker and fails the comparison below.
        listed.push_back(path_to_utf8(entry.path().filename()).value_or("<not text>"));
    }
    EXPECT_EQ(listed, std::vector<std::string>{kLetters + "-" + kAstral});
}

#ifdef _WIN32
const std::wstring kLoneHigh(1, static_cast<wchar_t>(0xD800));
const std::wstring kLoneLow(1, static_cast<wchar_t>(0xDC00));

TEST(OsText, Utf16ConversionBothWays) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const std::vector<Case> cases = {
        {"", L""},
        {"plain", L"plain"},
        {kLetters, L"\u0141\u00F3d\u017A"},
        {kAstral, std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
    };
    // The pair for U+1F600 comes from 0x1F600 - 0x10000 = 0xF600: its upper ten bits, 0x3D, give
    // D83D and its lower ten, 0x200, give DE00.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
        EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.utf8);
        EXPECT_EQ(path_from_utf8(c.utf8)->native(), c.utf16);
    }
    for (const auto& c : invalid_utf8()) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(utf8_to_utf16(c.bytes));
        // Paths are UTF-16 here, so an argument that is no UTF-8 has no path to stand for; on
        // other systems its bytes are taken as they are.
        EXPECT_FALSE(path_from_argument(c.bytes));
    }
}

TEST(OsText, UnpairedSurrogatesAreRefusedExactlyAndReplacedLossily) {
    const std::string r(kReplacement);
    struct Case {
        std::wstring utf16;
        std::string lossy;
    };
    // A high surrogate counts only with a low one right after it; each unit left without a partner
    // becomes one replacement.
    const std::vector<Case> cases = {
        {L"a" + kLoneHigh + L"b", "a" + r + "b"},
        {L"end" + kLoneHigh, "end" + r},
        {kLoneLow + L"x", r + "x"},
        {kLoneLow + kLoneHigh, r + r},                               // the wrong order is no pair
        {kLoneHigh + kLoneHigh + kLoneLow, r + "\xF0\x90\x80\x80"},  // then a pair: U+10000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lossy);
        const auto exact = utf16_to_utf8(c.utf16);
        ASSERT_FALSE(exact);
        EXPECT_EQ(exact.error(), std::errc::illegal_byte_sequence);
        EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.lossy);
        // The path keeps the unpaired units as given, so refusing them is left to the conversions.
        const fs::path path(c.utf16);
        EXPECT_FALSE(path_to_utf8(path));
        EXPECT_FALSE(path_to_argument(path));
        EXPECT_EQ(path_to_utf8_lossy(path), c.lossy);
    }
}
#else
TEST(OsText, BytesThatAreNoUtf8AreRefusedExactlyAndReplacedLossily) {
    for (const auto& c : invalid_utf8()) {
        SCOPED_TRACE(c.name);
        // A path here is plain bytes and takes any of them; only reading it as UTF-8 can fail.
        const fs::path path(c.bytes);
        const auto exact = path_to_utf8(path);
        ASSERT_FALSE(exact);
        EXPECT_EQ(exact.error(), std::errc::illegal_byte_sequence);
        EXPECT_EQ(path_to_utf8_lossy(path), c.lossy);
    }
}

// A child gets bytes: every path can be named to it, exactly.
TEST(OsText, ArgumentsCarryAnyPathAsItsBytes) {
    for (const auto& c : invalid_utf8()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_to_argument(fs::path(c.bytes)), c.bytes);
        EXPECT_EQ(path_from_argument(c.bytes), fs::path(c.bytes));
    }
}
#endif

TEST(OsEnvironment, ReadsVariablesAsUtf8) {
    // Longer than any first guess at the size, so a read that must grow is covered.
    const std::string long_value = kLetters + std::string(300, 'v') + kAstral;
    // `value` is what the environment is given, none meaning unset, and `read` what must come
    // back. An empty variable stays distinct from an unset one, and a value that is no UTF-8 reads
    // like an unset one.
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> read;
    };
    const std::vector<Case> cases = {
        {"unset", std::nullopt, std::nullopt}, {"empty", "", ""},
        {"letters", kLetters, kLetters},       {"long", long_value, long_value},
#ifndef _WIN32
        {"no text", "bad\xFF", std::nullopt},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv env("VORN_TEST_OS_TEXT", c.value);
        EXPECT_EQ(getenv_utf8("VORN_TEST_OS_TEXT"), c.read);
    }
    // A name that is no UTF-8 gives no value rather than an error.
    EXPECT_EQ(getenv_utf8("VORN_TEST_\xFF"), std::nullopt);
}

// Set for this process and for the children it starts from then on.
TEST(OsEnvironment, PathSetReachesTheProcessAndItsChildren) {
    // Made before setenv_path changes the real environment, and kept until the child has run.
    const ScopedEnv restored("VORN_TEST_OS_PATH", std::nullopt);
    const TempDir dir;
    const fs::path value = dir.path() / *path_from_utf8(kLetters);
    ASSERT_TRUE(setenv_path("VORN_TEST_OS_PATH", value));
    const auto text = path_to_utf8(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(getenv_utf8("VORN_TEST_OS_PATH"), *text);
    // Started only after the variable is set, since a child receives its environment when it
    // starts. It prints the value and a newline, so the bytes can be compared exactly.
    const auto child = test::run_to_end(
        process::Command{.program = VORN_TEST_CHILD, .args = {"env", "VORN_TEST_OS_PATH"}});
    EXPECT_EQ(child.out, *text + "\n");
}

TEST(OsEnvironment, UserHome) {
#ifdef _WIN32
    const char* variable = "USERPROFILE";
#else
    const char* variable = "HOME";
#endif
    const TempDir dir;
    // This directory is never created: user_home must return the path from the variable whether or
    // not it exists.
    const auto home = dir.path() / *path_from_utf8(kLetters);
    const auto home_text = path_to_utf8(home);
    ASSERT_TRUE(home_text);
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<fs::path> expected;
    };
    // Unlike getenv_utf8, which returns an empty value as it is, user_home treats empty like unset
    // and gives no home.
    const std::vector<Case> cases = {
        {"set", *home_text, home},
        {"empty", "", std::nullopt},
        {"unset", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv env(variable, c.value);
        EXPECT_EQ(user_home(), c.expected);
    }
}

}  // namespace
}  // namespace vorn::common::os_text
