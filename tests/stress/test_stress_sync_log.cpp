// Several processes append to the sync log at once: every line of the file is a
// whole entry, and every entry each of them wrote is there.
#include "core/home/vornery.hpp"
#include "core/sync/sync.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::test::stress {
namespace {

using namespace std::chrono_literals;
namespace sync = common::sync;

// Together they stay below the rotation limit, so no entry may be missing.
constexpr int kWorkers = 4;
constexpr int kLinesEach = 200;

TEST(StressSyncLog, ConcurrentAppendsNeverTearOrMixLines) {
    const TempHome home;
    std::vector<std::vector<std::string>> arg_lists;
    for (int w = 0; w < kWorkers; ++w) {
        arg_lists.push_back({"log", std::to_string(kLinesEach), std::string(1, char('p' + w))});
    }
    const auto runs = run_workers(arg_lists, 120s);
    for (const auto& run : runs) {
        ASSERT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(run.lines, std::vector<std::string>{"done " + std::to_string(kLinesEach)})
            << run.err;
    }

    ASSERT_FALSE(fs::exists(common::vornery::previous_sync_log_path()));
    const auto bytes = read_file(common::vornery::sync_log_path());
    ASSERT_TRUE(bytes.ends_with('\n'));
    std::map<std::string, std::set<std::int64_t>> seen;
    for (const auto& line : lines_of(bytes)) {
        const auto entry = sync::parse_sync_log_line(line);
        ASSERT_TRUE(entry.has_value()) << "torn line: " << line.substr(0, 80);
        // Each worker fills the reason with its own letter: a mixed line shows here.
        EXPECT_EQ(entry->steps.push, "nonzero: " + std::string(1000, entry->branch.back()));
        EXPECT_TRUE(seen[entry->branch].insert(entry->duration_ms).second)
            << entry->branch << " " << entry->duration_ms << " twice";
    }
    ASSERT_EQ(seen.size(), std::size_t{kWorkers});
    for (const auto& [branch, numbers] : seen) {
        EXPECT_EQ(numbers.size(), std::size_t{kLinesEach}) << branch;
    }
}

}  // namespace
}  // namespace vorn::test::stress
