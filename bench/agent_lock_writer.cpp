// A writer process for bench_agent_lock: makes <count> commits into one agent the
// way a real writer does, each under the agent's lock from before its file is
// written through the commit and its sync.
//   agent_lock_writer <agent> <count> <tag>
// The home comes from QEL_HOME. Once every commit is made, prints
// "wait_max_ms <m> wait_total_ms <t>" (its longest and its summed wait for the
// lock) and exits 0; otherwise names the first failure on standard error and
// exits 1.
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tracked = vorn::common::tracked;
namespace vornery = vorn::common::vornery;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
    std::cerr << what << '\n';
    return 1;
}

int write_commits(const std::string& agent, int count, const std::string& tag) {
    Clock::duration longest_wait{};
    Clock::duration total_wait{};
    for (int i = 0; i < count; ++i) {
        const std::string file = tag + "-" + std::to_string(i) + ".txt";
        // Held from before the file is written: another writer's sync would
        // otherwise set it aside before this commit stages it.
        const auto asked = Clock::now();
        const auto lock = tracked::lock_agent(agent);
        const auto waited = Clock::now() - asked;
        longest_wait = std::max(longest_wait, waited);
        total_wait += waited;
        if (!lock) {
            return fail("lock: " + tracked::debug_string(lock.error()));
        }
        const auto worktree = tracked::ensure_agent_worktree(agent);
        if (!worktree) {
            return fail("worktree: " + tracked::debug_string(worktree.error()));
        }
        std::ofstream(*worktree / file) << file << '\n';
        const std::vector<std::string> files{file};
        if (const auto committed = tracked::commit_agent_payload(*lock, files, file); !committed) {
            return fail("commit: " + tracked::debug_string(committed.error()));
        }
    }
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::cout << "wait_max_ms " << ms(longest_wait) << " wait_total_ms " << ms(total_wait) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3) {
        return fail("usage: agent_lock_writer <agent> <count> <tag>");
    }
    // Outside any git repository, as a writer started from anywhere may be: the
    // commit stamp's queries then find no project to name.
    fs::current_path(vornery::home_dir());
    return write_commits(args[0], std::stoi(args[1]), args[2]);
}
