// The library from many threads of one process at once: each git run keeps its
// own watchdog and limit, and each once-per-process warning is written once. Run
// under ThreadSanitizer, these are the checks of the state threads share.
#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::test::stress {
namespace {

using namespace std::chrono_literals;
using common::git::GitError;

constexpr int kThreads = 8;

void run_in_threads(const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(body, i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// The word a thread asks git for in a round, or "hang" when it waits out its limit.
std::string word_of(int thread, int round) {
    // Half the threads wait out their limit while the others' runs come and go.
    return (thread + round) % 2 == 0
               ? "hang"
               : "word" + std::to_string(thread) + "-" + std::to_string(round);
}

TEST(StressThreads, GitRunsFromManyThreadsEachKeepTheirOwnLimit) {
    constexpr int kRounds = 4;
    // Each word is answered by itself; "hang" is never answered.
    std::vector<FakeGit::Rule> answers{FakeGit::when_any_arg("hang").sleep(600s)};
    for (int i = 0; i < kThreads; ++i) {
        for (int round = 0; round < kRounds; ++round) {
            const auto word = word_of(i, round);
            answers.push_back(FakeGit::when_any_arg(word).out(word + "\n"));
        }
    }
    const FakeGit fake(answers, FakeGit::always().exit(1));
    std::vector<std::vector<std::string>> wrong(kThreads);
    run_in_threads([&](int i) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string word = word_of(i, round);
            const bool hang = word == "hang";
            const std::vector<std::string> args{word};
            const auto limit = hang ? 150ms : 20s;
            const auto ran = common::git::run_git(args, std::nullopt, limit);
            if (hang ? ran != std::unexpected(GitError::timed_out()) : ran != word) {
                wrong[i].push_back("run_git " + word);
            }
            const auto answer = common::git::git_query(".", args, limit);
            if (hang ? answer.has_value() : answer != word) {
                wrong[i].push_back("git_query " + word);
            }
        }
    });
    EXPECT_THAT(wrong, ::testing::Each(::testing::IsEmpty()));
}

TEST(StressThreads, OnceOnlyWarningsAreWrittenOnceAcrossThreads) {
    const std::string git_missing =
        "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
        "functional)\n";
    const std::string stamp_without_git =
        "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";
    const auto each_once = [&](const std::string& err) {
        const auto count = [&](const std::string& line) {
            std::size_t found = 0;
            for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
                ++found;
            }
            return found;
        };
        return count(git_missing) == 1 && count(stamp_without_git) == 1 &&
               err.size() == git_missing.size() + stamp_without_git.size();
    };
    // A fresh process, so that no earlier test has used up either warning.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool all_right = true;
            {
                const ScopedEnv machine("COMPUTERNAME", "box");
                const TempDir dir;
                const NoGitOnPath no_git;
                std::vector<int> right(kThreads, 0);
                run_in_threads([&](int i) {
                    const auto converted =
                        common::tracked::TrackedError::from(GitError::unavailable());
                    const auto stamp = common::git::MachineStamp::collect(dir.path());
                    right[i] = converted == common::tracked::TrackedError::git_unavailable() &&
                               !stamp.head_sha;
                });
                all_right = std::ranges::all_of(right, [](int r) { return r == 1; });
            }
            std::exit(all_right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::Truly(each_once));
}

}  // namespace
}  // namespace vorn::test::stress
