// Home resolution, layout paths, path display and atomic writes.
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "support/test_support.hpp"

#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace vorn::common::vornery {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs `body` and returns the FatalError's message; fails the test if none is raised.
template <typename Body>
std::string fatal_message(Body body) {
    try {
        // An exception of another type is not caught here and reaches GoogleTest, which fails the
        // test with it.
        body();
    } catch (const FatalError& error) {
        return error.what();
    }
    // ADD_FAILURE records the failure without returning, which a function with a return value
    // needs. The empty text returned next then fails the caller's own match as well.
    ADD_FAILURE() << "no FatalError raised";
    return {};
}

// Stands in for the process environment in the rules that take a lookup. A name left out of the
// map reads as unset (nullopt), while a name mapped to "" reads as set but empty, so tests can
// tell the two cases apart.
EnvLookup env_of(std::map<std::string, std::string> values) {
    // The map is moved into the lambda, so the lookup stays valid after this function returns. The
    // name is copied into a std::string because this map's find takes its key type only.
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

TEST(HomeDir, ExistingQelHomeIsReturnedAndLeftAsItIs) {
    TempHome home;
    EXPECT_EQ(home_dir(), home.path());
    // An empty folder afterwards shows that resolving the home creates neither the layout roots
    // nor a settings file in it.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(HomeDir, MissingNestedQelHomeIsCreated) {
    TempDir root;
    const fs::path nested = root / "a" / "b" / "c";
    ScopedEnv env("QEL_HOME", nested.string());
    // One call has to create three missing levels, a, a/b and a/b/c, and return the path as it was
    // given.
    EXPECT_EQ(home_dir(), nested);
    EXPECT_TRUE(fs::is_directory(nested));
}

// A relative QEL_HOME is read against the current folder, never handed on as it
// is; anchoring it puts the absolute form in the environment that children get.
TEST(HomeDir, RelativeQelHomeIsMadeAbsolute) {
    const TempDir root;
    fs::create_directories(root / "start");
    // From a folder beside it: the run's own may be on another drive (wine).
    const test::ScopedCwd in_start(root / "start");
    const auto wanted = root / "home";
    // Read from root/start, "../home" means root/home, which does not exist until home_dir()
    // creates it.
    const ScopedEnv env("QEL_HOME", (fs::path("..") / "home").string());
    const auto home = home_dir();
    EXPECT_TRUE(home.is_absolute()) << home;
    // Compared as folders on disk, not as text: the absolute form may still hold "start/..", which
    // differs in spelling from root/home. Equivalence needs the folder to exist, so home_dir() has
    // to run first.
    EXPECT_TRUE(fs::equivalent(home, wanted)) << home;

    anchor_home_override();
    const auto anchored = test::get_env("QEL_HOME");
    ASSERT_TRUE(anchored.has_value());
    EXPECT_TRUE(fs::path(*anchored).is_absolute()) << *anchored;
    EXPECT_TRUE(fs::equivalent(*anchored, wanted)) << *anchored;

    // A value that is already absolute must come through anchoring with its text unchanged, so
    // this time the strings themselves are compared.
    const ScopedEnv absolute("QEL_HOME", wanted.string());
    anchor_home_override();
    EXPECT_EQ(test::get_env("QEL_HOME"), wanted.string());
}

TEST(HomeDir, EmptyQelHomeFallsBackToDefault) {
    TempDir user;
    // An empty QEL_HOME counts as unset. Taken literally it would be an empty path and not a
    // folder to create.
    ScopedEnv qel("QEL_HOME", "");
#ifdef _WIN32
    ScopedEnv local("LOCALAPPDATA", user.path().string());
    const fs::path expected = user / "qel";
#else
    ScopedEnv home("HOME", user.path().string());
    const fs::path expected = user / ".qel";
#endif
    // The order matters: default_home_dir() only names the folder, and that can be shown only
    // before home_dir() creates it.
    EXPECT_EQ(default_home_dir(), expected);
    EXPECT_FALSE(fs::exists(expected)) << "default_home_dir must not create";
    EXPECT_EQ(home_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

#ifndef _WIN32
TEST(HomeDir, QelHomeThatIsNotUtf8IsTreatedAsUnset) {
    TempDir user;
    // The byte 0xFF occurs in no valid UTF-8 text, so the value is passed over and the default
    // below HOME is used. No folder may appear under the bad name either.
    ScopedEnv qel("QEL_HOME", (user / "bad\xff").string());
    ScopedEnv home("HOME", user.path().string());
    EXPECT_EQ(home_dir(), user / ".qel");
    EXPECT_FALSE(fs::exists(user / "bad\xff"));
}
#endif

TEST(HomeDir, UncreatableHomeIsFatal) {
    TempDir root;
    // A plain file in the place of a parent folder makes creation fail whatever rights the test
    // runs with, even as root.
    test::write_file(root / "file", "x");
    {
        // The override lives in its own block so that it is gone before the default rule is tried
        // below. The two sources have different messages: "QEL_HOME directory" here, "qel home
        // directory" for the default.
        ScopedEnv qel("QEL_HOME", (root / "file" / "home").string());
        EXPECT_THAT(fatal_message([] { (void)home_dir(); }),
                    StartsWith("Failed to create QEL_HOME directory: "));
    }
#ifndef _WIN32
    ScopedEnv qel("QEL_HOME", std::nullopt);
    // HOME itself is the file here, so the default, file/.qel, has a parent that is no folder.
    ScopedEnv home("HOME", (root / "file").string());
    EXPECT_THAT(fatal_message([] { (void)home_dir(); }),
                StartsWith("Failed to create qel home directory: "));
#endif
}

TEST(HomeDir, UncreatableLayoutRootsAreFatal) {
    TempHome home;
    // The file takes the name of the folder that psyches/tracked needs as its parent, so agent_dir
    // fails on the root before the agent's own name matters.
    test::write_file(home.path() / "psyches", "");
    EXPECT_THAT(fatal_message([] { (void)agent_dir("x"); }),
                StartsWith("Failed to create psyche directory: "));
    // A dangling link does not exist (links are followed) and cannot be created over.
    std::error_code ec;
    // Nothing ever creates "gone", so the link dangles. Where the system refuses to make links,
    // the error code leads to a skip instead of an exception.
    fs::create_directory_symlink(home.path() / "gone", home.path() / "vornery", ec);
    if (ec) {
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    }
    EXPECT_THAT(fatal_message([] { (void)vornery_dir(); }),
                StartsWith("Failed to create vornery directory: "));
}

TEST(HomeDir, ConcurrentCreationOfTheSameTreeSucceeds) {
    TempDir root;
    // Neither deep nor home exists yet, so the threads compete for every level of the tree. A
    // thread that finds a level just made by another must take that as success.
    ScopedEnv qel("QEL_HOME", (root / "deep" / "home").string());
    std::vector<std::thread> threads;
    // Each thread writes its own element only, so no lock is needed. That holds for int; the
    // packed elements of vector<bool> could share a byte.
    std::vector<int> failures(8, 0);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&failures, i] {
            // An exception that leaves a thread's function ends the whole process, so a FatalError
            // is noted in the thread's slot and checked after the join.
            try {
                (void)psyche_dir();
                (void)vornery_dir();
            } catch (const FatalError&) {
                failures[i] = 1;
            }
        });
    }
    // Joining makes the writes to failures visible here, and a thread object destroyed while still
    // joinable would terminate the process.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(failures, ::testing::Each(0));
    EXPECT_TRUE(fs::is_directory(root / "deep" / "home" / "psyches" / "tracked"));
}

struct DefaultHomeCase {
    const char* name;
    // Variables left out are unset; those mapped to "" are set but empty.
    std::map<std::string, std::string> env;
    fs::path expected;  // empty: a fatal error is expected
};

// The rule takes its environment as an argument, so it is checked on every platform. An empty
// LOCALAPPDATA is passed over, whereas an empty USERPROFILE is used: LOCALAPPDATA="" with
// USERPROFILE="U" gives U/AppData/Local/qel, and USERPROFILE="" gives the relative
// AppData/Local/qel.
TEST(DefaultHome, WindowsRule) {
    const std::vector<DefaultHomeCase> cases = {
        {"local app data wins",
         {{"LOCALAPPDATA", "L"}, {"USERPROFILE", "U"}},
         fs::path("L") / "qel"},
        {"empty local app data",
         {{"LOCALAPPDATA", ""}, {"USERPROFILE", "U"}},
         fs::path("U") / "AppData" / "Local" / "qel"},
        {"profile only", {{"USERPROFILE", "U"}}, fs::path("U") / "AppData" / "Local" / "qel"},
        {"empty profile is taken as it is",
         {{"USERPROFILE", ""}},
         fs::path("") / "AppData" / "Local" / "qel"},
        {"nothing set", {}, {}},
        {"empty local app data, no profile", {{"LOCALAPPDATA", ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = env_of(c.env);
        // The empty-profile case does not land in this branch: an empty path joined with
        // AppData/Local/qel is not itself empty.
        if (c.expected.empty()) {
            const auto message = fatal_message([&] { (void)windows_default_home(env); });
            EXPECT_THAT(message,
                        StartsWith("LOCALAPPDATA or USERPROFILE must be set on Windows: "));
            EXPECT_THAT(message, HasSubstr("USERPROFILE is not present"));
        } else {
            EXPECT_EQ(windows_default_home(env), c.expected);
        }
    }
}

TEST(DefaultHome, PosixRule) {
    // The folder has a leading dot here, .qel, where the Windows rule uses plain qel.
    EXPECT_EQ(posix_default_home(env_of({{"HOME", "/h"}})), fs::path("/h") / ".qel");
    EXPECT_EQ(fatal_message([] { (void)posix_default_home(env_of({})); }),
              "HOME must be set: HOME is not present or not valid text");
    // Unlike an empty USERPROFILE, an empty HOME is refused, with a message of its own that tells
    // it from an unset one.
    EXPECT_EQ(fatal_message([] {
                  (void)posix_default_home(env_of({{"HOME", ""}}));
              }),
              "HOME must be set: HOME is empty");
}

TEST(Layout, PathsLieBelowTheHome) {
    TempHome home;
    const fs::path h = home.path();
    const fs::path tracked = h / "psyches" / "tracked";
    EXPECT_EQ(vornery_dir(), h / "vornery");
    EXPECT_EQ(vornery_entry_dir("x"), h / "vornery" / "x");
    EXPECT_EQ(vornery_info_path("x"), h / "vornery" / "x" / "info.json");
    // info_path only appends the file name to the folder it is given. It adds no home, so the
    // relative "d" stays relative.
    EXPECT_EQ(info_path(fs::path("d")), fs::path("d") / "info.json");
    EXPECT_EQ(psyche_dir(), tracked);
    EXPECT_EQ(seed_dir(), tracked / "seed");
    EXPECT_EQ(agent_dir("x"), tracked / "agents" / "x");
    EXPECT_EQ(project_dir("p"), tracked / "projects" / "p");
    EXPECT_EQ(tracked_dir(WorktreeKind::Agent, "x"), tracked / "agents" / "x");
    EXPECT_EQ(tracked_dir(WorktreeKind::Project, "p"), tracked / "projects" / "p");
    EXPECT_EQ(agent_info_path("x"), tracked / "agents" / "x" / "info.json");
    EXPECT_EQ(settings_path(), h / "settings.json");
}

TEST(Layout, NamingCreatesOnlyTheRoots) {
    TempHome home;
    (void)agent_dir("x");
    (void)vornery_info_path("y");
    // The free functions create the root they build on, psyches/tracked for agent_dir and vornery
    // for vornery_info_path, but nothing for the entry they name.
    EXPECT_TRUE(fs::is_directory(home.path() / "psyches" / "tracked"));
    EXPECT_FALSE(fs::exists(home.path() / "psyches" / "tracked" / "agents"));
    EXPECT_TRUE(fs::is_directory(home.path() / "vornery"));
    EXPECT_FALSE(fs::exists(home.path() / "vornery" / "y"));
    EXPECT_FALSE(fs::exists(home.path() / "settings.json"));
}

// A home as a value needs no environment: naming its paths creates nothing, and
// make_folder makes the folder it is asked for with the home above it, no other.
TEST(HomeValue, NamesWithoutCreatingAndMakesOnlyTheFolderAskedFor) {
    const TempDir dir;
    // The home is a folder that does not exist yet below the temporary one, so anything created by
    // mere naming would show up as h.
    const fs::path h = dir.path() / "h";
    const Home home(h);
    const auto agent = home.agent("x");
    EXPECT_EQ(agent.id, "x");
    EXPECT_EQ(agent.branch, "a-x");
    EXPECT_EQ(agent.worktree, h / "psyches" / "tracked" / "agents" / "x");
    EXPECT_EQ(agent.home, home);
    EXPECT_EQ(home.seed(), h / "psyches" / "tracked" / "seed");
    EXPECT_EQ(home.worktree(WorktreeKind::Project, "p"),
              h / "psyches" / "tracked" / "projects" / "p");
    EXPECT_EQ(home.settings_file(), h / "settings.json");
    EXPECT_EQ(home.sync_log(), h / "vornery" / "sync.log");
    EXPECT_EQ(home.previous_sync_log(), h / "vornery" / "sync.log.1");
    // The lock is named after the branch, so agent x, whose branch is a-x, has locks/a-x.lock.
    EXPECT_EQ(home.lock("a-x"), h / "locks" / "a-x.lock");
    EXPECT_EQ(home.maintenance_stamp(), h / "maintenance-stamp");
    // Has to come after all the naming above and before the first make_folder below, which creates
    // h.
    EXPECT_FALSE(fs::exists(h));

    // The two flags say which of the subfolders must exist after the call; the one not asked for
    // must be absent.
    struct Case {
        Folder folder;
        bool vornery;
        bool store;
    };
    for (const auto& [folder, vornery, store] :
         {Case{Folder::Home, false, false}, Case{Folder::Vornery, true, false},
          Case{Folder::Store, false, true}}) {
        // Each round starts without a home. Otherwise the vornery folder made in the second round
        // would still be there in the third, which expects none.
        fs::remove_all(h);
        make_folder(home, folder);
        EXPECT_TRUE(fs::is_directory(h));
        EXPECT_EQ(fs::is_directory(h / "vornery"), vornery);
        EXPECT_EQ(fs::is_directory(h / "psyches" / "tracked"), store);
        EXPECT_FALSE(fs::exists(h / "psyches" / "tracked" / "agents"));
    }
}

// The environment's home names the same paths the free functions answer with.
TEST(HomeValue, FromTheEnvironmentIsTheHomeOfTheFreeFunctions) {
    TempHome temp;
    const auto home = Home::from_environment();
    EXPECT_EQ(home.root(), home_dir());
    EXPECT_EQ(home.seed(), seed_dir());
    EXPECT_EQ(home.agent("x").worktree, agent_dir("x"));
    EXPECT_EQ(home.lock("stash"), lock_path("stash"));
    EXPECT_EQ(home.sync_log(), sync_log_path());
}

TEST(Layout, KindNames) {
    // The prefix keeps an agent and a project of the same name on different branches: x gives a-x
    // and p-x.
    EXPECT_EQ(branch_name(WorktreeKind::Agent, "x"), "a-x");
    EXPECT_EQ(branch_name(WorktreeKind::Project, "x"), "p-x");
    EXPECT_EQ(dir_name(WorktreeKind::Agent), "agents");
    EXPECT_EQ(dir_name(WorktreeKind::Project), "projects");
}

TEST(NormalizePath, DisplayForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(\\?\C:\Users\x)", "C:/Users/x"},
        {R"(C:\a\b)", "C:/a/b"},
        {"/already/forward", "/already/forward"},
        {"//?/C:/x", "C:/x"},
        {R"(\\server\share\?\x)", "//server/share/?/x"},
        {"", ""},
#ifndef _WIN32
        {"/bad\xff/name", "/bad\xEF\xBF\xBD/name"},
#endif
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_path(fs::path(input)), expected) << input;
    }
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "info.json";
    // The old text is longer on purpose: overwriting it in place without truncation would leave
    // its tail behind "new".
    test::write_file(target, "old contents that are longer");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
    // Empty contents are a valid write that leaves an empty file, not an error and not a missing
    // file.
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(test::read_file(target), "");
}

TEST(WriteAtomic, MissingDirectoryIsAnErrorAndCreatesNothing) {
    TempDir root;
    const auto result = write_atomic(root / "d" / "info.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
    // An empty root shows that neither the folder d nor a stray temporary file was made.
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(WriteAtomic, FailedTemporaryWriteLeavesTargetUntouched) {
    TempDir dir;
    const fs::path target = dir / "info.json";
    test::write_file(target, "old");
    // A folder under the temporary file's name makes the write fail before the rename, so the
    // target must still hold its old contents.
    fs::create_directory(dir / "info.json.tmp");
    EXPECT_FALSE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "old");
}

TEST(WriteAtomic, FailedRenameIsReturned) {
    TempDir dir;
    const fs::path target = dir / "occupied";
    // A folder with something in it cannot be replaced by renaming a file over it. The temporary
    // file can be written here, so the failure comes from the last step.
    fs::create_directories(target / "child");
    EXPECT_FALSE(write_atomic(target, "x"));
    EXPECT_TRUE(fs::is_directory(target / "child"));
}

// A worktree's content comes from other machines: a link there is never a way
// out of the store.
TEST(WriteAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    test::write_file(dir / "elsewhere", "theirs");
    std::error_code error;
    // The link's target is relative and read from the link's own folder, so it leads to the file
    // "elsewhere" written above.
    fs::create_symlink("elsewhere", dir / "info.json", error);
    if (error) {
        GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    ASSERT_TRUE(write_atomic(dir / "info.json", "ours"));
    // symlink_status looks at the entry itself; a plain status would follow a link and could not
    // tell whether it is still there.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "info.json")));
    EXPECT_EQ(test::read_file(dir / "info.json"), "ours");
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "theirs");
}

TEST(WriteAtomic, LeftoverTemporaryFileDoesNotStopTheWrite) {
    TempDir dir;
    const fs::path target = dir / "info.json";
    test::write_file(target, "old");
    // The leftover has the very name the next write uses for its temporary file. A write that
    // insisted on creating that file anew, without clearing this one, would fail from then on.
    test::write_file(dir / "info.json.tmp", "half written before a crash");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(test::read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
}

#ifndef _WIN32
TEST(WriteAtomic, KeepsTheBitsOfTheFileItReplacesAndCreatesAsAPlainCreateWould) {
    // The umask makes the expected bits definite: a plain create asks for 0666, and 027 takes away
    // write for the group and everything for others, which leaves 0640. It belongs to the whole
    // process, so it has to be put back.
    const mode_t previous = ::umask(027);
    TempDir dir;
    const fs::path target = dir / "info.json";
    const auto created = write_atomic(target, "new");
    const auto created_bits = fs::status(target).permissions();
    // 0604 cannot come from the umask: others may read, which 027 would strip, leaving 0600.
    // Finding it after the second write shows that the bits were taken from the replaced file.
    fs::permissions(target, fs::perms(0604), fs::perm_options::replace);
    const auto replaced = write_atomic(target, "newer");
    ::umask(previous);
    // The results are checked only after the umask is restored, because a failing ASSERT returns
    // at once and would leave 027 in force for later tests in this process.
    ASSERT_TRUE(created);
    EXPECT_EQ(created_bits, fs::perms(0640));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0604));
    EXPECT_EQ(test::read_file(target), "newer");
}
#endif

#ifdef _WIN32
fs::path from_utf8(const std::string& text) {
    return common::os_text::path_from_utf8(text).value();
}

std::string utf8_of(const fs::path& path) {
    return common::os_text::path_to_utf8(path).value();
}

// The home rule against the process's own environment, which the library reads
// as UTF-16. A lone surrogate (spelt ED A0 80) is a value that is not valid text;
// "@" stands for a fresh temporary directory.
TEST(WindowsHome, RuleWithTheRealEnvironment) {
    const std::string lone_surrogate = "\xED\xA0\x80";
    // The literal is split before "d" because a hex escape takes in every hex digit that follows,
    // and d is one.
    const std::string letters =
        "\xC5\x81\xC3\xB3"
        "d\xC5\xBA";
    const std::string no_profile =
        "LOCALAPPDATA or USERPROFILE must be set on Windows: "
        "USERPROFILE is not present or not valid text";
    // One environment and its outcome. For the three variables nullopt means unset and "" means
    // set but empty.
    struct Case {
        const char* name;
        std::optional<std::string> qel_home;
        std::optional<std::string> local;
        std::optional<std::string> profile;
        std::string expected;  // below @; empty when the resolution is fatal
        // Only the start of the message is compared, so the cases need not spell out the rest.
        std::string fatal;
    };
    const std::vector<Case> cases = {
        {"local app data", std::nullopt, "@\\local", "@\\profile", "local/qel", ""},
        {"letters beyond ASCII", std::nullopt, "@\\" + letters, std::nullopt, letters + "/qel", ""},
        {"empty local app data", std::nullopt, "", "@\\profile", "profile/AppData/Local/qel", ""},
        {"no local app data", std::nullopt, std::nullopt, "@\\profile", "profile/AppData/Local/qel",
         ""},
        {"local app data not valid text", std::nullopt, "@\\" + lone_surrogate, "@\\profile",
         "profile/AppData/Local/qel", ""},
        {"QEL_HOME not valid text", "@\\" + lone_surrogate, "@\\local", std::nullopt, "local/qel",
         ""},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "", no_profile},
        {"profile not valid text", std::nullopt, std::nullopt, "@\\" + lone_surrogate, "",
         no_profile},
        {"below a file", std::nullopt, "@\\file\\local", std::nullopt, "",
         "Failed to create qel home directory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir tmp;
        // Every case gets this file, but only "below a file" uses it, as a parent that cannot hold
        // a folder.
        test::write_file(tmp / "file", "");
        // Replaces the leading "@" with the temporary directory, so "@\\local" becomes that
        // directory followed by \local. Unset and empty values pass through unchanged.
        const auto at_tmp = [&](const std::optional<std::string>& value) {
            return value && value->starts_with("@") ? utf8_of(tmp.path()) + value->substr(1)
                                                    : value;
        };
        const ScopedEnv qel("QEL_HOME", at_tmp(c.qel_home));
        const ScopedEnv local("LOCALAPPDATA", at_tmp(c.local));
        const ScopedEnv profile("USERPROFILE", at_tmp(c.profile));
        if (c.expected.empty()) {
            EXPECT_THAT(fatal_message([] { static_cast<void>(home_dir()); }), StartsWith(c.fatal));
            // A fatal case has no folder to look for, so the checks below are left out.
            continue;
        }
        // The expected paths are written with forward slashes. Windows paths compare by component,
        // so the kind of separator makes no difference.
        const fs::path expected = tmp.path() / from_utf8(c.expected);
        EXPECT_EQ(default_home_dir(), expected);
        EXPECT_FALSE(fs::exists(expected)) << "default_home_dir must not create";
        EXPECT_EQ(home_dir(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

TEST(WindowsHome, DefaultIsBelowTheSystemsLocalAppData) {
    const ScopedEnv qel("QEL_HOME", std::nullopt);
    const auto local = test::get_env("LOCALAPPDATA");
    ASSERT_TRUE(local && !local->empty()) << "Windows sets LOCALAPPDATA for every user";
    // Only the naming function is called, since home_dir() would create the folder in the real
    // user's profile.
    EXPECT_EQ(default_home_dir(), from_utf8(*local) / "qel");
}

// The name the system itself gives an open directory, \\?\ prefix and all.
std::wstring final_path_name(const fs::path& dir) {
    // Opening a directory with CreateFileW requires FILE_FLAG_BACKUP_SEMANTICS. An access of 0 is
    // enough to ask for its name, and sharing everything keeps the handle from getting in the way
    // of others.
    const HANDLE handle =
        CreateFileW(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot open " << dir << ": " << GetLastError();
        return {};
    }
    // Room for the longest extended-length path, so one call is enough and no second one with a
    // larger buffer is needed.
    std::wstring name(32768, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(handle);
    EXPECT_GT(length, 0U) << "no final name for " << dir << ": " << GetLastError();
    // On success the length excludes the terminating null. On failure it is 0, and for a buffer
    // that is too small it is the size needed, which is not below name.size(); both leave an empty
    // name.
    name.resize(length < name.size() ? length : 0);
    return name;
}

TEST(WindowsNormalizePath, ExtendedLengthPathsOfRealDirectories) {
    const TempDir tmp;
    // Canonical first, so that links or short names in the temporary path do not make the plain
    // form differ from the system's final name.
    const fs::path short_dir = fs::canonical(tmp.path()) / "sub dir";
    fs::create_directory(short_dir);
    // Deeper than MAX_PATH: only reachable through the prefix.
    std::wstring long_dir = L"\\\\?\\" + short_dir.wstring();
    for (int i = 0; i < 12; ++i) {
        long_dir += L"\\component-number-" + std::to_wstring(i);
        ASSERT_TRUE(CreateDirectoryW(long_dir.c_str(), nullptr)) << GetLastError();
    }
    // The twelve levels add 230 characters, ten of 19 and two of 20, and the prefix adds 4. The
    // base folder has to bring at least 27 more to pass MAX_PATH, which is 260, so this stops the
    // test where the path is too short to prove anything.
    ASSERT_GT(long_dir.size(), std::size_t{MAX_PATH});

    struct Case {
        std::wstring extended;  // a \\?\ path of a real directory
        fs::path plain;         // the same directory without the prefix
    };
    // The first pair is a short path as the system names it, the second a long one built by hand.
    // substr(4) cuts off the four characters of \\?\.
    const std::vector<Case> cases = {
        {final_path_name(short_dir), short_dir},
        {long_dir, fs::path(long_dir.substr(4))},
    };
    for (const auto& [extended, plain] : cases) {
        // Without the prefix in the input, the comparison below could succeed with nothing having
        // been removed.
        ASSERT_TRUE(extended.starts_with(L"\\\\?\\")) << fs::path(extended);
        const auto shown = normalize_path(fs::path(extended));
        // Case aside: the system's final name may spell the directories its own way.
        const auto expected = utf8_of(plain.generic_wstring());
        EXPECT_EQ(_stricmp(shown.c_str(), expected.c_str()), 0) << shown << " vs " << expected;
    }
    // Removed from the deepest up: the temporary directory's removal cannot reach them.
    while (long_dir.size() > 4 + short_dir.wstring().size()) {
        RemoveDirectoryW(long_dir.c_str());
        // Cutting at the last backslash moves to the parent. The loop ends once the length is back
        // to the prefix plus short_dir, so that folder itself is left in place.
        long_dir.resize(long_dir.rfind(L'\\'));
    }
}

TEST(WindowsNormalizePath, UnpairedSurrogatesAreReplaced) {
    EXPECT_EQ(normalize_path(fs::path(std::wstring(L"C:\\bad") + wchar_t(0xD800) + L"\\name")),
              "C:/bad\xEF\xBF\xBD/name");
    EXPECT_EQ(normalize_path(fs::path(std::wstring(L"\\\\?\\C:\\x") + wchar_t(0xDC00))),
              "C:/x\xEF\xBF\xBD");
}
#endif

}  // namespace
}  // namespace vorn::common::vornery
