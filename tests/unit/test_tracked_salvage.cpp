/*
 * Exercises the rescue of a folder that already stands where an agent's worktree should go.
 * salvage_worktree moves the folder aside under a time-stamped name, has git create the worktree
 * in the free place and then moves the old entries back in, one top-level entry at a time. If git
 * fails, the folder returns to its place; if a single entry can't return, it stays in the aside
 * folder. The fixture provides a real repository, and each test prepares a branch, a folder or a
 * link before calling salvage(). Links get tests of their own, because following one would reach
 * files outside the home.
 */
#include "core/home/vornery.hpp"
#include "core/store/tracked.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using vorn::common::tracked::ensure_agent_worktree;
using vorn::common::tracked::ensure_tracked_repo;
using vorn::common::tracked::salvage_worktree;
using vorn::common::tracked::TrackedError;
using vorn::test::git_ok;
using vorn::test::has_shape;
using vorn::test::read_file;
using vorn::test::write_file;

// Returns bare names, not paths, and looks at this one level only. It goes by name and not by
// type, so a link that was moved aside is found too.
std::vector<std::string> aside_directories(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name.find(".salvage-") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

// "%Y%m%dT%H%M%S" in UTC, `offset` seconds from now.
std::string utc_stamp(int offset) {
    const std::time_t when = std::time(nullptr) + offset;
    std::tm parts{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order.
    gmtime_s(&parts, &when);
#else
    gmtime_r(&when, &parts);
#endif
    // The stamp needs 15 characters and a terminating NUL, for example 20240305T060708.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &parts);
    return text;
}

class Salvage : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_GIT();
        const auto made = ensure_tracked_repo();
        ASSERT_TRUE(made) << debug_string(made.error());
        repo_ = *made;
        // The agents directory is a sibling of the seed repository, which is why salvage() can
        // pass "../agents/bo" relative to it.
        agents_ = repo_.parent_path() / "agents";
        dir_ = agents_ / "bo";
        // Creates the parent but not dir_: what stands in that place is for each test to set up.
        fs::create_directories(agents_);
    }

    std::expected<fs::path, TrackedError> salvage() const {
        // The relative path and dir_ must name the same place: git is given the first, while the
        // moves on disk are checked against the second.
        return salvage_worktree(repo_.string(), "../agents/bo", "a-bo", dir_, 2000ms);
    }

    // Leaves branch a-bo holding the given files, with no worktree on it.
    void branch_with(const std::vector<std::pair<std::string, std::string>>& files) const {
        // Call this before pre_populate: it needs the agent's place to be free, and it ends by
        // checking that it is free again.
        const auto worktree = ensure_agent_worktree("bo");
        ASSERT_TRUE(worktree) << debug_string(worktree.error());
        for (const auto& [name, contents] : files) {
            fs::create_directories((*worktree / name).parent_path());
            write_file(*worktree / name, contents);
            git_ok(*worktree, {"add", name});
        }
        git_ok(*worktree, {"commit", "-m", "branch content"});
        // Removing a worktree keeps its branch, which is the state wanted here. --force lets git
        // remove it even if untracked or changed files are left in it.
        git_ok(repo_, {"worktree", "remove", "--force", worktree->string()});
        ASSERT_FALSE(fs::exists(dir_));
    }

    void pre_populate(const std::vector<std::pair<std::string, std::string>>& files) const {
        // Done before the loop, so that an empty list still gives an existing, empty directory.
        fs::create_directories(dir_);
        for (const auto& [name, contents] : files) {
            fs::create_directories((dir_ / name).parent_path());
            write_file(dir_ / name, contents);
        }
    }

    // The exact closing message. The number counts top-level entries, so a folder counts once
    // however many files it holds.
    std::string summary(int restored) const {
        return "tracked: salvaged pre-populated " + dir_.string() +
               " (moved aside, materialized worktree, restored " + std::to_string(restored) +
               " entries)\n";
    }

    vorn::test::TempHome home_;
    fs::path repo_;
    fs::path agents_;
    fs::path dir_;
};

TEST_F(Salvage, NewBranchGetsEveryEntryBack) {
    pre_populate({{"notes.md", "mine"}, {"sub/deep.txt", "deep"}});

    testing::internal::CaptureStderr();
    const auto worktree = salvage();
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    EXPECT_EQ(*worktree, dir_);
    // Shows that the place is now a real worktree on the agent's branch and not just the old
    // folder put back.
    EXPECT_EQ(git_ok(dir_, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-bo");
    EXPECT_EQ(read_file(dir_ / "notes.md"), "mine");
    EXPECT_EQ(read_file(dir_ / "sub" / "deep.txt"), "deep");
    // Once everything has been restored, the emptied aside folder has to be gone.
    EXPECT_THAT(aside_directories(agents_), testing::IsEmpty());
    EXPECT_EQ(err, summary(2));
}

TEST_F(Salvage, ExistingBranchIsCheckedOutAndTheOldContentWins) {
    branch_with({{"notes.md", "from the branch"}, {"branch.md", "only in the branch"}});
    pre_populate({{"notes.md", "mine"}});
    // Created after branch_with, so the recorded calls are those of the salvage alone.
    const vorn::test::FakeGit git;

    testing::internal::CaptureStderr();
    const auto worktree = salvage();
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    EXPECT_EQ(git_ok(dir_, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-bo");
    // Where both sides have the file, the version from the folder replaces the one checked out.
    // The branch's version is still in its commit.
    EXPECT_EQ(read_file(dir_ / "notes.md"), "mine");
    EXPECT_EQ(read_file(dir_ / "branch.md"), "only in the branch");
    EXPECT_THAT(aside_directories(agents_), testing::IsEmpty());
    // Just notes.md came out of the folder; branch.md was put there by the checkout and is not
    // counted.
    EXPECT_EQ(err, summary(1));
    // The first attempt asks for a new branch with -b and fails because a-bo exists. The second
    // checks out the existing branch, without -b.
    EXPECT_THAT(git.calls(),
                testing::ElementsAre(HasSubstr("worktree add ../agents/bo -b a-bo main"),
                                     HasSubstr("worktree add ../agents/bo a-bo")));
}

TEST_F(Salvage, EmptyDirectoryRestoresNothing) {
    pre_populate({});

    testing::internal::CaptureStderr();
    const auto worktree = salvage();
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    // The summary speaks of a worktree even with nothing to restore, so its .git entry is checked
    // as well.
    EXPECT_TRUE(fs::exists(dir_ / ".git"));
    EXPECT_THAT(aside_directories(agents_), testing::IsEmpty());
    EXPECT_EQ(err, summary(0));
}

TEST_F(Salvage, FailedAddPutsTheDirectoryBack) {
    struct Case {
        std::string git_error;
        std::size_t add_runs;
    };
    // An error saying that the branch exists leads to a second attempt without -b; any other
    // failure gives up after one. The unusual capitals in "Already Exists" check that the match
    // ignores case.
    for (const auto& c : {Case{"fatal: a branch named 'a-bo' Already Exists", 2},
                          Case{"fatal: cannot lock ref", 1}}) {
        SCOPED_TRACE(c.git_error);
        pre_populate({{"notes.md", "mine"}, {"sub/deep.txt", "deep"}});
        // With no rules and a failing default, every git call fails, the retry included.
        const vorn::test::FakeGit git(
            {}, vorn::test::FakeGit::always().err(c.git_error + "\n").exit(128));

        const auto worktree = salvage();
        ASSERT_FALSE(worktree);
        EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::WorktreeFailed);
        const std::string prefix =
            "salvage: worktree add retry against empty target failed (rolled back from ";
        const auto& text = worktree.error().text();
        ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(")")) << text;
        // Cuts the aside path out of the message by dropping the prefix in front and the closing
        // bracket, the 1, at the end.
        const fs::path aside = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        EXPECT_EQ(aside.parent_path(), agents_);
        // Each # stands for a digit, so a name like bo.salvage-20240305T060708 fits.
        EXPECT_TRUE(has_shape(aside.filename().string(), "bo.salvage-########T######")) << aside;
        // The folder was moved back and not copied: nothing may remain under the aside name.
        EXPECT_FALSE(fs::exists(aside));

        EXPECT_EQ(read_file(dir_ / "notes.md"), "mine");
        EXPECT_EQ(read_file(dir_ / "sub" / "deep.txt"), "deep");
        EXPECT_FALSE(fs::exists(dir_ / ".git"));
        EXPECT_THAT(git.calls(), testing::SizeIs(c.add_runs));
        // Clears the restored folder so that the next case starts from its own.
        fs::remove_all(dir_);
    }
}

TEST_F(Salvage, EntryThatCannotMoveBackStaysAside) {
    // The branch brings its own docs folder, so the old docs can't move back over it. Folders are
    // not merged: b.md stays aside with its folder, although no file of that name is in the
    // branch.
    branch_with({{"docs/a.md", "from the branch"}});
    pre_populate({{"docs/b.md", "mine"}, {"top.md", "mine too"}});

    testing::internal::CaptureStderr();
    const auto worktree = salvage();
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    // An entry that fails must not stop the others, whichever order they are visited in.
    EXPECT_EQ(read_file(dir_ / "top.md"), "mine too");
    EXPECT_EQ(read_file(dir_ / "docs" / "a.md"), "from the branch");

    const auto asides = aside_directories(agents_);
    ASSERT_THAT(asides, testing::SizeIs(1));
    const fs::path aside = agents_ / asides.front();
    EXPECT_EQ(read_file(aside / "docs" / "b.md"), "mine");
    EXPECT_THAT(err, HasSubstr("tracked: salvage failed to restore " + (aside / "docs").string() +
                               " -> " + (dir_ / "docs").string() + ": "));
    // The summary counts top.md alone, and the call still succeeds, so this output is what tells
    // the user that something was left aside.
    EXPECT_THAT(err, HasSubstr(" (continuing)\n" + summary(1)));
}

// A link at the agent's place is moved aside as a link: what it leads to, outside
// the home, is neither listed nor moved nor deleted, on success and on rollback.
TEST_F(Salvage, ALinkAtThePlaceIsMovedAsideUnfollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "std::filesystem of MinGW cannot make symbolic links";
#endif
    const vorn::test::TempDir outside;
    write_file(outside / "private.md", "outside the home");
    // The failing round puts the link back and the test then removes it, which frees the place for
    // the link of the second round.
    for (const bool add_fails : {true, false}) {
        SCOPED_TRACE(add_fails ? "worktree add fails" : "worktree add succeeds");
        fs::create_directory_symlink(outside.path(), dir_);
        // Stays empty in the second round, so the real git runs there. It is destroyed at the end
        // of each round, which keeps the failing git from carrying over.
        std::optional<vorn::test::FakeGit> git;
        if (add_fails) {
            git.emplace(std::vector<vorn::test::FakeGit::Rule>{},
                        vorn::test::FakeGit::always().err("fatal: cannot lock ref\n").exit(128));
        }

        testing::internal::CaptureStderr();
        const auto worktree = salvage();
        const auto err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(worktree.has_value(), !add_fails);
        if (add_fails) {
            EXPECT_TRUE(fs::is_symlink(dir_)) << "the link is back at its place";
            EXPECT_THAT(aside_directories(agents_), testing::IsEmpty());
            fs::remove(dir_);  // the link alone
        } else {
            EXPECT_FALSE(fs::is_symlink(dir_));
            EXPECT_TRUE(fs::exists(dir_ / ".git"));
            EXPECT_FALSE(fs::exists(dir_ / "private.md"));
            // After a success the link is neither restored nor deleted: it stays under the aside
            // name and still has its old target.
            const auto asides = aside_directories(agents_);
            ASSERT_THAT(asides, testing::SizeIs(1));
            EXPECT_EQ(fs::read_symlink(agents_ / asides.front()), outside.path());
            EXPECT_THAT(err, HasSubstr("moved the symbolic link aside to "));
        }
        EXPECT_EQ(read_file(outside / "private.md"), "outside the home");
        EXPECT_THAT(aside_directories(outside.path()), testing::IsEmpty());
        // Exactly one entry, private.md, may be in the outside directory. A worktree made through
        // the link would have added more.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()),
                  1);
    }
}

// A link in the worktree would take the next write there out of the store: one
// that the folder held, alone or inside a folder, stays aside as it is, and what
// it leads to is untouched.
TEST_F(Salvage, LinksInTheFolderStayAsideUnfollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "std::filesystem of MinGW cannot make symbolic links";
#endif
    const vorn::test::TempDir outside;
    write_file(outside / "private.md", "outside the home");
    // The folder "deep" holds a plain file next to a link, which shows whether a folder is judged
    // as a whole.
    pre_populate({{"notes.md", "mine"}, {"deep/plain.md", "beside a link"}});
    fs::create_symlink(outside / "private.md", dir_ / "memory.md");
    fs::create_directory_symlink(outside.path(), dir_ / "deep" / "out");

    testing::internal::CaptureStderr();
    const auto worktree = salvage();
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    EXPECT_EQ(read_file(dir_ / "notes.md"), "mine");
    // Checked without following links: a plain exists would also report false for a link whose
    // target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "memory.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "deep")));
    const auto asides = aside_directories(agents_);
    ASSERT_THAT(asides, testing::SizeIs(1));
    const fs::path aside = agents_ / asides.front();
    EXPECT_EQ(fs::read_symlink(aside / "memory.md"), outside / "private.md");
    EXPECT_EQ(fs::read_symlink(aside / "deep" / "out"), outside.path());
    // The plain file is held back along with the link beside it; the folder is not split up.
    EXPECT_EQ(read_file(aside / "deep" / "plain.md"), "beside a link");
    for (const char* name : {"memory.md", "deep"}) {
        EXPECT_THAT(err, HasSubstr("tracked: salvage left " + (aside / name).string() +
                                   " aside: it is or holds a symbolic link (continuing)\n"));
    }
    // Of the three top-level entries only notes.md was restored, so the count is 1.
    EXPECT_THAT(err, HasSubstr(summary(1)));
    EXPECT_EQ(read_file(outside / "private.md"), "outside the home");
}

TEST_F(Salvage, AsideNameInUseIsNotOverwritten) {
    // Every name this salvage could pick within the next few seconds is taken.
    std::vector<fs::path> taken;
    // The names are exact to the second, so taking the next five stamps covers a salvage that
    // starts a little later than this loop.
    for (int offset = 0; offset < 5; ++offset) {
        taken.push_back(agents_ / ("bo.salvage-" + utc_stamp(offset)));
        fs::create_directories(taken.back());
        // The content shows whether an earlier aside folder was overwritten, merged into or
        // emptied.
        write_file(taken.back() / "earlier.txt", "earlier salvage");
    }
    pre_populate({{"notes.md", "mine"}});

    const auto worktree = salvage();
    ASSERT_TRUE(worktree) << debug_string(worktree.error());
    EXPECT_EQ(read_file(dir_ / "notes.md"), "mine");
    for (const auto& path : taken) {
        EXPECT_EQ(read_file(path / "earlier.txt"), "earlier salvage") << path;
    }
    // The five earlier folders are still there, and the salvage's own one is gone after the
    // restore. A sixth would be a leftover.
    EXPECT_THAT(aside_directories(agents_), testing::SizeIs(taken.size()));
}

// Refused before any git runs, so no repository is needed.
TEST(SalvagePaths, UnusablePathsChangeNothing) {
    const vorn::test::TempHome home;
    const auto repo = vorn::common::vornery::seed_dir();
    const auto agents = repo.parent_path() / "agents";
    fs::create_directories(agents);
    struct Case {
        fs::path worktree;
        std::string text;
    };
    // An empty path and a root have no parent to put an aside folder in. A path ending in ".." has
    // a parent but no name from which an aside name could be formed.
    std::vector<Case> cases{
        {fs::path(), "salvage: worktree path has no parent"},
        {agents.root_path(), "salvage: worktree path has no parent"},
        {agents / "..", "salvage: worktree path has no usable file_name"},
    };
    // A last component that is not valid text.
#ifdef _WIN32
    cases.push_back(
        {agents / std::wstring(L"b\xD800"), "salvage: worktree path has no usable file_name"});
#else
    // The byte FF occurs in no valid UTF-8 text. This case has to stay last, because the code
    // below reaches it through back().
    cases.push_back({agents / "b\xFF", "salvage: worktree path has no usable file_name"});
#endif
    std::error_code error;
    // Some file systems refuse such a name. The error is kept, not thrown, and the check that the
    // directory survived runs only if it could be made.
    fs::create_directories(cases.back().worktree, error);
    const bool made_unusable = !error;
    for (const auto& c : cases) {
        const auto result =
            salvage_worktree(repo.string(), "../agents/bo", "a-bo", c.worktree, 2000ms);
        ASSERT_FALSE(result) << c.worktree;
        // Compares the whole error, kind and text, so the two reasons for refusal can't be mixed
        // up.
        EXPECT_EQ(result.error(), TrackedError::worktree_failed(c.text)) << c.worktree;
    }
    if (made_unusable) {
        EXPECT_TRUE(fs::is_directory(cases.back().worktree));
    }
    EXPECT_THAT(aside_directories(agents), testing::IsEmpty());
    EXPECT_FALSE(fs::exists(repo)) << "no git may have run";
}

}  // namespace
