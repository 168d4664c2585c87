// Moves the legacy flat layout (agent files lying directly in the tracked
// directory) into the agents' worktrees and commits them there.
#include "core/home/vornery.hpp"
#include "core/os/console.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace {

using namespace std::chrono_literals;

// Given to each agent's commit separately, so the whole migration may take this long many times
// over.
constexpr auto kMigrationCommitLimit = 2000ms;

// Legacy file ending and the name the file takes in the agent's worktree, in the
// order the files are moved.
struct LegacyFile {
    // Appended to the id to form the legacy name: for the id "ab", "ab-memformat.xml" becomes
    // "memformat.xml" in that agent's worktree.
    std::string_view suffix;
    std::string_view worktree_name;
};
constexpr std::array<LegacyFile, 3> kLegacyFiles{{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// Endings tried, in this order, when a name is read back into an agent id.
constexpr std::array<std::string_view, 3> kIdEndings{"-memformat.xml", ".log", ".md"};

// Compared with the id left after the ending is cut off, not with the whole file name: "seed.md"
// is passed over, "seed2.md" is not.
constexpr std::array<std::string_view, 3> kReservedNames{"seed", "agents", "projects"};

// The em dash between the id and the description.
constexpr std::string_view kMessageDash = "\xE2\x80\x94";

// One attempt per thread, not per process. ensure_tracked_repo runs the migration, and the
// migration asks for worktrees, so the flag also makes a nested call on the same thread return at
// once.
thread_local bool migration_attempted = false;

bool is_reserved(std::string_view name) {
    return std::ranges::find(kReservedNames, name) != kReservedNames.end();
}

// The agent id a legacy file name stands for, if any.
std::optional<std::string> agent_id_of(std::string_view name) {
    for (const std::string_view ending : kIdEndings) {
        // The first ending that fits decides, and no other is tried after it. "ab-memformat.xml"
        // has 16 bytes, less 14 for the ending, which leaves "ab"; "x.md.log" leaves "x.md", whose
        // dot the id pattern does not allow.
        if (name.ends_with(ending)) {
            std::string id(name.substr(0, name.size() - ending.size()));
            if (is_reserved(id) || !is_valid_id(id)) {
                return std::nullopt;
            }
            return id;
        }
    }
    return std::nullopt;
}

void remove_ghost_repository(const fs::path& tracked) {
    const fs::path ghost = tracked / ".git";
    std::error_code error;
    // The entry itself is examined, not what a link points to. One that is absent or cannot be
    // examined is left alone without a message.
    if (fs::symlink_status(ghost, error).type() == fs::file_type::not_found || error) {
        return;
    }
    // For a symbolic link this removes the link and leaves its target. A failure is only reported,
    // and the migration goes on.
    fs::remove_all(ghost, error);
    if (error) {
        console::write_line("WARNING: failed to remove ghost tracked/.git/ at " +
                            vornery::normalize_path(ghost) + ": " + error.message() +
                            " (continuing)");
        return;
    }
    console::write_line("tracked: removed Phase 23-era ghost .git/ at " +
                        vornery::normalize_path(ghost));
}

// The set gives each agent once, however many legacy files it has: "ab.log" and "ab.md" both yield
// "ab". The listing is finished before the first file is moved, so moves do not disturb the
// iteration.
std::expected<std::set<std::string>, TrackedError> collect_agent_ids(const fs::path& tracked) {
    std::error_code error;
    fs::directory_iterator it(tracked, error);
    if (error) {
        return std::unexpected(TrackedError::io(error));
    }
    std::set<std::string> ids;
    // Only a folder that cannot be opened is an error. If stepping through it fails later, the ids
    // found so far are still returned.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code type_error;
        const fs::file_type type = it->symlink_status(type_error).type();
        // Links are let through although they are not moved, so that planned_moves can warn about
        // them. Folders and other entries are dropped here without a message.
        if (type_error || (type != fs::file_type::regular && type != fs::file_type::symlink)) {
            continue;
        }
        const auto name = os_text::path_to_utf8(it->path().filename());
        if (!name) {
            continue;
        }
        if (std::optional<std::string> id = agent_id_of(*name)) {
            ids.insert(std::move(*id));
        }
    }
    return ids;
}

// to_name is a view into kLegacyFiles, whose literals live as long as the program, so a Move may
// be copied and kept freely.
struct Move {
    fs::path from;
    std::string_view to_name;
};

std::vector<Move> planned_moves(const fs::path& tracked, const std::string& id) {
    std::vector<Move> moves;
    for (const LegacyFile& file : kLegacyFiles) {
        const fs::path legacy = tracked / (id + std::string(file.suffix));
        std::error_code error;
        // exists follows links, so a missing file and a link to nothing are both passed over
        // silently. The status read next does not follow them, which is how a link to a real file
        // is recognised and refused.
        if (!fs::exists(legacy, error)) {
            continue;
        }
        const fs::file_status status = fs::symlink_status(legacy, error);
        if (error) {
            console::write_line("WARNING: cannot stat legacy file " +
                                os_text::path_to_utf8_lossy(legacy) + ": " + error.message());
        } else if (status.type() == fs::file_type::symlink) {
            console::write_line("WARNING: skipping symlinked legacy file " +
                                os_text::path_to_utf8_lossy(legacy));
        } else if (status.type() == fs::file_type::regular) {
            moves.push_back({legacy, file.worktree_name});
        } else {
            console::write_line("WARNING: skipping non-regular legacy file " +
                                os_text::path_to_utf8_lossy(legacy));
        }
    }
    return moves;
}

// Rename, or copy and delete where the rename is refused; true when the file
// reached its target.
bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // The rename replaces a file already at the target, and the copy below overwrites for the same
    // result. The copy is needed where a rename cannot work, such as between two file systems.
    fs::rename(from, to, error);
    if (!error) {
        return true;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) {
        console::write_line("WARNING: cannot migrate " + os_text::path_to_utf8_lossy(from) +
                            ": rename failed and copy failed (" + error.message() + ")");
        return false;
    }
    fs::remove(from, error);
    if (error) {
        console::write_line("WARNING: copied " + os_text::path_to_utf8_lossy(from) + " to " +
                            os_text::path_to_utf8_lossy(to) +
                            " but could not remove legacy: " + error.message());
    }
    // True even when the old file could not be deleted: the content is in the worktree and has to
    // be committed.
    return true;
}

std::string migration_message(const std::string& id, bool orphan_recovery) {
    std::string message =
        "migrate: " + id + " " + std::string(kMessageDash) + " import legacy flat layout";
    if (orphan_recovery) {
        message += " (orphan recovery)";
    }
    return message;
}

// True when the agent's files were moved and committed.
bool migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery) {
    // Planned before the worktree is asked for, so an agent with nothing to move does not get a
    // worktree for it. A failure to get the worktree likewise comes before any file has been
    // touched.
    const std::vector<Move> moves = planned_moves(tracked, id);
    if (moves.empty()) {
        return false;
    }
    const std::expected<fs::path, TrackedError> worktree = ensure_agent_worktree(id);
    if (!worktree) {
        console::write_line("WARNING: cannot create worktree for " + id + ": " +
                            to_string(worktree.error()) + " (skipping migration for this agent)");
        return false;
    }
    std::vector<std::string> moved;
    for (const Move& move : moves) {
        // Only names that arrived are collected, since that list is what gets committed. One file
        // that fails does not hold back the others.
        if (move_file(move.from, *worktree / move.to_name)) {
            moved.emplace_back(move.to_name);
        }
    }
    if (moved.empty()) {
        return false;
    }
    std::error_code error;
    // Seeding returns false both when the record is already there and when writing it fails. The
    // second test tells these apart, so "info.json" is listed only if it was just written or
    // exists.
    if (seed_tracked_agent_info(id) || fs::exists(vornery::agent_info_path(id), error)) {
        moved.emplace_back("info.json");
    }
    const std::expected<void, TrackedError> committed = commit_in_agent_worktree(
        id, moved, migration_message(id, orphan_recovery), kMigrationCommitLimit);
    if (!committed) {
        console::write_line("WARNING: migration commit failed for " + id + ": " +
                            to_string(committed.error()) +
                            " (files moved on disk but not committed)");
        // The files stay in the worktree and are not moved back; the agent is just not counted as
        // migrated.
        return false;
    }
    return true;
}

}  // namespace

// Returns how many agents were both moved and committed. The argument changes only the commit
// message: ensure_tracked_repo passes true when the repository already existed and false when it
// has just made it.
std::expected<std::size_t, TrackedError> migrate_legacy_layout(bool orphan_recovery) {
    if (migration_attempted) {
        return 0;
    }
    // Set before any work, so a run that fails is not repeated on this thread.
    migration_attempted = true;

    const fs::path tracked = vornery::psyche_dir();
    std::error_code error;
    // With no such folder there is nothing to migrate, which is a success with a count of 0.
    if (!fs::exists(tracked, error)) {
        return 0;
    }
    remove_ghost_repository(tracked);

    const std::expected<std::set<std::string>, TrackedError> ids = collect_agent_ids(tracked);
    if (!ids) {
        return std::unexpected(ids.error());
    }
    std::size_t migrated = 0;
    // Agents are handled one by one in the set's sorted order, and one that fails does not stop
    // those after it.
    for (const std::string& id : *ids) {
        if (migrate_agent(tracked, id, orphan_recovery)) {
            ++migrated;
        }
    }
    if (migrated > 0) {
        console::write_line("migrated " + std::to_string(migrated) + " agents to forked layout");
    }
    return migrated;
}

}  // namespace vorn::common::tracked
