// Private helpers of the sync engine.
#include "common/sync_detail.hpp"

#include "common/text.hpp"

#include <string>

namespace vorn::common::sync::detail {

fs::path text_path(const std::string& utf8) {
    const std::u8string units(utf8.begin(), utf8.end());
    return fs::path(units);
}

}  // namespace vorn::common::sync::detail
