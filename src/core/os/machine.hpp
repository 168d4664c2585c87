// Private: this machine, its names and whether one of its processes lives. The POSIX and
// Windows halves live side by side (machine_posix.cpp, machine_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace vorn::common::machine {

// Two names, as each must match its writer: vorn's stamps and records, git's gc.pid.

// For the stamps and records: COMPUTERNAME, else what the `hostname` program on the
// executable search path prints, else "unknown".
[[nodiscard]] std::string machine_name();

// This machine's name as git writes it into gc.pid; empty when unknown.
[[nodiscard]] std::string host_name();
// False once no process has the id; one that cannot be looked at counts as alive.
[[nodiscard]] bool process_alive(std::int64_t pid);

}  // namespace vorn::common::machine
