// The home the tests drive the vorn program in (support/kit.hpp's VornHome), with
// the vorn this test program was built to run (VORN_EXE). Its runs are checked:
// one that cannot start or does not end within 90 s fails the test.
#pragma once

#include "core/os/process.hpp"
#include "support/kit.hpp"
#include "support/test_support.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test {

class Home : public VornHome {
  public:
    // Layouts as VornHome's: in a fresh folder of its own, the same named as a
    // machine, or in folders the caller owns.
    Home() : VornHome(VORN_EXE) {}
    explicit Home(std::string machine) : VornHome(VORN_EXE, std::move(machine)) {}
    explicit Home(Layout layout) : VornHome(VORN_EXE, std::move(layout)) {}

    process::Output vorn(std::vector<std::string> args,
                         std::optional<std::string> input = {}) const {
        return run_to_end(command(std::move(args), std::move(input)));
    }

    // Runs vorn and requires it to succeed; yields its standard output.
    std::string vorn_ok(std::vector<std::string> args) const {
        const auto output = vorn(args);
        EXPECT_EQ(output.exit_code, 0) << ::testing::PrintToString(args) << ": " << output.err;
        return output.out;
    }

    // Starts vorn and leaves it running; the caller waits for it.
    std::expected<process::Child, std::error_code> start_vorn(std::vector<std::string> args) const {
        auto child = process::Child::spawn(command(std::move(args)));
        EXPECT_TRUE(child.has_value()) << "cannot start vorn: " << child.error().message();
        return child;
    }

    // What the command says with --json, which it must succeed with.
    nlohmann::json json(std::vector<std::string> args) const {
        args.push_back("--json");
        return nlohmann::json::parse(vorn_ok(std::move(args)), nullptr, false);
    }

    // Ensures the agent's worktree, writes the file there and commits it, all of
    // which must succeed.
    void commit(std::string_view agent, const std::string& file,
                const std::string& contents) const {
        vorn_ok({"agent", "ensure", std::string(agent)});
        write_file(worktree(agent) / file, contents);
        vorn_ok({"agent", "commit", std::string(agent), "-m", "add " + file, file});
    }

    // One check of `vorn doctor --json`, by name; null when the doctor has none
    // of that name or printed no report.
    nlohmann::json doctor_check(std::string_view name) const {
        const auto output = vorn({"doctor", "--json"});
        const auto report = nlohmann::json::parse(output.out, nullptr, false);
        EXPECT_TRUE(report.is_object()) << output.out << output.err;
        EXPECT_EQ(output.exit_code, report.value("ok", false) ? 0 : 1) << output.out;
        for (const auto& check : report.value("checks", nlohmann::json::array())) {
            if (check.value("check", "") == name) {
                return check;
            }
        }
        return nullptr;
    }

    nlohmann::json status() const {
        const auto output = vorn({"sync", "status", "--json"});
        EXPECT_EQ(output.exit_code, 0) << output.err;
        return nlohmann::json::parse(output.out, nullptr, false);
    }
};

}  // namespace vorn::test
