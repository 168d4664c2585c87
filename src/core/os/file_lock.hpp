// An exclusive lock on a file, shared by every process and thread of the machine.
// The kernel drops it when its holder dies, so a crash never leaves it held. POSIX
// and Windows implementations live side by side (file_lock_posix.cpp,
// file_lock_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace vorn::common::file_lock {

namespace fs = std::filesystem;

// Why a lock was not taken.
struct LockFailure {
    // std::errc::resource_unavailable_try_again while someone else held it for the
    // whole wait; otherwise the system's reason (the file could not be opened).
    std::error_code error;
    // The process holding it, as that process wrote itself into the file.
    std::optional<std::int64_t> holder;

    [[nodiscard]] bool busy() const { return error == std::errc::resource_unavailable_try_again; }
};

class [[nodiscard]] FileLock {
  public:
    // Takes the lock on `path` (created with its folder when missing, beside a
    // "<path>.gate" that lines waiters up), waiting up to `wait` for another holder
    // to let go; a zero wait tries once. Two FileLocks on
    // one file exclude each other also within one process. The lock file is never
    // deleted: a waiter could otherwise lock a file that is no longer the lock.
    [[nodiscard]] static std::expected<FileLock, LockFailure> acquire(
        const fs::path& path, std::chrono::milliseconds wait);

    FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    // A file descriptor (POSIX) or HANDLE (Windows), owned.
    using Handle = std::intptr_t;
    static constexpr Handle kNone = -1;
    explicit FileLock(Handle handle) : handle_(handle) {}

    using Clock = std::chrono::steady_clock;
    [[nodiscard]] static std::expected<bool, std::error_code> take(Handle handle,
                                                                   Clock::time_point deadline);

    // The platform's part (file_lock_posix.cpp, file_lock_windows.cpp).
    [[nodiscard]] static std::expected<Handle, std::error_code> open_file(const fs::path& path);
    // False while another holds it.
    [[nodiscard]] static std::expected<bool, std::error_code> try_lock(Handle handle);
    // Writes this process's id where waiters read it; a failure only costs them the name.
    static void write_holder(Handle handle);
    static void close(Handle handle);

    Handle handle_;
};

}  // namespace vorn::common::file_lock
