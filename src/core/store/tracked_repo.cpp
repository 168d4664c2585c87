// The tracked repository: a bare repository whose seed commit has the same id on
// every machine, so that branches made anywhere share one root.
#include "core/git/git.hpp"
#include "core/home/vornery.hpp"
#include "core/os/console.hpp"
#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"
#include "core/store/tracked.hpp"
#include "core/store/tracked_detail.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::common::tracked {

namespace {

constexpr std::string_view kSeedMessage = "init: tracked seed";
constexpr std::string_view kSeedDate = "1970-01-01T00:00:00Z";

// First in rank of every attributes file and shared by every worktree: neither
// the .gitattributes that come with files from other machines nor the user's own
// can have a file converted, filtered or re-encoded on its way in or out, nor
// merged by a program of theirs. Never "-merge" or "binary": a sync's rebase
// merges text hunk by hunk.
constexpr std::string_view kStoreAttributes =
    "# The store's own, rewritten whenever it differs: every file goes in and out\n"
    "# byte for byte and merges as text.\n"
    "* -text -filter -ident -working-tree-encoding merge\n";

// Only HEAD is looked at; any entry of that name will do.
bool repository_exists(const fs::path& repo) {
    std::error_code error;
    return fs::exists(fs::symlink_status(repo / "HEAD", error));
}

// Fixed identity and dates keep the commit id the same on every machine; git runs
// without a limit here because nothing can be built on a repository without it.
std::expected<std::string, TrackedError> seed_commit(const git::Git& repo,
                                                     const std::string& tree) {
    const auto commit = repo.with_no_limit()
                            .with_variables({{"GIT_AUTHOR_NAME", std::string(kCommitName)},
                                             {"GIT_AUTHOR_EMAIL", std::string(kCommitEmail)},
                                             {"GIT_COMMITTER_NAME", std::string(kCommitName)},
                                             {"GIT_COMMITTER_EMAIL", std::string(kCommitEmail)},
                                             {"GIT_COMMITTER_DATE", std::string(kSeedDate)},
                                             {"GIT_AUTHOR_DATE", std::string(kSeedDate)}})
                            .run({"commit-tree", tree, "-m", std::string(kSeedMessage)});
    if (commit) {
        return *commit;
    }
    switch (commit.error().kind()) {
        case git::GitError::Kind::Failed:
            return std::unexpected(TrackedError::git_failed(commit.error().stderr_text()));
        // A git that could not be started is this step's I/O error: no such program.
        case git::GitError::Kind::Unavailable:
            return std::unexpected(
                TrackedError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
        case git::GitError::Kind::TimedOut:
        case git::GitError::Kind::Io:
            break;
    }
    return std::unexpected(TrackedError::from(commit.error()));
}

// A store made before it gets it on its next ensure. Never fails the ensure: the
// store's git settings keep the user's own attributes out already. The
// repository's own configuration says what the store's settings say of links, so
// that a plain git in a worktree sees one as the store wrote it.
void ensure_store_attributes(const fs::path& repo) {
    const fs::path path = repo / "info" / "attributes";
    if (const auto current = file_io::read_bytes(path); current && *current == kStoreAttributes) {
        return;
    }
    // A folder that only looks like a repository is left as it is.
    std::error_code error;
    if (!fs::is_regular_file(repo / "config", error)) {
        return;
    }
    fs::create_directories(path.parent_path(), error);
    // Several processes may ensure an old store at once: each writes a file of its
    // own and renames it into place.
    if (auto written = file_io::replace_file(
            path, kStoreAttributes, {.new_file_perms = std::nullopt, .follow_links = false});
        !written) {
        error = written.error();
    }
    if (error) {
        console::write_line("WARNING: cannot write " + os_text::path_to_utf8_lossy(path) + ": " +
                            error.message() + " (continuing)");
        return;
    }
    // The file itself, whatever repository git would find from there.
    if (auto config = os_text::path_to_argument(repo / "config")) {
        const std::vector<std::string> args{"config", "--file", std::move(*config), "core.symlinks",
                                            "false"};
        (void)git::run_git(args, std::nullopt, detail::kSetupLimit);
    }
}

// A whole repository at `path`: its settings, the store's attributes, the seed branch.
std::expected<void, TrackedError> initialize_repository(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        return std::unexpected(TrackedError::io(error));
    }
    const auto repo = detail::git_in(path, detail::kSetupLimit);
    if (!repo) {
        return std::unexpected(repo.error());
    }
    // No template: the user's would bring hooks, excludes or configuration.
    const std::vector<std::string> init{"init", "--bare", "--template=", repo->dir()};
    if (auto made = git::run_git(init, std::nullopt, detail::kSetupLimit); !made) {
        return std::unexpected(TrackedError::from(made.error()));
    }
    for (auto args : {std::vector<std::string>{"config", "gc.worktreePruneExpire", "never"},
                      std::vector<std::string>{"config", "core.autocrlf", "false"},
                      std::vector<std::string>{"config", "core.eol", "lf"}}) {
        if (auto step = detail::run_in(*repo, std::move(args)); !step) {
            return std::unexpected(std::move(step.error()));
        }
    }
    ensure_store_attributes(path);
    return detail::ensure_seed_branch(*repo);
}

// Made whole beside its place and renamed into it, so that no process ever finds
// a repository half made: processes started at once on a fresh home each make
// one, and the first rename wins.
std::expected<void, TrackedError> create_repository(const fs::path& path) {
    const fs::path draft = file_io::private_temp_path(path);
    const auto made = initialize_repository(draft);
    std::error_code error;
    if (made) {
        fs::rename(draft, path, error);
        // An empty folder in its place, left by a creator stopped early, gives way.
        if (error && !repository_exists(path) && fs::remove(path, error)) {
            fs::rename(draft, path, error);
        }
    }
    std::error_code ignored;
    fs::remove_all(draft, ignored);
    if (repository_exists(path)) {
        return {};
    }
    if (!made || !error) {
        return made;
    }
    // A folder of other files there becomes the repository in place, its files kept.
    if (fs::is_directory(path, ignored)) {
        return initialize_repository(path);
    }
    return std::unexpected(TrackedError::io(error));
}

}  // namespace

namespace detail {

std::expected<void, TrackedError> ensure_seed_branch(const git::Git& repo) {
    // The tree id alone, output being trimmed. Written (-w), or the seed commit
    // would name a tree the repository lacks and fsck fail.
    auto tree = run_in(repo, {"hash-object", "-w", "-t", "tree", "--stdin"}, "");
    if (!tree) {
        return std::unexpected(std::move(tree.error()));
    }
    auto commit = seed_commit(repo, *tree);
    if (!commit) {
        return std::unexpected(std::move(commit.error()));
    }
    // Processes that make it at once write the same commit id.
    if (auto main = run_in(repo, {"update-ref", "refs/heads/main", *commit}); !main) {
        return std::unexpected(std::move(main.error()));
    }
    if (auto head = run_in(repo, {"symbolic-ref", "HEAD", "refs/heads/main"}); !head) {
        return std::unexpected(std::move(head.error()));
    }
    return {};
}

bool has_seed_branch(const git::Git& repo) {
    return repo.run({"rev-parse", "--verify", "--quiet", "refs/heads/main^{commit}"}).has_value();
}

}  // namespace detail

std::expected<fs::path, TrackedError> ensure_tracked_repo(const vornery::Home& home) {
    vornery::make_folder(home, vornery::Folder::Store);
    const fs::path repo = home.seed();
    if (repository_exists(repo)) {
        ensure_store_attributes(repo);
        (void)migrate_legacy_layout(true);
        return repo;
    }
    if (auto created = create_repository(repo); !created) {
        return std::unexpected(std::move(created.error()));
    }
    (void)migrate_legacy_layout(false);
    return repo;
}

std::expected<fs::path, TrackedError> ensure_tracked_repo() {
    return ensure_tracked_repo(vornery::Home::from_environment());
}

}  // namespace vorn::common::tracked
