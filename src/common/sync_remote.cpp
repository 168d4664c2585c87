// Wiring the sync remote "origin" into a worktree.
#include "common/sync.hpp"
#include "common/sync_detail.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::common::sync {

namespace {

bool lists_origin(std::string_view listing) {
    while (!listing.empty()) {
        const auto line = text::first_line(listing);
        if (text::trim(line) == "origin") {
            return true;
        }
        listing.remove_prefix(std::min(listing.size(), line.size() + 1));
    }
    return false;
}

}  // namespace

void ensure_origin_remote(const fs::path& worktree) {
    const auto settings = vornery::load_sync_settings();
    if (settings.state != vornery::SyncState::Enabled || !settings.remote_url) {
        return;
    }
    const auto dir = detail::path_text(worktree);
    const std::array<std::string, 3> list_args{"-C", dir, "remote"};
    const auto listing = git::run_git(list_args, std::nullopt, detail::kShortLimit);
    if (listing && lists_origin(*listing)) {
        return;
    }
    // The URL comes from a file the user edits: "--" keeps one that begins with
    // "-" from being read as an option.
    const std::array<std::string, 7> add_args{
        "-C", dir, "remote", "add", "--", "origin", *settings.remote_url};
    (void)git::run_git(add_args, std::nullopt, detail::kShortLimit);
}

}  // namespace vorn::common::sync
