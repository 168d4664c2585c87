// Private: the one way the library speaks: a warning ("WARNING: ...") or a progress note
// ("tracked: ..."), one line on standard error. Everything else is the program's.
#pragma once

#include <string_view>

namespace vorn::common::console {

// Writes `line` and a line feed; a write that fails changes nothing.
void write_line(std::string_view line);

}  // namespace vorn::common::console
