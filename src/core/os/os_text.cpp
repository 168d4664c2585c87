// The halves of os_text that both platforms share.
#include "core/os/os_text.hpp"

#include "core/base/text.hpp"

namespace vorn::common::os_text {

fs::path path_from_utf8_lossy(std::string_view utf8) {
    // Valid by construction, so the exact conversion cannot fail.
    return *path_from_utf8(text::decode_lossy(utf8));
}

std::optional<fs::path> user_home() {
#ifdef _WIN32
    constexpr std::string_view kVariable = "USERPROFILE";
#else
    constexpr std::string_view kVariable = "HOME";
#endif
    const auto home = getenv_utf8(kVariable);
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return *path_from_utf8(*home);
}

}  // namespace vorn::common::os_text
