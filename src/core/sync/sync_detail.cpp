// Private helpers of the sync engine.
#include "core/sync/sync_detail.hpp"

#include "core/os/os_text.hpp"

#include <utility>

namespace vorn::common::sync::detail {

std::expected<std::string, git::GitError> dir_argument(const fs::path& dir) {
    auto text = os_text::path_to_argument(dir);
    if (!text) {
        return std::unexpected(git::GitError::io(text.error()));
    }
    return std::move(*text);
}

}  // namespace vorn::common::sync::detail
