// Home resolution, layout paths, path display and atomic writes.
#include "common/vornery.hpp"
#include "support/test_support.hpp"

#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::common::vornery {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs `body` and returns the FatalError's message; fails the test if none is raised.
template <typename Body>
std::string fatal_message(Body body) {
    try {
        body();
    } catch (const FatalError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no FatalError raised";
    return {};
}

EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

TEST(HomeDir, ExistingQelHomeIsReturnedAndLeftAsItIs) {
    TempHome home;
    EXPECT_EQ(home_dir(), home.path());
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(HomeDir, MissingNestedQelHomeIsCreated) {
    TempDir root;
    const fs::path nested = root / "a" / "b" / "c";
    ScopedEnv env("QEL_HOME", nested.string());
    EXPECT_EQ(home_dir(), nested);
    EXPECT_TRUE(fs::is_directory(nested));
}

TEST(HomeDir, EmptyQelHomeFallsBackToDefault) {
    TempDir user;
    ScopedEnv qel("QEL_HOME", "");
#ifdef _WIN32
    ScopedEnv local("LOCALAPPDATA", user.path().string());
    const fs::path expected = user / "qel";
#else
    ScopedEnv home("HOME", user.path().string());
    const fs::path expected = user / ".qel";
#endif
    EXPECT_EQ(default_home_dir(), expected);
    EXPECT_FALSE(fs::exists(expected)) << "default_home_dir must not create";
    EXPECT_EQ(home_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

#ifndef _WIN32
TEST(HomeDir, QelHomeThatIsNotUtf8IsTreatedAsUnset) {
    TempDir user;
    ScopedEnv qel("QEL_HOME", (user / "bad\xff").string());
    ScopedEnv home("HOME", user.path().string());
    EXPECT_EQ(home_dir(), user / ".qel");
    EXPECT_FALSE(fs::exists(user / "bad\xff"));
}
#endif

TEST(HomeDir, UncreatableHomeIsFatal) {
    TempDir root;
    test::write_file(root / "file", "x");
    {
        ScopedEnv qel("QEL_HOME", (root / "file" / "home").string());
        EXPECT_THAT(fatal_message([] { home_dir(); }),
                    StartsWith("Failed to create QEL_HOME directory: "));
    }
#ifndef _WIN32
    ScopedEnv qel("QEL_HOME", std::nullopt);
    ScopedEnv home("HOME", (root / "file").string());
    EXPECT_THAT(fatal_message([] { home_dir(); }),
                StartsWith("Failed to create qel home directory: "));
#endif
}

TEST(HomeDir, UncreatableLayoutRootsAreFatal) {
    TempHome home;
    test::write_file(home.path() / "psyches", "");
    EXPECT_THAT(fatal_message([] { agent_dir("x"); }),
                StartsWith("Failed to create psyche directory: "));
    // A dangling link does not exist (links are followed) and cannot be created over.
    std::error_code ec;
    fs::create_directory_symlink(home.path() / "gone", home.path() / "vornery", ec);
    if (ec) {
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    EXPECT_THAT(fatal_message([] { vornery_dir(); }),
                StartsWith("Failed to create vornery directory: "));
}

TEST(HomeDir, ConcurrentCreationOfTheSameTreeSucceeds) {
    TempDir root;
    ScopedEnv qel("QEL_HOME", (root / "deep" / "home").string());
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        threads.emplace_back([&failures, i] {
            try {
                psyche_dir();
                vornery_dir();
            } catch (const FatalError&) {
                failures[i] = 1;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(failures, ::testing::Each(0));
    EXPECT_TRUE(fs::is_directory(root / "deep" / "home" / "psyches" / "tracked"));
}

struct DefaultHomeCase {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;  // empty: a fatal error is expected
};

TEST(DefaultHome, WindowsRule) {
    const std::vector<DefaultHomeCase> cases = {
        {"local app data wins",
         {{"LOCALAPPDATA", "L"}, {"USERPROFILE", "U"}},
         fs::path("L") / "qel"},
        {"empty local app data",
         {{"LOCALAPPDATA", ""}, {"USERPROFILE", "U"}},
         fs::path("U") / "AppData" / "Local" / "qel"},
        {"profile only", {{"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "qel"},
        {"empty profile is taken as it is",
         {{"USERPROFILE", ""}},
         fs::path("") / "AppData" / "Local" / "qel"},
        {"nothing set", {}, {}},
        {"empty local app data, no profile", {{"LOCALAPPDATA", ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = env_of(c.env);
        if (c.expected.empty()) {
            const auto message = fatal_message([&] { windows_default_home(env); });
            EXPECT_THAT(message,
                        StartsWith("LOCALAPPDATA or USERPROFILE must be set on Windows: "));
            EXPECT_THAT(message, HasSubstr("USERPROFILE is not present"));
        } else {
            EXPECT_EQ(windows_default_home(env), c.expected);
        }
    }
}

TEST(DefaultHome, PosixRule) {
    EXPECT_EQ(posix_default_home(env_of({{"HOME", "/h"}})), fs::path("/h") / ".qel");
    EXPECT_EQ(fatal_message([] { posix_default_home(env_of({})); }),
              "HOME must be set: HOME is not present or not valid text");
    EXPECT_EQ(fatal_message([] {
                  posix_default_home(env_of({{"HOME", ""}}));
              }),
              "HOME must be set: HOME is empty");
}

TEST(Layout, PathsLieBelowTheHome) {
    TempHome home;
    const fs::path h = home.path();
    const fs::path tracked = h / "psyches" / "tracked";
    EXPECT_EQ(vornery_dir(), h / "vornery");
    EXPECT_EQ(vornery_entry_dir("x"), h / "vornery" / "x");
    EXPECT_EQ(vornery_info_path("x"), h / "vornery" / "x" / "info.json");
    EXPECT_EQ(info_path(fs::path("d")), fs::path("d") / "info.json");
    EXPECT_EQ(psyche_dir(), tracked);
    EXPECT_EQ(seed_dir(), tracked / "seed");
    EXPECT_EQ(agent_dir("x"), tracked / "agents" / "x");
    EXPECT_EQ(project_dir("p"), tracked / "projects" / "p");
    EXPECT_EQ(tracked_dir(WorktreeKind::Agent, "x"), tracked / "agents" / "x");
    EXPECT_EQ(tracked_dir(WorktreeKind::Project, "p"), tracked / "projects" / "p");
    EXPECT_EQ(agent_info_path("x"), tracked / "agents" / "x" / "info.json");
    EXPECT_EQ(settings_path(), h / "settings.json");
}

TEST(Layout, NamingCreatesOnlyTheRoots) {
    TempHome home;
    agent_dir("x");
    vornery_info_path("y");
    EXPECT_TRUE(fs::is_directory(home.path() / "psyches" / "tracked"));
    EXPECT_FALSE(fs::exists(home.path() / "psyches" / "tracked" / "agents"));
    EXPECT_TRUE(fs::is_directory(home.path() / "vornery"));
    EXPECT_FALSE(fs::exists(home.path() / "vornery" / "y"));
    EXPECT_FALSE(fs::exists(home.path() / "settings.json"));
}

TEST(Layout, KindNames) {
    EXPECT_EQ(branch_name(WorktreeKind::Agent, "x"), "a-x");
    EXPECT_EQ(branch_name(WorktreeKind::Project, "x"), "p-x");
    EXPECT_EQ(dir_name(WorktreeKind::Agent), "agents");
    EXPECT_EQ(dir_name(WorktreeKind::Project), "projects");
}

TEST(NormalizePath, DisplayForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(\\?\C:\Users\x)", "C:/Users/x"},
        {R"(C:\a\b)", "C:/a/b"},
        {"/already/forward", "/already/forward"},
        {"//?/C:/x", "C:/x"},
        {R"(\\server\share\?\x)", "//server/share/?/x"},
        {"", ""},
#ifndef _WIN32
        {"/bad\xff/name", "/bad\xEF\xBF\xBD/name"},
#endif
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_path(fs::path(input)), expected) << input;
    }
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "info.json";
    test::write_file(target, "old contents that are longer");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(test::read_file(target), "");
}

TEST(WriteAtomic, MissingDirectoryIsAnErrorAndCreatesNothing) {
    TempDir root;
    const auto result = write_atomic(root / "d" / "info.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(WriteAtomic, FailedTemporaryWriteLeavesTargetUntouched) {
    TempDir dir;
    const fs::path target = dir / "info.json";
    test::write_file(target, "old");
    fs::create_directory(dir / "info.json.tmp");
    EXPECT_FALSE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "old");
}

TEST(WriteAtomic, FailedRenameIsReturned) {
    TempDir dir;
    const fs::path target = dir / "occupied";
    fs::create_directories(target / "child");
    EXPECT_FALSE(write_atomic(target, "x"));
    EXPECT_TRUE(fs::is_directory(target / "child"));
}

}  // namespace
}  // namespace vorn::common::vornery
