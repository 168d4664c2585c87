// `vorn maintain`: the store's maintenance in the foreground, or as the prompt
// hook starts it.
#include "cli/commands.hpp"
#include "core/home/vornery.hpp"
#include "core/store/maintenance.hpp"

#include <chrono>
#include <iostream>
#include <string>

namespace vorn::cli {

namespace {

using namespace vorn::common;

// Another maintenance ends within its own limit.
constexpr auto kForegroundLockWait = maintenance::kLimit + std::chrono::minutes(1);

}  // namespace

int maintain(bool background) {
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
            case Kind::NoStore:
                std::cout << "no store at " << seed << ": nothing to maintain\n";
                return kExitOk;
            case Kind::Busy:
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
            case Kind::Git:
                std::cerr << "maintenance of " << seed << " failed: " << git::describe(*error.git)
                          << '\n';
                return kExitFailed;
            case Kind::Io:
                std::cerr << "maintenance of " << seed << " failed: " << error.io.message() << '\n';
                return kExitFailed;
        }
        return kExitFailed;
    }
    for (const auto& line : report->cleared) {
        std::cout << line << '\n';
    }
    std::cout << "maintained " << seed << ": loose objects " << report->before.loose << " -> "
              << report->after.loose << ", packs " << report->before.packs << " -> "
              << report->after.packs << '\n';
    return kExitOk;
}

}  // namespace vorn::cli
