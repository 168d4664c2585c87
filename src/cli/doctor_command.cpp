// `vorn doctor`: each thing vorn needs, checked now, and what to do where it fails.
#include "cli/commands.hpp"
#include "cli/platform.hpp"
#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"
#include "core/store/maintenance.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

using namespace vorn::common;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fail fails the doctor; a warning is worth knowing and fixes itself or waits
// for the user; a check that cannot apply yet is skipped.
enum class Status : std::uint8_t { Ok, Warn, Fail, Skip };

// Runs a fixed series of checks and reports them as text or JSON, with an exit status that tells
// whether one failed. run_checks reads the settings and looks at the store once, then passes both
// results on, so that the checks which need them judge the same state. A check reports trouble as
// a Check with a status and a fix, and the later checks still run. These status words go into both
// outputs, and the text output pads them to a column, so a longer word needs a wider column there.
std::string_view to_string(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Warn:
            return "warn";
        case Status::Fail:
            return "fail";
        case Status::Skip:
            break;
    }
    return "skip";
}

// The checks build this with positional braces, so the order of the members matters. `fix` may be
// left out and is then empty, which the JSON report shows as null.
struct Check {
    std::string name;
    Status status = Status::Ok;
    std::string detail;
    std::string fix{};
};

// Commands vorn runs need git 2.38 or newer: merge-tree --write-tree among them.
constexpr std::array<int, 2> kOldestGit{2, 38};
// Below this, a sync's stash or a large checkout may not fit.
constexpr std::uintmax_t kLeastFreeSpace = 100ULL << 20U;
// No git vorn runs holds a lock longer than its longest limit, the maintenance's.
constexpr auto kStaleLockAge = maintenance::kLimit + 1min;
// A clock set right again steps by minutes at most; a recorded time further ahead
// than that was written while it ran fast.
constexpr std::int64_t kClockSlackSeconds = 300;

std::string oldest_git_text() {
    return std::to_string(kOldestGit[0]) + "." + std::to_string(kOldestGit[1]);
}

// "git version 2.39.5" and "git version 2.45.1.windows.1" alike.
std::optional<std::array<int, 2>> git_version(std::string_view said) {
    constexpr std::string_view kPrefix = "git version ";
    if (!said.starts_with(kPrefix)) {
        return std::nullopt;
    }
    said.remove_prefix(kPrefix.size());
    std::array<int, 2> version{};
    // For "git version 2.39.5" the first pass reads 2 and takes off the dot, the second reads 39.
    // What follows the second number is ignored, so ".5" and ".1.windows.1" do no harm.
    for (std::size_t part = 0; part < version.size(); ++part) {
        const auto [end, error] =
            std::from_chars(said.data(), said.data() + said.size(), version.at(part));
        // No digit where a number must start, or a number too large for an int.
        if (error != std::errc{}) {
            return std::nullopt;
        }
        said.remove_prefix(static_cast<std::size_t>(end - said.data()));
        if (part == 0) {
            if (!said.starts_with('.')) {
                return std::nullopt;
            }
            said.remove_prefix(1);
        }
    }
    return version;
}

// Git that does not run, an answer without a version and a version that is too old are told apart,
// since the detail has to say which it was.
Check check_git() {
    const std::string needed = "vorn needs git " + oldest_git_text() + " or newer";
    const std::array<std::string, 1> args{"--version"};
    const auto said = git::run_git(args, std::nullopt, git::kReadLimit);
    if (!said) {
        return {"git", Status::Fail, "git does not run: " + git::describe(said.error()),
                "install git " + oldest_git_text() + " or newer and put it on PATH"};
    }
    const auto version = git_version(*said);
    if (!version) {
        return {"git", Status::Fail, "git says \"" + *said + "\", which names no version",
                "install git " + oldest_git_text() + " or newer and put it on PATH"};
    }
    // Arrays compare element by element from the front: {2, 37} is less than {2, 38}, while {3, 0}
    // is not, because the major number decides first.
    if (*version < kOldestGit) {
        return {"git", Status::Fail, *said + ", too old: " + needed,
                "install git " + oldest_git_text() + " or newer and put it first on PATH"};
    }
    return {"git", Status::Ok, *said + " (" + needed + ")"};
}

// Shifting by 20 divides by 1048576 and rounds down, so 104857600 bytes show as 100 MB and
// anything under one megabyte as 0 MB.
std::string megabytes(std::uintmax_t bytes) {
    return std::to_string(bytes >> 20U) + " MB";
}

// Looks for the folder, then writes to it, then measures its space. Each step relies on the one
// before, and the first that does not hold decides the result.
Check check_home(const vornery::Home& home) {
    const auto shown = vornery::normalize_path(home.root());
    std::error_code error;
    if (!fs::exists(home.root(), error)) {
        return {"home", Status::Ok,
                shown + " is not made yet; the first command that needs it makes it"};
    }
    if (!fs::is_directory(home.root(), error)) {
        return {"home", Status::Fail, shown + " is no folder",
                "move that file away, or point QEL_HOME at a folder"};
    }
    // Only a write tells: permissions, a read-only mount and an ACL all answer it.
    // Written as any file of the home is (a temporary file renamed into place), so
    // two doctors at once do not trip over each other.
    const auto probe = home.root() / "doctor-probe";
    if (const auto written = file_io::replace_file(probe, "probe\n"); !written) {
        return {"home", Status::Fail, shown + " cannot be written: " + written.error().message(),
                "give your user write access to " + shown};
    }
    // The result of the removal is not looked at; the call to space below sets `error` afresh, so
    // the test after it speaks of the space query alone.
    fs::remove(probe, error);
    const auto space = fs::space(home.root(), error);
    if (error) {
        return {"home", Status::Ok, shown + " is writable (free space unknown)"};
    }
    // A disk with exactly the least amount passes. The fix text is built from the same constant,
    // so changing the limit changes both.
    if (space.available < kLeastFreeSpace) {
        return {"home", Status::Fail,
                shown + " is writable but has only " + megabytes(space.available) + " free",
                "free at least " + megabytes(kLeastFreeSpace) + " on that disk"};
    }
    return {"home", Status::Ok, shown + " is writable, " + megabytes(space.available) + " free"};
}

// A remote URL can carry a login, and this text ends up on the screen and in the JSON report, so
// it is redacted before it is shown.
std::string shown_remote(const vornery::SyncSettings& settings) {
    return settings.remote_url ? text::redact_url_secrets(*settings.remote_url) : "no remote";
}

// Takes the settings as already read, error included, so this check and the others judge one and
// the same read. The error text is joined straight after the file's path.
Check check_settings(const vornery::Home& home,
                     const std::expected<vornery::SyncSettings, std::string>& read) {
    const auto shown = vornery::normalize_path(home.settings_file());
    if (!read) {
        return {"settings", Status::Fail,
                shown + " " + read.error() + "; sync runs as if never enabled",
                "repair or remove " + shown + ", then run vorn sync enable <url> again"};
    }
    const auto& settings = *read;
    std::string detail =
        "sync " + std::string(vornery::to_string(settings.state)) + ", " + shown_remote(settings);
    // A recorded reason is enough to show the failure history, even with a count of 0. With two
    // failures, no reason and no retry time the detail gains "2 failures, last unknown".
    if (settings.consecutive_failures > 0 || settings.last_failure_reason) {
        detail += ", " + std::to_string(settings.consecutive_failures) + " failures, last " +
                  settings.last_failure_reason.value_or("unknown");
        if (settings.next_retry_after_ts) {
            detail += ", next retry " + *settings.next_retry_after_ts;
        }
    }
    switch (settings.state) {
        case vornery::SyncState::Failing:
            return {"settings", Status::Fail, detail + "; syncs have stopped",
                    "once the remote is right, run vorn sync enable <url> again"};
        case vornery::SyncState::Enabled:
            // Failures while sync is still enabled only warn, as the state has not changed to
            // Failing; the exit status stays unaffected.
            return {"settings", settings.consecutive_failures > 0 ? Status::Warn : Status::Ok,
                    detail};
        default:
            // The hint goes with an Ok status, so the text output leaves it out and only the JSON
            // report carries it.
            return {"settings", Status::Ok, detail, "vorn sync enable <url> turns sync on"};
    }
}

// Other leaves the switch and gets the general advice at the end, so each value yields some text
// to act on.
std::string fix_for(git::RemoteTrouble trouble) {
    using enum git::RemoteTrouble;
    switch (trouble) {
        case LoginNeeded:
            return "give git a login for the remote that needs no prompt: a credential helper "
                   "that holds it, or an ssh URL with a key that ssh-agent holds";
        case NotFound:
            return "create the repository on the remote, or run vorn sync enable with its right "
                   "URL";
        case HostUnknown:
            return "check the host name in the URL and the machine's network and DNS";
        case HostKeyUnknown:
            return "connect once with ssh to the host and accept its key, so that ssh knows it";
        case CertificateUntrusted:
            return "have git trust the authority that signed the server's certificate "
                   "(http.sslCAInfo in your git configuration)";
        case CannotConnect:
        case TimedOut:
            return "check that the server runs and that this machine can reach it (network, "
                   "proxy, firewall); sync tries again by itself";
        case GitUnavailable:
            return "install git and put it on PATH";
        case Other:
            break;
    }
    return "run git ls-remote with the URL yourself to see what git says";
}

Check check_remote(const vornery::Home& home, const vornery::SyncSettings& settings) {
    // With no URL, or in a state other than Enabled or Failing, the remote is not contacted.
    // Failing is still tested, because the user needs to know whether the remote has come right
    // before enabling sync again.
    if (!settings.remote_url || (settings.state != vornery::SyncState::Enabled &&
                                 settings.state != vornery::SyncState::Failing)) {
        return {"remote", Status::Skip, "sync is not enabled"};
    }
    const auto shown = text::redact_url_secrets(*settings.remote_url);
    // The real URL goes to the connection and only the redacted one into the messages; the two
    // must not be swapped.
    const auto reached = sync::reach_remote(home, *settings.remote_url);
    if (!reached) {
        const auto trouble = git::remote_trouble(reached.error());
        return {"remote", Status::Fail,
                shown + ": " + std::string(git::to_string(trouble)) + " (" +
                    git::describe(reached.error()) + ")",
                fix_for(trouble)};
    }
    return {"remote", Status::Ok, shown + " answers, with no prompt"};
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// An absent place stands for the user's settings file and "." for the project's. One file with a
// prompt hook is enough, but a file that cannot be used or a program that is gone fails the check
// even when the other file is in order.
Check check_hooks() {
    std::vector<std::optional<std::string>> places{std::nullopt};
    std::error_code error;
    // The project the user runs the doctor in, when it has settings of the host's.
    if (fs::is_directory(fs::current_path(error) / ".claude", error)) {
        places.emplace_back(".");
    }
    std::vector<std::string> holding;
    for (const auto& place : places) {
        const auto found = find_hook_entries(place);
        if (!found) {
            return {"hooks", Status::Fail, found.error(),
                    "fix the file, then run vorn hooks install"};
        }
        for (const auto& program : found->programs) {
            if (!program.present) {
                // The fix names the project only when its file holds the bad entry, since a plain
                // install writes the user's file.
                return {"hooks", Status::Fail,
                        found->file + " runs " + program.path + ", which is not there",
                        "run vorn hooks install" + std::string(place ? " --project ." : "") +
                            " with the vorn you use now"};
            }
        }
        // A file without entries is no failure by itself; it is just not listed, and only an empty
        // list at the end fails.
        if (!found->programs.empty()) {
            holding.push_back(found->file);
        }
    }
    if (holding.empty()) {
        return {"hooks", Status::Fail, "no settings file of the host runs vorn on a prompt",
                "run vorn hooks install"};
    }
    return {"hooks", Status::Ok, "the prompt hook is in " + listed(holding)};
}

// Lock files a git left in the store longer ago than any git of vorn's runs.
std::vector<fs::path> stale_locks(const fs::path& seed) {
    std::vector<fs::path> found;
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    auto walk = fs::recursive_directory_iterator(
        seed, fs::directory_options::skip_permission_denied, error);
    // An error while stepping ends the walk without a throw, and the locks found up to then are
    // still returned.
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const auto& path = walk->path();
        // Objects are many and hold none but the maintenance's, looked at below.
        if (walk.depth() == 0 && path.filename() == "objects") {
            // Only keeps the walk from descending into this folder. The depth test limits this to
            // the top level, so a folder named objects further down, such as part of a branch
            // name, is still searched.
            walk.disable_recursion_pending();
            continue;
        }
        // Kept apart from `error`, which steers the loop: a file that vanishes between listing and
        // reading its time must not end the walk. It is tested last in the condition because
        // last_write_time sets it just before.
        std::error_code stat_error;
        if (path.extension() == ".lock" && walk->is_regular_file(stat_error) &&
            now - walk->last_write_time(stat_error) > kStaleLockAge && !stat_error) {
            found.push_back(path);
        }
    }
    const auto maintenance_lock = seed / "objects" / "maintenance.lock";
    // exists sets `error` anew, so an error that ended the walk does not carry over and hide this
    // lock.
    if (fs::exists(maintenance_lock, error) &&
        now - fs::last_write_time(maintenance_lock, error) > kStaleLockAge && !error) {
        found.push_back(maintenance_lock);
    }
    return found;
}

// When `exists` is false the other members stay empty. When `error` is set the agents are empty
// too, so an empty list alone does not mean that there are no agents.
struct StoreView {
    bool exists = false;
    std::vector<tracked::AgentSyncStatus> agents;
    std::optional<std::string> error;
};

StoreView look_at_store(const vornery::Home& home) {
    StoreView view;
    std::error_code error;
    // HEAD stands for the whole repository: a folder without it counts as no store, and the agents
    // are not asked for.
    view.exists = fs::exists(home.seed() / "HEAD", error);
    if (!view.exists) {
        return view;
    }
    auto agents = tracked::agent_sync_statuses();
    if (!agents) {
        view.error = tracked::to_string(agents.error());
    } else {
        view.agents = std::move(*agents);
    }
    return view;
}

// What `git count-objects -v` says of the store's loose objects and packs.
Check check_objects(const vornery::Home& home) {
    // Opening the repository and running the command can both fail, and both failures give the
    // same Check through this lambda.
    const auto uncounted = [&](const git::GitError& error) -> Check {
        return {"objects", Status::Fail, "cannot be counted: " + git::describe(error),
                "run git -C " + vornery::normalize_path(home.seed()) + " fsck"};
    };
    const auto git = git::Git::in(home.seed(), git::kReadLimit);
    if (!git) {
        return uncounted(git.error());
    }
    const auto counted = git->run({"count-objects", "-v"});
    if (!counted) {
        return uncounted(counted.error());
    }
    // A missing row leaves its start value in place. Loose objects are needed as a number for the
    // comparison below, while the packs are only shown and stay text.
    std::uint64_t loose = 0;
    std::string packs = "0";
    for (std::string_view rest = *counted; !rest.empty();) {
        const auto row = text::first_line(rest);
        // Takes off the row and one byte more for its newline: "count: 12" has 9 characters, so 10
        // go. An empty row still shortens the rest, which ends the loop, and min keeps a last row
        // without a newline within bounds.
        rest.remove_prefix(std::min(rest.size(), row.size() + 1));
        if (row.starts_with("count: ")) {
            // Both labels, "count: " and "packs: ", are 7 characters long.
            const auto number = text::trim(row.substr(7));
            std::from_chars(number.data(), number.data() + number.size(), loose);
        } else if (row.starts_with("packs: ")) {
            packs = std::string(text::trim(row.substr(7)));
        }
    }
    const auto detail = std::to_string(loose) + " loose objects, " + packs + " packs";
    if (loose > maintenance::kLooseObjectsToPack) {
        return {"objects", Status::Warn, detail,
                "vorn maintain packs them (a background sync does too)"};
    }
    return {"objects", Status::Ok, detail};
}

// Adds a single check when there is no store or it cannot be read, and five when it can: rebases,
// locks, set-aside, maintenance and objects. Anyone reading the JSON report by check name has to
// expect the latter to be absent.
void check_store(const vornery::Home& home, const StoreView& store, std::vector<Check>& checks) {
    if (!store.exists) {
        checks.push_back(
            {"store", Status::Skip, "no store yet; the first agent's worktree makes it"});
        return;
    }
    if (store.error) {
        checks.push_back({"store", Status::Fail, *store.error,
                          "run vorn agent ensure <id> to repair an agent's worktree"});
        return;
    }
    std::vector<std::string> stopped;
    std::size_t set_aside = 0;
    std::vector<std::string> holding;
    for (const auto& agent : store.agents) {
        if (agent.rebase_in_progress) {
            stopped.push_back(agent.id);
        }
        // Entries are summed while agents are listed once: with 3 entries for one agent and 1 for
        // another, the detail says 4 entries and names two agents.
        if (agent.set_aside > 0) {
            set_aside += agent.set_aside;
            holding.push_back(agent.id);
        }
    }
    if (stopped.empty()) {
        checks.push_back({"rebases", Status::Ok,
                          "no rebase stopped, " + std::to_string(store.agents.size()) +
                              (store.agents.size() == 1 ? " agent" : " agents")});
    } else {
        checks.push_back({"rebases", Status::Fail, "a rebase is stopped in " + listed(stopped),
                          "run vorn sync-pull --agent <id> for each: it undoes the rebase and "
                          "syncs again"});
    }

    const auto locks = stale_locks(home.seed());
    if (locks.empty()) {
        checks.push_back({"locks", Status::Ok, "no lock left behind"});
    } else {
        std::vector<std::string> shown;
        for (const auto& lock : locks) {
            shown.push_back(vornery::normalize_path(lock));
        }
        // The advice makes the user see first that no git is at work, as age alone does not prove
        // that a lock's owner has ended.
        checks.push_back({"locks", Status::Fail,
                          "left behind by a git that ended: " + listed(shown),
                          "when no git works in the store, remove them"});
    }

    if (set_aside == 0) {
        checks.push_back({"set-aside", Status::Ok, "no file set aside by a sync"});
    } else {
        checks.push_back(
            {"set-aside", Status::Warn,
             std::to_string(set_aside) + " set-aside entries, of " + listed(holding),
             "vorn agent set-aside <id> lists them; vorn agent restore <id> brings one "
             "back, vorn agent drop-set-aside <id> drops it"});
    }

    const auto stamp = file_io::read_bytes(home.maintenance_stamp());
    if (!stamp) {
        checks.push_back(
            {"maintenance", Status::Ok, "not run yet; the prompt hook starts it daily"});
    } else {
        const auto line = std::string(text::trim(text::first_line(*stamp)));
        // The outcome is what follows the first space: "T failed: x" gives "failed: x". Without a
        // space find returns npos, adding 1 wraps to 0, and the whole line counts as the outcome.
        const auto outcome = line.substr(std::min(line.size(), line.find(' ') + 1));
        const bool failed = outcome.starts_with("failed");
        // Only a warning, so a failed maintenance does not change the doctor's exit status. The
        // fix is left empty when nothing failed.
        checks.push_back({"maintenance", failed ? Status::Warn : Status::Ok, "last: " + line,
                          failed ? "run vorn maintain to see what fails" : ""});
    }

    checks.push_back(check_objects(home));
}

// Gathers the recorded times that lie too far ahead and fails if there is one. They are compared
// as strings, which follows time only as long as the timestamps share one form that sorts by date;
// a change of that form would break these tests without an error.
Check check_clock(const std::expected<vornery::SyncSettings, std::string>& read,
                  const vornery::Home& home, const StoreView& store) {
    const auto now = vornery::now_timestamp();
    // With the slack of 300 seconds, a time recorded at 12:05:00 still passes at 12:00:00, and
    // 12:05:01 does not.
    const auto latest_true = vornery::timestamp_plus(now, kClockSlackSeconds);
    std::vector<std::pair<std::string, std::string>> times;
    if (read) {
        if (read->next_retry_after_ts) {
            // A retry lies ahead by design, by the longest wait at most.
            const auto latest_retry =
                vornery::timestamp_plus(latest_true, sync::longest_retry_backoff());
            if (*read->next_retry_after_ts > latest_retry) {
                times.emplace_back("the next retry", *read->next_retry_after_ts);
            }
        }
        for (const auto& [what, when] :
             {std::pair{"the last failure", read->last_failure_ts},
              std::pair{"the last sync prompt", read->last_prompted_ts}}) {
            // An absent time has nothing to compare and is passed over.
            if (when && *when > latest_true) {
                times.emplace_back(what, *when);
            }
        }
    }
    if (const auto stamp = file_io::read_bytes(home.maintenance_stamp())) {
        // The stamp's line starts with its time, so cutting it to the length of `now` leaves the
        // timestamp. A shorter line is taken as it is, and an empty one sorts before any time and
        // is not reported.
        const auto when = std::string(text::first_line(*stamp)).substr(0, now.size());
        if (when > latest_true) {
            times.emplace_back("the last maintenance", when);
        }
    }
    // The list is empty when the store is absent or could not be read, so the clock check then
    // rests on the settings and the maintenance stamp.
    for (const auto& agent : store.agents) {
        if (agent.last_sync_ts && *agent.last_sync_ts > latest_true) {
            times.emplace_back("the last sync of " + agent.id, *agent.last_sync_ts);
        }
    }
    if (times.empty()) {
        return {"clock", Status::Ok, "no time vorn recorded lies ahead of now (" + now + ")"};
    }
    std::string detail = "now is " + now + ", yet ";
    // Joins the findings into one sentence, as in "now is T, yet the last failure is recorded at
    // U, the last maintenance is recorded at V".
    for (std::size_t i = 0; i < times.size(); ++i) {
        detail += (i == 0 ? "" : ", ") + times[i].first + " is recorded at " + times[i].second;
    }
    return {"clock", Status::Fail,
            detail + ": the clock ran fast when they were written, or runs slow now",
            "set the machine's clock right (network time); sync treats a retry time that far "
            "ahead as due"};
}

// The checks are shown in the order they are added here. The store is looked at before check_store
// and check_clock because both take its result.
std::vector<Check> run_checks() {
    const auto home = vornery::Home::from_environment();
    std::vector<Check> checks;
    checks.push_back(check_git());
    checks.push_back(check_home(home));
    const auto settings = vornery::read_sync_settings(home);
    checks.push_back(check_settings(home, settings));
    // If the settings could not be read, check_settings has already reported that, and this check
    // gets default settings in their place.
    checks.push_back(check_remote(home, settings.value_or(vornery::SyncSettings{})));
    checks.push_back(check_hooks());
    const auto store = look_at_store(home);
    check_store(home, store, checks);
    checks.push_back(check_clock(settings, home, store));
    return checks;
}

}  // namespace

int doctor(bool as_json) {
    const auto checks = run_checks();
    // Only Fail counts against the result; with warnings and skipped checks alone `ok` is true and
    // the exit status 0.
    const bool all_hold = std::ranges::none_of(
        checks, [](const Check& check) { return check.status == Status::Fail; });
    if (as_json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& check : checks) {
            // Both branches of the conditional are made JSON values because they need a common
            // type; an empty fix becomes null and not an empty string.
            list.push_back({{"check", check.name},
                            {"status", to_string(check.status)},
                            {"detail", check.detail},
                            {"fix", check.fix.empty() ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(check.fix)}});
        }
        const nlohmann::ordered_json report = {{"ok", all_hold}, {"checks", list}};
        // Details can carry paths and text from git that are not valid UTF-8. By default dump
        // throws on such bytes; this handler writes the replacement character for them, so the
        // report still comes out.
        std::cout << report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
        return all_hold ? kExitOk : kExitFailed;
    }
    for (const auto& check : checks) {
        // Pads the status to six columns: "ok" gets four spaces, "warn" two. The subtraction is
        // unsigned, so a status word longer than six characters would wrap to a huge count. The
        // fix lines below are indented by the same six.
        std::cout << to_string(check.status) << std::string(6 - to_string(check.status).size(), ' ')
                  << check.name << ": " << check.detail << '\n';
        // A hint attached to an Ok or skipped check is not printed here, which keeps advice in the
        // text output to what needs attention.
        if (check.status == Status::Fail || check.status == Status::Warn) {
            if (!check.fix.empty()) {
                std::cout << "      fix: " << check.fix << '\n';
            }
        }
    }
    const auto failing = std::ranges::count_if(
        checks, [](const Check& check) { return check.status == Status::Fail; });
    std::cout << (all_hold
                      ? std::string("all checks hold")
                      : std::to_string(failing) + (failing == 1 ? " check fails" : " checks fail"))
              << '\n';
    return all_hold ? kExitOk : kExitFailed;
}

}  // namespace vorn::cli
