// The half of the machine module that both platforms share.
#include "core/os/machine.hpp"

#include "core/base/text.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"

#include <optional>

namespace vorn::common::machine {

// Tries each source in turn, moving on when one fails or yields an empty name, so callers never
// get an empty string.
std::string machine_name() {
    if (auto name = os_text::getenv_utf8("COMPUTERNAME"); name && !name->empty()) {
        return *name;
    }
    const process::Command hostname{.program = "hostname", .capture_stderr = false};
    if (auto result = process::run(hostname, std::nullopt); result && result->output.success()) {
        // Trimming drops the line end the program prints, so "box\n" becomes "box" and blank
        // output falls through to the fixed name.
        auto name = std::string(text::trim(text::decode_lossy(result->output.out)));
        if (!name.empty()) {
            return name;
        }
    }
    return "unknown";
}

}  // namespace vorn::common::machine
