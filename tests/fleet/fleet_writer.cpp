// One writer of the crowded fleet case: a process that commits to one agent
// round after round, as an assistant does, while other writers of its own home
// and of other homes do the same.
//   fleet_writer <agent> <writer> <rounds> <seed> <stream>
// Each round makes one change in the worktree, holding no lock, then runs
// `vorn agent commit` on every path it touched, which syncs: the other writer of
// this home and its syncs may run at any moment in between.
// Standard output, one line per round: "ok <message>" or "err <what vorn said>";
// then "own <path> <text>" for each file only this writer writes, as its commits
// left it (the file holds <text> and a newline). The home comes from QEL_HOME.
#include "core/git/git.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace process = vorn::common::process;
namespace vornery = vorn::common::vornery;
using namespace std::chrono_literals;

// Few names, so that the homes' changes keep meeting in the rebases.
constexpr int kSharedNames = 5;
constexpr int kBinaryNames = 2;
constexpr std::string_view kSwitching = "node";
constexpr std::string_view kInSwitching = "node/x.md";

// Far beyond what one commit and its sync take: only a hang reaches it.
constexpr auto kCommitLimit = 300s;

std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    std::ranges::replace(text, '\n', ' ');
    return text;
}

void say(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

std::string shared_name(unsigned n) {
    return "s-" + std::to_string(n % kSharedNames) + ".md";
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The index's paths: only these and paths that exist may be named in a commit.
std::optional<std::set<std::string>> tracked_paths(const fs::path& worktree) {
    const std::vector<std::string> args{"-C", worktree.string(), "ls-files", "-z"};
    const auto listing = vorn::common::git::run_git(args, std::nullopt, 5s);
    if (!listing) {
        return std::nullopt;
    }
    std::set<std::string> paths;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\0'), rest.size());
        paths.emplace(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return paths;
}

// One round's draws, all made up front: the same seed makes the same draws
// whatever the worktree holds when the round runs.
struct Draws {
    unsigned action;
    unsigned a;
    unsigned b;
    bool remove;
};

struct Change {
    std::string what{};
    std::vector<std::string> files{};
    // A new own file, or a rename of one: the own path written, and the one removed.
    std::string own_to{};
    std::string own_from{};
};

class Writer {
  public:
    Writer(std::string name, fs::path worktree, std::set<std::string> index, int round)
        : name_(std::move(name)),
          worktree_(std::move(worktree)),
          index_(std::move(index)),
          round_(std::to_string(round)),
          writes_shared_(name_.ends_with(".0")) {}

    // The two writers of a home are two sessions in one folder that never write the
    // same file at once: the first writes the shared names and switches the node,
    // the second writes the binary files. Their homes' syncs still meet every kind.
    Change make(const Draws& draws) {
        switch (draws.action) {
            case 0:
                return writes_shared_ ? shared(draws) : own();
            case 1:
                if (auto renamed = rename(draws); !renamed.files.empty()) {
                    return renamed;
                }
                return own();
            case 2:
                return writes_shared_ ? own() : binary(draws);
            case 3:
                return writes_shared_ ? switch_node(draws) : own();
            default:
                return own();
        }
    }

    std::string prefix() const { return name_ + " round " + round_ + ": "; }

  private:
    fs::path at(std::string_view path) const { return worktree_ / path; }
    bool is_tracked(const std::string& path) const { return index_.contains(path); }
    bool is_tracked_file(const std::string& path) const {
        std::error_code error;
        return is_tracked(path) && fs::is_regular_file(at(path), error);
    }
    bool is_free(const std::string& path) const {
        std::error_code error;
        return !is_tracked(path) && !fs::exists(fs::symlink_status(at(path), error));
    }
    // Unique to the round and the path: no two files ever hold the same bytes, so
    // git's exact rename detection pairs only the renames made here.
    std::string text(std::string_view path) const { return prefix() + std::string(path) + "\n"; }

    Change own() {
        const std::string path = "o-" + name_ + "-" + round_ + ".md";
        Change change{.what = "add " + path, .files = {path}, .own_to = path};
        write_bytes(at(path), prefix() + change.what + "\n");
        return change;
    }

    // Changes one or two shared files, or deletes those that are tracked.
    Change shared(const Draws& draws) {
        std::set<std::string> names{shared_name(draws.a)};
        if (draws.b % 2 == 0) {
            names.insert(shared_name(draws.a + 1 + draws.b / 2));
        }
        Change change;
        for (const auto& path : names) {
            std::error_code error;
            if (draws.remove && is_tracked_file(path) && fs::remove(at(path), error)) {
                change.what += (change.what.empty() ? "delete " : ", delete ") + path;
            } else {
                write_bytes(at(path), text(path));
                change.what += (change.what.empty() ? "write " : ", write ") + path;
            }
            change.files.push_back(path);
        }
        return change;
    }

    // Moves a tracked file to a free path, its bytes unchanged, so that git pairs
    // the two as a rename: a shared file to another shared name, an own file to a
    // new own name. Nothing when no file qualifies.
    Change rename(const Draws& draws) {
        std::vector<std::string> sources;
        for (const auto& path : index_) {
            const bool mine =
                path.starts_with("o-" + name_ + "-") || path.starts_with("m-" + name_ + "-");
            if ((mine || (writes_shared_ && path.starts_with("s-"))) && is_tracked_file(path)) {
                sources.push_back(path);
            }
        }
        if (sources.empty()) {
            return {};
        }
        const std::string from = sources[draws.a % sources.size()];
        std::string to;
        if (from.starts_with("s-")) {
            for (unsigned n = 0; n < kSharedNames && to.empty(); ++n) {
                if (const auto name = shared_name(draws.b + n); is_free(name)) {
                    to = name;
                }
            }
        } else {
            to = "m-" + name_ + "-" + round_ + ".md";
        }
        if (to.empty()) {
            return {};
        }
        const std::string bytes = read_bytes(at(from));
        std::error_code error;
        fs::remove(at(from), error);
        write_bytes(at(to), bytes);
        Change change{.what = "rename " + from + " to " + to, .files = {from, to}};
        if (!from.starts_with("s-")) {
            change.own_to = to;
            change.own_from = from;
        }
        return change;
    }

    // Binary files under names every home uses: two homes adding one at once meet
    // an add/add conflict of binary content, which git cannot merge line by line.
    Change binary(const Draws& draws) {
        const std::string path = "b-" + std::to_string(draws.a % kBinaryNames) + ".bin";
        std::error_code error;
        if (draws.remove && is_tracked_file(path) && fs::remove(at(path), error)) {
            return {.what = "delete binary " + path, .files = {path}};
        }
        std::string bytes{'\0', '\x01', '\xff', '\0'};
        bytes += prefix();
        bytes.append({'\0', '\x80', '\0'});
        const bool added = !fs::exists(at(path), error);
        write_bytes(at(path), bytes);
        return {.what = (added ? "add binary " : "change binary ") + path, .files = {path}};
    }

    // "node" turns from a file into a folder holding node/x.md, or back. The commit
    // names both sides: first every tracked path removed (adding them stages their
    // removal), then the path added.
    Change switch_node(const Draws& draws) {
        std::error_code error;
        const fs::path node = at(kSwitching);
        const bool to_folder = fs::is_regular_file(node, error) ? true
                               : fs::is_directory(node, error)  ? false
                                                                : draws.b % 2 == 0;
        const std::string added(to_folder ? kInSwitching : kSwitching);
        Change change{.what = to_folder ? "node as a folder" : "node as a file"};
        for (const auto& path : index_) {
            const bool removed =
                to_folder ? path == kSwitching : path.starts_with(std::string(kSwitching) + "/");
            if (removed) {
                change.files.push_back(path);
            }
        }
        change.files.push_back(added);
        fs::remove_all(node, error);
        fs::create_directories(at(added).parent_path(), error);
        write_bytes(at(added), text(added));
        return change;
    }

    std::string name_;
    fs::path worktree_;
    std::set<std::string> index_;
    std::string round_;
    bool writes_shared_;
};

// A failed sync starts a retry wait that would skip the syncs of the following
// commits; cleared before each one, every commit syncs and the homes' rebases
// meet each other's pushes all the time.
void clear_retry_wait() {
    (void)vornery::update_sync_settings([](vornery::SyncSettings& settings) {
        settings.consecutive_failures = 0;
        settings.last_failure_ts.reset();
        settings.last_failure_reason.reset();
        settings.next_retry_after_ts.reset();
    });
}

int run(const std::string& agent, const std::string& name, int rounds, std::uint32_t seed,
        std::uint32_t stream) {
    std::seed_seq sequence{seed, stream};
    std::mt19937 random(sequence);
    std::discrete_distribution<unsigned> action({25, 15, 15, 15, 30});
    std::uniform_int_distribution<unsigned> any(0, 1000);
    std::bernoulli_distribution remove(0.3);

    // Own files as this writer's commits left them: path -> the text it holds.
    std::map<std::string, std::string> own;
    for (int n = 0; n < rounds; ++n) {
        const Draws draws{
            .action = action(random), .a = any(random), .b = any(random), .remove = remove(random)};
        const auto worktree = std::optional<fs::path>(vornery::agent_dir(agent));
        auto index = tracked_paths(*worktree);
        if (!index) {
            say("err the writer could not list the index of " + worktree->string());
            continue;
        }
        Writer writer(name, *worktree, std::move(*index), n);
        const Change change = writer.make(draws);
        const std::string message = writer.prefix() + change.what;
        clear_retry_wait();
        process::Command commit{.program = VORN_EXE,
                                .args = {"agent", "commit", agent, "-m", message, "--"}};
        commit.args.insert(commit.args.end(), change.files.begin(), change.files.end());
        const auto committed = process::run(commit, kCommitLimit);
        if (!committed || committed->timed_out || !committed->output.success()) {
            const auto said = committed ? committed->output.err : committed.error().message();
            say("err " + (said.empty() ? std::string("vorn failed") : one_line(said)));
            std::cerr << "refused: " << message << '\n';
            continue;
        }
        say("ok " + message);
        if (change.own_from.empty() && !change.own_to.empty()) {
            own[change.own_to] = message;
        } else if (!change.own_from.empty()) {
            auto text = own.contains(change.own_from) ? own[change.own_from]
                                                      : read_bytes(*worktree / change.own_to);
            if (text.ends_with('\n')) {
                text.pop_back();
            }
            own.erase(change.own_from);
            own[change.own_to] = text;
        }
    }
    for (const auto& [path, text] : own) {
        say("own " + path + " " + text);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::common::process::stretch_limits_for_tests_from_environment();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 5) {
        std::cerr << "usage: fleet_writer <agent> <writer> <rounds> <seed> <stream>\n";
        return 2;
    }
    // Not inside any repository, so that no git this process starts mistakes the
    // directory it was started in for one of the store's.
    fs::current_path(vornery::home_dir());
    return run(args[0], args[1], std::stoi(args[2]),
               static_cast<std::uint32_t>(std::stoul(args[3])),
               static_cast<std::uint32_t>(std::stoul(args[4])));
}
