// Replacing a file whole: content, mode, links, and what a failure leaves behind;
// and the file lock between processes.
#include "core/os/file_io.hpp"
#include "core/os/file_lock.hpp"
#include "core/os/process.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vorn::common::file_io {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The two ways a writer names its temporary file, and where each puts it.
struct Naming {
    const char* name;
    ReplaceOptions options;
    // Has to yield the very path replace_file uses under these options: the tests plant obstacles
    // there and check that nothing remains there. With another path, those checks would pass
    // without proving anything.
    std::function<fs::path(const fs::path&)> temp_of;
};

// The private entry keeps the default options. The fixed one appends to the whole name, so "file"
// becomes "file.tmp"; `+=` adds no separator, where `/=` would point into a folder.
std::vector<Naming> namings() {
    return {
        {"private", {}, [](const fs::path& target) { return private_temp_path(target); }},
        {"fixed",
         {.temp_suffix = ".tmp"},
         [](const fs::path& target) {
             fs::path temp = target;
             temp += ".tmp";
             return temp;
         }},
    };
}

// Three writes in a row cover a new file, a much longer replacement and an empty one.
TEST(ReplaceFile, WritesTheContentAndLeavesNoTemporaryFile) {
    for (const auto& naming : namings()) {
        SCOPED_TRACE(naming.name);
        const TempDir dir;
        const fs::path target = dir / "file";
        ASSERT_TRUE(replace_file(target, "first", naming.options));
        EXPECT_EQ(test::read_file(target), "first");
        // The old file is never written in place: a hard link to it keeps its bytes.
        fs::create_hard_link(target, dir / "alias");
        ASSERT_TRUE(replace_file(target, std::string(100000, 'x'), naming.options));
        EXPECT_EQ(test::read_file(target), std::string(100000, 'x'));
        // Both names shared one file until the replacement. Writing in place would have shown the
        // 100000 x's here too; moving a new file onto the name leaves the alias with "first".
        EXPECT_EQ(test::read_file(dir / "alias"), "first");
        // Empty content is a real replacement, not a request to do nothing: 100000 bytes must
        // become 0.
        ASSERT_TRUE(replace_file(target, "", naming.options));
        EXPECT_EQ(test::read_file(target), "");
        EXPECT_FALSE(fs::exists(naming.temp_of(target)));
    }
}

// A temporary file that a crash left behind is not written into: someone who
// opened it then (here: a hard link to it) never sees the new bytes.
TEST(ReplaceFile, LeftoverTemporaryFileIsReplacedNotReused) {
    for (const auto& naming : namings()) {
        SCOPED_TRACE(naming.name);
        const TempDir dir;
        const fs::path target = dir / "file";
        const fs::path temp = naming.temp_of(target);
        test::write_file(target, "old");
        // Longer than "new" on purpose: written over without being cut, the file would read "newt
        // by a crash, and longer than the new bytes".
        test::write_file(temp, "left by a crash, and longer than the new bytes");
        // Keeps the leftover's bytes within reach after its own name is gone.
        fs::create_hard_link(temp, dir / "peek");
        ASSERT_TRUE(replace_file(target, "new", naming.options));
        EXPECT_EQ(test::read_file(target), "new");
        EXPECT_EQ(test::read_file(dir / "peek"), "left by a crash, and longer than the new bytes");
        EXPECT_FALSE(fs::exists(temp));
    }
}

// Each naming meets each obstacle in a fresh folder, four runs in all. One obstacle stands in the
// way of the temporary file, the other in the way of moving it onto the target.
TEST(ReplaceFile, FailureLeavesTheOldFileAndIsReported) {
    struct Case {
        const char* name;
        // Makes the write fail for `target` (which holds "old") with this naming.
        std::function<void(const fs::path& target, const fs::path& temp)> obstruct;
    };
    const std::vector<Case> cases = {
        {"a folder holds the temporary name",
         [](const fs::path&, const fs::path& temp) { fs::create_directory(temp); }},
        {"the target is a folder with content",
         [](const fs::path& target, const fs::path&) {
             // The plain file has to go first, since no folder can be made below it. The child
             // folder keeps the target from being empty, as an empty folder might be replaced on
             // some systems.
             fs::remove(target);
             fs::create_directories(target / "child");
         }},
    };
    for (const auto& naming : namings()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(naming.name) + ": " + c.name);
            const TempDir dir;
            const fs::path target = dir / "file";
            const fs::path temp = naming.temp_of(target);
            test::write_file(target, "old");
            c.obstruct(target, temp);
            // Taken after the obstacle is in place, so the comparison covers the replace_file call
            // alone. For a folder the empty string is a filler that is never compared.
            const auto before = fs::is_directory(target) ? std::string() : test::read_file(target);
            // True when a folder was planted at the temporary name, false when the target is the
            // obstacle. In the second case the final check thus demands that the call removed its
            // own temporary file.
            const bool temp_was_there = fs::exists(temp);

            // EXPECT rather than ASSERT, so that the state left behind is still checked if the
            // call wrongly succeeds.
            EXPECT_FALSE(replace_file(target, "new", naming.options));
            if (fs::is_directory(target)) {
                EXPECT_TRUE(fs::is_directory(target / "child"));
            } else {
                EXPECT_EQ(test::read_file(target), before);
            }
            // What stood at the temporary name stays; what the call made is gone.
            EXPECT_EQ(fs::exists(temp), temp_was_there);
        }
    }
}

TEST(ReplaceFile, MissingFolderIsAnErrorAndCreatesNothing) {
    for (const auto& naming : namings()) {
        SCOPED_TRACE(naming.name);
        const TempDir dir;
        const auto result = replace_file(dir / "missing" / "file", "x", naming.options);
        // Must stop the test on success, because a result that holds no error may not be asked for
        // one.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
        // Neither the missing folder nor a stray temporary file may appear.
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(ReplaceFile, LinksAreFollowedOrReplacedAsAsked) {
    const TempDir dir;
    std::error_code error;
    // A trial run: on Windows, making symbolic links can need a special right. The link may
    // dangle, so "real" need not exist here.
    fs::create_symlink("real", dir / "probe", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    for (const bool follow : {true, false}) {
        SCOPED_TRACE(follow ? "followed" : "replaced");
        const TempDir place;
        test::write_file(place / "real", "old");
        // The relative target is resolved from the link's own folder, so it means the "real"
        // beside it.
        fs::create_symlink("real", place / "link");
        ReplaceOptions options;
        options.follow_links = follow;
        ASSERT_TRUE(replace_file(place / "link", "new", options));
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(place / "link")), follow);
        // Reads "new" in both modes, through the link or from the file that took its place. Only
        // the link check before and the content of "real" after tell the modes apart.
        EXPECT_EQ(test::read_file(place / "link"), "new");
        EXPECT_EQ(test::read_file(place / "real"), follow ? "new" : "old");
    }
}

#ifndef _WIN32
// Looks at the path itself without following a link.
fs::perms permissions_of(const fs::path& path) {
    return fs::symlink_status(path).permissions();
}

TEST(ReplaceFile, ReplacementKeepsThePermissionBits) {
    // Of the bits tried below, only 0666 is touched by this umask: a plain create would turn it
    // into 0644. That case shows that the old bits are set outright and not filtered.
    const test::ScopedUmask umask(022);
    for (const auto& naming : namings()) {
        // With a target already there, the bits chosen for new files must not matter. 0600 is not
        // among the bits tried, so using it by mistake would show.
        for (const std::optional<fs::perms> new_file :
             {std::optional<fs::perms>(), {fs::perms(0600)}}) {
            for (const auto bits :
                 {fs::perms(0604), fs::perms(0640), fs::perms(0700), fs::perms(0666)}) {
                // The bits appear in decimal in the trace: 0604 reads as 388.
                SCOPED_TRACE(std::string(naming.name) + " " +
                             std::to_string(static_cast<int>(bits)));
                const TempDir dir;
                const fs::path target = dir / "file";
                test::write_file(target, "old");
                fs::permissions(target, bits, fs::perm_options::replace);
                auto options = naming.options;
                options.new_file_perms = new_file;
                ASSERT_TRUE(replace_file(target, "new", options));
                EXPECT_EQ(permissions_of(target), bits);
                EXPECT_EQ(test::read_file(target), "new");
            }
        }
    }
}

TEST(ReplaceFile, NewFileGetsTheChosenBitsOrThoseOfAPlainCreate) {
    // With no chosen bits the expected value is 0666 less the umask, so 027 gives 0640.
    struct Case {
        std::optional<fs::perms> chosen;
        mode_t umask;
        fs::perms expected;
    };
    const std::vector<Case> cases = {
        {fs::perms(0600), 022, fs::perms(0600)},
        {fs::perms(0600), 0, fs::perms(0600)},
        // Chosen bits are exact: the umask narrows only a plain create.
        {fs::perms(0640), 077, fs::perms(0640)},
        {std::nullopt, 022, fs::perms(0644)},
        {std::nullopt, 027, fs::perms(0640)},
        {std::nullopt, 0, fs::perms(0666)},
    };
    for (const auto& naming : namings()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(naming.name) + " umask " + std::to_string(c.umask) +
                         " expecting " + std::to_string(static_cast<int>(c.expected)));
            // Set before the folder is made, so it applies there as well; each umask in the table
            // leaves the owner's bits alone.
            const test::ScopedUmask umask(c.umask);
            const TempDir dir;
            auto options = naming.options;
            options.new_file_perms = c.chosen;
            ASSERT_TRUE(replace_file(dir / "file", "x", options));
            EXPECT_EQ(permissions_of(dir / "file"), c.expected);
        }
    }
}

TEST(ReplaceFile, ReadOnlyFolderLeavesTheOldFileAndIsReported) {
    for (const auto& naming : namings()) {
        SCOPED_TRACE(naming.name);
        const TempDir dir;
        const fs::path target = dir / "file";
        test::write_file(target, "old");
        // Without write permission on the folder, no name in it can be added, moved or removed,
        // yet the file itself stays writable. Falling back to writing in place would therefore be
        // caught by the "old" check.
        fs::permissions(dir.path(), fs::perms(0500), fs::perm_options::replace);
        // Asked while the folder is read-only: root, for one, may write there regardless, and then
        // the call has no reason to fail.
        const bool still_writable = ::access(dir.path().c_str(), W_OK) == 0;
        const auto result = replace_file(target, "new", naming.options);
        // Restored before any check or skip can leave the test, so that the folder can be cleaned
        // up on every way out.
        fs::permissions(dir.path(), fs::perms(0700), fs::perm_options::replace);
        if (still_writable) {
            GTEST_SKIP() << "this user writes into read-only folders";
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::errc::permission_denied);
        EXPECT_EQ(test::read_file(target), "old");
        EXPECT_FALSE(fs::exists(naming.temp_of(target)));
    }
}
#endif

}  // namespace
}  // namespace vorn::common::file_io

namespace vorn::common::file_lock {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A test child that runs `steps`, its own process; none when it cannot start.
std::optional<process::Child> start_child(std::vector<std::string> steps) {
    auto child = process::Child::spawn({.program = VORN_TEST_CHILD, .args = std::move(steps)});
    if (!child) {
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and the caller stops on the empty result.
        ADD_FAILURE() << "cannot start the test child: " << child.error().message();
        return std::nullopt;
    }
    return std::move(*child);
}

// A holder that lets go and at once wants the lock back finds the waiter lined up
// at the gate before it: the waiter takes the lock first, where it would otherwise
// lose almost every such race to a holder that never sleeps in between.
TEST(FileLock, AHolderWantingTheLockStraightBackCannotOvertakeAWaiter) {
    const TempDir dir;
    const auto lock = (dir / "lock").string();
    const auto held = (dir / "held").string();
    const auto go = (dir / "go").string();
    const auto order = (dir / "order").string();
    // Takes the lock, creates "held" as a signal, waits for "go", then unlocks and locks again
    // with no step between, and only then appends its line.
    auto holder =
        start_child({"lock", lock, "60000", "write-file", held, "", "wait-for", go, "60000",
                     "unlock", lock, "lock", lock, "60000", "append", order, "holder\\n"});
    ASSERT_TRUE(holder);
    // The waiter may start only once the lock is taken; started earlier, it could get the lock
    // first without any contest.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(held); }));
    auto waiter = start_child({"lock", lock, "60000", "append", order, "waiter\\n"});
    ASSERT_TRUE(waiter);
    // The one sign that the waiter is waiting: it holds the gate that lines waiters up.
    const auto gate = dir / "lock.gate";
    // Tries the gate without waiting. Only a busy gate counts: a successful probe means nobody is
    // there yet, and any other error is no sign of a waiter.
    ASSERT_TRUE(test::eventually([&] {
        const auto probe = FileLock::acquire(gate, 0ms);
        return !probe && probe.error().busy();
    })) << "the waiter never lined up at the gate";

    // Only now may the holder let go, with the waiter known to be in line.
    test::write_file(go, "");
    // Both children must have ended before the order file is read, or a line could still be
    // missing.
    for (auto* child : {&holder, &waiter}) {
        const auto ended = (*child)->communicate();
        ASSERT_TRUE(ended) << ended.error().message();
        EXPECT_EQ(ended->exit_code, 0) << ended->err;
    }
    // Each child appends while it has the lock, so the lines stand in the order the lock was won.
    // A holder that overtook would give "holder\nwaiter\n".
    EXPECT_EQ(test::read_file(order), "waiter\nholder\n");
}

}  // namespace
}  // namespace vorn::common::file_lock
