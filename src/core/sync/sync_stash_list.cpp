// The stash list that every worktree of the store shares: its lock, and reading
// it without a git run where its log is a file.
#include "core/base/text.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_io.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::sync {

namespace {

using text::split;

std::expected<std::string, git::GitError> git_read(const fs::path& dir,
                                                   std::vector<std::string> args) {
    const auto git = git::Git::in(dir, git::kReadLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    return git->run(std::move(args));
}

// `rev-parse --verify --quiet` answers a missing object with exit 1 and no words.
std::expected<bool, git::GitError> object_exists(const fs::path& dir, const std::string& name) {
    const auto found = git_read(dir, {"rev-parse", "--verify", "--quiet", name});
    if (found) {
        return true;
    }
    if (found.error().kind() == git::GitError::Kind::Failed &&
        found.error().stderr_text().empty()) {
        return false;
    }
    return std::unexpected(found.error());
}

}  // namespace

std::expected<file_lock::FileLock, file_lock::LockFailure> lock_stash_list() {
    return file_lock::FileLock::acquire(vornery::Home::from_environment().lock("stash"),
                                        kStashListWait);
}

std::expected<std::vector<StashRecord>, git::GitError> stash_records(const fs::path& common) {
    std::vector<StashRecord> records;
    std::error_code error;
    // Refs kept in a table have no reflog files: git reads those.
    if (fs::exists(common / "reftable", error)) {
        const auto exists = object_exists(common, "refs/stash");
        if (!exists) {
            return std::unexpected(exists.error());
        }
        if (!*exists) {
            return records;
        }
        // Reflog subjects are single lines, and the unit separator is in none.
        const auto listing =
            git_read(common, {"log", "-g", "--format=%H%x1f%gs", "refs/stash", "--"});
        if (!listing) {
            return std::unexpected(listing.error());
        }
        for (const auto line : split(*listing, '\n')) {
            const auto fields = split(line, '\x1f');
            if (!fields.empty()) {
                records.push_back({records.size(), std::string(fields[0]),
                                   fields.size() > 1 ? std::string(fields[1]) : std::string()});
            }
        }
        return records;
    }
    auto bytes = file_io::read_bytes(common / "logs" / "refs" / "stash");
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return records;
        }
        return std::unexpected(git::GitError::io(bytes.error()));
    }
    // "<old> <new> <name> <<email>> <seconds> <zone>\t<subject>", oldest first.
    const auto text = text::decode_lossy(*bytes);
    for (const auto line : split(text, '\n')) {
        const auto words = split(line.substr(0, line.find('\t')), ' ');
        const auto tab = line.find('\t');
        if (words.size() < 2 || words[1].empty() ||
            words[1].find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            continue;
        }
        records.push_back(
            {0, std::string(words[1]),
             tab == std::string_view::npos ? std::string() : std::string(line.substr(tab + 1))});
    }
    std::ranges::reverse(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].index = i;
    }
    return records;
}

}  // namespace vorn::common::sync
