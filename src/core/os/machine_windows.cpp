// The machine's name and whether a process lives, on Windows.
#include "core/os/machine.hpp"

#include <array>

#include <windows.h>

namespace vorn::common::machine {

std::string host_name() {
    // What git for Windows' gethostname() gives, in the code page it writes.
    std::array<char, 256> name{};
    DWORD size = static_cast<DWORD>(name.size());
    if (GetComputerNameExA(ComputerNameDnsHostname, name.data(), &size) == 0) {
        return {};
    }
    return std::string(name.data(), size);
}

bool process_alive(std::int64_t pid) {
    if (pid <= 0 || pid > MAXDWORD) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // No such process; one that exists but is closed to us lives.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD exit_code = 0;
    const bool alive = GetExitCodeProcess(process, &exit_code) != 0 && exit_code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

}  // namespace vorn::common::machine
