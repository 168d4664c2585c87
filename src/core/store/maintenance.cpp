// The store's maintenance: a stamp that the prompt hook looks at, the leftovers of
// a maintenance that was ended, and git's own maintenance under a limit.
#include "core/store/maintenance.hpp"

#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_io.hpp"
#include "core/os/file_lock.hpp"
#include "core/os/machine.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

namespace vorn::common::maintenance {

namespace {

using FileClock = fs::file_time_type::clock;

constexpr std::chrono::milliseconds kCountLimit{std::chrono::minutes(1)};
// Room for file systems whose clocks tick coarsely.
constexpr auto kClockSlack = std::chrono::seconds(2);
// The store settings that keep git's own maintenance out of every other step.
const std::vector<std::string> kAutomaticMaintenanceOff{"gc.auto", "maintenance.auto"};

bool anything_at(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void write_stamp(std::string_view outcome) {
    (void)file_io::replace_file(stamp_path(),
                                vornery::now_timestamp() + " " + std::string(outcome) + "\n");
}

// "<pid> <host>", as git's gc writes it.
std::optional<std::pair<std::int64_t, std::string>> read_gc_pid(const fs::path& path) {
    const auto bytes = file_io::read_bytes(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    const auto line = text::trim(text::first_line(*bytes));
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + space, pid);
    if (error != std::errc{} || end != line.data() + space || pid <= 0) {
        return std::nullopt;
    }
    return std::pair{pid, std::string(text::trim(line.substr(space + 1)))};
}

std::string minutes_ago(fs::file_time_type when) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(FileClock::now() - when);
    return std::to_string(minutes.count()) + " min ago";
}

// A gc whose process is gone cannot remove its gc.pid; another machine's is left
// to that machine. An objects/maintenance.lock is taken away once it is older than
// any run of ours can be, or, after ours was ended, when it was made since `since`.
std::vector<std::string> clear_leftovers(const fs::path& seed, std::chrono::milliseconds limit,
                                         std::optional<fs::file_time_type> since) {
    std::vector<std::string> cleared;
    const auto gc_pid = seed / "gc.pid";
    if (const auto owner = read_gc_pid(gc_pid);
        owner && owner->second == machine::host_name() && !machine::process_alive(owner->first)) {
        std::error_code error;
        if (fs::remove(gc_pid, error)) {
            cleared.push_back("removed gc.pid of process " + std::to_string(owner->first) +
                              ", which is gone");
        }
    }
    const auto lock = seed / "objects" / "maintenance.lock";
    std::error_code error;
    const auto modified = fs::last_write_time(lock, error);
    if (error) {
        return cleared;
    }
    const bool stale = FileClock::now() - modified > limit;
    const bool ours = since && modified >= *since - kClockSlack;
    if ((stale || ours) && fs::remove(lock, error)) {
        cleared.push_back("removed objects/maintenance.lock, made " + minutes_ago(modified));
    }
    return cleared;
}

std::expected<ObjectCounts, git::GitError> count_objects(const git::Git& seed) {
    const auto listing = seed.with_limit(kCountLimit).run({"count-objects", "-v"});
    if (!listing) {
        return std::unexpected(listing.error());
    }
    ObjectCounts counts;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        const auto line = text::first_line(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto name = line.substr(0, colon);
        const auto value = text::trim(line.substr(colon + 1));
        std::uint64_t number = 0;
        std::from_chars(value.data(), value.data() + value.size(), number);
        if (name == "count") {
            counts.loose = number;
        } else if (name == "packs") {
            counts.packs = number;
        }
    }
    return counts;
}

struct Step {
    std::expected<void, git::GitError> result;
    bool unknown_command = false;
};

// Never detached: the limit and the lock must cover the gc itself. This step
// alone sees what the store's own configuration says of automatic maintenance.
Step run_step(const git::Git& seed, std::vector<std::string> args,
              std::chrono::milliseconds limit) {
    const std::string command = args.front();
    std::vector<std::string> full{"-c", "gc.autoDetach=false", "-c",
                                  "maintenance.autoDetach=false"};
    full.insert(full.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    const auto run =
        seed.with_limit(limit).without_settings(kAutomaticMaintenanceOff).raw(std::move(full));
    if (!run) {
        return {std::unexpected(run.error())};
    }
    if (!run->success()) {
        const auto err = text::decode_lossy(run->err);
        const bool unknown =
            err.find("'" + command + "' is not a git command") != std::string::npos;
        return {std::unexpected(git::GitError::failed(err)), unknown};
    }
    return {{}};
}

// `git worktree add` writes a placeholder HEAD before the real one, and a gc that
// reads it in that moment fails: its repack on "bad object worktrees/<id>/HEAD",
// its prune on "unable to parse object: worktrees/<id>/HEAD".
bool met_a_worktree_being_added(const Step& step) {
    if (step.result || step.result.error().kind() != git::GitError::Kind::Failed) {
        return false;
    }
    const auto& text = step.result.error().stderr_text();
    return text.find("bad object worktrees/") != std::string::npos ||
           text.find("unable to parse object: worktrees/") != std::string::npos;
}

std::expected<void, git::GitError> maintain_store(const git::Git& seed,
                                                  std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    // gc alone waits for thousands of loose objects, while every set-aside entry
    // git lists is read as files of its own until then: loose objects are packed
    // from about a hundred on, and gc then merges the packs once they are many.
    std::vector<std::string> args{"maintenance",          "run",      "--auto", "--quiet",
                                  "--task=loose-objects", "--task=gc"};
    auto step = run_step(seed, args, limit);
    // A git older than its maintenance command (2.29) has gc alone.
    if (step.unknown_command) {
        args = {"gc", "--auto", "--quiet"};
        step = run_step(seed, args, limit);
    }
    // An add finishes within moments; one that never does is left to fail.
    for (const auto pause : {200ms, 500ms, 1000ms, 2000ms}) {
        if (!met_a_worktree_being_added(step)) {
            break;
        }
        std::this_thread::sleep_for(pause);
        step = run_step(seed, args, limit);
    }
    if (!step.result) {
        return step.result;
    }
    // The loose-objects task removes only what an earlier run packed; and gc packs
    // refs only when it packs objects, which an agent's few commits seldom make it
    // do: every branch would stay a file that each listing opens.
    for (std::vector<std::string> finish : {std::vector<std::string>{"prune-packed", "--quiet"},
                                            std::vector<std::string>{"pack-refs", "--all"}}) {
        if (step = run_step(seed, std::move(finish), limit); !step.result) {
            break;
        }
    }
    return step.result;
}

}  // namespace

fs::path stamp_path() {
    const auto home = vornery::Home::from_environment();
    vornery::make_folder(home, vornery::Folder::Home);
    return home.maintenance_stamp();
}

bool loose_objects_past(std::uint64_t count) {
    const auto objects = vornery::Home::from_environment().seed() / "objects";
    const auto hex = [](auto c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::uint64_t seen = 0;
    std::error_code error;
    for (fs::directory_iterator folder(objects, error), end; !error && folder != end;
         folder.increment(error)) {
        // Loose objects live in the folders named by their first two hex digits.
        const auto name = folder->path().filename().native();
        if (name.size() != 2 || !hex(name[0]) || !hex(name[1])) {
            continue;
        }
        std::error_code inner;
        for (fs::directory_iterator object(folder->path(), inner); !inner && object != end;
             object.increment(inner)) {
            if (++seen > count) {
                return true;
            }
        }
    }
    return false;
}

bool claim_due_run() {
    const auto path = stamp_path();
    std::error_code error;
    const auto modified = fs::last_write_time(path, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            write_stamp("first seen");
        }
        return false;
    }
    const auto age = FileClock::now() - modified;
    if (age < kInterval && age > -kInterval) {
        return false;
    }
    // One that cannot be renewed would start a maintenance on every prompt.
    return file_io::replace_file(path, vornery::now_timestamp() + " started\n").has_value();
}

std::expected<Report, MaintenanceError> run(std::chrono::milliseconds lock_wait,
                                            std::chrono::milliseconds limit) {
    using Kind = MaintenanceError::Kind;
    const auto home = vornery::Home::from_environment();
    const auto seed = home.seed();
    if (!anything_at(seed / "HEAD")) {
        return std::unexpected(MaintenanceError{.kind = Kind::NoStore});
    }
    const auto seed_git = git::Git::in(seed, limit);
    if (!seed_git) {
        return std::unexpected(
            MaintenanceError{.kind = Kind::Io, .io = seed_git.error().io_error()});
    }
    const auto lock = file_lock::FileLock::acquire(home.lock("maintenance"), lock_wait);
    // The stamp says what became of a run the prompt hook started, whatever it was.
    if (!lock) {
        if (lock.error().busy()) {
            write_stamp("skipped: another maintenance holds the store's lock");
            return std::unexpected(
                MaintenanceError{.kind = Kind::Busy, .holder = lock.error().holder});
        }
        write_stamp("failed: " + lock.error().error.message());
        return std::unexpected(MaintenanceError{.kind = Kind::Io, .io = lock.error().error});
    }

    Report report;
    report.cleared = clear_leftovers(seed, limit, std::nullopt);
    // git would skip its maintenance without a word.
    if (anything_at(seed / "objects" / "maintenance.lock")) {
        write_stamp("skipped: objects/maintenance.lock is held");
        return std::unexpected(MaintenanceError{.kind = Kind::GitBusy});
    }
    auto fail = [&](const git::GitError& error) {
        write_stamp("failed: " + git::describe(error));
        return std::unexpected(MaintenanceError{.kind = Kind::Git, .git = error});
    };
    const auto before = count_objects(*seed_git);
    if (!before) {
        return fail(before.error());
    }
    report.before = *before;

    const auto started = FileClock::now();
    if (auto maintained = maintain_store(*seed_git, limit); !maintained) {
        // A git that was ended, killed at once on Windows, cannot clean up after itself.
        if (maintained.error().kind() == git::GitError::Kind::TimedOut) {
            (void)clear_leftovers(seed, limit, started);
        }
        return fail(maintained.error());
    }
    const auto after = count_objects(*seed_git);
    if (!after) {
        return fail(after.error());
    }
    report.after = *after;
    write_stamp("ok: loose objects " + std::to_string(report.before.loose) + " -> " +
                std::to_string(report.after.loose));
    return report;
}

}  // namespace vorn::common::maintenance
