/*
 * Pins the exact JSON text that the store's records are written as, and the conditions under which
 * a project entry is read back. Writing is compared byte by byte, so member order, spacing and
 * escapes are all part of the contract. Reading starts from an already parsed nlohmann value and
 * yields an optional, which is empty when the value does not fit.
 */
#include "core/store/types.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using vorn::common::types::MachineHistoryEntry;
using vorn::common::types::project_entry_from_json;
using vorn::common::types::ProjectHistoryEntry;
using vorn::common::types::to_json;
using vorn::common::types::TrackedAgentInfo;

// Covers two kinds of missing text: the project name is absent, while the branch in the project
// history is present but empty.
TrackedAgentInfo sample_info() {
    return TrackedAgentInfo{
        .agent_id = "tovik",
        .last_started = "2024-05-01T12:34:56Z",
        .last_machine_name = "host-a",
        .last_project_name = std::nullopt,
        .machine_history = {{"host-a", "2024-05-01T12:34:56Z", "2024-05-01T12:34:56Z"}},
        .project_history = {{"alpha", "", "2024-05-01T12:34:56Z", "2024-05-02T00:00:00Z"}},
    };
}

// An absent project name drops its key altogether instead of writing null. The empty branch is
// still written as "".
TEST(TypesJson, AgentInfoIsCompactInMemberOrderWithoutAbsentProject) {
    EXPECT_EQ(to_json(sample_info()),
              R"({"agent_id":"tovik","last_started":"2024-05-01T12:34:56Z",)"
              R"("last_machine_name":"host-a","machine_history":[{"name":"host-a",)"
              R"("first_seen":"2024-05-01T12:34:56Z","last_seen":"2024-05-01T12:34:56Z"}],)"
              R"("project_history":[{"name":"alpha","branch":"",)"
              R"("first_seen":"2024-05-01T12:34:56Z","last_seen":"2024-05-02T00:00:00Z"}]})");
}

// The key goes between the machine name and the histories, not at the end. Emptied histories stay
// as [].
TEST(TypesJson, PresentProjectNameIsTheFourthMember) {
    TrackedAgentInfo info = sample_info();
    info.last_project_name = "alpha";
    info.machine_history.clear();
    info.project_history.clear();
    EXPECT_EQ(to_json(info), R"({"agent_id":"tovik","last_started":"2024-05-01T12:34:56Z",)"
                             R"("last_machine_name":"host-a","last_project_name":"alpha",)"
                             R"("machine_history":[],"project_history":[]})");
}

TEST(TypesJson, EntriesOnTheirOwn) {
    EXPECT_EQ(to_json(MachineHistoryEntry{"m", "t1", "t2"}),
              R"({"name":"m","first_seen":"t1","last_seen":"t2"})");
    EXPECT_EQ(to_json(ProjectHistoryEntry{"p", "b", "t1", "t2"}),
              R"({"name":"p","branch":"b","first_seen":"t1","last_seen":"t2"})");
}

// Bytes from 0x20 upwards pass through unchanged, apart from the quote and the backslash; that
// includes the slash, 0x7F and UTF-8 sequences.
TEST(TypesJson, TextsEscapeOnlyQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"a\"b\\c", R"(a\"b\\c)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
        {"\x1b", R"(\u001b)"},
        {"/\x7f", "/\x7f"},
        {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x90\x88", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x90\x88"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json(MachineHistoryEntry{c.text, "", ""}),
                  R"({"name":")" + c.written + R"(","first_seen":"","last_seen":""})")
            << "text: " << c.written;
    }
}

// Members are found by name, so another order or an extra member does no harm.
TEST(TypesJson, ProjectEntryNeedsAllFourTexts) {
    const ProjectHistoryEntry beta{"beta", "main", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"};
    struct Case {
        const char* json;
        std::optional<ProjectHistoryEntry> expected;
    };
    // A missing member, a null or a number in place of a text gives no entry, and neither does a
    // value that is not an object. None of these raises an exception.
    const Case cases[] = {
        {R"({"name":"beta","branch":"main","first_seen":"2024-01-01T00:00:00Z",)"
         R"("last_seen":"2024-02-01T00:00:00Z"})",
         beta},
        {R"({"last_seen":"2024-02-01T00:00:00Z","extra":1,"first_seen":"2024-01-01T00:00:00Z",)"
         R"("branch":"main","name":"beta"})",
         beta},
        {R"({"name":"beta","branch":"main","first_seen":"2024-01-01T00:00:00Z"})", std::nullopt},
        {R"({"name":"beta","branch":null,"first_seen":"x","last_seen":"y"})", std::nullopt},
        {R"({"name":7,"branch":"main","first_seen":"x","last_seen":"y"})", std::nullopt},
        {R"({"name":"gamma"})", std::nullopt},
        {R"("beta")", std::nullopt},
        {R"(["beta","main","x","y"])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(project_entry_from_json(nlohmann::json::parse(c.json)), c.expected) << c.json;
    }
}

}  // namespace
