// The sync_noop program's own fixtures: the QEL_HOME guard, the test lock and
// the git probe and runner.
#include "common/sync_fixtures.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::test {
namespace {

using fixtures::FixtureFailure;
using fixtures::HomeEnvGuard;

// An outer ScopedEnv puts QEL_HOME into the case's starting state, the guard overwrites it, and
// the value is read again once the guard is gone, after a normal exit as well as after an
// exception.
TEST(HomeEnvGuard, RestoresTheVariableOnEveryWayOut) {
    const TempDir home;
    const struct {
        std::optional<std::string> before;
        bool body_fails;
        std::optional<std::string> after;
    } cases[] = {
        {std::nullopt, false, std::nullopt},
        {std::nullopt, true, std::nullopt},
        {"/some/where", false, "/some/where"},
        {"/some/where", true, "/some/where"},
        // A value that is no text counts as unset: a lone surrogate is text neither
        // as UTF-8 bytes nor in UTF-16.
        {"\xED\xA0\x80", false, std::nullopt},
    };
    for (const auto& [before, body_fails, after] : cases) {
        SCOPED_TRACE(before.value_or("(unset)") + (body_fails ? ", failing" : ""));
        const ScopedEnv outer("QEL_HOME", before);
        try {
            // The guard is local to the try block, so it is destroyed before the handler runs,
            // while `outer` lives on: the check after the handler sees what the guard put back,
            // not what `outer` restores.
            const auto guard = HomeEnvGuard::set(home.path());
            EXPECT_EQ(get_env("QEL_HOME"), home.path().string());
            if (body_fails) {
                throw FixtureFailure("the body failed");
            }
        } catch (const FixtureFailure&) {
        }
        EXPECT_EQ(get_env("QEL_HOME"), after);
    }
}

TEST(TestLock, HoldersOfOneNameNeverOverlap) {
    std::mutex order_mutex;
    std::vector<std::string> order;
    // The list has its own mutex, so recording stays free of data races even if the lock under
    // test lets both threads in.
    auto note = [&](const std::string& what) {
        const std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(what);
    };
    // Taken before the thread starts, which fixes the expected order: the other thread has to be
    // the one that waits.
    auto held = fixtures::lock_test("");
    std::thread other([&] {
        const auto lock = fixtures::lock_test("");
        note("second holder");
    });
    // Gives a lock that does not exclude the chance to let the other thread in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Noted while the lock is still held; after the unlock the other thread could record itself
    // first.
    note("first holder done");
    held.unlock();
    other.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first holder done", "second holder"}));
}

TEST(GitFixtures, RunGitInADirectoryWhateverItsStatus) {
    VORN_REQUIRE_GIT();
    ASSERT_TRUE(fixtures::git_available());
    const TempDir repo;
    ASSERT_EQ(fixtures::fixture_git(repo.path(), {"init", "--quiet"}).exit_code, 0);
    EXPECT_EQ(fixtures::fixture_git(repo.path(), {"remote"}).out, "");
    git_ok(repo.path(), {"remote", "add", "origin", "/elsewhere.git"});
    EXPECT_EQ(fixtures::fixture_git(repo.path(), {"remote"}).out, "origin\n");

    // A command that ran and failed is a plain result with its exit code and stderr, unlike a git
    // that cannot start, which throws FixtureFailure.
    const auto failed = fixtures::fixture_git(repo.path(), {"rev-parse", "--verify", "nothing"});
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_THAT(failed.err, ::testing::HasSubstr("fatal:"));
}

TEST(GitFixtures, WithoutGitTheProbeSaysNoAndARunFailsTheTest) {
    const NoGitOnPath no_git;
    EXPECT_FALSE(fixtures::git_available());
    EXPECT_THAT(
        [] { fixtures::fixture_git(".", {"status"}); },
        ::testing::ThrowsMessage<FixtureFailure>(::testing::StartsWith("git spawn failed: ")));
}

}  // namespace
}  // namespace vorn::test
