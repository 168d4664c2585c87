// Windows file locks: LockFileEx on one byte far past the end of the file, so that
// the holder's id at its start stays readable to a waiter.
#include "core/os/file_lock.hpp"

#include <cstdint>
#include <string>

#include <windows.h>

namespace vorn::common::file_lock {

namespace {

constexpr DWORD kLockOffsetHigh = 1;  // the byte at 4 GiB: never part of the file's text

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

OVERLAPPED lock_region() {
    OVERLAPPED region{};
    region.OffsetHigh = kLockOffsetHigh;
    return region;
}

}  // namespace

std::expected<FileLock::Handle, std::error_code> FileLock::open_file(const fs::path& path) {
    // Not inheritable: a git started meanwhile must not keep the lock alive.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error());
    }
    return reinterpret_cast<Handle>(file);
}

std::expected<bool, std::error_code> FileLock::try_lock(Handle handle) {
    OVERLAPPED region = lock_region();
    if (::LockFileEx(native(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &region)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return false;
    }
    return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

void FileLock::write_holder(Handle handle) {
    // A fixed width, so that a shorter id never leaves digits of a longer one behind.
    std::string text = std::to_string(::GetCurrentProcessId());
    text.resize(22, ' ');
    text += '\n';
    OVERLAPPED at_start{};
    DWORD written = 0;
    (void)::WriteFile(native(handle), text.data(), static_cast<DWORD>(text.size()), &written,
                      &at_start);
}

void FileLock::close(Handle handle) {
    // Closing alone lets go only when the system gets round to it.
    OVERLAPPED region = lock_region();
    (void)::UnlockFileEx(native(handle), 0, 1, 0, &region);
    (void)::CloseHandle(native(handle));
}

}  // namespace vorn::common::file_lock
