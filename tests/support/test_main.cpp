// Entry of every unit-test program: no test may see the machine's own home, git
// configuration or identity, so all of them are replaced before any test runs.
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Static, so it is destroyed only at program exit, after RUN_ALL_TESTS has returned; the paths
    // taken from it below hold for every test.
    static const vorn::test::TempDir isolated_home;
    const auto home = isolated_home.path().string();
    const auto git_config = (isolated_home.path() / "gitconfig").string();
    vorn::test::write_file(git_config, "");
    // Git reads the file named by GIT_CONFIG_GLOBAL in place of the user's own, and
    // GIT_CONFIG_NOSYSTEM shuts out the system-wide one, so git starts from an empty
    // configuration.
    const std::vector<std::pair<std::string, std::optional<std::string>>> isolation = {
        {"HOME", home},
        {"USERPROFILE", home},
        {"XDG_CONFIG_HOME", home},
        {"GIT_CONFIG_GLOBAL", git_config},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "vorn-test"},
        {"GIT_AUTHOR_EMAIL", "vorn-test@localhost"},
        {"GIT_COMMITTER_NAME", "vorn-test"},
        {"GIT_COMMITTER_EMAIL", "vorn-test@localhost"},
        {"QEL_HOME", std::nullopt},
        {"QEL_TRACE", std::nullopt},
    };
    for (const auto& [name, value] : isolation) {
        // One variable that cannot be changed ends the program with exit code 1 before any test
        // runs, as tests would otherwise see part of the real environment.
        if (const auto changed = vorn::test::set_env(name, value); !changed) {
            std::fprintf(stderr, "cannot change %s: %s\n", name.c_str(), changed.error().c_str());
            return 1;
        }
    }
    vorn::common::process::stretch_limits_for_tests_from_environment();
    return RUN_ALL_TESTS();
}
