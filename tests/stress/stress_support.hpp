// Shared by the stress tests: the worker run in several processes at once, and a
// look for processes left behind.
#pragma once

#include "support/test_support.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test::stress {

namespace fs = std::filesystem;

struct WorkerRun {
    std::optional<int> exit_code;  // absent when a signal ended the worker
    bool timed_out = false;
    std::vector<std::string> lines;  // standard output, line by line
    std::string err;
};

// Starts one worker per argument list, all at once, and waits for all of them.
// A worker still running at `limit` is ended and reported as timed out.
std::vector<WorkerRun> run_workers(const std::vector<std::vector<std::string>>& arg_lists,
                                   std::chrono::seconds limit);

using test::processes_under;

}  // namespace vorn::test::stress
