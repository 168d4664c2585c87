// The per-agent lock: one writer at a time in each worktree, across processes.
#include "core/home/vornery.hpp"
#include "core/os/file_lock.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

#include <chrono>
#include <string>

namespace vorn::common::tracked {

namespace detail {

// `what` opens the sentence, so it must read as a subject: "the store's worktrees", or a branch
// name.
TrackedError lock_error(std::string_view what, const file_lock::LockFailure& failure,
                        std::chrono::milliseconds wait) {
    // A failure other than a held lock says nothing about waiting, so only its system error is
    // passed on.
    if (!failure.busy()) {
        return TrackedError::io(failure.error);
    }
    const std::string holder =
        failure.holder ? "process " + std::to_string(*failure.holder) : "another process";
    // The cast drops any fraction, and comparing back shows whether it lost something: 60000 ms
    // gives 60 s, equal, printed as "60 s"; 1500 ms gives 1 s, not equal, printed as "1500 ms".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const std::string waited = seconds == wait ? std::to_string(seconds.count()) + " s"
                                               : std::to_string(wait.count()) + " ms";
    return TrackedError::busy(std::string(what) + " is busy: " + holder +
                              " still held its lock after " + waited + "; try again later");
}

std::expected<file_lock::FileLock, TrackedError> lock_worktree_records(const vornery::Home& home) {
    auto lock = file_lock::FileLock::acquire(home.lock("worktrees"), kWorktreeRecordsWait);
    if (!lock) {
        return std::unexpected(
            lock_error("the store's worktrees", lock.error(), kWorktreeRecordsWait));
    }
    return std::move(*lock);
}

}  // namespace detail

// The lock is named after the agent's branch, so agents on different branches do not wait for each
// other. The AgentLock takes over the file lock together with the agent it was taken for.
std::expected<AgentLock, TrackedError> lock_agent(const AgentRef& agent,
                                                  std::chrono::milliseconds wait) {
    auto lock = file_lock::FileLock::acquire(agent.home.lock(agent.branch), wait);
    if (!lock) {
        return std::unexpected(detail::lock_error(agent.branch, lock.error(), wait));
    }
    return AgentLock(std::move(*lock), agent);
}

std::expected<AgentLock, TrackedError> lock_agent(std::string_view agent_id,
                                                  std::chrono::milliseconds wait) {
    // An id that agent_ref refuses is returned as its error before any lock is tried.
    const auto agent = agent_ref(agent_id);
    if (!agent) {
        return std::unexpected(agent.error());
    }
    return lock_agent(*agent, wait);
}

}  // namespace vorn::common::tracked
