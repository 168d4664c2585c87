/*
 * Checks the first info.json written into an agent's worktree. An old record, if there is one,
 * supplies the project history from its content and the start time from the date of its file. Each
 * test prepares the worktree directory and perhaps an old record, calls seed_tracked_agent_info
 * and parses or compares the result. The call returns false and leaves the disk as it was when a
 * record exists already or the directory is missing.
 */
#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using vorn::common::git::machine_name;
using vorn::common::tracked::seed_tracked_agent_info;
using vorn::common::vornery::agent_dir;
using vorn::common::vornery::agent_info_path;
using vorn::common::vornery::now_timestamp;
using vorn::common::vornery::vornery_info_path;
using vorn::test::read_file;
using vorn::test::TempHome;
using vorn::test::write_file;

// The text form of the file date that write_legacy sets; change both together.
constexpr const char* kLegacyTime = "2024-03-05T06:07:08Z";

// A worktree directory to write into (the record never creates it) and, when
// given, a legacy record dated kLegacyTime.
class SeedRecord : public testing::Test {
  protected:
    void SetUp() override { fs::create_directories(agent_dir("tovik")); }

    void write_legacy(const std::string& bytes) {
        const fs::path legacy = vornery_info_path("tovik");
        fs::create_directories(legacy.parent_path());
        write_file(legacy, bytes);
        // 5 March 2024 at midnight UTC plus 6 h, 7 min and 8 s gives 06:07:08, the same moment as
        // kLegacyTime.
        const auto when = sys_days{2024y / March / 5} + 6h + 7min + 8s;
        // File times use a clock with an epoch of its own, so the UTC time has to be converted
        // first.
        fs::last_write_time(legacy, file_clock::from_sys(when));
    }

    nlohmann::ordered_json written() {
        return nlohmann::ordered_json::parse(read_file(agent_info_path("tovik")));
    }

    TempHome home_;
};

TEST_F(SeedRecord, WithoutLegacyRecordUsesNowAndThisMachine) {
    // The clock can tick during the call, so the written time is bracketed by two readings.
    // Comparing them as text works because these timestamps have fixed-width fields, from year
    // down to second.
    const std::string before = now_timestamp();
    ASSERT_TRUE(seed_tracked_agent_info("tovik"));
    const std::string after = now_timestamp();

    const std::string text = read_file(agent_info_path("tovik"));
    const std::string ts = nlohmann::json::parse(text).at("last_started").get<std::string>();
    EXPECT_LE(before, ts);
    EXPECT_GE(after, ts);
    const std::string host = machine_name();
    // Compares the raw text, which fixes the key order and the compact form. It also shows that
    // last_project_name is left out, not written empty, when there is no project.
    EXPECT_EQ(text, R"({"agent_id":"tovik","last_started":")" + ts + R"(","last_machine_name":")" +
                        host + R"(","machine_history":[{"name":")" + host + R"(","first_seen":")" +
                        ts + R"(","last_seen":")" + ts + R"("}],"project_history":[]})");
    // A leftover temporary file would end up in the worktree beside the record.
    EXPECT_FALSE(fs::exists(agent_info_path("tovik").string() + ".tmp"));
}

TEST_F(SeedRecord, MixedLegacyHistoryKeepsNamesAndCompleteEntries) {
    // The bare name "alpha" becomes a full entry with an empty branch and the file's date as both
    // times. "beta" has all its fields and is kept as it is. The number 42 and "gamma", which has
    // a name but no branch or times, are dropped.
    write_legacy(R"({"project_history":["alpha",)"
                 R"({"name":"beta","branch":"main","first_seen":"2024-01-01T00:00:00Z",)"
                 R"("last_seen":"2024-02-01T00:00:00Z"},42,{"name":"gamma"}],"other":true})");
    ASSERT_TRUE(seed_tracked_agent_info("tovik"));

    const auto record = written();
    EXPECT_EQ(record["last_started"], kLegacyTime);
    EXPECT_EQ(record["last_project_name"], "alpha");
    EXPECT_EQ(record["machine_history"],
              nlohmann::ordered_json::parse(R"([{"name":")" + machine_name() +
                                            R"(","first_seen":"2024-03-05T06:07:08Z",)"
                                            R"("last_seen":"2024-03-05T06:07:08Z"}])"));
    EXPECT_EQ(record["project_history"],
              nlohmann::ordered_json::parse(
                  R"([{"name":"alpha","branch":"","first_seen":"2024-03-05T06:07:08Z",)"
                  R"("last_seen":"2024-03-05T06:07:08Z"},)"
                  R"({"name":"beta","branch":"main","first_seen":"2024-01-01T00:00:00Z",)"
                  R"("last_seen":"2024-02-01T00:00:00Z"}])"));
}

TEST_F(SeedRecord, UnusableLegacyRecordGivesEmptyHistoryButStillARecord) {
    // In the last entry the first 29 bytes are a complete record naming "alpha"; a NUL and a stray
    // brace follow. The length 31 keeps both in the string.
    const std::string legacies[] = {
        "not json",
        R"(["alpha"])",
        R"({"project_history":"alpha"})",
        R"({"project_history":[null,true,1.5,["alpha"]]})",
        "{\"project_history\":[\"\xff\"]}",
        // Not as if it ended at the NUL.
        std::string("{\"project_history\":[\"alpha\"]}\0}", 31),
    };
    for (const auto& legacy : legacies) {
        // Without this the second round would find the record of the first and return false.
        fs::remove(agent_info_path("tovik"));
        write_legacy(legacy);
        ASSERT_TRUE(seed_tracked_agent_info("tovik")) << legacy;
        const auto record = written();
        // The date comes from the file, not its content, so even an unreadable record supplies it.
        EXPECT_EQ(record["last_started"], kLegacyTime) << legacy;
        EXPECT_FALSE(record.contains("last_project_name")) << legacy;
        EXPECT_EQ(record["project_history"], nlohmann::ordered_json::array()) << legacy;
    }
}

TEST_F(SeedRecord, ExistingRecordIsNeverReplaced) {
    write_legacy(R"({"project_history":["alpha"]})");
    // Existence alone decides: an empty or broken file is kept byte for byte as well.
    for (const char* existing : {"", "{not json", R"({"agent_id":"someone-else"})"}) {
        write_file(agent_info_path("tovik"), existing);
        EXPECT_FALSE(seed_tracked_agent_info("tovik")) << existing;
        EXPECT_EQ(read_file(agent_info_path("tovik")), existing);
    }
}

// Does not use the fixture, because its SetUp would create the directory whose absence is tested.
TEST(SeedRecordWithoutWorktree, FailsWithoutCreatingTheDirectory) {
    TempHome home;
    EXPECT_FALSE(seed_tracked_agent_info("tovik"));
    EXPECT_FALSE(fs::exists(agent_dir("tovik")));
}

}  // namespace
