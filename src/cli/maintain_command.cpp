// `vorn maintain`: the store's maintenance in the foreground, or as the prompt
// hook starts it.
#include "cli/commands.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/tracked.hpp"

#include <chrono>
#include <iostream>
#include <string>

namespace vorn::cli {

namespace {

using namespace vorn::common;

// Another maintenance ends within its own limit.
constexpr auto kForegroundLockWait = maintenance::kLimit + std::chrono::minutes(1);

// An agent the host may be running keeps its worktree, so a list that cannot be
// read keeps every one.
void retire_worktrees(const vornery::Home& home) {
    // The call order matters here: the setting is read first, then the live agents, and only then
    // is anything retired. Both early returns come before the store is touched.
    const auto days = vornery::retire_after_days(home);
    // Zero days switches retirement off. The return comes before live_agents() is asked, so a
    // problem with that list is not reported when nothing would be retired anyway.
    if (days == 0) {
        return;
    }
    const auto live = live_agents();
    if (!live.problem.empty()) {
        std::cout << "no worktree retired: " << live.problem << '\n';
        return;
    }
    // The live ids and the idle time go in together. With days at 14, the call gets
    // std::chrono::days(14) and the message below says "unchanged for 14 days".
    const auto retired = tracked::retire_idle_worktrees(
        {.live = live.ids, .unchanged_for = std::chrono::days(days)});
    if (retired.empty()) {
        return;
    }
    std::cout << "retired the worktrees of " << retired.size()
              << (retired.size() == 1 ? " agent" : " agents") << " unchanged for " << days
              << " days and not live (their branches stay; vorn agent ensure makes one again):";
    for (const auto& id : retired) {
        std::cout << ' ' << id;
    }
    std::cout << '\n';
}

}  // namespace

// Returns the exit code of the command. Every failure returns before retire_worktrees, so
// worktrees are retired only after a maintenance run that succeeded.
int maintain(bool background) {
    // A background run does not wait for the lock, so the prompt that started it is not held up. A
    // foreground run waits one minute longer than kLimit.
    const auto wait =
        background ? std::chrono::milliseconds(0)
                   : std::chrono::duration_cast<std::chrono::milliseconds>(kForegroundLockWait);
    const auto home = vornery::Home::from_environment();
    const auto seed = vornery::normalize_path(home.seed());
    const auto report = maintenance::run(wait);
    if (!report) {
        using Kind = maintenance::MaintenanceError::Kind;
        const auto& error = report.error();
        switch (error.kind) {
            // Having no store is not a failure: the command says so and exits with kExitOk.
            case Kind::NoStore:
                std::cout << "no store at " << seed << ": nothing to maintain\n";
                return kExitOk;
            case Kind::Busy:
                // In the background a held lock is an ordinary outcome, so the run ends silently
                // and successfully. In the foreground the same case is reported and fails.
                if (background) {
                    return kExitOk;
                }
                std::cerr << "maintenance is busy: "
                          << (error.holder ? "process " + std::to_string(*error.holder)
                                           : std::string("another process"))
                          << " holds " << vornery::normalize_path(home.lock("maintenance")) << '\n';
                return kExitFailed;
            case Kind::GitBusy:
                std::cerr << "maintenance of " << seed
                          << " skipped: another git maintenance holds objects/maintenance.lock\n";
                return kExitFailed;
            // error.git is dereferenced without a check, so an error of this kind must carry one.
            case Kind::Git:
                std::cerr << "maintenance of " << seed << " failed: " << git::describe(*error.git)
                          << '\n';
                return kExitFailed;
            case Kind::Io:
                std::cerr << "maintenance of " << seed << " failed: " << error.io.message() << '\n';
                return kExitFailed;
        }
        // Every case above returns, so this is reached only by a kind without a case, which then
        // counts as a failure.
        return kExitFailed;
    }
    for (const auto& line : report->cleared) {
        std::cout << line << '\n';
    }
    std::cout << "maintained " << seed << ": loose objects " << report->before.loose << " -> "
              << report->after.loose << ", packs " << report->before.packs << " -> "
              << report->after.packs << '\n';
    // Retirement returns nothing, so a list of live agents that cannot be read prints its message
    // but leaves the exit code at kExitOk.
    retire_worktrees(home);
    return kExitOk;
}

}  // namespace vorn::cli
