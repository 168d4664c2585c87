// Shared pieces of the sync engine's tests: settings shortcuts, real repositories
// with a local bare "origin", and a fake git that logs and passes through.
#pragma once

#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/sync/sync.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::common::vornery {

// Readable failure messages for whole-record comparisons.
inline void PrintTo(const SyncSettings& s, std::ostream* out) {
    const auto opt = [](const std::optional<std::string>& v) {
        return v ? "\"" + *v + "\"" : std::string("null");
    };
    *out << "{state=" << to_string(s.state) << " remote_url=" << opt(s.remote_url)
         << " last_prompted_ts=" << opt(s.last_prompted_ts)
         << " remind_after_ts=" << opt(s.remind_after_ts) << " acked_ts=" << opt(s.acked_ts)
         << " consecutive_failures=" << s.consecutive_failures
         << " recovered_aborts=" << s.recovered_aborts
         << " last_failure_ts=" << opt(s.last_failure_ts)
         << " last_failure_reason=" << opt(s.last_failure_reason)
         << " next_retry_after_ts=" << opt(s.next_retry_after_ts) << "}";
}

}  // namespace vorn::common::vornery

namespace vorn::test::sync_fixture {

namespace vornery = common::vornery;
using common::vornery::SyncSettings;
using common::vornery::SyncState;

inline constexpr std::string_view kBranch = "a-tovik";

inline void save(const SyncSettings& settings) {
    ASSERT_TRUE(vornery::save_sync_settings(settings).has_value());
}

inline SyncSettings enabled(std::optional<std::string> remote_url) {
    SyncSettings settings;
    settings.state = SyncState::Enabled;
    settings.remote_url = std::move(remote_url);
    return settings;
}

inline bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A bare repository that serves as the remote.
inline fs::path make_origin(const fs::path& root) {
    const auto origin = root / "origin.git";
    git_ok(root, {"init", "-q", "--bare", origin.string()});
    return origin;
}

inline void commit_file(const fs::path& worktree, std::string_view name, std::string_view contents,
                        std::string_view subject) {
    write_file(worktree / name, contents);
    git_ok(worktree, {"add", name});
    git_ok(worktree, {"commit", "-q", "-m", subject});
}

// A repository on the agent branch with one commit "base" holding f.txt.
inline fs::path make_worktree(const fs::path& root, std::string_view name) {
    const auto worktree = root / name;
    git_ok(root, {"init", "-q", worktree.string()});
    git_ok(worktree, {"checkout", "-q", "-b", kBranch});
    commit_file(worktree, "f.txt", "base\n", "base");
    return worktree;
}

// A repository wired to `origin` that starts from the remote's agent branch.
inline fs::path clone_branch(const fs::path& root, std::string_view name) {
    const auto worktree = root / name;
    git_ok(root, {"init", "-q", worktree.string()});
    common::sync::ensure_origin_remote(worktree);
    git_ok(worktree, {"fetch", "-q", "origin", kBranch});
    git_ok(worktree, {"checkout", "-q", "-b", kBranch, "origin/" + std::string(kBranch)});
    return worktree;
}

// Subjects of a branch, newest first, one per line.
inline std::string subjects(const fs::path& repo, std::string_view rev) {
    return git_ok(repo, {"log", "--format=%s", rev});
}

}  // namespace vorn::test::sync_fixture
