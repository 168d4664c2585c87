// Private helpers of the sync engine.
#include "core/sync/sync_detail.hpp"

#include "core/base/text.hpp"
#include "core/sync/sync.hpp"

#include <utility>

namespace vorn::common::sync::detail {

// Runs git in one worktree and turns what it prints into values or a GitError for the sync steps.
// Worktree::local hands back a raw run and as_outcome judges its exit code; read_tree and
// write_tree are built on that pair. Path lists travel NUL-separated in both directions, so a name
// holding a newline or a tab survives.
fs::path common_dir_of(const fs::path& worktree) {
    const auto gitdirs = git::linked_gitdirs(worktree);
    return git::common_dir(gitdirs.empty() ? worktree / ".git" : gitdirs.front());
}

std::expected<Worktree, git::GitError> Worktree::at(const fs::path& path) {
    auto steps = git::Git::in(path, git::kStepLimit);
    if (!steps) {
        return std::unexpected(std::move(steps.error()));
    }
    return Worktree(path, *steps);
}

Outcome Worktree::step(std::vector<std::string> args) const {
    return steps_.run(std::move(args));
}

Outcome Worktree::local_step(std::vector<std::string> args) const {
    return local_.run(std::move(args));
}

RawOutcome Worktree::local(std::vector<std::string> args,
                           std::optional<std::string_view> input) const {
    // Literal pathspecs make a file name such as "*.txt" stand for itself alone, not for a
    // pattern.
    return local_.with_literal_pathspecs().raw(std::move(args), input);
}

Outcome as_outcome(RawOutcome raw) {
    if (!raw) {
        return std::unexpected(std::move(raw.error()));
    }
    if (!raw->success()) {
        return std::unexpected(git::GitError::failed(text::decode_lossy(raw->err)));
    }
    // Left untrimmed, since whitespace in a "-z" listing may belong to a path.
    return std::move(raw->out);
}

std::string step_text(const Outcome& outcome) {
    return outcome ? "ok" : failure_reason(outcome.error());
}

std::string nul_separated(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        joined.append(path).push_back('\0');
    }
    return joined;
}

std::expected<std::vector<TreeEntry>, git::GitError> read_tree(const Worktree& wt,
                                                               const std::string& treeish,
                                                               TreeDepth depth) {
    auto listed =
        as_outcome(depth == TreeDepth::Top     ? wt.local({"ls-tree", "-z", treeish})
                   : depth == TreeDepth::Files ? wt.local({"ls-tree", "-r", "-z", treeish})
                                               : wt.local({"ls-tree", "-r", "-t", "-z", treeish}));
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<TreeEntry> entries;
    for (const auto& record : text::nul_separated_names(*listed)) {
        // In "100644 blob 3f2a\ta b.txt" the spaces are at 6 and 11 and the tab at 16. The first
        // tab ends the header, so later tabs and spaces stay in the path; a second space beyond
        // the tab means a malformed header, and the record is skipped.
        const auto tab = record.find('\t');
        const auto first_space = record.find(' ');
        const auto second_space = record.find(' ', first_space + 1);
        if (tab == std::string::npos || second_space == std::string::npos || second_space > tab) {
            continue;
        }
        entries.push_back({record.substr(0, first_space),
                           record.substr(first_space + 1, second_space - first_space - 1),
                           record.substr(second_space + 1, tab - second_space - 1),
                           record.substr(tab + 1)});
    }
    return entries;
}

Outcome write_tree(const Worktree& wt, const std::vector<TreeEntry>& entries) {
    std::string input;
    for (const auto& entry : entries) {
        input.append(entry.mode).append(1, ' ').append(entry.type).append(1, ' ');
        input.append(entry.object).append(1, '\t').append(entry.path).append(1, '\0');
    }
    // mktree sorts the entries itself, so a renamed entry may keep its old position.
    auto made = as_outcome(wt.local({"mktree", "-z", "--missing"}, input));
    if (!made) {
        return made;
    }
    // Without the trim, git's final newline would end up in the object id that callers pass on.
    return std::string(text::trim(*made));
}

bool meets(const PathSet& paths, std::string_view path) {
    if (paths.contains(path)) {
        return true;
    }
    // For "a/b/c" this tries "a", then "a/b".
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        if (paths.contains(path.substr(0, slash))) {
            return true;
        }
    }
    // The slash keeps "a" from matching "a.txt" or "ab". Names under "a/" sort together, so the
    // first one not below "a/" settles it.
    const std::string folder = std::string(path) + '/';
    const auto inside = paths.lower_bound(folder);
    return inside != paths.end() && inside->starts_with(folder);
}

}  // namespace vorn::common::sync::detail
