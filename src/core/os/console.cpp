// Lines on standard error, written whole.
#include "core/os/console.hpp"

#include <cstdio>
#include <string>

namespace vorn::common::console {

void write_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    static_cast<void>(std::fwrite(out.data(), 1, out.size(), stderr));
    static_cast<void>(std::fflush(stderr));
}

}  // namespace vorn::common::console
