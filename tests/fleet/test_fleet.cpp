// Four homes (four machines, as far as vorn can tell) share one agent and one
// git:// remote and commit with sync on, all at once. Each round adds a file of
// its own and changes or deletes one of a few files every home touches, so the
// rebases of the syncs meet content and modify/delete conflicts. Once the homes
// have settled, every commit reported as made must be on the remote, every
// worktree at the remote's tip on its branch, and nothing left half-done.
// A third case crowds it: five homes with two writer processes each (built on
// the library, fleet_writer.cpp) on the same agent, whose rounds also rename
// files, add the same binary file in several homes and switch a path between a
// file and a folder.
// FLEET_SEED repeats a run's choices of files and actions (not its timing);
// FLEET_KEEP=<dir> keeps a copy of the homes and the remote for a post-mortem.
#include "core/os/process.hpp"
#include "support/servers.hpp"
#include "support/test_support.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef __linux__
#include <unistd.h>
#endif

namespace vorn::test::fleet {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using SteadyClock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 4> kHomes{"fleet-a", "fleet-b", "fleet-c", "fleet-d"};
constexpr int kRounds = 25;
constexpr int kSharedFiles = 3;
constexpr std::string_view kAgent = "fleet";
constexpr std::string_view kBranch = "a-fleet";
constexpr int kMaxPasses = 10;
// Far beyond what one command takes: only a hang reaches it.
constexpr auto kVornLimit = 120s;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// git's own words from a failure's text: its most specific line (a rejection,
// then the remote's error, then git's), else the first line.
std::string telling_line(const std::string& text) {
    const auto lines = lines_of(text);
    for (const std::string_view mark : {"rejected]", "remote: error:", "fatal:", "error:"}) {
        for (const auto& line : lines) {
            if (line.find(mark) != std::string::npos) {
                return line;
            }
        }
    }
    return lines.empty() ? std::string() : lines.front();
}

// Commit ids replaced, so that failures of one kind count as one.
std::string without_ids(const std::string& text) {
    static const std::regex kId("[0-9a-f]{40}");
    return std::regex_replace(text, kId, "<id>");
}

// One line that says why a run did not succeed.
std::string why(const VornRun& run) {
    if (run.timed_out) {
        return "timed out";
    }
    if (auto line = telling_line(run.err); !line.empty()) {
        return line;
    }
    return run.exit_code ? "exit " + std::to_string(*run.exit_code) : "killed by a signal";
}

VornRun run_vorn(const VornHome& home, std::vector<std::string> args) {
    return home.run(std::move(args), kVornLimit);
}

// What the home's settings.json says of its syncs. The file is replaced by a
// rename, so it is never seen half-written.
struct SyncRecord {
    std::uint64_t failures = 0;
    std::uint64_t aborts = 0;
    std::string last_failure_ts;
    std::string reason;

    bool operator==(const SyncRecord&) const = default;
};

SyncRecord read_sync(const VornHome& home) {
    std::ifstream file(home.qel() / "settings.json", std::ios::binary);
    if (!file) {
        return {};
    }
    const auto document = nlohmann::json::parse(file, nullptr, false);
    if (!document.is_object() || !document.contains("sync") || !document["sync"].is_object()) {
        return {};
    }
    const auto& sync = document["sync"];
    const auto text = [&](const char* key) {
        const auto it = sync.find(key);
        return it != sync.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto count = [&](const char* key) {
        const auto it = sync.find(key);
        return it != sync.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    return {.failures = count("consecutive_failures"),
            .aborts = count("recovered_aborts"),
            .last_failure_ts = text("last_failure_ts"),
            .reason = text("last_failure_reason")};
}

struct Round {
    std::string message;
    bool made = false;
    std::string refusal;
    // Files this round wrote; left in the worktree uncommitted when it was refused.
    std::vector<std::string> written;
    // The sync that followed the commit left a failure on record.
    bool sync_failed = false;
    std::string sync_reason;
    // A retry wait from an earlier failure was pending, so no sync ran.
    bool sync_deferred = false;
};

// How a home treats the retry wait that a failed sync starts.
enum class Waits : std::uint8_t {
    // Kept: after its first failure a home's commits stop syncing for a minute.
    Kept,
    // Cleared before every commit, so that every commit syncs and the homes'
    // rebases meet each other's pushes all the time.
    ClearedEachRound,
};

std::vector<Round> run_rounds(const VornHome& home, const std::string& url, Waits waits,
                              std::uint32_t seed, std::uint32_t index) {
    std::seed_seq sequence{seed, index};
    std::mt19937 random(sequence);
    std::uniform_int_distribution<int> pick(0, kSharedFiles - 1);
    std::bernoulli_distribution deletes(0.3);
    const fs::path worktree = home.worktree(kAgent);

    std::vector<Round> rounds;
    for (int n = 0; n < kRounds; ++n) {
        Round round;
        round.message = home.machine() + " round " + std::to_string(n);
        const std::string own = "r-" + home.machine() + "-" + std::to_string(n) + ".md";
        const std::string shared = "s-" + std::to_string(pick(random)) + ".md";
        const bool remove = deletes(random);

        write_file(worktree / own, round.message + "\n");
        round.written.push_back(own);
        std::error_code error;
        if (remove && fs::exists(worktree / shared, error)) {
            fs::remove(worktree / shared, error);
        } else {
            // Every home writes its own text, so concurrent changes conflict.
            write_file(worktree / shared, round.message + "\n");
            round.written.push_back(shared);
        }

        if (waits == Waits::ClearedEachRound) {
            if (const auto enabled = run_vorn(home, {"sync", "enable", url}); !enabled.ok()) {
                round.refusal = "sync enable: " + why(enabled);
                rounds.push_back(std::move(round));
                continue;
            }
        }
        const SyncRecord before = read_sync(home);
        // A deleted file is named too: adding it stages the deletion.
        const auto run = run_vorn(
            home, {"agent", "commit", std::string(kAgent), "-m", round.message, own, shared});
        const SyncRecord after = read_sync(home);

        round.made = run.ok();
        if (!round.made) {
            round.refusal = why(run);
        }
        round.sync_failed = after.failures > before.failures;
        round.sync_reason = telling_line(after.reason);
        round.sync_deferred = round.made && before.failures > 0 && after == before;
        rounds.push_back(std::move(round));
    }
    return rounds;
}

std::string rev(const fs::path& dir, std::string_view name) {
    return trimmed(git_in(dir, {"rev-parse", "--verify", "-q", name}).out);
}

std::set<std::string> subjects(const fs::path& dir, std::string_view rev_name) {
    const auto lines = lines_of(git_in(dir, {"log", "--format=%s", rev_name}).out);
    return {lines.begin(), lines.end()};
}

// A state directory of an unfinished rebase in the worktree's own git dir.
std::vector<std::string> rebase_state(const fs::path& worktree) {
    std::vector<std::string> found;
    for (const std::string_view name : {"rebase-merge", "rebase-apply"}) {
        fs::path path = trimmed(git_in(worktree, {"rev-parse", "--git-path", name}).out);
        if (path.is_relative()) {
            path = worktree / path;
        }
        std::error_code error;
        if (fs::exists(path, error)) {
            found.push_back(path.string());
        }
    }
    return found;
}

std::uint32_t fleet_seed() {
    if (const auto text = get_env("FLEET_SEED"); text && !text->empty()) {
        return static_cast<std::uint32_t>(std::stoul(*text));
    }
    return std::random_device{}();
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A git:// remote on 127.0.0.1 and homes with sync enabled against it, each with
// the agent's worktree made.
struct Fleet {
    fs::path remote;
    std::optional<servers::GitDaemon> daemon;
    std::string url;
    std::vector<VornHome> homes;
};

void start_fleet(const fs::path& root, std::span<const std::string_view> names, Fleet& fleet) {
    const fs::path served = root / "served";
    fs::create_directories(served);
    fleet.remote = servers::bare_repo(served, "fleet.git");
    auto daemon = servers::GitDaemon::start(served);
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    fleet.daemon.emplace(std::move(*daemon));
    fleet.url = fleet.daemon->url("fleet.git");

    for (const auto name : names) {
        fleet.homes.emplace_back(
            VORN_EXE, VornHome::Layout{.qel = root / name, .machine = std::string(name)});
        fs::create_directories(fleet.homes.back().qel());
    }
    for (const auto& home : fleet.homes) {
        const auto enabled = run_vorn(home, {"sync", "enable", fleet.url});
        ASSERT_TRUE(enabled.ok()) << home.machine() << ": " << why(enabled);
        // The rounds write into the worktree before their first commit.
        const auto ensured = run_vorn(home, {"agent", "ensure", std::string(kAgent)});
        ASSERT_TRUE(ensured.ok()) << home.machine() << ": " << why(ensured);
        ASSERT_TRUE(fs::equivalent(trimmed(ensured.out), home.worktree(kAgent)))
            << ensured.out << " is not " << home.worktree(kAgent);
    }
}

struct Settling {
    int passes = 0;
    bool settled = false;
    int awaiting_retry = 0;
    int retried_ok = 0;
    std::vector<std::string> last_pass_failures;
    double seconds = 0;
};

// Each home clears its retry wait and pulls and pushes now, pass after pass,
// until a whole pass moves neither a home nor the remote.
Settling settle(const Fleet& fleet) {
    const auto start = SteadyClock::now();
    Settling settling;
    for (const auto& home : fleet.homes) {
        settling.awaiting_retry += read_sync(home).failures > 0 ? 1 : 0;
    }
    for (int pass = 1; pass <= kMaxPasses && !settling.settled; ++pass) {
        settling.passes = pass;
        settling.last_pass_failures.clear();
        const std::string remote_before = rev(fleet.remote, kBranch);
        bool moved = false;
        for (const auto& home : fleet.homes) {
            const auto before =
                std::pair{rev(home.seed_repo(), kBranch), rev(home.worktree(kAgent), "HEAD")};
            const bool had_failure = read_sync(home).failures > 0;
            const auto enabled = run_vorn(home, {"sync", "enable", fleet.url});
            EXPECT_TRUE(enabled.ok()) << home.machine() << ": " << why(enabled);
            const auto pulled = run_vorn(home, {"sync-pull", "--agent", std::string(kAgent)});
            if (pass == 1 && had_failure && pulled.ok()) {
                ++settling.retried_ok;
            }
            if (!pulled.ok()) {
                settling.last_pass_failures.push_back(home.machine() + ": " + why(pulled));
            }
            moved |= before !=
                     std::pair{rev(home.seed_repo(), kBranch), rev(home.worktree(kAgent), "HEAD")};
        }
        settling.settled = !moved && rev(fleet.remote, kBranch) == remote_before;
        std::cout << "[fleet] settling pass " << pass << ": "
                  << (settling.settled ? "no change" : "moved") << ", "
                  << settling.last_pass_failures.size() << " sync-pull(s) failed\n";
    }
    settling.seconds = seconds_since(start);
    EXPECT_TRUE(settling.settled) << "still moving after " << kMaxPasses << " passes";
    EXPECT_THAT(settling.last_pass_failures, IsEmpty()) << "sync-pull failed in the last pass";
    return settling;
}

// Where a home still has a commit that the remote lacks.
class HomeHistory {
  public:
    explicit HomeHistory(const VornHome& home) : on_branch_(subjects(home.seed_repo(), kBranch)) {
        for (const auto& line : lines_of(
                 git_in(home.worktree(kAgent), {"log", "-g", "--format=%H%x09%gs%x09%s", "HEAD"})
                     .out)) {
            const auto first = line.find('\t');
            const auto second = line.find('\t', first + 1);
            if (second != std::string::npos) {
                reflog_.push_back({.commit = line.substr(0, first),
                                   .action = line.substr(first + 1, second - first - 1),
                                   .subject = line.substr(second + 1)});
            }
        }
    }

    std::string where(const std::string& subject) const {
        if (on_branch_.contains(subject)) {
            return "on its home's branch only";
        }
        if (reflog_commit(subject)) {
            return "only in its worktree's HEAD reflog (no branch holds it)";
        }
        return "nowhere in its home";
    }

    // The newest commit of that subject that HEAD was at.
    std::optional<std::string> reflog_commit(const std::string& subject) const {
        const auto found = std::ranges::find(reflog_, subject, &Entry::subject);
        return found == reflog_.end() ? std::nullopt : std::optional(found->commit);
    }

    // The upstream commit of the first rebase after HEAD was last at that subject:
    // the rebase that left it out, since until then HEAD only grew on top of it.
    std::optional<std::string> rebased_onto_after(const std::string& subject) const {
        const auto found = std::ranges::find(reflog_, subject, &Entry::subject);
        if (found == reflog_.end()) {
            return std::nullopt;
        }
        // Newest first: the entries after it in time come before it.
        for (auto entry = std::make_reverse_iterator(found); entry != reflog_.rend(); ++entry) {
            if (entry->action.starts_with("rebase (start)")) {
                return entry->commit;
            }
        }
        return std::nullopt;
    }

  private:
    struct Entry {
        std::string commit;
        std::string action;
        std::string subject;
    };
    std::set<std::string> on_branch_;
    std::vector<Entry> reflog_;  // newest first
};

// git patch-id of each commit in `patches` (as `git log -p` writes them): commit -> id.
std::map<std::string, std::string> patch_ids(const fs::path& dir, std::string patches) {
    const process::Command command{.program = real_git_path(),
                                   .args = {"-C", dir.string(), "patch-id", "--stable"},
                                   .input = std::move(patches)};
    std::map<std::string, std::string> ids;
    const auto result = process::run(command, kVornLimit);
    if (!result) {
        return ids;
    }
    for (const auto& line : lines_of(result->output.out)) {
        if (const auto space = line.find(' '); space != std::string::npos) {
            ids[line.substr(space + 1)] = line.substr(0, space);
        }
    }
    return ids;
}

// The changes the remote's branch holds, by patch id: a rebase leaves out a
// commit whose change is already upstream, so a commit missing from the remote
// may have been dropped for that.
class RemoteChanges {
  public:
    explicit RemoteChanges(const fs::path& remote) {
        const auto by_commit = patch_ids(
            remote,
            git_in(remote, {"log", "-p", "--no-renames", "--format=commit %H", kBranch}).out);
        for (const auto& line : lines_of(git_in(remote, {"log", "--format=%H %s", kBranch}).out)) {
            const auto space = line.find(' ');
            const auto id = by_commit.find(line.substr(0, space));
            if (space != std::string::npos && id != by_commit.end()) {
                subject_of_.emplace(id->second, line.substr(space + 1));
            }
        }
    }

    // The subject of a remote commit whose change is that of `commit` in `repo`.
    std::optional<std::string> same_change(const fs::path& repo, const std::string& commit) const {
        const auto ids = patch_ids(
            repo, git_in(repo, {"show", "--no-renames", "--format=commit %H", commit}).out);
        const auto id = ids.find(commit);
        if (id == ids.end()) {
            return std::nullopt;
        }
        const auto subject = subject_of_.find(id->second);
        return subject == subject_of_.end() ? std::nullopt : std::optional(subject->second);
    }

  private:
    std::map<std::string, std::string> subject_of_;
};

// Every path `commit` changes is in `onto` as the commit left it: replayed there,
// the commit changes nothing.
bool change_already_in(const fs::path& repo, const std::string& commit, const std::string& onto) {
    const auto paths = lines_of(
        git_in(repo, {"diff-tree", "-r", "--no-renames", "--no-commit-id", "--name-only", commit})
            .out);
    return !paths.empty() && std::ranges::all_of(paths, [&](const std::string& path) {
        return rev(repo, commit + ":" + path) == rev(repo, onto + ":" + path);
    });
}

// Where a commit reported as made but missing from the remote went: git's rebase
// drops a replayed commit that changes nothing on its new base, and says so only
// on its standard error.
std::string why_missing(const VornHome& home, const HomeHistory& history,
                        const RemoteChanges& remote_changes, const std::string& subject) {
    std::string why = subject + ": " + history.where(subject);
    const auto commit = history.reflog_commit(subject);
    if (!commit) {
        return why;
    }
    if (const auto same = remote_changes.same_change(home.seed_repo(), *commit)) {
        return why + "; its change is the remote's \"" + *same +
               "\", so a rebase left it out as already upstream";
    }
    const auto onto = history.rebased_onto_after(subject);
    if (!onto) {
        return why;
    }
    why += "; the rebase onto " + onto->substr(0, 7) + " finished without it";
    if (change_already_in(home.seed_repo(), *commit, *onto)) {
        why += ": that upstream already held its change, so it became empty";
    }
    return why;
}

// Nothing half-done, the home's repository sound, its worktree on its branch at
// `tip` and without changes beyond untracked `leftovers`. Yields the home's count
// of interrupted rebases aborted.
std::uint64_t expect_home_at_tip(const VornHome& home, const std::string& tip,
                                 const std::set<std::string>& leftovers) {
    SCOPED_TRACE(home.machine());
    EXPECT_THAT(rebase_state(home.worktree(kAgent)), IsEmpty()) << "a rebase is in progress";
    const auto fsck = git_in(home.seed_repo(), {"fsck", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    EXPECT_EQ(trimmed(git_in(home.worktree(kAgent), {"symbolic-ref", "-q", "HEAD"}).out),
              "refs/heads/" + std::string(kBranch))
        << "the worktree is not on its branch";
    EXPECT_EQ(rev(home.worktree(kAgent), "HEAD"), tip) << "the worktree is not at the remote's tip";

    std::vector<std::string> unexpected;
    for (const auto& line :
         lines_of(git_in(home.worktree(kAgent), {"status", "--porcelain", "--no-renames"}).out)) {
        if (!line.starts_with("?? ") || !leftovers.contains(line.substr(3))) {
            unexpected.push_back(line);
        }
    }
    EXPECT_THAT(unexpected, IsEmpty()) << "changes in the worktree beyond refused rounds' files";
    return read_sync(home).aborts;
}

// Keeps a copy for FLEET_KEEP, stops the server and checks that nothing started
// for the run is left running.
void finish_fleet(const fs::path& root, Fleet& fleet) {
    if (const auto keep = get_env("FLEET_KEEP"); keep && !keep->empty()) {
        const fs::path copy =
            fs::path(*keep) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code error;
        fs::create_directories(copy, error);
        fs::copy(root, copy, fs::copy_options::recursive, error);
        std::cout << "[fleet] homes and remote copied to " << copy.string() << ": "
                  << (error ? error.message() : "done") << '\n';
    }
    fleet.daemon.reset();
    // A stopped server's children may take a moment to go, longer on a busy machine.
    std::optional<std::vector<std::string>> left;
    EXPECT_TRUE(eventually([&] {
        left = processes_under(root);
        return !left || left->empty();
    })) << "processes left running: "
        << ::testing::PrintToString(left.value_or(std::vector<std::string>{}));
}

void print_settling(const Settling& settling) {
    std::cout << "[fleet] homes with a failure awaiting retry when settling began: "
              << settling.awaiting_retry
              << ", their first sync-pull succeeded: " << settling.retried_ok << '\n'
              << "[fleet] settling passes: " << settling.passes
              << (settling.settled ? "" : " (not settled)") << '\n';
    for (const auto& line : settling.last_pass_failures) {
        std::cout << "[fleet] last pass: " << line << '\n';
    }
}

std::uint32_t announce_seed() {
    const std::uint32_t seed = fleet_seed();
    std::cout << "[fleet] seed " << seed << " (FLEET_SEED=" << seed
              << " repeats the choices of files, not the timing)\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

void run_fleet(Waits waits) {
    const std::uint32_t seed = announce_seed();
    const TempDir root;
    // The machine stamp of a commit describes the folder vorn runs in; the homes' vorns
    // run in the test's own folder rather than wherever the test was started.
    const ScopedCwd inside(root.path());
    Fleet fleet;
    ASSERT_NO_FATAL_FAILURE(start_fleet(root.path(), kHomes, fleet));
    const auto& homes = fleet.homes;
    const fs::path& remote = fleet.remote;

    // Each home's rounds one after another, the four homes at once.
    const auto start = SteadyClock::now();
    std::vector<std::vector<Round>> rounds(homes.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < homes.size(); ++i) {
            threads.emplace_back([&, i] {
                rounds[i] =
                    run_rounds(homes[i], fleet.url, waits, seed, static_cast<std::uint32_t>(i));
            });
        }
    }
    const double rounds_seconds = seconds_since(start);

    const Settling settling = settle(fleet);

    // Every commit reported as made is on the remote, with its file.
    const std::string tip = rev(remote, kBranch);
    const auto on_remote = subjects(remote, kBranch);
    int made = 0;
    int refused = 0;
    int sync_failed = 0;
    int sync_deferred = 0;
    std::map<std::string, int> refusals;
    std::map<std::string, int> sync_reasons;
    std::vector<std::string> lost;
    for (std::size_t i = 0; i < homes.size(); ++i) {
        const auto& home = homes[i];
        const HomeHistory history(home);
        for (int n = 0; n < static_cast<int>(rounds[i].size()); ++n) {
            const auto& round = rounds[i][n];
            sync_failed += round.sync_failed ? 1 : 0;
            sync_deferred += round.sync_deferred ? 1 : 0;
            if (round.sync_failed) {
                ++sync_reasons[without_ids(round.sync_reason).substr(0, 120)];
            }
            if (!round.made) {
                ++refused;
                ++refusals[round.refusal.substr(0, 120)];
                continue;
            }
            ++made;
            const std::string own = "r-" + home.machine() + "-" + std::to_string(n) + ".md";
            if (on_remote.contains(round.message)) {
                // Nobody else writes the round's own file: it must hold what the round wrote.
                const auto held = git_in(remote, {"show", std::string(kBranch) + ":" + own});
                EXPECT_EQ(held.out, round.message + "\n")
                    << round.message << " is on the remote, but its " << own << " is "
                    << (held.exit_code == 0 ? "changed" : "gone") << "; commits touching it:\n"
                    << git_in(remote, {"log", "--no-renames", "--format=%h %s", kBranch, "--", own})
                           .out;
                continue;
            }
            lost.push_back(round.message + ": " + history.where(round.message));
        }
    }
    EXPECT_THAT(lost, IsEmpty()) << lost.size() << " commit(s) reported as made are not on the "
                                 << "remote's " << kBranch;

    EXPECT_FALSE(tip.empty()) << "the remote has no " << kBranch;
    const auto remote_fsck = git_in(remote, {"fsck", "--no-dangling"});
    EXPECT_EQ(remote_fsck.exit_code, 0) << remote_fsck.out << remote_fsck.err;
    std::uint64_t aborts = 0;
    for (std::size_t i = 0; i < homes.size(); ++i) {
        std::set<std::string> uncommitted;
        for (const auto& round : rounds[i]) {
            if (!round.made) {
                uncommitted.insert(round.written.begin(), round.written.end());
            }
        }
        aborts += expect_home_at_tip(homes[i], tip, uncommitted);
    }

    finish_fleet(root.path(), fleet);

    const double total_seconds = seconds_since(start);
    std::cout << "[fleet] commits made: " << made << " of " << made + refused << ", lost "
              << lost.size() << '\n';
    for (const auto& [why, times] : refusals) {
        std::cout << "[fleet]   refused " << times << "x: " << why << '\n';
    }
    std::cout << "[fleet] syncs after a commit that left a failure on record: " << sync_failed
              << "; commits whose sync waited for a pending retry: " << sync_deferred << '\n';
    for (const auto& [why, times] : sync_reasons) {
        std::cout << "[fleet]   " << times << "x: " << why << '\n';
    }
    print_settling(settling);
    std::cout << "[fleet] interrupted rebases aborted (recovered_aborts, all homes): " << aborts
              << '\n'
              << "[fleet] wall time: " << total_seconds << " s (rounds " << rounds_seconds
              << " s, settling " << settling.seconds << " s)\n";
    for (const auto& line : lost) {
        std::cout << "[fleet] lost: " << line << '\n';
    }
    ::testing::Test::RecordProperty("commits_made", made);
    ::testing::Test::RecordProperty("commits_lost", static_cast<int>(lost.size()));
    ::testing::Test::RecordProperty("settling_passes", settling.passes);
}

// The crowded case: two writer processes in each of five homes, all on the one
// agent at once, each writing its files and then committing them with vorn.
constexpr std::array<std::string_view, 5> kCrowdHomes{"crowd-a", "crowd-b", "crowd-c", "crowd-d",
                                                      "crowd-e"};
constexpr int kWritersPerHome = 2;
constexpr int kCrowdRounds = 16;
// A commit may be refused with its reason: the incoming history made the same
// change first ("nothing to commit"). More than this share refused is a fault.
constexpr double kMadeShare = 158.0 / 160.0;
// Far beyond what a writer's rounds take: only a hang reaches it.
constexpr auto kWriterLimit = 400s;

// What one writer process reported.
struct WriterRun {
    std::string name{};
    std::size_t home = 0;
    std::optional<int> exit_code{};
    bool timed_out = false;
    std::string err{};
    std::vector<std::string> made{};           // the subjects of the commits reported made
    std::vector<std::string> refused{};        // the errors of the rounds reported refused
    std::map<std::string, std::string> own{};  // path -> the text it holds, as committed
    std::vector<std::string> unknown{};        // lines of no shape the writer prints
};

WriterRun run_writer(const VornHome& home, std::string name, std::uint32_t seed,
                     std::uint32_t stream) {
    const process::Command command{
        .program = FLEET_WRITER,
        .args = {std::string(kAgent), name, std::to_string(kCrowdRounds), std::to_string(seed),
                 std::to_string(stream)},
        .set_env = home.env(),
    };
    WriterRun run{.name = std::move(name)};
    auto result = process::run(command, kWriterLimit);
    if (!result) {
        run.err = "cannot start the writer: " + result.error().message();
        return run;
    }
    run.exit_code = result->output.exit_code;
    run.timed_out = result->timed_out;
    run.err = std::move(result->output.err);
    for (const auto& line : lines_of(result->output.out)) {
        if (line.starts_with("ok ")) {
            run.made.push_back(line.substr(3));
        } else if (line.starts_with("err ") && line.size() > 4) {
            run.refused.push_back(line.substr(4));
        } else if (const auto space = line.find(' ', 4);
                   line.starts_with("own ") && space != std::string::npos) {
            run.own[line.substr(4, space - 4)] = line.substr(space + 1);
        } else {
            run.unknown.push_back(line);
        }
    }
    return run;
}

// The paths the writers make (their own files, the shared, binary and switching
// names), and those the store put in the worktree before the first round.
bool writers_path(const std::string& path, const std::set<std::string>& initial) {
    static const std::regex kShape(
        R"((o|m)-crowd-[a-e]\.[0-9]-[0-9]+\.md|s-[0-9]\.md|b-[0-9]\.bin|node|node/x\.md)");
    return initial.contains(path) || std::regex_match(path, kShape);
}

// How the syncs that followed the commits went, from the homes' sync logs.
struct SyncTally {
    int runs = 0;
    std::map<std::string, int> failed_steps;  // "<step>: <outcome>" -> times
    std::map<std::string, int> kept_aside;    // "<file>: <why>" -> times
};

SyncTally tally_syncs(const std::vector<VornHome>& homes) {
    SyncTally tally;
    for (const auto& home : homes) {
        for (const auto* name : {"sync.log.1", "sync.log"}) {
            std::ifstream file(home.qel() / "vornery" / name, std::ios::binary);
            for (std::string line; std::getline(file, line);) {
                const auto entry = nlohmann::json::parse(line, nullptr, false);
                if (!entry.is_object() || !entry.contains("steps") || !entry["steps"].is_object()) {
                    continue;
                }
                ++tally.runs;
                if (const auto kept = entry.find("kept_aside");
                    kept != entry.end() && kept->is_array()) {
                    for (const auto& aside : *kept) {
                        ++tally.kept_aside[aside.value("file", "?") + ": " +
                                           aside.value("why", "?")];
                    }
                }
                for (const auto& [step, outcome] : entry["steps"].items()) {
                    if (outcome.is_string() && outcome != "ok" && outcome != "skipped") {
                        const auto text = telling_line(outcome.get<std::string>());
                        ++tally.failed_steps[step + ": " + without_ids(text).substr(0, 100)];
                    }
                }
            }
        }
    }
    return tally;
}

TEST(Fleet, FiveHomesWithTwoWritersEachChangeRenameAndSwitchPathsAndLoseNothing) {
    VORN_REQUIRE_GIT();
    if (const auto missing = servers::GitDaemon::unavailable()) {
        GTEST_SKIP() << *missing;
    }
    const std::uint32_t seed = announce_seed();
    const TempDir root;
    // The machine stamp of a commit describes the folder vorn runs in; the homes' vorns
    // run in the test's own folder rather than wherever the test was started.
    const ScopedCwd inside(root.path());
    Fleet fleet;
    ASSERT_NO_FATAL_FAILURE(start_fleet(root.path(), kCrowdHomes, fleet));
    const auto& homes = fleet.homes;
    const fs::path& remote = fleet.remote;
    const auto initial_lines = lines_of(git_ok(homes.front().worktree(kAgent), {"ls-files"}));
    const std::set<std::string> initial(initial_lines.begin(), initial_lines.end());

    // Every writer a process of its own, all at once; the threads only wait.
    const auto start = SteadyClock::now();
    std::vector<WriterRun> writers(homes.size() * kWritersPerHome);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < writers.size(); ++i) {
            threads.emplace_back([&, i] {
                const std::size_t home = i / kWritersPerHome;
                const std::string name =
                    homes[home].machine() + "." + std::to_string(i % kWritersPerHome);
                writers[i] = run_writer(homes[home], name, seed, static_cast<std::uint32_t>(i));
                writers[i].home = home;
            });
        }
    }
    const double rounds_seconds = seconds_since(start);
    const SyncTally syncs = tally_syncs(homes);

    const Settling settling = settle(fleet);

    const std::string tip = rev(remote, kBranch);
    ASSERT_FALSE(tip.empty()) << "the remote has no " << kBranch;
    const auto on_remote = subjects(remote, kBranch);
    const RemoteChanges remote_changes(remote);
    int made = 0;
    int refused = 0;
    int own_checked = 0;
    std::map<std::string, int> refusals;
    std::vector<std::string> lost;
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        EXPECT_TRUE(writer.exit_code == 0 && !writer.timed_out)
            << (writer.timed_out ? "timed out" : "ended badly") << "; its errors:\n"
            << writer.err;
        EXPECT_EQ(writer.made.size() + writer.refused.size(), kCrowdRounds)
            << "a round reported nothing";
        EXPECT_THAT(writer.unknown, IsEmpty()) << "lines neither ok nor a clear error";
        made += static_cast<int>(writer.made.size());
        refused += static_cast<int>(writer.refused.size());
        for (const auto& why : writer.refused) {
            ++refusals[without_ids(why).substr(0, 160)];
        }

        // Every commit reported as made is on the remote.
        const HomeHistory history(homes[writer.home]);
        for (const auto& subject : writer.made) {
            if (on_remote.contains(subject)) {
                continue;
            }
            lost.push_back(why_missing(homes[writer.home], history, remote_changes, subject));
        }
        // Nobody else writes a writer's own files: the tip holds them as its
        // commits left them, renames included.
        for (const auto& [path, text] : writer.own) {
            const auto held = git_in(remote, {"show", tip + ":" + path});
            EXPECT_EQ(held.out, text + "\n")
                << path << " is " << (held.exit_code == 0 ? "changed" : "gone")
                << " at the remote's tip; commits touching it:\n"
                << git_in(remote, {"log", "--format=%h %s", kBranch, "--", path}).out;
            ++own_checked;
        }
    }
    EXPECT_THAT(lost, IsEmpty()) << lost.size() << " commit(s) reported as made are not on the "
                                 << "remote's " << kBranch;
    const int rounds = static_cast<int>(writers.size()) * kCrowdRounds;
    EXPECT_GE(made, kMadeShare * rounds) << "too many rounds refused";

    // The rebases' conflicts were settled into the writers' paths: no file of a
    // folder switch set aside under a new name, no conflict markers.
    std::vector<std::string> stray;
    for (const auto& path :
         lines_of(git_ok(remote, {"ls-tree", "-r", "--name-only", "--full-tree", tip}))) {
        if (!writers_path(path, initial)) {
            stray.push_back(path);
        }
    }
    EXPECT_THAT(stray, IsEmpty()) << "paths at the tip that no writer made";
    const auto markers = git_in(remote, {"grep", "-I", "-l", "-e", "^<<<<<<< ", tip});
    EXPECT_THAT(lines_of(markers.out), IsEmpty()) << "files with conflict markers at the tip";

    const auto remote_fsck = git_in(remote, {"fsck", "--no-dangling"});
    EXPECT_EQ(remote_fsck.exit_code, 0) << remote_fsck.out << remote_fsck.err;
    std::uint64_t aborts = 0;
    for (const auto& home : homes) {
        // The last sync-pull of each home set every uncommitted file aside.
        aborts += expect_home_at_tip(home, tip, {});
    }

    finish_fleet(root.path(), fleet);

    std::cout << "[fleet] writers: " << writers.size() << " (" << kWritersPerHome << " in each of "
              << homes.size() << " homes), " << kCrowdRounds << " rounds each\n"
              << "[fleet] commits made: " << made << " of " << rounds << ", refused " << refused
              << ", lost " << lost.size() << "; own files checked at the tip: " << own_checked
              << '\n';
    for (const auto& [why, times] : refusals) {
        std::cout << "[fleet]   refused " << times << "x: " << why << '\n';
    }
    std::cout << "[fleet] syncs after commits: " << syncs.runs << ", steps that failed:\n";
    for (const auto& [why, times] : syncs.failed_steps) {
        std::cout << "[fleet]   " << times << "x " << why << '\n';
    }
    for (const auto& [file, times] : syncs.kept_aside) {
        std::cout << "[fleet]   kept aside " << times << "x: " << file << '\n';
    }
    for (const auto& writer : writers) {
        if (!writer.refused.empty()) {
            std::cout << "[fleet] " << writer.name << " said:\n" << writer.err;
        }
    }
    print_settling(settling);
    std::cout << "[fleet] interrupted rebases aborted (recovered_aborts, all homes): " << aborts
              << '\n'
              << "[fleet] wall time: " << seconds_since(start) << " s (rounds " << rounds_seconds
              << " s, settling " << settling.seconds << " s)\n";
    for (const auto& line : lost) {
        std::cout << "[fleet] lost: " << line << '\n';
    }
    ::testing::Test::RecordProperty("commits_made", made);
    ::testing::Test::RecordProperty("commits_lost", static_cast<int>(lost.size()));
    ::testing::Test::RecordProperty("settling_passes", settling.passes);
}

TEST(Fleet, FourHomesCommitAndSyncOneAgentAtOnceAndLoseNothing) {
    VORN_REQUIRE_GIT();
    if (const auto missing = servers::GitDaemon::unavailable()) {
        GTEST_SKIP() << *missing;
    }
    run_fleet(Waits::Kept);
}

TEST(Fleet, FourHomesSyncingEveryCommitLoseNothing) {
    VORN_REQUIRE_GIT();
    if (const auto missing = servers::GitDaemon::unavailable()) {
        GTEST_SKIP() << *missing;
    }
    run_fleet(Waits::ClearedEachRound);
}

}  // namespace
}  // namespace vorn::test::fleet
