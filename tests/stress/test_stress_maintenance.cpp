// Payload commits of several processes go on while `vorn maintain` runs git's gc
// on the store again and again: every commit lands, every maintenance succeeds,
// the repository stays sound and nothing of a gc is left behind.
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "stress/stress_support.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::test::stress {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

constexpr int kWorkers = 4;
constexpr int kCommitsEach = 25;
// git divides gc.auto over the 256 object folders and rounds up, so 20 becomes (20 + 255) / 256 =
// 1: a second loose object in objects/17 already puts the store past its threshold.
constexpr int kGcAuto = 20;

// A folder that is absent counts as 0, as objects/17 is until the first object with that prefix is
// written. If opening it fails, the iterator is the end iterator and the distance is 0 as well.
std::ptrdiff_t files_in(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return 0;
    }
    return std::distance(fs::directory_iterator(folder, error), fs::directory_iterator());
}

// Loose objects that nothing reaches and that are too new to prune: git's gc
// finds work on every run, since git judges by the loose objects of objects/17.
void keep_the_store_past_its_threshold(const fs::path& seed) {
    const TempDir blobs;
    // Object names are hashes, so a round of 500 blobs puts about 500 / 256, or two, into
    // objects/17. The loop thus tends to end within a few rounds; 20 rounds are the cap.
    for (int round = 0; round < 20 && files_in(seed / "objects" / "17") <= (kGcAuto + 255) / 256;
         ++round) {
        std::string paths;
        for (int i = 0; i < 500; ++i) {
            const auto path = blobs / (std::to_string(round) + "-" + std::to_string(i));
            // The round and index make each content different; equal contents would hash to one
            // object and add nothing to the count.
            write_file(path, "unreachable " + path.filename().string() + "\n");
            paths += path.string() + "\n";
        }
        // One git process writes the whole round, reading one path per line from its input.
        const auto written =
            run_to_end({.program = real_git_path(),
                        .args = {"-C", seed.string(), "hash-object", "-w", "--stdin-paths"},
                        .input = paths});
        ASSERT_EQ(written.exit_code, 0) << written.err;
    }
    ASSERT_GT(files_in(seed / "objects" / "17"), (kGcAuto + 255) / 256);
}

TEST(StressMaintenance, CommitsOfSeveralProcessesLandWhileTheStoreIsMaintained) {
    const TempHome home;
    ASSERT_TRUE(common::tracked::ensure_agent_worktree("m0"));
    const auto seed = common::vornery::seed_dir();
    // A detached gc would outlive the command that started it, and the checks for leftovers at the
    // end would race with it.
    git_ok(seed, {"config", "gc.autoDetach", "false"});
    git_ok(seed, {"config", "gc.auto", std::to_string(kGcAuto)});
    keep_the_store_past_its_threshold(seed);

    std::vector<std::vector<std::string>> args;
    // Worker 0 gets {"commit", "m0", "25", "w0"}; the checks below build the branch name a-m0 from
    // the second element.
    for (int i = 0; i < kWorkers; ++i) {
        args.push_back({"commit", "m" + std::to_string(i), std::to_string(kCommitsEach),
                        "w" + std::to_string(i)});
    }
    std::vector<WorkerRun> runs;
    std::atomic<bool> committed{false};
    // The thread only waits for the workers; the maintenances run beside them.
    std::thread waiter([&] {
        runs = run_workers(args, 200s);
        // Set after the runs are stored; this thread still reads them only after the join.
        committed = true;
    });
    std::vector<process::Output> maintenances;
    // The flag is looked at between maintenances, so the last one may finish after the workers
    // have.
    while (!committed) {
        maintenances.push_back(run_to_end({.program = VORN_EXE, .args = {"maintain"}}));
    }
    waiter.join();

    EXPECT_THAT(maintenances, ::testing::Not(IsEmpty()));
    for (const auto& maintained : maintenances) {
        EXPECT_EQ(maintained.exit_code, 0) << maintained.err;
        EXPECT_THAT(maintained.out, ::testing::StartsWith("maintained ")) << maintained.err;
    }
    ASSERT_EQ(runs.size(), args.size());
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE("worker " + std::to_string(i));
        const auto& run = runs[static_cast<std::size_t>(i)];
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.lines.size(), static_cast<std::size_t>(kCommitsEach));
        const auto subjects = lines_of(git_ok(seed, {"log", "--format=%s", "a-" + args[i][1]}));
        const std::set<std::string> landed(subjects.begin(), subjects.end());
        // A worker reports "ok <subject>"; without the first three characters the rest must be a
        // commit subject on its branch.
        for (const auto& line : run.lines) {
            ASSERT_TRUE(line.starts_with("ok ")) << line;
            EXPECT_TRUE(landed.contains(line.substr(3)))
                << line.substr(3) << " is not in a-" << args[i][1];
        }
    }

    // The blobs written at the start are unreachable on purpose, so dangling objects are not
    // reported.
    const auto fsck = git_in(seed, {"fsck", "--connectivity-only", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    EXPECT_FALSE(fs::exists(seed / "gc.pid"));
    EXPECT_FALSE(fs::exists(seed / "objects" / "maintenance.lock"));
    const auto left = processes_under(home.path());
    if (left) {
        EXPECT_THAT(*left, IsEmpty());
    }
    RecordProperty("maintenances", static_cast<int>(maintenances.size()));
}

}  // namespace
}  // namespace vorn::test::stress
