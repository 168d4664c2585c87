// Eight processes save the settings at once, 200 times each, while this process
// reads the file in a loop: every read finds a whole document with the members
// the user put there, and the sync record stays loadable throughout.
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test::stress {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kWorkers = 8;
constexpr int kSavesEach = 200;

const Json kFirst = 1;
const Json kNested = Json::parse(R"({"list":[1,2.5,"é"],"flag":true,"none":null})");

// Empty when the document is whole and keeps the user's members; else what is wrong.
std::string fault_in(const std::string& bytes) {
    const Json document = Json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return "not a JSON object: " + bytes;
    }
    std::vector<std::string> keys;
    for (const auto& item : document.items()) {
        keys.push_back(item.key());
    }
    if (keys != std::vector<std::string>{"first", "sync", "nested"}) {
        return "members changed: " + document.dump();
    }
    if (document["first"] != kFirst || document["nested"] != kNested) {
        return "member values changed: " + document.dump();
    }
    if (!document["sync"]["remote_url"].is_string()) {
        return "the record lost its remote: " + document.dump();
    }
    return {};
}

TEST(StressSettings, ConcurrentSavesNeverShowAReaderABrokenDocument) {
    const TempHome home;
    const fs::path path = home.path() / "settings.json";
    Json initial = Json::object();
    initial["first"] = kFirst;
    initial["sync"] = Json::parse(R"({"state":"enabled","remote_url":"initial"})");
    initial["nested"] = kNested;
    write_file(path, initial.dump());

    std::atomic<bool> saving{true};
    std::vector<std::string> faults;  // the first few, with their count
    int fault_count = 0;
    int reads = 0;
    auto note = [&](std::string fault) {
        if (++fault_count <= 5) {
            faults.push_back(std::move(fault));
        }
    };
    std::thread reader([&] {
        while (saving.load()) {
            if (auto fault = fault_in(read_file(path)); !fault.empty()) {
                note(std::move(fault));
            }
            if (!common::vornery::load_sync_settings().remote_url) {
                note("the record loaded as the defaults");
            }
            ++reads;
        }
    });

    std::vector<std::vector<std::string>> args;
    for (int i = 0; i < kWorkers; ++i) {
        args.push_back({"save", std::to_string(kSavesEach), "w" + std::to_string(i)});
    }
    const auto runs = run_workers(args, 50s);
    saving = false;
    reader.join();

    for (const auto& run : runs) {
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.lines, std::vector<std::string>{"done " + std::to_string(kSavesEach)})
            << "every save succeeds";
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(fault_count, 0) << "of " << reads << " reads";
    EXPECT_THAT(faults, ::testing::IsEmpty());
    EXPECT_EQ(fault_in(read_file(path)), "");
    // No save found a document it had to set aside, and none left a file behind.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(home.path())) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(entries, ::testing::ElementsAre("settings.json"));
}

}  // namespace
}  // namespace vorn::test::stress
