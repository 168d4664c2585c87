// POSIX file locks: flock(2), which belongs to the open file, so two opens exclude
// each other even within one process, and closing another descriptor of the file
// does not drop it (as it would an fcntl lock).
#include "core/os/file_lock.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorn::common::file_lock {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

std::expected<FileLock::Handle, std::error_code> FileLock::open_file(const fs::path& path) {
    // Close-on-exec: a git started meanwhile (or a gc it leaves running) must not
    // carry the lock on after this process is done with it.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    return fd;
}

std::expected<bool, std::error_code> FileLock::try_lock(Handle handle) {
    const int fd = static_cast<int>(handle);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

void FileLock::write_holder(Handle handle) {
    // A fixed width, so that a shorter id never leaves digits of a longer one behind.
    char text[24];
    const int length =
        std::snprintf(text, sizeof text, "%-22lld\n", static_cast<long long>(::getpid()));
    if (length > 0) {
        (void)::pwrite(static_cast<int>(handle), text, static_cast<std::size_t>(length), 0);
    }
}

void FileLock::close(Handle handle) {
    (void)::close(static_cast<int>(handle));
}

}  // namespace vorn::common::file_lock
