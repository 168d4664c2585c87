// A seeded simulation of users on several machines: 2 to 5 homes, each with one
// or two writers (threads that only wait for the vorn program they run), share 1
// to 3 agents through one git:// remote. Every writer follows a schedule drawn
// from the seed: file changes in the agent's worktree (write, append, delete a
// file or a folder, rename, switch a path between file and folder, names with
// spaces and non-ASCII letters), commits by name, sync-pulls, the prompt hook's
// background syncs, restores and drops of set-aside entries, sync disable and
// enable; and faults: the remote gone for a while, vorn killed mid-step, another
// machine pushing with plain git names that Windows cannot hold.
// Checked as it goes and once the homes have settled: a commit reported made is
// on the remote with what it named, a draft is in its worktree or named by a
// set-aside entry, every home holds the remote's tree, nothing is left running,
// locked or half-rebased, and a commit of present files is refused only for a
// reason of kCommitRefusals.
// VORN_SIM_SEED=<n> replays one seed (VORN_SIM_SOLO=1: one home with one writer,
// no timing, the same run every time); VORN_SIM_MINUTES=<m> runs new seeds for
// that long; VORN_SIM_KEEP=<dir> keeps a failed run's homes and remote;
// VORN_SIM_TRACE=1 prints every step.
#include "core/base/portable_path.hpp"
#include "core/base/text.hpp"
#include "core/os/file_io.hpp"
#include "sim/sim_world.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::test::sim {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// When a refusal may come.
enum class Allowed : std::uint8_t {
    Always,
    // To a commit that names a path Windows cannot hold, or a twin of another.
    ForUnportable,
    // When a name given is neither in the worktree nor in the branch any more:
    // the other writer of the home deleted a shared draft meanwhile.
    ForNameGone,
};

// Why a commit may be refused. Every other failure of `vorn agent commit` on
// files that are there is a fault.
struct Refusal {
    std::string_view text;
    Allowed when;
    std::string_view why;
};
constexpr std::array kCommitRefusals{
    Refusal{"nothing to commit: ", Allowed::Always, "every named file is as the branch holds it"},
    Refusal{"nothing committed: not every platform can hold ", Allowed::ForUnportable,
            "a name Windows cannot hold, or one that differs from another only in letter case "
            "or Unicode normalization"},
    Refusal{"did not match any files", Allowed::ForNameGone,
            "a name matches nothing the worktree or the branch holds"},
    Refusal{" is busy: ", Allowed::Always, "another writer held the agent's lock past the wait"},
    Refusal{"git timed out", Allowed::Always, "a git step outran its limit on the loaded machine"},
};

// Why a restore or a drop of an entry that the listing showed may be refused.
constexpr std::array kSetAsideRefusals{
    Refusal{"no set-aside entry ", Allowed::Always,
            "the listing showed the stash entry of a sync that put it back before the restore "
            "or drop had the agent's lock"},
    Refusal{"nothing restored: it would overwrite ", Allowed::Always,
            "files of the entry differ in the worktree now"},
    Refusal{"a rebase is stopped ", Allowed::Always, "a killed sync left its rebase stopped"},
};

// The seeds every run checks; a seed that found a fault stays here, with what it found.
struct SeedRow {
    std::uint32_t seed;
    bool solo;
    std::string_view found;
};
constexpr std::array kSeedTable{
    SeedRow{1, true, ""},
    SeedRow{2, false, ""},
    SeedRow{2037099908, false,
            "a commit naming a folder deleted since its files were committed was made and kept "
            "them (h3w1 step 7)"},
    SeedRow{849627397, false,
            "on a busy machine: a draft where a replayed commit had written stopped every rebase "
            "of sim-0, whose commits never reached the remote"},
    SeedRow{1840241618, false,
            "a draft appended after a killed sync-pull left its rebase stopped was reset by the "
            "undo of that rebase (h0w1 steps 8 and 9)"},
    SeedRow{576398327, false,
            "the remote, stopped mid-push, kept that push's ref lock when it started again, and "
            "refused every later push"},
    SeedRow{2261178884, false,
            "a sync killed between its set-aside and its put-back left a draft in its entry, and "
            "the next commit of that file held the branch's version (h0w0 steps 14 and 17)"},
    SeedRow{2392718930, false,
            "the other writer's sync had a draft set aside while this writer took the names to "
            "commit, which left it out; the sim expected the commit to hold it (h0w1 step 8)"},
    SeedRow{901484525, false,
            "the other writer removed a shared file while a commit naming it ran and wrote it "
            "again before the sim looked; the sim took git's refusal for a fault (h1w1 step 4)"},
    SeedRow{818117410, false,
            "the sim read a draft where the other writer had just put a folder, and its stream "
            "threw"},
};
// New seeds of a default run, besides the table.
constexpr int kNewSeeds = 1;

constexpr std::array<std::string_view, 3> kAgents{"alpha", "beta", "gamma"};
// A writer's files, under its own folder; no two differ only in letter case.
constexpr std::array<std::string_view, 7> kFiles{
    "notes.md", "to do.txt", "café.md", "日本語.md", "deep/a.md", "deep/b c.md", "deep/more/z.md"};
constexpr std::array<std::string_view, 2> kFolders{"deep", "deep/more"};
// A file, or a folder holding kInNode.
constexpr std::string_view kNode = "node";
constexpr std::string_view kInNode = "node/in.md";
// The folder of the same names that every writer of every home changes: there the
// syncs' rebases meet other homes' changes, and drafts are set aside.
constexpr std::string_view kShared = "shared ü";
// Names another machine's plain git pushes beside README.md and café.md (its é
// precomposed): none is one a Windows machine holds, and "Readme.md" comes with a
// café.md whose é is decomposed, so that both kinds of twins arrive at once.
constexpr std::array<std::string_view, 6> kForeignNames{"aux.md",  "a:b.md", "Readme.md",
                                                        "con.txt", "trail.", "what?.md"};
constexpr std::string_view kDecomposedCafe = "cafe\xCC\x81.md";
constexpr std::string_view kPrecomposedCafe = "caf\xC3\xA9.md";
constexpr int kMaxSettlingPasses = 8;

enum class Act : std::uint8_t {
    Write,
    Append,
    DeleteFile,
    DeleteFolder,
    Rename,
    Switch,
    Commit,
    CommitUnportable,
    SyncPull,
    HookPrompt,
    Restore,
    Drop,
    SyncDisable,
    SyncEnable,
    KillCommit,
    KillSyncPull,
    RemoteDown,
    RemoteUp,
    PlainPush,
};

struct ActWeight {
    Act act;
    std::string_view name;
    int weight;
    // Left out of a solo run: its outcome depends on timing.
    bool timed;
};
constexpr std::array kActs{
    ActWeight{Act::Write, "write", 16, false},
    ActWeight{Act::Append, "append", 8, false},
    ActWeight{Act::DeleteFile, "delete file", 6, false},
    ActWeight{Act::DeleteFolder, "delete folder", 4, false},
    ActWeight{Act::Rename, "rename", 5, false},
    ActWeight{Act::Switch, "switch file/folder", 5, false},
    ActWeight{Act::Commit, "commit", 22, false},
    ActWeight{Act::CommitUnportable, "commit unportable", 2, false},
    ActWeight{Act::SyncPull, "sync-pull", 5, false},
    ActWeight{Act::HookPrompt, "hook-prompt", 5, false},
    ActWeight{Act::Restore, "restore", 2, false},
    ActWeight{Act::Drop, "drop", 1, false},
    ActWeight{Act::SyncDisable, "sync disable", 1, false},
    ActWeight{Act::SyncEnable, "sync enable", 2, false},
    ActWeight{Act::KillCommit, "killed commit", 2, true},
    ActWeight{Act::KillSyncPull, "killed sync-pull", 2, true},
    ActWeight{Act::RemoteDown, "remote down", 1, false},
    ActWeight{Act::RemoteUp, "remote up", 2, false},
    ActWeight{Act::PlainPush, "plain push", 2, false},
};

struct Setup {
    std::uint32_t seed = 0;
    bool solo = false;
    std::vector<int> writers{};  // per home
    int agents = 1;
    int steps = 0;  // per writer
};

Setup draw_setup(std::uint32_t seed, bool solo) {
    std::mt19937 random(seed);
    Setup setup{.seed = seed, .solo = solo};
    const int homes = solo ? 1 : std::uniform_int_distribution(2, 5)(random);
    for (int h = 0; h < homes; ++h) {
        setup.writers.push_back(solo ? 1 : std::uniform_int_distribution(1, 2)(random));
    }
    setup.agents = std::uniform_int_distribution(1, 3)(random);
    int writers = 0;
    for (const int n : setup.writers) {
        writers += n;
    }
    // About as many steps in every run, spread over its writers.
    setup.steps = std::max(10, 60 / writers);
    return setup;
}

std::string replay_command(const Setup& setup) {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    return "VORN_SIM_SEED=" + std::to_string(setup.seed) + (setup.solo ? " VORN_SIM_SOLO=1" : "") +
           " " + (error ? std::string("test_sim") : self.string()) + " --gtest_filter=Sim.NewSeeds";
}

// A commit that vorn reported made, and what it named as the writer left it.
struct Made {
    std::size_t home = 0;
    std::string agent;
    std::string message;
    // path -> what the commit holds there; nullopt: no file there.
    std::map<std::string, std::optional<std::string>> expected;
    // A restore ran in its home since the writer's commit before: the files may
    // hold what it brought back.
    bool unsure = false;
};

// What a run counts and finds.
struct Tally {
    std::mutex mutex;
    std::map<std::string, int> acts;
    std::map<std::string, int> outcomes;
    std::vector<std::string> faults;
    std::vector<Made> made;

    bool trace = false;

    void say(const std::string& line) {
        if (trace) {
            const std::scoped_lock lock(mutex);
            std::cout << "[sim] " << line << std::endl;
        }
    }
    void count(std::string_view act) {
        const std::scoped_lock lock(mutex);
        ++acts[std::string(act)];
    }
    void outcome(const std::string& what) {
        const std::scoped_lock lock(mutex);
        ++outcomes[what.substr(0, 140)];
    }
    void fault(const std::string& what) {
        const std::scoped_lock lock(mutex);
        faults.push_back(what);
    }
};

bool says_sanitizer(const VornRun& run) {
    for (const std::string_view mark :
         {"AddressSanitizer", "LeakSanitizer", "runtime error:", "internal error"}) {
        if (run.err.find(mark) != std::string::npos || run.out.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct World {
    Setup setup;
    fs::path root;
    std::unique_ptr<Remote> remote{};
    std::vector<std::unique_ptr<Home>> homes{};
    Tally tally{};
    // Serialises the remote's faults and the re-pointing of the homes.
    std::mutex weather{};
    int other_pushes = 0;

    std::vector<std::string_view> agents() const {
        return {kAgents.begin(), kAgents.begin() + setup.agents};
    }
    // Every vorn run goes through here: a sanitizer's report is a fault, whatever
    // the command.
    VornRun vorn(const Home& home, std::vector<std::string> args,
                 std::optional<std::string> input = {}) {
        auto run = home.vorn(args, std::move(input));
        note(home, args, run);
        return run;
    }
    void note(const Home& home, const std::vector<std::string>& args, const VornRun& run) {
        if (says_sanitizer(run) || run.timed_out) {
            std::string line = home.machine() + ": vorn";
            for (const auto& arg : args) {
                line += " " + arg;
            }
            tally.fault(line + (run.timed_out ? " hung" : " said:\n" + run.err + run.out));
        }
    }
};

// Empty where there is no file, also where the other writer has just put a folder
// (which a stream would report by throwing).
std::string read_bytes(const fs::path& path) {
    return common::file_io::read_bytes(path).value_or(std::string());
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// The files under a folder of the worktree, as paths from the worktree's top.
std::vector<std::string> files_under(const fs::path& worktree, const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(worktree / fs::path(folder), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) {
            found.push_back(folder + "/" +
                            it->path().lexically_relative(worktree / fs::path(folder)).string());
        }
    }
    return found;
}

std::mt19937 seeded(std::initializer_list<std::uint32_t> values) {
    std::seed_seq sequence(values);
    return std::mt19937(sequence);
}

// One writer: a session in one home that works on its own folder of each agent.
class Writer {
  public:
    Writer(World& world, std::size_t home, int index)
        : world_(world),
          home_(*world.homes[home]),
          home_index_(home),
          name_("h" + std::to_string(home) + "w" + std::to_string(index)),
          folder_(name_ + " ñ"),
          random_(seeded({world.setup.seed, static_cast<std::uint32_t>(home),
                          static_cast<std::uint32_t>(index)})) {}

    void run() {
        std::vector<int> weights;
        for (const auto& act : kActs) {
            weights.push_back(act.timed && world_.setup.solo ? 0 : act.weight);
        }
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<std::size_t> agent(0, world_.agents().size() - 1);
        // A session stays with an agent for a while.
        std::bernoulli_distribution switches(0.25);
        for (step_ = 0; step_ < world_.setup.steps; ++step_) {
            const auto& act = kActs[pick(random_)];
            if (const auto next = agent(random_); agent_.empty() || switches(random_)) {
                agent_ = std::string(world_.agents()[next]);
            }
            world_.tally.count(act.name);
            note_ = {};
            perform(act.act);
            world_.tally.say(name_ + " step " + std::to_string(step_) + " " + agent_ + " " +
                             std::string(act.name) + note_);
        }
    }

    // What the step did, for the trace.
    void note(const std::string& what) { note_ += " " + what; }

    VornRun vorn(const std::vector<std::string>& args, std::optional<std::string> input = {}) {
        auto run = world_.vorn(home_, args, std::move(input));
        noted_run(args, run);
        return run;
    }

    void noted_run(const std::vector<std::string>& args, const VornRun& run) {
        std::string line = "[vorn";
        for (const auto& arg : args) {
            line += " '" + arg + "'";
        }
        note(line + (run.ok() ? "] ok" : "] " + why(run)));
    }

    // The state of the writer's files that its commits made, for the check of the
    // remote's tip: path -> what it holds (nullopt: nothing); unknown paths left out.
    std::map<std::string, std::map<std::string, std::optional<std::string>>> committed;
    std::map<std::string, std::set<std::string>> unknown;

  private:
    struct Pending {
        std::map<std::string, std::optional<std::string>> changed;
        std::set<std::string> names;
    };

    fs::path worktree() const { return home_.worktree(agent_); }
    // The writer's own folder, or in a step on the shared one, that one.
    std::string path(std::string_view name) const {
        return (shared_ ? std::string(kShared) : folder_) + "/" + std::string(name);
    }
    bool own(const std::string& path) const { return path.starts_with(folder_ + "/"); }
    fs::path at(const std::string& path) const { return worktree() / fs::path(path); }
    std::string text(std::string_view what) const {
        return name_ + " step " + std::to_string(step_) + " " + std::string(what) + "\n";
    }
    std::size_t draw(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    Pending& pending() { return pending_[agent_]; }

    void perform(Act act) {
        shared_ = act <= Act::Switch && draw(3) == 0;
        switch (act) {
            case Act::Write:
                return write(path(kFiles[draw(kFiles.size())]), text("wrote"));
            case Act::Append:
                return append();
            case Act::DeleteFile:
                return delete_file();
            case Act::DeleteFolder:
                return delete_folder();
            case Act::Rename:
                return rename();
            case Act::Switch:
                return switch_node();
            case Act::Commit:
                return commit(false);
            case Act::CommitUnportable:
                return commit_unportable();
            case Act::SyncPull:
                return sync_pull(std::nullopt);
            case Act::HookPrompt:
                return hook_prompt();
            case Act::Restore:
                return restore_or_drop(true);
            case Act::Drop:
                return restore_or_drop(false);
            case Act::SyncDisable:
                return set_sync(false);
            case Act::SyncEnable:
                return set_sync(true);
            case Act::KillCommit:
                return commit(true);
            case Act::KillSyncPull:
                return sync_pull(std::chrono::milliseconds(50 + draw(900)));
            case Act::RemoteDown:
                return remote_down();
            case Act::RemoteUp:
                return remote_up();
            case Act::PlainPush:
                return plain_push();
        }
    }

    // The writer's own files that are there.
    std::vector<std::string> present_files() const {
        std::vector<std::string> present;
        for (const auto name : kFiles) {
            if (is_file(at(path(name)))) {
                present.push_back(path(name));
            }
        }
        return present;
    }

    void write(const std::string& file, const std::string& bytes) {
        const std::scoped_lock lock(home_.mutex);
        write_bytes(at(file), bytes);
        note(file);
        changed_locked(file, bytes);
    }

    void changed_locked(const std::string& path, std::optional<std::string> now) {
        auto& pending = this->pending();
        pending.changed[path] = now;
        pending.names.insert(path);
        auto& model = home_.agents[agent_];
        if (now) {
            model.drafts[path] = *now;
        } else {
            model.drafts.erase(path);
            ++model.removals[path];
        }
    }

    // How often the files at or under `names` were removed, by either writer.
    int removals_of(const std::vector<std::string>& names) const {
        const std::scoped_lock lock(home_.mutex);
        const auto found = home_.agents.find(agent_);
        if (found == home_.agents.end()) {
            return 0;
        }
        int count = 0;
        for (const auto& [path, times] : found->second.removals) {
            if (std::ranges::any_of(names, [&](const std::string& name) {
                    return path == name || path.starts_with(name + "/");
                })) {
                count += times;
            }
        }
        return count;
    }

    void append() {
        auto present = present_files();
        if (present.empty()) {
            return write(path(kFiles[draw(kFiles.size())]), text("wrote"));
        }
        const auto file = present[draw(present.size())];
        const std::scoped_lock lock(home_.mutex);
        { std::ofstream(at(file), std::ios::binary | std::ios::app) << text("appended"); }
        note(file);
        changed_locked(file, read_bytes(at(file)));
    }

    void delete_file() {
        auto present = present_files();
        if (is_file(at(path(kNode)))) {
            present.push_back(path(kNode));
        }
        if (present.empty()) {
            return;
        }
        const auto file = present[draw(present.size())];
        const std::scoped_lock lock(home_.mutex);
        std::error_code error;
        fs::remove(at(file), error);
        note(file);
        changed_locked(file, std::nullopt);
    }

    // Everything under the folder goes, set-aside files put beside included: the
    // user deleted them.
    void remove_folder_locked(const std::string& folder) {
        const auto files = files_under(worktree(), folder);
        std::error_code error;
        fs::remove_all(at(folder), error);
        note("removed " + folder);
        for (const auto& file : files) {
            changed_locked(file, std::nullopt);
            pending().names.erase(file);
        }
        auto& drafts = home_.agents[agent_].drafts;
        std::erase_if(drafts,
                      [&](const auto& draft) { return draft.first.starts_with(folder + "/"); });
        pending().names.insert(folder);
    }

    void delete_folder() {
        std::vector<std::string> folders;
        for (const auto name : kFolders) {
            if (is_folder(at(path(name)))) {
                folders.push_back(path(name));
            }
        }
        if (is_folder(at(path(kNode)))) {
            folders.push_back(path(kNode));
        }
        if (folders.empty()) {
            return;
        }
        const auto folder = folders[draw(folders.size())];
        const std::scoped_lock lock(home_.mutex);
        remove_folder_locked(folder);
    }

    void rename() {
        const auto present = present_files();
        std::vector<std::string> free;
        for (const auto name : kFiles) {
            if (!fs::exists(at(path(name)))) {
                free.push_back(path(name));
            }
        }
        if (present.empty() || free.empty()) {
            return;
        }
        const auto from = present[draw(present.size())];
        const auto to = free[draw(free.size())];
        const std::scoped_lock lock(home_.mutex);
        std::error_code error;
        fs::create_directories(at(to).parent_path(), error);
        fs::rename(at(from), at(to), error);
        if (error) {
            return;
        }
        const auto bytes = read_bytes(at(to));
        note(from + " to " + to);
        changed_locked(from, std::nullopt);
        changed_locked(to, bytes);
    }

    void switch_node() {
        const auto node = path(kNode);
        const bool also_inner = draw(2) == 0;
        const std::scoped_lock lock(home_.mutex);
        if (is_file(at(node))) {
            std::error_code error;
            fs::remove(at(node), error);
            changed_locked(node, std::nullopt);
            const auto inner = path(kInNode);
            note("to a folder" + std::string(also_inner ? "" : ", its file left unnamed"));
            const auto bytes = text("node as a folder");
            write_bytes(at(inner), bytes);
            changed_locked(inner, bytes);
            if (!also_inner) {
                pending().names.erase(inner);
            }
            return;
        }
        if (is_folder(at(node))) {
            remove_folder_locked(node);
        }
        note("to a file");
        const auto bytes = text("node as a file");
        write_bytes(at(node), bytes);
        changed_locked(node, bytes);
    }

    // The names to give: those changed since the last commit that are there now or
    // that the branch holds (a file written and deleted again is neither).
    std::vector<std::string> names_to_commit() {
        const auto names = pending().names;
        return present(std::vector(names.begin(), names.end()));
    }

    std::vector<std::string> present(const std::vector<std::string>& names) const {
        const auto listed = git(worktree(), {"ls-tree", "-r", "-z", "--name-only", "HEAD", "--",
                                             folder_, std::string(kShared)});
        const auto tracked = common::text::nul_separated_names(listed.out);
        std::vector<std::string> found;
        for (const auto& name : names) {
            const bool held = std::ranges::any_of(tracked, [&](const std::string& path) {
                return path == name || path.starts_with(name + "/");
            });
            std::error_code error;
            if (held || fs::exists(fs::symlink_status(at(name), error))) {
                found.push_back(name);
            }
        }
        return found;
    }

    std::string message(std::string_view what) const {
        return name_ + " step " + std::to_string(step_) + ": " + std::string(what);
    }

    std::optional<std::string_view> allowed_refusal(const VornRun& run, Allowed also) const {
        for (const auto& refusal : kCommitRefusals) {
            if (run.err.find(refusal.text) != std::string::npos &&
                (refusal.when == Allowed::Always || refusal.when == also)) {
                return refusal.text;
            }
        }
        return std::nullopt;
    }

    void commit(bool killed) {
        auto names = names_to_commit();
        if (names.empty()) {
            const auto present = present_files();
            if (present.empty()) {
                return;
            }
            names.push_back(present[draw(present.size())]);
        }
        const Pending taken = pending();
        const auto subject = message("commit " + std::to_string(names.size()) + " names");
        std::vector<std::string> args{"agent", "commit", agent_, "-m", subject, "--"};
        args.insert(args.end(), names.begin(), names.end());
        const auto after = std::chrono::milliseconds(50 + draw(1500));
        const int removed_before = removals_of(names);
        const auto run = killed ? home_.vorn_killed(args, after) : vorn(args);
        if (killed) {
            world_.note(home_, args, run);
            noted_run(args, run);
        }
        if (run.killed) {
            killed_between_set_aside_and_put_back();
            world_.tally.outcome("commit killed");
            // Whether it was made is unknown until a later commit names the paths again.
            for (const auto& [path, now] : taken.changed) {
                unknown[agent_].insert(path);
            }
            return;
        }
        if (!run.ok()) {
            // Gone now, or removed by the other writer while the commit ran and
            // written again since.
            const bool name_gone =
                present(names).size() < names.size() || removals_of(names) != removed_before;
            const auto refusal =
                allowed_refusal(run, name_gone ? Allowed::ForNameGone : Allowed::Always);
            world_.tally.outcome("commit refused: " + std::string(refusal.value_or(why(run))));
            if (!refusal) {
                world_.tally.fault(home_.machine() + " " + agent_ + ": \"" + subject +
                                   "\" of files that are there refused: " + run.err);
            } else if (refusal->starts_with("nothing to commit")) {
                pending().changed.clear();
                pending().names.clear();
            }
            return;
        }
        if (!run.out.starts_with("committed ")) {
            world_.tally.fault(home_.machine() + ": commit said " + run.out);
        }
        world_.tally.outcome("commit made");
        // The shared files hold what the writer wrote only until another writer of
        // the home writes them; what a commit holds there is not checked.
        Made made{.home = home_index_, .agent = agent_, .message = subject, .expected = {}};
        // A file that was away when the names were taken (a sync of the home's other
        // writer had it set aside) is not named: it stays a draft of this writer.
        const auto named = [&](const std::string& path) {
            return std::ranges::any_of(names, [&](const std::string& name) {
                return path == name || path.starts_with(name + "/");
            });
        };
        Pending left;
        std::map<std::string, std::optional<std::string>> committed_now;
        for (const auto& [path, now] : taken.changed) {
            if (now && !named(path)) {
                left.changed.emplace(path, now);
                left.names.insert(path);
                continue;
            }
            committed_now.emplace(path, now);
            if (own(path)) {
                made.expected.emplace(path, now);
            }
        }
        {
            const std::scoped_lock lock(home_.mutex);
            auto& model = home_.agents[agent_];
            // A restore since the last commit may have brought back files it names.
            made.unsure = model.restores != restores_seen_[agent_];
            restores_seen_[agent_] = model.restores;
            for (const auto& [path, now] : committed_now) {
                const auto draft = model.drafts.find(path);
                if (draft != model.drafts.end() && now && draft->second == *now) {
                    model.drafts.erase(draft);
                }
            }
        }
        for (const auto& [path, now] : made.expected) {
            if (made.unsure) {
                unknown[agent_].insert(path);
            } else {
                committed[agent_][path] = now;
                unknown[agent_].erase(path);
            }
        }
        pending() = std::move(left);
        check_on_branch(made);
        const std::scoped_lock lock(world_.tally.mutex);
        world_.tally.made.push_back(std::move(made));
    }

    // At once, in its home: the commit is on the agent's branch and holds what it named.
    void check_on_branch(const Made& made) {
        const auto log = git(home_.seed_repo(), {"log", "-z", "--format=%H %s", branch_of(agent_)});
        std::optional<std::string> commit;
        for (const auto& entry : common::text::nul_separated_names(log.out)) {
            if (entry.size() > 41 && entry.substr(41) == made.message) {
                commit = entry.substr(0, 40);
                break;
            }
        }
        if (!commit) {
            world_.tally.fault(home_.machine() + " " + agent_ + ": \"" + made.message +
                               "\" reported made is not on its home's " + branch_of(agent_));
            return;
        }
        if (made.unsure) {
            return;
        }
        for (const auto& [path, bytes] : made.expected) {
            const auto held = blob_at(home_.seed_repo(), *commit + ":" + path);
            if (held != bytes) {
                world_.tally.fault(home_.machine() + " " + agent_ + ": \"" + made.message +
                                   "\" holds " + (held ? "\"" + trimmed(*held) + "\"" : "nothing") +
                                   " at " + path + ", written as " +
                                   (bytes ? "\"" + trimmed(*bytes) + "\"" : "deleted"));
            }
        }
    }

    // A name of the writer's folder that not every platform can hold, or a case
    // twin of a file of the tree: the commit must be refused, and nothing staged.
    void commit_unportable() {
        std::vector<std::string> bad{path("aux.md"), path("a:b.md"), path("dot."),
                                     path("ends in space ")};
        const auto held = [&](const std::string& file) {
            return git(worktree(), {"cat-file", "-e", "HEAD:" + file}).success();
        };
        if (held(path("notes.md"))) {
            bad.push_back(path("NOTES.md"));
        }
        // café.md, its é decomposed.
        if (held(path("café.md"))) {
            bad.push_back(path("cafe\xCC\x81.md"));
        }
        const auto file = bad[draw(bad.size())];
        write_bytes(at(file), text("unportable"));
        const auto subject = message("commit unportable " + file);
        const auto run = vorn({"agent", "commit", agent_, "-m", subject, "--", file});
        std::error_code error;
        fs::remove(at(file), error);
        if (run.ok()) {
            world_.tally.fault(home_.machine() + " " + agent_ + ": \"" + subject + "\" was made");
            return;
        }
        const auto refusal = allowed_refusal(run, Allowed::ForUnportable);
        world_.tally.outcome("unportable commit refused: " +
                             std::string(refusal.value_or(why(run))));
        if (!refusal) {
            world_.tally.fault(home_.machine() + " " + agent_ + ": \"" + subject +
                               "\" refused for no reason of the table: " + run.err);
        }
        // Only its own file: a commit killed after its add leaves its files staged.
        const auto staged = git(worktree(), {"diff", "--cached", "--name-only", "-z", "--", file});
        if (!staged.out.empty()) {
            world_.tally.fault(home_.machine() + " " + agent_ +
                               ": a refused commit left staged: " + staged.out);
        }
    }

    void sync_pull(std::optional<std::chrono::milliseconds> kill_after) {
        const std::vector<std::string> args{"sync-pull", "--agent", agent_};
        const auto run = kill_after ? home_.vorn_killed(args, *kill_after) : vorn(args);
        if (kill_after) {
            world_.note(home_, args, run);
            noted_run(args, run);
        }
        if (run.killed) {
            killed_between_set_aside_and_put_back();
        }
        world_.tally.outcome(std::string("sync-pull: ") +
                             (run.ok() ? "ok" : why(run).substr(0, 60)));
    }

    // A sync killed after it set drafts aside and before it put them back leaves
    // them in the set-aside entry, the branch's version in the worktree: the next
    // commit of those files holds what a restore would have left.
    void killed_between_set_aside_and_put_back() {
        const std::scoped_lock lock(home_.mutex);
        ++home_.agents[agent_].restores;
    }

    void hook_prompt() {
        const auto run = world_.vorn(
            home_, {"hook-prompt"},
            R"({"session_id":"sim","hook_event_name":"UserPromptSubmit","prompt":"go on"})");
        if (!run.ok()) {
            world_.tally.fault(home_.machine() + ": hook-prompt exited " + why(run));
        }
        if (world_.setup.solo) {
            // No timing in a solo run: the background syncs end before the next step.
            (void)eventually([&] { return run_processes(world_.root).empty(); }, 2min);
        }
    }

    void restore_or_drop(bool restore) {
        const std::scoped_lock lock(home_.mutex);
        const auto listed = vorn({"agent", "set-aside", agent_, "--json"});
        const auto entries = nlohmann::json::parse(listed.out, nullptr, false);
        if (!listed.ok() || !entries.is_array()) {
            world_.tally.fault(home_.machine() + ": set-aside listing failed: " + why(listed));
            return;
        }
        if (entries.empty()) {
            world_.tally.outcome(std::string(restore ? "restore" : "drop") + ": nothing set aside");
            return;
        }
        const auto n = draw(entries.size());
        auto& model = home_.agents[agent_];
        if (restore) {
            const auto run = vorn({"agent", "restore", agent_, std::to_string(n)});
            ++model.restores;
            world_.tally.outcome("restore: " + (run.ok() ? std::string("ok") : why(run)));
            if (!run.ok() && !set_aside_refusal(run)) {
                world_.tally.fault(home_.machine() + " " + agent_ + ": restore failed: " + run.err);
            }
            return;
        }
        const auto& entry = entries[n];
        const auto run = vorn({"agent", "drop-set-aside", agent_, std::to_string(n)});
        world_.tally.outcome("drop: " + (run.ok() ? std::string("ok") : why(run)));
        if (!run.ok()) {
            if (!set_aside_refusal(run)) {
                world_.tally.fault(home_.machine() + " " + agent_ + ": drop failed: " + run.err);
            }
            return;
        }
        // The entry numbers of the listing may have moved by the time the drop ran.
        const auto ts = entry.value("ts", std::string());
        if (ts.empty() || run.out.find("(" + ts + ",") == std::string::npos) {
            world_.tally.outcome("drop: took another entry than the one listed as " +
                                 std::to_string(n));
            return;
        }
        // The user let go of what the entry held and the worktree does not.
        for (const auto& file : entry.value("files", nlohmann::json::array())) {
            if (!file.is_string()) {
                continue;
            }
            const auto path = file.get<std::string>();
            const auto draft = model.drafts.find(path);
            if (draft != model.drafts.end() &&
                read_bytes(worktree() / fs::path(path)) != draft->second) {
                model.drafts.erase(draft);
            }
        }
    }

    static bool set_aside_refusal(const VornRun& run) {
        return std::ranges::any_of(kSetAsideRefusals, [&](const Refusal& refusal) {
            return run.err.find(refusal.text) != std::string::npos;
        });
    }

    void set_sync(bool on) {
        const std::scoped_lock lock(home_.mutex);
        const auto run =
            on ? vorn({"sync", "enable", world_.remote->url()}) : vorn({"sync", "disable"});
        if (!run.ok()) {
            world_.tally.fault(home_.machine() + ": sync " + (on ? "enable" : "disable") +
                               " failed: " + run.err);
            return;
        }
        home_.sync_on = on;
    }

    void remote_down() {
        const std::scoped_lock lock(world_.weather);
        world_.remote->stop();
    }

    // Again on its port, or on a new one that every home syncing is pointed at.
    void remote_up() {
        const bool same_port = draw(2) == 0;
        const std::scoped_lock lock(world_.weather);
        if (world_.remote->up()) {
            return;
        }
        if (auto started = world_.remote->start(same_port); !started) {
            world_.tally.fault("the remote did not start again: " + started.error());
            return;
        }
        if (same_port) {
            return;
        }
        for (const auto& home : world_.homes) {
            const std::scoped_lock home_lock(home->mutex);
            if (home->sync_on) {
                const auto run = world_.vorn(*home, {"sync", "enable", world_.remote->url()});
                if (!run.ok()) {
                    world_.tally.fault(home->machine() +
                                       ": sync enable of the new address failed: " + run.err);
                }
            }
        }
    }

    // Another machine's plain git pushes names Windows cannot hold, and a case twin.
    void plain_push() {
        const std::scoped_lock lock(world_.weather);
        if (!world_.remote->up()) {
            return;
        }
        const fs::path scratch =
            world_.root / "other" / (name_ + "-" + std::to_string(step_) + ".git");
        std::error_code error;
        fs::create_directories(scratch.parent_path(), error);
        const auto cloned =
            git(world_.root, {"clone", "--bare", "-q", world_.remote->url(), scratch.string()});
        const auto branch = branch_of(agent_);
        if (!cloned.success() || !git(scratch, {"rev-parse", "-q", "--verify", branch}).success()) {
            world_.tally.outcome("plain push: no branch yet");
            return;
        }
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto name : kForeignNames) {
            if (draw(2) == 0) {
                files.emplace_back(std::string(name),
                                   name_ + " pushed " + std::string(name) + "\n");
                if (name == "Readme.md") {
                    files.emplace_back(std::string(kDecomposedCafe), message("pushed decomposed"));
                }
            }
        }
        files.emplace_back("README.md", name_ + " step " + std::to_string(step_) + " readme\n");
        files.emplace_back(std::string(kPrecomposedCafe), message("pushed precomposed"));
        // Into the shared folder too: the writers' drafts there meet an incoming
        // change, and their node, a file, an incoming folder.
        for (const auto name : {std::string_view("notes.md"), kInNode}) {
            files.emplace_back(std::string(kShared) + "/" + std::string(name),
                               message("pushed into the shared folder"));
        }
        commit_by_plumbing(scratch, branch, files, message("plain push"));
        const auto pushed = git(scratch, {"push", "-q", world_.remote->url(), branch});
        world_.tally.outcome(std::string("plain push: ") + (pushed.success() ? "ok" : "rejected"));
        ++world_.other_pushes;
        fs::remove_all(scratch, error);
    }

    World& world_;
    Home& home_;
    std::size_t home_index_;
    std::string name_;
    std::string folder_;
    std::mt19937 random_;
    int step_ = 0;
    bool shared_ = false;
    std::string agent_;
    std::string note_;
    std::map<std::string, Pending> pending_;
    // Per agent: the home's count of restores when this writer last committed.
    std::map<std::string, int> restores_seen_;
};

// Where a draft is: its worktree, a file put beside it by a restore, or a
// set-aside entry whose listing names it; nullopt when nowhere.
std::optional<std::string_view> draft_place(const Home& home, std::string_view agent,
                                            const std::string& path, const std::string& bytes,
                                            const nlohmann::json& entries) {
    const fs::path file = home.worktree(agent) / fs::path(path);
    if (is_file(file) && read_bytes(file) == bytes) {
        return "in its worktree";
    }
    const auto stem = file.stem().string() + ".set-aside-";
    std::error_code error;
    for (const auto& beside : fs::directory_iterator(file.parent_path(), error)) {
        if (beside.path().filename().string().starts_with(stem) && is_file(beside.path()) &&
            read_bytes(beside.path()) == bytes) {
            return "put beside by a restore";
        }
    }
    // Committed, by whichever writer of the home named it.
    const auto id =
        process::run({.program = real_git_path(),
                      .args = {"-C", home.seed_repo().string(), "hash-object", "--stdin"},
                      .input = bytes},
                     60s);
    if (id && id->output.success() &&
        !git(home.seed_repo(), {"log", "-1", "--format=%H",
                                "--find-object=" + trimmed(id->output.out), branch_of(agent)})
             .out.empty()) {
        return "committed";
    }
    for (const auto& entry : entries) {
        const auto files = entry.value("files", nlohmann::json::array());
        const auto commit = entry.value("commit", std::string());
        if (std::ranges::none_of(files,
                                 [&](const nlohmann::json& named) { return named == path; })) {
            continue;
        }
        for (const auto* side : {":", "^3:"}) {
            if (blob_at(home.seed_repo(), commit + side + path) == bytes) {
                return "in a set-aside entry";
            }
        }
    }
    return std::nullopt;
}

// Every home pulls and pushes every agent, pass after pass, until a pass leaves
// the remote as it found it and every home's branches at the remote's.
int settle(World& world) {
    const auto tips = [&](const fs::path& repo) {
        std::vector<std::string> found;
        for (const auto agent : world.agents()) {
            found.push_back(
                trimmed(git(repo, {"rev-parse", "-q", "--verify", branch_of(agent)}).out));
        }
        return found;
    };
    for (const auto& home : world.homes) {
        const auto enabled = world.vorn(*home, {"sync", "enable", world.remote->url()});
        if (!enabled.ok()) {
            world.tally.fault(home->machine() + ": sync enable while settling: " + enabled.err);
        }
        home->sync_on = true;
    }
    for (int pass = 1; pass <= kMaxSettlingPasses; ++pass) {
        const auto remote_before = tips(world.remote->repo());
        bool failed = false;
        for (const auto& home : world.homes) {
            for (const auto agent : world.agents()) {
                const auto pulled = world.vorn(*home, {"sync-pull", "--agent", std::string(agent)});
                failed |= !pulled.ok();
                if (!pulled.ok() && pass == kMaxSettlingPasses) {
                    world.tally.fault(home->machine() + " " + std::string(agent) +
                                      ": sync-pull while settling: " + why(pulled));
                }
            }
        }
        const auto remote_after = tips(world.remote->repo());
        const bool quiet = !failed && remote_after == remote_before &&
                           std::ranges::all_of(world.homes, [&](const auto& home) {
                               return tips(home->seed_repo()) == remote_after;
                           });
        if (quiet) {
            return pass;
        }
    }
    world.tally.fault("the homes did not settle in " + std::to_string(kMaxSettlingPasses) +
                      " passes");
    return kMaxSettlingPasses;
}

// Lock files git or vorn's maintenance left in a store.
std::vector<std::string> leftover_locks(const fs::path& repo) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(repo, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.ends_with(".lock") || name == "gc.pid") {
            found.push_back(it->path().string());
        }
    }
    return found;
}

void check_end(World& world, const std::vector<std::unique_ptr<Writer>>& writers) {
    auto& tally = world.tally;
    const fs::path& remote = world.remote->repo();
    // Every commit reported made is on the remote with what it named.
    std::map<std::string, std::map<std::string, std::string>>
        remote_commits;  // agent -> subject -> id
    for (const auto agent : world.agents()) {
        const auto log = git(remote, {"log", "-z", "--format=%H %s", branch_of(agent)});
        for (const auto& entry : common::text::nul_separated_names(log.out)) {
            if (entry.size() > 41) {
                remote_commits[std::string(agent)].emplace(entry.substr(41), entry.substr(0, 40));
            }
        }
    }
    for (const auto& made : tally.made) {
        const auto found = remote_commits[made.agent].find(made.message);
        if (found == remote_commits[made.agent].end()) {
            tally.fault(world.homes[made.home]->machine() + " " + made.agent + ": \"" +
                        made.message + "\" reported made is not on the remote");
            continue;
        }
        tally.outcome("at the end, a commit made is on the remote");
        if (made.unsure) {
            continue;
        }
        for (const auto& [path, bytes] : made.expected) {
            tally.outcome("at the end, a file a commit named checked on the remote");
            if (const auto held = blob_at(remote, found->second + ":" + path); held != bytes) {
                tally.fault(made.agent + ": \"" + made.message + "\" holds " +
                            (held ? "\"" + trimmed(*held) + "\"" : "nothing") + " at " + path +
                            " on the remote, made with " +
                            (bytes ? "\"" + trimmed(*bytes) + "\"" : "none"));
            }
        }
    }
    // The remote's tip holds each writer's files as its last commits left them.
    for (const auto& writer : writers) {
        for (const auto& [agent, files] : writer->committed) {
            const auto tip = branch_of(agent);
            for (const auto& [path, bytes] : files) {
                if (writer->unknown[agent].contains(path)) {
                    continue;
                }
                tally.outcome("at the end, a writer's file checked at the remote's tip");
                if (const auto held = blob_at(remote, tip + ":" + path); held != bytes) {
                    tally.fault(agent + ": the remote's tip holds " +
                                (held ? "\"" + trimmed(*held) + "\"" : "nothing") + " at " + path +
                                ", committed last as " +
                                (bytes ? "\"" + trimmed(*bytes) + "\"" : "deleted"));
                }
            }
        }
    }
    // Healed: no name of the tip is one that not every platform holds.
    for (const auto agent : world.agents()) {
        const auto paths = common::text::nul_separated_names(
            git(remote, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", branch_of(agent)})
                .out);
        for (const auto& fault : common::portable_path::commit_faults({}, paths)) {
            tally.fault(std::string(agent) + ": the remote's tip holds " + fault.path + " (" +
                        fault.reason + ")");
        }
    }
    const auto remote_fsck = git(remote, {"fsck", "--no-dangling"});
    if (!remote_fsck.success()) {
        tally.fault("git fsck of the remote: " + remote_fsck.out + remote_fsck.err);
    }
    for (const auto& home_ptr : world.homes) {
        const Home& home = *home_ptr;
        const auto fsck = git(home.seed_repo(), {"fsck", "--no-dangling"});
        if (!fsck.success()) {
            tally.fault(home.machine() + ": git fsck: " + fsck.out + fsck.err);
        }
        for (const auto& lock : leftover_locks(home.seed_repo())) {
            tally.fault(home.machine() + ": left behind: " + lock);
        }
        for (const auto agent : world.agents()) {
            const std::string who = home.machine() + " " + std::string(agent) + ": ";
            const auto branch = branch_of(agent);
            const fs::path worktree = home.worktree(agent);
            const auto tree = [&](const fs::path& repo, const std::string& rev) {
                return trimmed(git(repo, {"rev-parse", "-q", "--verify", rev + "^{tree}"}).out);
            };
            const auto remote_tree = tree(remote, branch);
            if (tree(home.seed_repo(), branch) != remote_tree) {
                tally.fault(who + "its branch holds another tree than the remote's");
            }
            if (tree(worktree, "HEAD") != remote_tree) {
                tally.fault(who + "its worktree's HEAD holds another tree than the remote's");
            }
            if (trimmed(git(worktree, {"symbolic-ref", "-q", "HEAD"}).out) !=
                "refs/heads/" + branch) {
                tally.fault(who + "the worktree is not on its branch");
            }
            for (const std::string_view state : {"rebase-merge", "rebase-apply"}) {
                fs::path dir =
                    trimmed(git(worktree, {"rev-parse", "--git-path", std::string(state)}).out);
                if (dir.is_relative()) {
                    dir = worktree / dir;
                }
                if (fs::exists(dir)) {
                    tally.fault(who + "a rebase is left in " + dir.string());
                }
            }
            const auto unmerged = git(worktree, {"diff", "--name-only", "--diff-filter=U"});
            if (!trimmed(unmerged.out).empty()) {
                tally.fault(who + "unmerged paths: " + unmerged.out);
            }
            // Every draft is in the worktree or set aside where the listing names it.
            const auto listed =
                world.vorn(home, {"agent", "set-aside", std::string(agent), "--json"});
            const auto entries = nlohmann::json::parse(listed.out, nullptr, false);
            if (!entries.is_array()) {
                tally.fault(who + "no set-aside listing: " + listed.err);
                continue;
            }
            const std::scoped_lock lock(home.mutex);
            const auto model = home.agents.find(std::string(agent));
            if (model == home.agents.end()) {
                continue;
            }
            for (const auto& [path, bytes] : model->second.drafts) {
                const auto place = draft_place(home, agent, path, bytes, entries);
                tally.outcome("at the end, a draft " + std::string(place.value_or("lost")));
                if (!place) {
                    tally.fault(who + "the draft " + path + " (\"" + trimmed(bytes) +
                                "\") is neither in the worktree nor set aside");
                }
            }
        }
    }
}

void keep_copy(const World& world) {
    const auto keep = get_env("VORN_SIM_KEEP");
    if (!keep || keep->empty()) {
        return;
    }
    const fs::path copy = fs::path(*keep) / ("seed-" + std::to_string(world.setup.seed));
    std::error_code error;
    fs::create_directories(copy, error);
    fs::copy(world.root, copy, fs::copy_options::recursive, error);
    std::cout << "[sim] homes and remote copied to " << copy.string() << ": "
              << (error ? error.message() : "done") << '\n';
}

struct Figures {
    int actions = 0;
    int made = 0;
    bool ok = true;
};

Figures run_seed(std::uint32_t seed, bool solo) {
    const Setup setup = draw_setup(seed, solo);
    std::cout << "[sim] seed " << seed << (solo ? " solo" : "") << ": " << setup.writers.size()
              << " homes, writers";
    for (const int n : setup.writers) {
        std::cout << ' ' << n;
    }
    std::cout << ", " << setup.agents << " agents, " << setup.steps
              << " steps each; replay: " << replay_command(setup) << std::endl;
    const auto start = SteadyClock::now();
    const TempDir root;
    const ScopedCwd inside(root.path());
    World world{.setup = setup, .root = root.path()};
    world.tally.trace = get_env("VORN_SIM_TRACE").value_or("") == "1";
    const fs::path served = root.path() / "served";
    fs::create_directories(served);
    world.remote = std::make_unique<Remote>(served, servers::bare_repo(served, "sim.git"));
    if (auto started = world.remote->start(false); !started) {
        ADD_FAILURE() << started.error();
        return {};
    }
    for (std::size_t h = 0; h < setup.writers.size(); ++h) {
        const std::string name = "sim-" + std::to_string(h);
        auto home = std::make_unique<Home>(name, root.path() / name);
        std::string ids;
        for (const auto agent : world.agents()) {
            ids += std::string(ids.empty() ? "" : ",") + "\"" + std::string(agent) + "\"";
        }
        write_bytes(*home->user_home() / ".claude" / "LIVE_AGENT_IDS.json",
                    "{\"ids\":[" + ids + "]}");
        fs::create_directories(home->qel());
        const auto enabled = home->vorn({"sync", "enable", world.remote->url()});
        EXPECT_TRUE(enabled.ok()) << home->machine() << ": " << why(enabled);
        for (const auto agent : world.agents()) {
            const auto ensured = home->vorn({"agent", "ensure", std::string(agent)});
            EXPECT_TRUE(ensured.ok()) << home->machine() << ": " << why(ensured);
        }
        world.homes.push_back(std::move(home));
    }

    std::vector<std::unique_ptr<Writer>> writers;
    for (std::size_t h = 0; h < setup.writers.size(); ++h) {
        for (int w = 0; w < setup.writers[h]; ++w) {
            writers.push_back(std::make_unique<Writer>(world, h, w));
        }
    }
    {
        std::vector<std::jthread> threads;
        for (auto& writer : writers) {
            threads.emplace_back([&writer] { writer->run(); });
        }
    }
    const double acting = std::chrono::duration<double>(SteadyClock::now() - start).count();

    // The background syncs end on their own; then every home settles.
    if (!world.remote->up()) {
        if (auto started = world.remote->start(true); !started) {
            ADD_FAILURE() << "the remote did not start again: " << started.error();
            return {};
        }
    }
    std::vector<std::string> left;
    if (!eventually([&] { return (left = run_processes(root.path())).empty(); }, 3min)) {
        world.tally.fault("still running after the steps: " + ::testing::PrintToString(left));
    }
    const auto seconds_since = [](SteadyClock::time_point from) {
        return std::chrono::duration<double>(SteadyClock::now() - from).count();
    };
    const double waiting = seconds_since(start) - acting;
    const auto settling_start = SteadyClock::now();
    const int passes = settle(world);
    const double settling = seconds_since(settling_start);
    const auto checking_start = SteadyClock::now();
    check_end(world, writers);
    const double checking = seconds_since(checking_start);
    world.remote->stop();
    if (!eventually([&] { return (left = run_processes(root.path())).empty(); }, 1min)) {
        world.tally.fault("left running: " + ::testing::PrintToString(left));
    }

    Figures figures;
    for (const auto& [act, times] : world.tally.acts) {
        figures.actions += times;
    }
    figures.made = static_cast<int>(world.tally.made.size());
    figures.ok = world.tally.faults.empty();
    std::cout << "[sim] seed " << seed << ": " << figures.actions << " actions, " << figures.made
              << " commits made, " << world.other_pushes << " plain pushes; settled in " << passes
              << " passes; seconds: acting " << acting << ", waiting for background syncs "
              << waiting << ", settling " << settling << ", checking " << checking << ", in all "
              << seconds_since(start) << '\n';
    for (const auto& [what, times] : world.tally.outcomes) {
        std::cout << "[sim]   " << times << "x " << what << '\n';
    }
    for (const auto& fault : world.tally.faults) {
        ADD_FAILURE() << "seed " << seed << ": " << fault;
    }
    if (!figures.ok) {
        keep_copy(world);
        std::cout << "[sim] seed " << seed << " FAILED; replay: " << replay_command(setup)
                  << std::endl;
    }
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return figures;
}

std::optional<std::string> why_sim_cannot_run() {
    if (!git_can_start()) {
        return "git cannot be started here";
    }
    return servers::GitDaemon::unavailable();
}

void PrintTo(const SeedRow& row, std::ostream* out) {
    *out << "seed " << row.seed << (row.solo ? " solo" : "");
}

class SimSeeds : public ::testing::TestWithParam<SeedRow> {};

TEST_P(SimSeeds, LoseNothingAndSettleOnOneTree) {
    if (const auto missing = why_sim_cannot_run()) {
        GTEST_SKIP() << *missing;
    }
    const auto& row = GetParam();
    run_seed(row.seed, row.solo);
    if (HasFailure() && !row.found.empty()) {
        std::cout << "[sim] seed " << row.seed << " found before: " << row.found << '\n';
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimSeeds, ::testing::ValuesIn(kSeedTable),
                         [](const ::testing::TestParamInfo<SeedRow>& row) {
                             return std::string(row.param.solo ? "solo_" : "seed_") +
                                    std::to_string(row.param.seed);
                         });

// A default run adds kNewSeeds seeds drawn from the time; VORN_SIM_SEED replays
// one; VORN_SIM_MINUTES runs new seeds until that many minutes have passed.
TEST(Sim, NewSeeds) {
    if (const auto missing = why_sim_cannot_run()) {
        GTEST_SKIP() << *missing;
    }
    const bool solo = get_env("VORN_SIM_SOLO").value_or("") == "1";
    if (const auto seed = get_env("VORN_SIM_SEED"); seed && !seed->empty()) {
        run_seed(static_cast<std::uint32_t>(std::stoul(*seed)), solo);
        return;
    }
    const double minutes = std::stod(get_env("VORN_SIM_MINUTES").value_or("0"));
    const auto until = SteadyClock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
    // Seeded from the time, so that every run tries new schedules.
    std::mt19937 seeds(
        static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::vector<std::uint32_t> failed;
    int runs = 0;
    int actions = 0;
    int made = 0;
    for (int n = 0; n < kNewSeeds || SteadyClock::now() < until; ++n) {
        const auto seed = static_cast<std::uint32_t>(seeds());
        const auto figures = run_seed(seed, solo || n % 4 == 3);
        ++runs;
        actions += figures.actions;
        made += figures.made;
        if (!figures.ok) {
            failed.push_back(seed);
        }
    }
    std::cout << "[sim] " << runs << " new seeds, " << actions << " actions, " << made
              << " commits made; failed seeds: " << ::testing::PrintToString(failed) << '\n';
}

}  // namespace
}  // namespace vorn::test::sim
