// Turns a pre-populated directory into a worktree without losing anything in it:
// move it aside, let git check out at the empty place, move every entry back.
#include "core/git/git.hpp"
#include "core/os/console.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::common::tracked {

namespace {

std::unexpected<TrackedError> salvage_failure(std::string text) {
    return std::unexpected(TrackedError::worktree_failed(std::move(text)));
}

std::string two_digits(std::int64_t value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// UTC "%Y%m%dT%H%M%S".
std::string utc_stamp(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    return std::to_string(static_cast<int>(date.year())) +
           two_digits(static_cast<unsigned>(date.month())) +
           two_digits(static_cast<unsigned>(date.day())) + "T" + two_digits(time.hours().count()) +
           two_digits(time.minutes().count()) + two_digits(time.seconds().count());
}

bool has_entry(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// A second salvage within the same second, or the remains of an earlier one whose
// entries could not all be moved back, may already hold the name: a counter keeps
// the two apart, since moving onto an existing directory could replace it.
fs::path free_aside_path(const fs::path& parent, const std::string& name) {
    fs::path aside = parent / name;
    for (unsigned counter = 2; has_entry(aside); ++counter) {
        aside = parent / (name + "-" + std::to_string(counter));
    }
    return aside;
}

std::expected<std::string, git::GitError> add_worktree(std::string_view repo,
                                                       std::string_view location,
                                                       std::string_view branch,
                                                       std::chrono::milliseconds limit) {
    const std::vector<std::string> create_branch{
        "-C", std::string(repo),   "worktree", "add", std::string(location),
        "-b", std::string(branch), "main"};
    auto added = git::run_git(create_branch, std::nullopt, limit);
    if (added || added.error().kind() != git::GitError::Kind::Failed ||
        !detail::mentions(added.error().stderr_text(), "already exists")) {
        return added;
    }
    const std::vector<std::string> existing_branch{
        "-C", std::string(repo), "worktree", "add", std::string(location), std::string(branch)};
    return git::run_git(existing_branch, std::nullopt, limit);
}

// Whether the entry is a symbolic link or a folder holding one at any depth; one
// that cannot be examined whole counts as one.
bool is_or_holds_a_link(const fs::path& entry) {
    std::error_code error;
    const auto status = fs::symlink_status(entry, error);
    if (error || fs::is_symlink(status)) {
        return true;
    }
    if (!fs::is_directory(status)) {
        return false;
    }
    // Links to folders are listed, not followed.
    for (fs::recursive_directory_iterator it(entry, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_symlink(error) || error) {
            return true;
        }
    }
    return static_cast<bool>(error);
}

// Moves every entry of `aside` into `worktree`; an entry of the same name that the
// checkout brought is replaced, so the user's content wins. Yields the count moved.
// A link stays aside, as does a folder holding one: in the worktree it would take
// the next write there out of the store.
std::size_t restore_entries(const std::vector<fs::path>& entries, const fs::path& worktree) {
    std::size_t restored = 0;
    for (const auto& source : entries) {
        if (is_or_holds_a_link(source)) {
            console::write_line("tracked: salvage left " + os_text::path_to_utf8_lossy(source) +
                                " aside: it is or holds a symbolic link (continuing)");
            continue;
        }
        const fs::path target = worktree / source.filename();
        std::error_code error;
        fs::rename(source, target, error);
        if (error) {
            console::write_line("tracked: salvage failed to restore " +
                                os_text::path_to_utf8_lossy(source) + " -> " +
                                os_text::path_to_utf8_lossy(target) + ": " + error.message() +
                                " (continuing)");
        } else {
            ++restored;
        }
    }
    return restored;
}

}  // namespace

std::expected<fs::path, TrackedError> salvage_worktree(std::string_view repo,
                                                       std::string_view location,
                                                       std::string_view branch,
                                                       const fs::path& worktree,
                                                       std::chrono::milliseconds limit) {
    if (worktree.empty() || !worktree.has_relative_path()) {
        return salvage_failure("salvage: worktree path has no parent");
    }
    // "dir/" names the same place as "dir".
    const fs::path place = worktree.has_filename() ? worktree : worktree.parent_path();
    std::optional<std::string> name;
    if (auto text = os_text::path_to_utf8(place.filename()); text && place.has_filename()) {
        name = std::move(*text);
    }
    if (!name || *name == "." || *name == "..") {
        return salvage_failure("salvage: worktree path has no usable file_name");
    }
    const fs::path aside = free_aside_path(
        place.parent_path(), *name + ".salvage-" + utc_stamp(std::chrono::system_clock::now()));
    const auto place_text = os_text::path_to_utf8_lossy(place);
    const auto aside_text = os_text::path_to_utf8_lossy(aside);

    std::error_code error;
    fs::rename(place, aside, error);
    if (error) {
        return salvage_failure("salvage: rename " + place_text + " -> " + aside_text +
                               " failed: " + error.message());
    }

    if (!add_worktree(repo, location, branch, limit)) {
        std::error_code ignored;
        fs::rename(aside, place, ignored);
        return salvage_failure(
            "salvage: worktree add retry against empty target failed (rolled back from " +
            aside_text + ")");
    }

    // A link at the place leads out of the home, perhaps: it stays aside as it is,
    // and nothing it leads to is listed, moved or deleted.
    if (fs::is_symlink(fs::symlink_status(aside, error))) {
        console::write_line("tracked: salvaged pre-populated " + place_text +
                            " (moved the symbolic link aside to " + aside_text +
                            " unfollowed, materialized worktree)");
        return worktree;
    }

    // Listed before anything moves: renaming while iterating may skip entries.
    std::vector<fs::path> entries;
    fs::directory_iterator listing(aside, error);
    if (error) {
        return salvage_failure("salvage: read_dir " + aside_text +
                               " failed after worktree add: " + error.message());
    }
    // An entry that cannot be read ends the listing; what it left out stays aside.
    for (const auto end = fs::directory_iterator(); listing != end; listing.increment(error)) {
        entries.push_back(listing->path());
    }
    const auto restored = restore_entries(entries, place);

    std::error_code ignored;
    fs::remove(aside, ignored);  // only an empty directory goes
    console::write_line("tracked: salvaged pre-populated " + place_text +
                        " (moved aside, materialized worktree, restored " +
                        std::to_string(restored) + " entries)");
    return worktree;
}

}  // namespace vorn::common::tracked
