/*
 * Runs vorn and git as real processes for the simulation and turns each outcome, a failed start
 * included, into a value the caller can inspect. Homes run vorn to its end or kill it partway, and
 * a failed run is boiled down to one telling line. The remote wraps a git daemon that can be
 * stopped and started again; its mutex guards the daemon and the port, and the port is remembered
 * across a stop so that the address can stay the same.
 */
#include "sim/sim_world.hpp"

#include "support/test_support.hpp"

#include <thread>

#ifndef _WIN32
#include <csignal>
#endif

namespace vorn::test::sim {

using namespace std::chrono_literals;

namespace {

// Far beyond what one command takes, a lock wait of 120 s included: only a hang
// reaches it.
constexpr auto kVornLimit = 240s;
constexpr auto kGitLimit = 120s;

// git's own words from a failure's text: its most specific line, else the first.
std::string telling_line(const std::string& text) {
    const auto lines = lines_of(text);
    // The marks are the outer loop, so their order decides and not that of the lines: given
    // "error: a" and then "fatal: b", the second is returned. "remote: error:" must precede
    // "error:", which matches the same lines.
    for (const std::string_view mark :
         {"rejected]", "remote: error:", "fatal:", "error:", "nothing", "busy", "timed out"}) {
        for (const auto& line : lines) {
            if (line.find(mark) != std::string::npos) {
                return line;
            }
        }
    }
    return lines.empty() ? std::string() : lines.front();
}

}  // namespace

std::string branch_of(std::string_view agent) {
    return "a-" + std::string(agent);
}

std::string why(const VornRun& run) {
    // Killed and timed-out runs are named first, as whatever they had printed by then would not
    // explain why they ended.
    if (run.killed) {
        return "killed";
    }
    if (run.timed_out) {
        return "timed out";
    }
    if (auto line = telling_line(run.err); !line.empty()) {
        return line;
    }
    return run.exit_code ? "exit " + std::to_string(*run.exit_code) : "ended by a signal";
}

// Strips newlines, carriage returns and spaces from the end only: " ab \r\n" becomes " ab".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

process::Output git(const fs::path& dir, std::vector<std::string> args) {
    // These options must stand before the subcommand. With core.quotepath off, git prints
    // non-ASCII paths as they are instead of as quoted octal escapes, so they can be compared with
    // real names.
    std::vector<std::string> all{"-C", dir.string(), "-c", "core.quotepath=false"};
    all.insert(all.end(), std::make_move_iterator(args.begin()),
               std::make_move_iterator(args.end()));
    auto result = process::run({.program = real_git_path(), .args = std::move(all)}, kGitLimit);
    if (!result) {
        // A git that could not be run looks like a failed one: no exit code, and the reason in
        // err.
        return {.exit_code = std::nullopt, .out = {}, .err = result.error().message()};
    }
    return std::move(result->output);
}

// The content is returned byte for byte, with no trimming. A tree at that path also gives nullopt,
// since git is asked for a blob.
std::optional<std::string> blob_at(const fs::path& repo, const std::string& object) {
    auto shown = git(repo, {"cat-file", "blob", object});
    if (!shown.success()) {
        return std::nullopt;
    }
    return std::move(shown.out);
}

Home::Home(std::string name, const fs::path& folder)
    : VornHome(VORN_EXE,
               {.qel = folder / "qel", .user = folder / "home", .machine = std::move(name)}) {}

VornRun Home::vorn(std::vector<std::string> args, std::optional<std::string> input) const {
    return run(std::move(args), kVornLimit, std::move(input));
}

VornRun Home::vorn_killed(std::vector<std::string> args, std::chrono::milliseconds after) const {
#ifdef _WIN32
    (void)after;
    // On Windows the run simply goes to its end, so callers cannot count on a kill having
    // happened.
    return vorn(std::move(args));
#else
    VornRun run;
    auto child = process::Child::spawn(command(std::move(args)));
    if (!child) {
        run.err = "cannot start vorn: " + child.error().message();
        return run;
    }
    // vorn alone, as a user's kill does: the gits it started run on in sessions of
    // their own.
    std::this_thread::sleep_for(after);
    ::kill(child->id(), SIGKILL);
    auto output = child->communicate();
    if (!output) {
        run.err = "cannot wait for vorn: " + output.error().message();
        return run;
    }
    run.exit_code = output->exit_code;
    // No exit code means that a signal ended it. A vorn that finished before the signal keeps its
    // exit code and does not count as killed.
    run.killed = !output->exit_code.has_value();
    run.out = std::move(output->out);
    run.err = std::move(output->err);
    return run;
#endif
}

std::expected<void, std::string> Remote::start(bool same_port) {
    const std::scoped_lock lock(mutex_);
    // Starting a running remote changes nothing; in particular, its lock files are not touched.
    if (daemon_) {
        return {};
    }
    // A server that restarts clears what its killed processes left: a push ended
    // mid-update keeps its ref's lock, which would refuse every later push. The stop
    // ended every process the daemon had started.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(repo_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".lock") {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    // On the first start port_ is still 0, so no port is asked for even when same_port is set. If
    // the start fails, daemon_ stays empty and port_ keeps its value, so a later call can try
    // again.
    auto daemon = servers::GitDaemon::start(
        served_, same_port && port_ != 0 ? std::optional(port_) : std::nullopt);
    if (!daemon) {
        return std::unexpected(daemon.error());
    }
    daemon_.emplace(std::move(*daemon));
    port_ = daemon_->port();
    return {};
}

void Remote::stop() {
    const std::scoped_lock lock(mutex_);
    // Leaves port_ alone, so url() keeps naming the last address while the remote is down.
    daemon_.reset();
}

bool Remote::up() const {
    const std::scoped_lock lock(mutex_);
    return daemon_.has_value();
}

std::string Remote::url() const {
    const std::scoped_lock lock(mutex_);
    // Only the repository's last path component is used, so it must lie directly in the served
    // folder.
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo_.filename().string();
}

std::vector<std::string> run_processes(const fs::path& root) {
    std::vector<std::string> found;
    // If the processes cannot be listed, the result is empty, the same as when none are left.
    for (auto& line : processes_under(root).value_or(std::vector<std::string>{})) {
        if (line.find("git daemon") == std::string::npos &&
            line.find("git-daemon") == std::string::npos) {
            found.push_back(std::move(line));
        }
    }
    return found;
}

}  // namespace vorn::test::sim
