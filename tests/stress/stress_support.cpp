/*
 * Runs one process per argument list, each awaited by its own thread, and returns the outcomes in
 * argument order.
 */
#include "stress/stress_support.hpp"

#include "core/os/process.hpp"

#include <sstream>
#include <thread>

namespace vorn::test::stress {

std::vector<WorkerRun> run_workers(const std::vector<std::vector<std::string>>& arg_lists,
                                   std::chrono::seconds limit) {
    // Sized up front, so each thread fills only its own element without a lock.
    std::vector<WorkerRun> runs(arg_lists.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < arg_lists.size(); ++i) {
        threads.emplace_back([&, i] {
            const common::process::Command command{.program = VORN_STRESS_WORKER,
                                                   .args = arg_lists[i]};
            auto result = common::process::run(command, limit);
            if (!result) {
                // exit_code stays absent here too, as after a signal; this text tells the cases
                // apart.
                runs[i].err = "cannot run the worker: " + result.error().message();
                return;
            }
            runs[i].exit_code = result->output.exit_code;
            runs[i].timed_out = result->timed_out;
            runs[i].lines = lines_of(result->output.out);
            runs[i].err = result->output.err;
        });
    }
    // The threads use runs and arg_lists by reference, so all must end before the return.
    for (auto& thread : threads) {
        thread.join();
    }
    return runs;
}

}  // namespace vorn::test::stress
