// The concurrent process of the stress tests. One line per attempt on standard
// output, so that the test can hold every reported outcome against the store:
//   stress_worker commit <agent> <count> <tag>   "ok <file>" or "err <diagnostic form>";
//                                                each file written and committed under
//                                                the agent's lock
//   stress_worker vorn-commit <agent> <count> <tag>  as commit, but each file written with
//                                                no lock held and committed by the vorn
//                                                program: "ok <file>" or "err <what it said>"
//   stress_worker save <count> <tag>             "err <message>" per failed save, then
//                                                "done <successful saves>"
//   stress_worker log <count> <tag>              as save, for sync log lines of a-<tag>
//                                                whose duration is their number
//   stress_worker hold <agent> <ms>              takes the agent's lock, says "held", keeps
//                                                it for <ms>
//   stress_worker draft-sync <agent> <count> <tag>  under the agent's lock, writes an
//                                                ignored draft <tag>-<i>.draft that the
//                                                remote has just added with other content,
//                                                and syncs, which keeps it aside: "ok <file>"
//                                                or "err ..."
//   stress_worker restore <agent> <count>        restores the agent's newest set-aside
//                                                entry: "ok <file> <where it went>" per file
//                                                or "err <diagnostic>"
// The home comes from QEL_HOME. The worker works from inside the home, so that
// every git it starts (the stamp's queries included) can be found by its
// working directory.
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tracked = vorn::common::tracked;
namespace vornery = vorn::common::vornery;

void say(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

// The agent's lock, then its worktree with `file` written into it; nullopt once
// the reason has been said.
struct Written {
    tracked::AgentLock lock;
    fs::path worktree;
};
std::optional<Written> lock_and_write(const std::string& agent, const std::string& file) {
    auto lock = tracked::lock_agent(agent);
    if (!lock) {
        say("err " + tracked::debug_string(lock.error()));
        return std::nullopt;
    }
    auto worktree = tracked::ensure_agent_worktree(agent);
    if (!worktree) {
        say("err " + tracked::debug_string(worktree.error()));
        return std::nullopt;
    }
    std::ofstream(*worktree / file) << file << '\n';
    return Written{std::move(*lock), std::move(*worktree)};
}

int commit(const std::string& agent, int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
        const std::string file = tag + "-" + std::to_string(i) + ".txt";
        // Held from before the file is written: a sync of another worker would
        // otherwise set it aside before this commit stages it.
        const auto written = lock_and_write(agent, file);
        if (!written) {
            continue;
        }
        // The message is the file's name, so the test finds the commit by subject.
        const std::vector<std::string> files{file};
        const auto committed = tracked::commit_agent_payload(written->lock, files, file);
        say(committed ? "ok " + file : "err " + tracked::debug_string(committed.error()));
    }
    return 0;
}

int vorn_commit(const std::string& agent, int count, const std::string& tag) {
    const auto worktree = vornery::agent_dir(agent);
    for (int i = 0; i < count; ++i) {
        const std::string file = tag + "-" + std::to_string(i) + ".txt";
        std::ofstream(worktree / file) << file << '\n';
        const vorn::common::process::Command command{
            .program = VORN_EXE, .args = {"agent", "commit", agent, "-m", file, file}};
        const auto ran = vorn::common::process::run(command, std::chrono::seconds(200));
        if (!ran || ran->timed_out || !ran->output.success()) {
            auto said = ran ? ran->output.err : ran.error().message();
            std::ranges::replace(said, '\n', ' ');
            say("err " + said);
            continue;
        }
        say("ok " + file);
    }
    return 0;
}

int save(int count, const std::string& tag) {
    int saved = 0;
    for (int i = 0; i < count; ++i) {
        auto settings = vornery::load_sync_settings();
        settings.remote_url = tag + "-" + std::to_string(i);
        settings.consecutive_failures = static_cast<std::uint32_t>(i);
        if (const auto result = vornery::save_sync_settings(settings); result) {
            ++saved;
        } else {
            say("err " + result.error().message());
        }
    }
    say("done " + std::to_string(saved));
    return 0;
}

int append_log(int count, const std::string& tag) {
    int appended = 0;
    for (int i = 0; i < count; ++i) {
        // Long lines make a torn or interleaved write likely to show.
        const vorn::common::sync::SyncLogEntry entry{
            .ts = vornery::now_timestamp(),
            .branch = "a-" + tag,
            .steps = {.stash = "ok",
                      .fetch = "ok",
                      .rebase = "ok",
                      .push = "nonzero: " + std::string(1000, tag.front())},
            .duration_ms = i,
        };
        if (const auto result = vorn::common::sync::append_sync_log(entry); result) {
            ++appended;
        } else {
            say("err " + result.error().message());
        }
    }
    say("done " + std::to_string(appended));
    return 0;
}

int hold(const std::string& agent, int milliseconds) {
    const auto lock = tracked::lock_agent(agent);
    if (!lock) {
        say("err " + tracked::debug_string(lock.error()));
        return 1;
    }
    say("held");
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}

// Plain git in `worktree`, with `index` as its index when not empty; its output
// trimmed, or nullopt when it failed.
std::optional<std::string> git(const fs::path& worktree, std::vector<std::string> args,
                               const fs::path& index = {}, const std::string& input = {}) {
    vorn::common::process::Command command{.program = "git", .args = {"-C", worktree.string()}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    if (!index.empty()) {
        command.set_env = {{"GIT_INDEX_FILE", index.string()}};
    }
    command.input = input;
    const auto ran = vorn::common::process::run(command, std::chrono::seconds(60));
    if (!ran || ran->timed_out || !ran->output.success()) {
        return std::nullopt;
    }
    auto out = ran->output.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Pushes a commit that adds `file` with other content on top of the remote's
// branch (or of HEAD, before the branch is there), made without the worktree.
bool push_other_version(const fs::path& worktree, const std::string& branch,
                        const std::string& file) {
    (void)git(worktree, {"fetch", "-q", "origin", branch});
    auto base = git(worktree, {"rev-parse", "--verify", "-q", "origin/" + branch});
    if (!base) {
        base = git(worktree, {"rev-parse", "HEAD"});
    }
    const auto index = worktree.parent_path() / (file + ".index");
    const auto blob = git(worktree, {"hash-object", "-w", "--stdin"}, {}, "remote " + file + "\n");
    const bool staged =
        base && blob && git(worktree, {"read-tree", *base}, index) &&
        git(worktree, {"update-index", "--add", "--cacheinfo", "100644," + *blob + "," + file},
            index);
    const auto tree = staged ? git(worktree, {"write-tree"}, index) : std::nullopt;
    std::error_code ignored;
    fs::remove(index, ignored);
    const auto commit =
        tree ? git(worktree, {"-c", "user.name=remote", "-c", "user.email=remote@localhost",
                              "commit-tree", *tree, "-p", *base, "-m", "remote " + file})
             : std::nullopt;
    return commit && git(worktree, {"push", "-q", "origin", *commit + ":refs/heads/" + branch});
}

int draft_sync(const std::string& agent, int count, const std::string& tag) {
    const auto branch = vornery::branch_name(vornery::WorktreeKind::Agent, agent);
    for (int i = 0; i < count; ++i) {
        const std::string file = tag + "-" + std::to_string(i) + ".draft";
        const auto written = lock_and_write(agent, file);
        if (!written) {
            continue;
        }
        // A draft goes back over the remote's version; an ignored file stays aside.
        std::ofstream(written->worktree / ".gitignore") << "*.draft\n";
        if (!push_other_version(written->worktree, branch, file)) {
            say("err cannot push another version of " + file);
            continue;
        }
        const auto run = vorn::common::sync::run_sync(branch, written->worktree);
        const bool kept =
            run.steps.kept_aside.size() == 1 && run.steps.kept_aside.front().file == file;
        say(run.steps.stash == "ok" && kept
                ? "ok " + file
                : "err stash " + run.steps.stash + ", put back " + run.steps.put_back);
    }
    return 0;
}

int restore(const std::string& agent, int count) {
    for (int i = 0; i < count; ++i) {
        const auto restored = tracked::restore_set_aside(agent, 0);
        if (!restored) {
            say("err " + tracked::debug_string(restored.error()));
            continue;
        }
        for (const auto& file : restored->restored) {
            say("ok " + file + " " + file);
        }
        for (const auto& [file, beside] : restored->put_beside) {
            say("ok " + file + " " + beside);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::common::process::stretch_limits_for_tests_from_environment();
    const std::vector<std::string> args(argv + 1, argv + argc);
    fs::current_path(vornery::home_dir());
    if (args.size() == 4 && args[0] == "commit") {
        return commit(args[1], std::stoi(args[2]), args[3]);
    }
    if (args.size() == 4 && args[0] == "vorn-commit") {
        return vorn_commit(args[1], std::stoi(args[2]), args[3]);
    }
    if (args.size() == 3 && args[0] == "save") {
        return save(std::stoi(args[1]), args[2]);
    }
    if (args.size() == 3 && args[0] == "log") {
        return append_log(std::stoi(args[1]), args[2]);
    }
    if (args.size() == 3 && args[0] == "hold") {
        return hold(args[1], std::stoi(args[2]));
    }
    if (args.size() == 4 && args[0] == "draft-sync") {
        return draft_sync(args[1], std::stoi(args[2]), args[3]);
    }
    if (args.size() == 3 && args[0] == "restore") {
        return restore(args[1], std::stoi(args[2]));
    }
    std::cerr << "usage: stress_worker commit <agent> <count> <tag> | save <count> <tag> | "
                 "log <count> <tag> | hold <agent> <ms> | draft-sync <agent> <count> <tag> | "
                 "restore <agent> <count>\n";
    return 2;
}
