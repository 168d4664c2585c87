// A commit by name through the vorn program against plain git: the same history of
// file changes in an agent's worktree and in a scratch repository, each commit made
// by `vorn agent commit <id> -m <message> <names>` there and by
// `git add --all -- <names>` and `git commit` here, and the two trees, the two
// indexes and the two outcomes compared after every step.
//
// A history is a list of steps: the rows below, and random ones drawn from a seed
// that every run prints. VORN_ORACLE_SEED=<n> replays one seed alone;
// VORN_ORACLE_SEEDS=<count> draws that many new seeds instead of one.
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"
#include "support/test_support.hpp"
#include "support/vorn_home.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

using common::process::Command;
using common::process::Output;

constexpr std::string_view kAgent = "oracle";

enum class Kind : std::uint8_t { Write, Append, Remove, Rename, Commit };

struct Step {
    Kind kind;
    std::vector<std::string> paths;  // Rename: from, to; Commit: the names
    std::string text{};

    static Step write(std::string path, std::string text) {
        return {Kind::Write, {std::move(path)}, std::move(text)};
    }
    static Step append(std::string path, std::string text) {
        return {Kind::Append, {std::move(path)}, std::move(text)};
    }
    static Step remove(std::string path) { return {Kind::Remove, {std::move(path)}}; }
    static Step rename(std::string from, std::string to) {
        return {Kind::Rename, {std::move(from), std::move(to)}};
    }
    static Step commit(std::vector<std::string> names) { return {Kind::Commit, std::move(names)}; }
};

std::string describe(const Step& step) {
    static constexpr std::string_view kWords[] = {"write", "append", "remove", "rename", "commit"};
    std::string text(kWords[static_cast<int>(step.kind)]);
    for (const auto& path : step.paths) {
        text += " '" + path + "'";
    }
    return text;
}

fs::path at(const fs::path& top, std::string_view path) {
    return top / common::os_text::path_from_argument(path).value();
}

// Makes room for a file or folder at `path`: whatever file stands where one of its
// folders must be goes, as a user's editor or shell would have it.
void clear_way(const fs::path& top, std::string_view path) {
    fs::path walked = top;
    const fs::path relative = at({}, path);
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        walked /= *part;
        if (std::next(part) == relative.end()) {
            break;
        }
        if (fs::is_regular_file(fs::symlink_status(walked))) {
            fs::remove(walked);
        }
    }
    fs::create_directories(at(top, path).parent_path());
}

// The same change in both places.
void apply(const Step& step, const fs::path& top) {
    const auto target = at(top, step.paths.front());
    switch (step.kind) {
        case Kind::Write:
            clear_way(top, step.paths.front());
            fs::remove_all(target);
            write_file(target, step.text);
            break;
        case Kind::Append:
            write_file(target, read_file(target) + step.text);
            break;
        case Kind::Remove:
            fs::remove_all(target);
            break;
        case Kind::Rename: {
            clear_way(top, step.paths[1]);
            fs::remove_all(at(top, step.paths[1]));
            fs::rename(target, at(top, step.paths[1]));
            break;
        }
        case Kind::Commit:
            break;
    }
}

Output git(const fs::path& dir, std::vector<std::string> args,
           std::optional<std::string> input = {}) {
    Command command{.program = "git"};
    command.args = {"-C", dir.string(), "-c", "core.quotepath=off"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.input = std::move(input);
    return run_to_end(command);
}

// Each entry of HEAD's tree: mode, object and path; equal for equal content.
std::string tree_of(const fs::path& dir) {
    return git(dir, {"ls-tree", "-r", "-z", "--full-tree", "HEAD"}).out;
}

// What the index holds against HEAD and the worktree, by path.
std::string status_of(const fs::path& dir) {
    return git(dir, {"status", "--porcelain", "-z", "--untracked-files=all"}).out;
}

std::size_t changed_by_last_commit(const fs::path& dir) {
    const auto names =
        git(dir, {"diff", "--name-only", "-z", "--no-renames", "HEAD~1", "HEAD", "--"}).out;
    return static_cast<std::size_t>(std::ranges::count(names, '\0'));
}

bool exists_at(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// One history run through vorn in an agent's worktree and through plain git in a
// scratch repository that starts from the same tree.
class Race {
  public:
    Race() {
        const auto ensured = vorn({"agent", "ensure", std::string(kAgent)});
        EXPECT_EQ(ensured.exit_code, 0) << ensured.err;
        worktree_ = fs::path(std::string(ensured.out.substr(0, ensured.out.find('\n'))));
        EXPECT_EQ(git(oracle_.path(), {"init", "-q"}).exit_code, 0);
        // The seed's tree, whatever it holds, is where both start.
        for (const auto& entry : fs::recursive_directory_iterator(worktree_)) {
            const auto relative = fs::relative(entry.path(), worktree_);
            if (*relative.begin() != ".git" && entry.is_regular_file()) {
                fs::create_directories((oracle_.path() / relative).parent_path());
                fs::copy_file(entry.path(), oracle_.path() / relative);
            }
        }
        git(oracle_.path(), {"add", "--all"});
        const auto seeded = git(oracle_.path(), {"commit", "-q", "--allow-empty", "-m", "seed"});
        EXPECT_EQ(seeded.exit_code, 0) << seeded.err;
    }

    // Runs the step in both places; a failed comparison names the step.
    void run(const Step& step) {
        if (step.kind != Kind::Commit) {
            apply(step, worktree_);
            apply(step, oracle_.path());
            return;
        }
        std::vector<std::string> args{"agent", "commit", std::string(kAgent), "-m", "m"};
        args.insert(args.end(), step.paths.begin(), step.paths.end());
        const auto ours = vorn(args);
        const auto theirs = oracle_commit(step.paths);
        ASSERT_EQ(ours.exit_code == 0, theirs.has_value())
            << describe(step) << "\nvorn: " << ours.out << ours.err
            << "\ngit: " << theirs.value_or(0);
        ASSERT_EQ(tree_of(worktree_), tree_of(oracle_.path())) << describe(step);
        ASSERT_EQ(status_of(worktree_), status_of(oracle_.path())) << describe(step);
        if (theirs) {
            const auto count = std::to_string(*theirs);
            ASSERT_TRUE(ours.out.starts_with("committed " + count + " file"))
                << describe(step) << ": " << ours.out;
        } else {
            ASSERT_TRUE(ours.err.find("nothing to commit") != std::string::npos ||
                        ours.err.find("pathspec") != std::string::npos ||
                        ours.err.find("outside") != std::string::npos ||
                        ours.err.find("ignored") != std::string::npos)
                << describe(step) << ": an undocumented refusal: " << ours.err;
        }
    }

    const fs::path& worktree() const { return worktree_; }

  private:
    Output vorn(std::vector<std::string> args) const { return home_.vorn(std::move(args)); }

    // `git add --all` of the names and a commit; the number of paths committed, or
    // nothing when git made no commit. A name that nothing holds, neither the
    // worktree nor the index, but that history held is passed over, as vorn does.
    // Where the file system takes two letter cases for one name, a name is the
    // index's file in the index's spelling, which alone git's add finds.
    std::optional<std::size_t> oracle_commit(const std::vector<std::string>& names) {
        const auto& dir = oracle_.path();
        std::vector<std::string> add{"--literal-pathspecs", "add", "--all", "--"};
        for (const auto& named : names) {
            const auto name = as_the_index_spells(named);
            const bool gone = !exists_at(at(dir, name)) &&
                              git(dir, {"--literal-pathspecs", "ls-files", "--", name}).out.empty();
            if (!gone || git(dir, {"--literal-pathspecs", "log", "-1", "--format=%H", "--", name})
                             .out.empty()) {
                add.push_back(name);
            }
        }
        if (add.size() == 4) {
            return std::nullopt;
        }
        if (git(dir, add).exit_code != 0 || git(dir, {"commit", "-q", "-m", "m"}).exit_code != 0) {
            git(dir, {"reset", "-q"});
            return std::nullopt;
        }
        return changed_by_last_commit(dir);
    }

    std::string as_the_index_spells(const std::string& name) const {
        const auto& dir = oracle_.path();
        std::error_code error;
        if (!fs::equivalent(dir / ".git", dir / ".GIT", error)) {
            return name;
        }
        const auto lowered = [](std::string text) {
            std::ranges::transform(text, text.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            return text;
        };
        std::istringstream index(git(dir, {"ls-files", "-z"}).out);
        for (std::string path; std::getline(index, path, '\0');) {
            for (auto end = path.find('/');; end = path.find('/', end + 1)) {
                const auto prefix = path.substr(0, end);
                if (name.size() >= prefix.size() &&
                    (name.size() == prefix.size() || name[prefix.size()] == '/') &&
                    lowered(name.substr(0, prefix.size())) == lowered(prefix)) {
                    return prefix + name.substr(prefix.size());
                }
                if (end == std::string::npos) {
                    break;
                }
            }
        }
        return name;
    }

    // The tool's home alone: the user's is the test program's.
    TempDir home_dir_;
    Home home_{Home::Layout{.qel = home_dir_.path()}};
    TempDir oracle_;
    fs::path worktree_;
};

// Names with spaces and letters beyond ASCII, no two of which one file system could
// take for one name, so that both sides hold the same files everywhere.
constexpr std::string_view kNames[] = {"a.md", "b c.md", "\xc3\xa9t\xc3\xa9.md", "n",
                                       "d",    "node",   "\xe6\x97\xa5 x",       "e"};

class History {
  public:
    explicit History(std::uint64_t seed) : random_(seed) {}

    // The next step for the worktree as it stands now.
    Step next(const fs::path& top) {
        const auto present = paths_under(top);
        const auto roll = pick(100);
        if (roll < 30 || present.empty()) {
            return Step::write(fresh_path(), text());
        }
        const auto& some = present[pick(present.size())];
        if (roll < 40 && fs::is_regular_file(at(top, some))) {
            return Step::append(some, text());
        }
        if (roll < 52) {
            forgotten_.push_back(some);
            return Step::remove(some);
        }
        if (roll < 62) {
            auto to = fresh_path();
            if (to == some || to.starts_with(some + "/") || some.starts_with(to + "/")) {
                return Step::write(some, text());
            }
            forgotten_.push_back(some);
            return Step::rename(some, std::move(to));
        }
        return Step::commit(names(present));
    }

  private:
    std::size_t pick(std::size_t below) {
        return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_);
    }

    std::string fresh_path() {
        std::string path;
        const auto depth = 1 + pick(3);
        for (std::size_t level = 0; level < depth; ++level) {
            path += (path.empty() ? "" : "/") + std::string(kNames[pick(std::size(kNames))]);
        }
        return path;
    }

    std::string text() { return "line " + std::to_string(pick(1000)) + "\n"; }

    // One to four names, in any order: paths there now, paths gone, paths that never
    // were, and now and then the top.
    std::vector<std::string> names(const std::vector<std::string>& present) {
        std::vector<std::string> chosen;
        const auto count = 1 + pick(4);
        while (chosen.size() < count) {
            const auto roll = pick(100);
            if (roll < 55) {
                chosen.push_back(present[pick(present.size())]);
            } else if (roll < 80 && !forgotten_.empty()) {
                chosen.push_back(forgotten_[pick(forgotten_.size())]);
            } else if (roll < 97) {
                chosen.push_back(fresh_path());
            } else {
                chosen.emplace_back(".");
            }
        }
        return chosen;
    }

    // Every file and folder of the worktree but git's own, as paths from its top.
    static std::vector<std::string> paths_under(const fs::path& top) {
        std::vector<std::string> paths;
        for (auto entry = fs::recursive_directory_iterator(top);
             entry != fs::recursive_directory_iterator(); ++entry) {
            if (entry->path().filename() == ".git") {
                entry.disable_recursion_pending();
                continue;
            }
            auto relative =
                common::os_text::path_to_argument(fs::relative(entry->path(), top)).value();
            // In git's spelling: '/' between the parts on every platform.
            std::ranges::replace(relative, static_cast<char>(fs::path::preferred_separator), '/');
            paths.push_back(std::move(relative));
        }
        std::ranges::sort(paths);
        return paths;
    }

    std::mt19937_64 random_;
    std::vector<std::string> forgotten_;
};

void run_seed(std::uint64_t seed, int steps) {
    SCOPED_TRACE("seed " + std::to_string(seed) + "; replay: VORN_ORACLE_SEED=" +
                 std::to_string(seed) + " test_commit_oracle --gtest_filter='*Random*'");
    Race race;
    History history(seed);
    for (int done = 0; done < steps; ++done) {
        const auto step = history.next(race.worktree());
        SCOPED_TRACE("step " + std::to_string(done) + ": " + describe(step));
        race.run(step);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

struct Row {
    std::string_view name;
    std::vector<Step> steps;
    // Under wine a step costs seconds: the rows whose outcome a Windows file system
    // could change run there too, the rest natively only.
    bool under_wine = false;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Each row's history ends with the commit that once went wrong; every commit along
// the way is compared too.
class CommitsAsGitMakesThem : public testing::TestWithParam<Row> {};

TEST_P(CommitsAsGitMakesThem, Row) {
#ifdef _WIN32
    if (!GetParam().under_wine) {
        GTEST_SKIP() << "the same commit code runs this row natively; under wine a step costs "
                        "seconds";
    }
#endif
    VORN_REQUIRE_GIT();
    Race race;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(describe(step));
        race.run(step);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, CommitsAsGitMakesThem,
    testing::Values(
        Row{"FolderDeleted",
            {Step::write("n/a.md", "a"), Step::write("n/b.md", "b"), Step::commit({"n"}),
             Step::remove("n"), Step::commit({"n"})}},
        Row{"FolderBecameAFileNamedByAPathBelowIt",
            {Step::write("a.md", "a"), Step::write("d/e/f.md", "f"), Step::commit({"a.md", "d"}),
             Step::remove("d"), Step::write("d", "file"), Step::append("a.md", "more"),
             Step::commit({"a.md", "d/e"})},
            true},
        Row{"FileBecameAFolder",
            {Step::write("node", "file"), Step::commit({"node"}), Step::remove("node"),
             Step::write("node/x.md", "x"), Step::commit({"node"})}},
        Row{"FileBecameAFolderBesideAnEdit",
            {Step::write("a.md", "a"), Step::write("node", "file"), Step::commit({"a.md", "node"}),
             Step::remove("node"), Step::write("node/x.md", "x"), Step::append("a.md", "more"),
             Step::commit({"a.md", "node"})}},
        Row{"FolderBecameAFileNamedWithItsOldFile",
            {Step::write("node/x.md", "x"), Step::commit({"node"}), Step::remove("node"),
             Step::write("node", "file"), Step::commit({"node", "node/x.md"})}},
        Row{"FolderToFileToFolder",
            {Step::write("node/x.md", "x"), Step::commit({"node"}), Step::remove("node"),
             Step::write("node", "file"), Step::commit({"node"}), Step::remove("node"),
             Step::write("node/y.md", "y"), Step::commit({"node"})},
            true},
        Row{"NamesInAnyOrderWithSpacesAndBeyondAscii",
            {Step::write("b c.md", "b"), Step::write("\xc3\xa9t\xc3\xa9/\xe6\x97\xa5 x", "e"),
             Step::commit({"\xc3\xa9t\xc3\xa9", "b c.md"}), Step::rename("b c.md", "d/b c.md"),
             Step::commit({"d", "b c.md"})},
            true},
        Row{"NothingToCommitAndNamesNothingEverHeld",
            {Step::write("a.md", "a"), Step::commit({"a.md"}), Step::commit({"a.md"}),
             Step::commit({"never.md"}), Step::remove("a.md"), Step::commit({"a.md"}),
             Step::commit({"a.md"})}},
        // One file where letter case does not count, two names where it does: git
        // finds it under the index's spelling there, and nothing to add here.
        Row{"NamedInAnotherLetterCase",
            {Step::write("Notes.md", "a"), Step::commit({"Notes.md"}),
             Step::append("Notes.md", "more"), Step::commit({"notes.md"}),
             Step::commit({"NOTES.md", "Notes.md"})},
            true},
        Row{"TheWholeWorktree",
            {Step::write("a.md", "a"), Step::write("n/b.md", "b"), Step::commit({"."}),
             Step::remove("n"), Step::write("n", "file"), Step::commit({"."})}}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

std::optional<std::uint64_t> seed_from_environment() {
    const auto text = get_env("VORN_ORACLE_SEED");
    if (!text) {
        return std::nullopt;
    }
    return std::stoull(*text);
}

// Seeds that once found a fault, then new ones.
constexpr std::uint64_t kKnownSeeds[] = {1, 2, 3};

TEST(CommitOracle, RandomHistoriesMatchGit) {
#ifdef _WIN32
    GTEST_SKIP() << "under wine a step costs seconds; the rows above run here, and the "
                    "histories run natively with the same commit code";
#endif
    VORN_REQUIRE_GIT();
    constexpr int kSteps = 40;
    if (const auto seed = seed_from_environment()) {
        run_seed(*seed, kSteps);
        return;
    }
    std::vector<std::uint64_t> seeds(std::begin(kKnownSeeds), std::end(kKnownSeeds));
    const auto fresh = std::stoi(get_env("VORN_ORACLE_SEEDS").value_or("1"));
    std::random_device device;
    for (int drawn = 0; drawn < fresh; ++drawn) {
        seeds.push_back((static_cast<std::uint64_t>(device()) << 32U) | device());
    }
    for (const auto seed : seeds) {
        std::cout << "seed " << seed << '\n' << std::flush;
        run_seed(seed, kSteps);
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace vorn::test
