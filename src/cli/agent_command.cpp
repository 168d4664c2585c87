// The tracked store from the command line: worktrees, commits, migration.
#include "cli/commands.hpp"
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"

#include <filesystem>
#include <iostream>

namespace vorn::cli {

namespace {

using namespace vorn::common;
namespace fs = std::filesystem;

// Runs store operations and turns their results into printed text and an exit status. The two
// agent commands first resolve the id with agent_ref and go on only with a valid reference, while
// migrate works on the whole layout. Errors go through fail to stderr, so stdout carries results
// alone.
int fail(const tracked::TrackedError& error) {
    std::cerr << tracked::to_string(error) << '\n';
    return kExitFailed;
}

}  // namespace

int agent_ensure(const std::string& agent_id) {
    const auto agent = tracked::agent_ref(agent_id);
    if (!agent) {
        return fail(agent.error());
    }
    const auto worktree = tracked::ensure_agent_worktree(*agent);
    if (!worktree) {
        return fail(worktree.error());
    }
    std::cout << vornery::normalize_path(*worktree) << '\n';
    return kExitOk;
}

int agent_commit(const std::string& agent_id, const std::string& message,
                 std::span<const std::string> files) {
    const auto agent = tracked::agent_ref(agent_id);
    if (!agent) {
        return fail(agent.error());
    }
    const auto committed = tracked::commit_agent_changes(*agent, files, message);
    if (!committed) {
        return fail(committed.error());
    }
    const auto count = committed->size();
    std::cout << "committed " << count << (count == 1 ? " file" : " files") << " on "
              << agent->branch << '\n';
    return kExitOk;
}

int migrate() {
    // As the bootstrap does: a repository that exists already means orphans.
    std::error_code error;
    // The error_code overload does not throw: a path that cannot be examined gives false, and the
    // migration then runs without orphan recovery. The error itself is not reported.
    const bool orphan_recovery =
        fs::exists(vornery::Home::from_environment().seed() / "HEAD", error);
    const auto migrated = tracked::migrate_legacy_layout(orphan_recovery);
    if (!migrated) {
        return fail(migrated.error());
    }
    std::cout << *migrated << '\n';
    return kExitOk;
}

}  // namespace vorn::cli
