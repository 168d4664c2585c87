// Four homes (four machines, as far as vorn can tell) share one agent and one
// git:// remote and commit with sync on, all at once. Each round adds a file of
// its own and changes or deletes one of a few files every home touches, so the
// rebases of the syncs meet content and modify/delete conflicts. Once the homes
// have settled, every commit reported as made must be on the remote, every
// worktree at the remote's tip on its branch, and nothing left half-done.
// FLEET_SEED repeats a run's choices of files and actions (not its timing);
// FLEET_KEEP=<dir> keeps a copy of the homes and the remote for a post-mortem.
#include "common/process.hpp"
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

struct Home {
    std::string name;
    fs::path qel_home;

    fs::path repo() const { return qel_home / "psyches" / "tracked" / "seed"; }
    fs::path worktree() const { return qel_home / "psyches" / "tracked" / "agents" / kAgent; }
};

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

struct VornRun {
    std::optional<int> exit_code;
    bool timed_out = false;
    std::string out;
    std::string err;

    bool ok() const { return exit_code == 0 && !timed_out; }
    // One line that says why a run did not succeed.
    std::string why() const {
        if (timed_out) {
            return "timed out";
        }
        if (auto line = telling_line(err); !line.empty()) {
            return line;
        }
        return exit_code ? "exit " + std::to_string(*exit_code) : "killed by a signal";
    }
};

VornRun run_vorn(const Home& home, std::vector<std::string> args) {
    const process::Command command{
        .program = VORN_EXE,
        .args = std::move(args),
        .set_env = {{"QEL_HOME", home.qel_home.string()}, {"COMPUTERNAME", home.name}},
    };
    VornRun run;
    auto result = process::run(command, kVornLimit);
    if (!result) {
        run.err = "cannot start vorn: " + result.error().message();
        return run;
    }
    run.exit_code = result->output.exit_code;
    run.timed_out = result->timed_out;
    run.out = std::move(result->output.out);
    run.err = std::move(result->output.err);
    return run;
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

SyncRecord read_sync(const Home& home) {
    std::ifstream file(home.qel_home / "settings.json", std::ios::binary);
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

std::vector<Round> run_rounds(const Home& home, const std::string& url, Waits waits,
                              std::uint32_t seed, std::uint32_t index) {
    std::seed_seq sequence{seed, index};
    std::mt19937 random(sequence);
    std::uniform_int_distribution<int> pick(0, kSharedFiles - 1);
    std::bernoulli_distribution deletes(0.3);
    const fs::path worktree = home.worktree();

    std::vector<Round> rounds;
    for (int n = 0; n < kRounds; ++n) {
        Round round;
        round.message = home.name + " round " + std::to_string(n);
        const std::string own = "r-" + home.name + "-" + std::to_string(n) + ".md";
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
                round.refusal = "sync enable: " + enabled.why();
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
            round.refusal = run.why();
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

// The machine stamp of a commit describes the directory vorn runs in; the homes'
// vorns run in the test's own directory rather than wherever the test was started.
class ScopedCurrentPath {
  public:
    explicit ScopedCurrentPath(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedCurrentPath() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

  private:
    fs::path previous_;
};

std::uint32_t fleet_seed() {
    if (const auto text = get_env("FLEET_SEED"); text && !text->empty()) {
        return static_cast<std::uint32_t>(std::stoul(*text));
    }
    return std::random_device{}();
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void run_fleet(Waits waits) {
    const std::uint32_t seed = fleet_seed();
    std::cout << "[fleet] seed " << seed << " (FLEET_SEED=" << seed
              << " repeats the choices of files, not the timing)\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));

    const TempDir root;
    const ScopedCurrentPath inside(root.path());
    const fs::path served = root / "served";
    fs::create_directories(served);
    const fs::path remote = servers::bare_repo(served, "fleet.git");
    auto daemon = std::make_optional(servers::GitDaemon::start(served));
    ASSERT_TRUE(daemon->has_value()) << daemon->error();
    const std::string url = (*daemon)->url("fleet.git");

    std::vector<Home> homes;
    for (const auto name : kHomes) {
        homes.push_back({.name = std::string(name), .qel_home = root / name});
        fs::create_directories(homes.back().qel_home);
    }
    for (const auto& home : homes) {
        const auto enabled = run_vorn(home, {"sync", "enable", url});
        ASSERT_TRUE(enabled.ok()) << home.name << ": " << enabled.why();
        // The rounds write into the worktree before their first commit.
        const auto ensured = run_vorn(home, {"agent", "ensure", std::string(kAgent)});
        ASSERT_TRUE(ensured.ok()) << home.name << ": " << ensured.why();
        ASSERT_TRUE(fs::equivalent(trimmed(ensured.out), home.worktree()))
            << ensured.out << " is not " << home.worktree();
    }

    // Each home's rounds one after another, the four homes at once.
    const auto start = SteadyClock::now();
    std::vector<std::vector<Round>> rounds(homes.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < homes.size(); ++i) {
            threads.emplace_back([&, i] {
                rounds[i] = run_rounds(homes[i], url, waits, seed, static_cast<std::uint32_t>(i));
            });
        }
    }
    const double rounds_seconds = seconds_since(start);

    // Settling: each home clears its retry wait and pulls and pushes now, pass
    // after pass, until a whole pass moves neither a home nor the remote.
    const auto settle_start = SteadyClock::now();
    int awaiting_retry = 0;
    int retried_ok = 0;
    for (const auto& home : homes) {
        awaiting_retry += read_sync(home).failures > 0 ? 1 : 0;
    }
    int passes = 0;
    bool settled = false;
    std::vector<std::string> last_pass_failures;
    for (int pass = 1; pass <= kMaxPasses && !settled; ++pass) {
        passes = pass;
        last_pass_failures.clear();
        const std::string remote_before = rev(remote, kBranch);
        bool moved = false;
        for (const auto& home : homes) {
            const auto before = std::pair{rev(home.repo(), kBranch), rev(home.worktree(), "HEAD")};
            const bool had_failure = read_sync(home).failures > 0;
            const auto enabled = run_vorn(home, {"sync", "enable", url});
            EXPECT_TRUE(enabled.ok()) << home.name << ": " << enabled.why();
            const auto pulled = run_vorn(home, {"sync-pull", "--agent", std::string(kAgent)});
            if (pass == 1 && had_failure && pulled.ok()) {
                ++retried_ok;
            }
            if (!pulled.ok()) {
                last_pass_failures.push_back(home.name + ": " + pulled.why());
            }
            moved |= before != std::pair{rev(home.repo(), kBranch), rev(home.worktree(), "HEAD")};
        }
        settled = !moved && rev(remote, kBranch) == remote_before;
        std::cout << "[fleet] settling pass " << pass << ": " << (settled ? "no change" : "moved")
                  << ", " << last_pass_failures.size() << " sync-pull(s) failed\n";
    }
    const double settle_seconds = seconds_since(settle_start);
    EXPECT_TRUE(settled) << "still moving after " << kMaxPasses << " passes";
    EXPECT_THAT(last_pass_failures, IsEmpty()) << "sync-pull failed in the last pass";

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
        const auto on_branch = subjects(home.repo(), kBranch);
        const auto in_reflog =
            lines_of(git_in(home.worktree(), {"log", "-g", "--format=%s", "HEAD"}).out);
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
            const std::string own = "r-" + home.name + "-" + std::to_string(n) + ".md";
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
            std::string where = "nowhere in its home";
            if (on_branch.contains(round.message)) {
                where = "on its home's branch only";
            } else if (std::ranges::find(in_reflog, round.message) != in_reflog.end()) {
                where = "only in its worktree's HEAD reflog (no branch holds it)";
            }
            lost.push_back(round.message + ": " + where);
        }
    }
    EXPECT_THAT(lost, IsEmpty()) << lost.size() << " commit(s) reported as made are not on the "
                                 << "remote's " << kBranch;

    // Nothing half-done, every repository sound, every worktree at the tip.
    EXPECT_FALSE(tip.empty()) << "the remote has no " << kBranch;
    const auto remote_fsck = git_in(remote, {"fsck", "--no-dangling"});
    EXPECT_EQ(remote_fsck.exit_code, 0) << remote_fsck.out << remote_fsck.err;
    std::uint64_t aborts = 0;
    for (std::size_t i = 0; i < homes.size(); ++i) {
        const auto& home = homes[i];
        SCOPED_TRACE(home.name);
        aborts += read_sync(home).aborts;
        EXPECT_THAT(rebase_state(home.worktree()), IsEmpty()) << "a rebase is in progress";
        const auto fsck = git_in(home.repo(), {"fsck", "--no-dangling"});
        EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
        EXPECT_EQ(trimmed(git_in(home.worktree(), {"symbolic-ref", "-q", "HEAD"}).out),
                  "refs/heads/" + std::string(kBranch))
            << "the worktree is not on its branch";
        EXPECT_EQ(rev(home.worktree(), "HEAD"), tip) << "the worktree is not at the remote's tip";

        std::set<std::string> uncommitted;
        for (const auto& round : rounds[i]) {
            if (!round.made) {
                uncommitted.insert(round.written.begin(), round.written.end());
            }
        }
        std::vector<std::string> unexpected;
        for (const auto& line :
             lines_of(git_in(home.worktree(), {"status", "--porcelain", "--no-renames"}).out)) {
            if (!line.starts_with("?? ") || !uncommitted.contains(line.substr(3))) {
                unexpected.push_back(line);
            }
        }
        EXPECT_THAT(unexpected, IsEmpty())
            << "changes in the worktree beyond refused rounds' files";
    }

    if (const auto keep = get_env("FLEET_KEEP"); keep && !keep->empty()) {
        const fs::path copy =
            fs::path(*keep) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code error;
        fs::create_directories(copy, error);
        fs::copy(root.path(), copy, fs::copy_options::recursive, error);
        std::cout << "[fleet] homes and remote copied to " << copy.string() << ": "
                  << (error ? error.message() : "done") << '\n';
    }
    daemon.reset();
    // A stopped server's children may take a moment to go.
    auto left = processes_under(root.path());
    for (int tries = 0; left && !left->empty() && tries < 50; ++tries) {
        std::this_thread::sleep_for(100ms);
        left = processes_under(root.path());
    }
    if (left) {
        EXPECT_THAT(*left, IsEmpty()) << "processes left running";
    }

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
    std::cout << "[fleet] homes with a failure awaiting retry when settling began: "
              << awaiting_retry << ", their first sync-pull succeeded: " << retried_ok << '\n'
              << "[fleet] interrupted rebases aborted (recovered_aborts, all homes): " << aborts
              << '\n'
              << "[fleet] settling passes: " << passes << (settled ? "" : " (not settled)") << '\n'
              << "[fleet] wall time: " << total_seconds << " s (rounds " << rounds_seconds
              << " s, settling " << settle_seconds << " s)\n";
    for (const auto& line : lost) {
        std::cout << "[fleet] lost: " << line << '\n';
    }
    for (const auto& line : last_pass_failures) {
        std::cout << "[fleet] last pass: " << line << '\n';
    }
    ::testing::Test::RecordProperty("commits_made", made);
    ::testing::Test::RecordProperty("commits_lost", static_cast<int>(lost.size()));
    ::testing::Test::RecordProperty("settling_passes", passes);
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
