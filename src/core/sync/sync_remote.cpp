// Wiring the sync remote "origin" into the store, which every worktree shares.
#include "core/base/text.hpp"
#include "core/home/settings.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::common::sync {

namespace {

// Compares whole trimmed lines, so a remote named "origin2" or "my-origin" does not count as a
// match. An empty listing gives false.
bool lists_origin(std::string_view listing) {
    while (!listing.empty()) {
        const auto line = text::first_line(listing);
        if (text::trim(line) == "origin") {
            return true;
        }
        // Skips the line and its newline. The last line may have no newline: with "origin2" left,
        // size() + 1 is 8 but only 7 characters remain, and remove_prefix past the end is
        // undefined, hence the min.
        listing.remove_prefix(std::min(listing.size(), line.size() + 1));
    }
    return false;
}

// Git keeps the mode of the file it rewrites, so once owner-only it stays so.
void keep_config_private(const fs::path& seed, const std::string& url) {
#ifndef _WIN32
    if (text::redact_url_secrets(url) == url) {
        return;  // no secret in it
    }
    std::error_code error;
    const auto config = seed / "config";
    const auto status = fs::status(config, error);
    if (error || !fs::is_regular_file(status)) {
        return;
    }
    constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;
    if ((status.permissions() & kOthers) != fs::perms::none) {
        fs::permissions(config, kOthers, fs::perm_options::remove, error);
    }
#else
    static_cast<void>(seed);
    static_cast<void>(url);
#endif
}

}  // namespace

void ensure_origin_remote(const fs::path& worktree) {
    const auto settings = vornery::load_sync_settings();
    if (settings.state != vornery::SyncState::Enabled || !settings.remote_url) {
        return;
    }
    const auto git = git::Git::in(worktree, git::kReadLimit);
    if (!git) {
        return;
    }
    const auto seed = vornery::Home::from_environment().seed();
    const auto listing = git->run({"remote"});
    if (listing && lists_origin(*listing)) {
        keep_config_private(seed, *settings.remote_url);
        return;
    }
    // The URL comes from a file the user edits: "--" keeps one that begins with
    // "-" from being read as an option.
    if (git->run({"remote", "add", "--", "origin", *settings.remote_url})) {
        keep_config_private(seed, *settings.remote_url);
    }
}

std::expected<std::optional<std::string>, git::GitError> point_origin_at(const std::string& url) {
    const auto seed = vornery::Home::from_environment().seed();
    std::error_code error;
    if (!fs::exists(seed / "HEAD", error)) {
        return std::nullopt;
    }
    const auto git = git::Git::in(seed, git::kReadLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    const auto listing = git->run({"remote"});
    if (!listing) {
        return std::unexpected(listing.error());
    }
    std::optional<std::string> previous;
    if (lists_origin(*listing)) {
        auto current = git->run({"remote", "get-url", "--", "origin"});
        if (!current) {
            return std::unexpected(current.error());
        }
        previous = std::move(*current);
    }
    if (previous != url) {
        const auto changed = previous ? git->run({"remote", "set-url", "--", "origin", url})
                                      : git->run({"remote", "add", "--", "origin", url});
        if (!changed) {
            return std::unexpected(changed.error());
        }
    }
    keep_config_private(seed, url);
    return previous;
}

std::expected<void, git::GitError> reach_remote(const vornery::Home& home, const std::string& url) {
    std::error_code error;
    const auto where = fs::exists(home.seed() / "HEAD", error) ? home.seed() : home.root();
    const auto git = git::Git::in(where, kReachLimit);
    if (!git) {
        return std::unexpected(git.error());
    }
    // One ref asked for by name: a remote with many branches sends no list of them
    // all. "--" keeps a URL that begins with "-" from being read as an option.
    if (auto answered = git->run({"ls-remote", "--heads", "--", url, "HEAD"}); !answered) {
        return std::unexpected(answered.error());
    }
    return {};
}

}  // namespace vorn::common::sync
