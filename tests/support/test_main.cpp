// Entry of every unit-test program: no test may see the machine's own home, git
// configuration or identity, so all of them are replaced before any test runs.
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    static const vorn::test::TempDir isolated_home;
    const auto home = isolated_home.path().string();
    const auto git_config = (isolated_home.path() / "gitconfig").string();
    vorn::test::write_file(git_config, "");
    vorn::test::set_env("HOME", home);
    vorn::test::set_env("USERPROFILE", home);
    vorn::test::set_env("XDG_CONFIG_HOME", home);
    vorn::test::set_env("GIT_CONFIG_GLOBAL", git_config);
    vorn::test::set_env("GIT_CONFIG_NOSYSTEM", "1");
    vorn::test::set_env("GIT_AUTHOR_NAME", "vorn-test");
    vorn::test::set_env("GIT_AUTHOR_EMAIL", "vorn-test@localhost");
    vorn::test::set_env("GIT_COMMITTER_NAME", "vorn-test");
    vorn::test::set_env("GIT_COMMITTER_EMAIL", "vorn-test@localhost");
    vorn::test::set_env("QEL_HOME", std::nullopt);
    vorn::test::set_env("QEL_TRACE", std::nullopt);
    vorn::common::process::stretch_limits_for_tests_from_environment();
    return RUN_ALL_TESTS();
}
