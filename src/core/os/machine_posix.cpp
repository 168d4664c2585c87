// The machine's name and whether a process lives, on POSIX.
#include "core/os/machine.hpp"

#include <array>
#include <cerrno>
#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace vorn::common::machine {

std::string host_name() {
    // git's gc reads no more of a name than this either.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return std::string(name.data());
}

bool process_alive(std::int64_t pid) {
    if (pid <= 0 || static_cast<pid_t>(pid) != pid) {
        return false;
    }
    // EPERM: it lives, under another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace vorn::common::machine
