#include "stress/stress_support.hpp"

#include "common/process.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

namespace vorn::test::stress {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

#ifdef __linux__
std::string read_whole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The state letter of /proc/<pid>/stat comes after the command's closing parenthesis.
bool is_zombie(const fs::path& proc_entry) {
    const std::string stat = read_whole(proc_entry / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}
#endif

}  // namespace

std::vector<WorkerRun> run_workers(const std::vector<std::vector<std::string>>& arg_lists,
                                   std::chrono::seconds limit) {
    std::vector<WorkerRun> runs(arg_lists.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < arg_lists.size(); ++i) {
        threads.emplace_back([&, i] {
            const common::process::Command command{.program = VORN_STRESS_WORKER,
                                                   .args = arg_lists[i]};
            auto result = common::process::run(command, limit);
            if (!result) {
                runs[i].err = "cannot run the worker: " + result.error().message();
                return;
            }
            runs[i].exit_code = result->output.exit_code;
            runs[i].timed_out = result->timed_out;
            runs[i].lines = lines_of(result->output.out);
            runs[i].err = result->output.err;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return runs;
}

std::optional<std::vector<std::string>> processes_under(const fs::path& dir) {
#ifdef __linux__
    std::error_code error;
    const std::string root = fs::weakly_canonical(dir, error).string();
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self ||
            is_zombie(entry.path())) {
            continue;
        }
        std::string command = read_whole(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        std::error_code cwd_error;
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", cwd_error).string();
        if (cwd == root || cwd.starts_with(root + "/") || command.find(root) != std::string::npos) {
            found.push_back(pid + ": " + command);
        }
    }
    if (error) {
        return std::nullopt;
    }
    return found;
#else
    (void)dir;
    return std::nullopt;
#endif
}

}  // namespace vorn::test::stress
