// The `.git` file reader of the rebase recovery, over a file of any content: it
// never crashes and answers as a plain reading of the file's "gitdir:" lines does.
// Relative paths resolve against the worktree, where fixed directories with and
// without rebase state wait to be named.
#include "core/base/text.hpp"
#include "core/sync/sync.hpp"
#include "fuzz/fuzz_support.hpp"
#include "support/kit.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using vorn::fuzz::require;

struct Scene {
    vorn::test::TempDir root{"fuzz-gitdir"};
    fs::path worktree = root / "wt";

    Scene() {
        fs::create_directories(worktree / "merge" / "rebase-merge");
        fs::create_directories(worktree / "apply");
        std::ofstream(worktree / "apply" / "rebase-apply") << "";
        fs::create_directories(worktree / "plain");
        fs::create_directories(root / "outside" / "rebase-merge");
    }
};

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error)) && !error;
}

bool names_rebase(const fs::path& worktree, std::string_view written) {
    // A path holds no NUL: such a line names nothing.
    if (written.empty() || written.find('\0') != std::string_view::npos) {
        return false;
    }
    fs::path dir{std::string(written)};
    if (!dir.is_absolute()) {
        dir = worktree / dir;
    }
    return entry_exists(dir / "rebase-merge") || entry_exists(dir / "rebase-apply");
}

bool expected_answer(const fs::path& worktree, std::string_view contents) {
    if (!vorn::common::text::is_valid_utf8(contents)) {
        return false;
    }
    constexpr std::string_view kPrefix = "gitdir:";
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
        line = vorn::common::text::trim(line);
        if (line.substr(0, kPrefix.size()) == kPrefix &&
            names_rebase(worktree, vorn::common::text::trim(line.substr(kPrefix.size())))) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scene scene;
    const std::string_view contents = vorn::fuzz::as_text(data, size);
    {
        std::ofstream file(scene.worktree / ".git", std::ios::binary | std::ios::trunc);
        file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        require(file.good(), "the .git file is written");
    }
    const bool answer = vorn::common::sync::gitdir_rebase_in_progress(scene.worktree);
    require(answer == expected_answer(scene.worktree, contents),
            "the answer is that of the file's gitdir lines");
    return 0;
}
