// Private helpers of the sync engine.
#include "common/sync_detail.hpp"

#include "common/text.hpp"

#include <string>

namespace vorn::common::sync::detail {

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    // UTF-16 with lone surrogates replaced; fs::path::u8string would throw on them.
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto unit = static_cast<char32_t>(wide[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
            const auto low = static_cast<char32_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        const bool lone_surrogate = unit >= 0xD800 && unit <= 0xDFFF;
        text::append_utf8(out, lone_surrogate ? char32_t{0xFFFD} : unit);
    }
    return out;
#else
    return text::decode_lossy(path.native());
#endif
}

fs::path text_path(const std::string& utf8) {
    const std::u8string units(utf8.begin(), utf8.end());
    return fs::path(units);
}

}  // namespace vorn::common::sync::detail
