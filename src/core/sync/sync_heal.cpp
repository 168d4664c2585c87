// Healing fetched history: a commit on top of upstream that gives every path no
// Windows machine can check out (or that differs from another only in letter case
// or Unicode normalization) a name every platform holds. It is made from git's
// objects alone: nothing is checked out, so no safety setting of git's needs to
// be turned off, and the rebase then replays the local commits onto it.
#include "core/base/portable_path.hpp"
#include "core/base/text.hpp"
#include "core/git/stamp.hpp"
#include "core/sync/sync.hpp"
#include "core/sync/sync_detail.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::common::sync::detail {

namespace {

// Each folder's entries, by the folder's path ("" for the top); an entry's path
// is its name in the folder.
using Folders = std::map<std::string, std::vector<TreeEntry>, std::less<>>;

Folders folders_of(std::vector<TreeEntry> entries) {
    Folders folders;
    for (auto& entry : entries) {
        const auto slash = entry.path.rfind('/');
        auto folder = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
        if (slash != std::string::npos) {
            entry.path.erase(0, slash + 1);
        }
        folders[std::move(folder)].push_back(std::move(entry));
    }
    return folders;
}

std::string joined(std::string_view folder, std::string_view name) {
    return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

using HealedTree = std::expected<std::optional<std::string>, git::GitError>;

// The new tree of the folder at `from` in upstream, which is to be at `to`: made
// only when something in it is renamed, and nullopt when it stays as it is. Each
// rename is added to `renamed`.
HealedTree healed_tree(const Worktree& wt, const Folders& folders, const std::string& from,
                       const std::string& to, std::vector<Renamed>& renamed) {
    const auto found = folders.find(from);
    if (found == folders.end()) {
        return std::nullopt;
    }
    auto entries = found->second;
    std::vector<portable_path::Entry> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) {
        names.push_back({entry.path, entry.type == "tree"});
    }
    const auto portable = portable_path::portable_names(names);
    bool changed = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& entry = entries[i];
        const auto old_path = joined(from, entry.path);
        const auto new_path = joined(to, portable[i]);
        if (portable[i] != entry.path) {
            renamed.push_back({old_path, new_path});
            entry.path = portable[i];
            changed = true;
        }
        if (entry.type == "tree") {
            auto inner = healed_tree(wt, folders, old_path, new_path, renamed);
            if (!inner) {
                return inner;
            }
            if (*inner) {
                entry.object = std::move(**inner);
                changed = true;
            }
        }
    }
    if (!changed) {
        return std::nullopt;
    }
    auto tree = write_tree(wt, entries);
    if (!tree) {
        return std::unexpected(std::move(tree.error()));
    }
    return std::move(*tree);
}

std::string heal_message(const std::vector<Renamed>& renamed) {
    std::string message = "sync: rename what not every platform can hold\n\n";
    for (const auto& [from, to] : renamed) {
        message.append(text::quoted(from)).append(" -> ").append(text::quoted(to)).append("\n");
    }
    return message + "\n" + git::MachineStamp{.machine = git::machine_name()}.render(true) + "\n";
}

}  // namespace

std::string heal_upstream(const Worktree& wt, const std::string& upstream, SyncSteps& steps) {
    // Only a path that the history brings in can need a new name, and most syncs
    // bring none; without a merge base every path is looked at.
    const auto added = as_outcome(wt.local({"diff", "--name-only", "--no-renames",
                                            "--diff-filter=A", "-z", "HEAD..." + upstream, "--"}));
    if (added && added->empty()) {
        return upstream;
    }
    // A new path may meet an old one in another letter case: the whole tree counts.
    auto listing = read_tree(wt, upstream, TreeDepth::FilesAndFolders);
    if (!listing) {
        steps.heal = failure_reason(listing.error());
        return upstream;
    }
    std::vector<Renamed> renamed;
    const auto tree = healed_tree(wt, folders_of(std::move(*listing)), "", "", renamed);
    if (!tree || !*tree) {
        if (!tree) {
            steps.heal = failure_reason(tree.error());
        }
        return upstream;
    }
    const auto commit = as_outcome(
        wt.local({"commit-tree", **tree, "-p", upstream, "-F", "-"}, heal_message(renamed)));
    if (!commit) {
        steps.heal = failure_reason(commit.error());
        return upstream;
    }
    steps.heal = "ok";
    steps.healed = {std::string(text::trim(*commit)), std::move(renamed)};
    return steps.healed.commit;
}

}  // namespace vorn::common::sync::detail
