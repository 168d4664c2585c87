// Waiting for a file lock, and naming its holder to a caller that gave up.
#include "core/os/file_lock.hpp"

#include "core/base/text.hpp"
#include "core/os/file_io.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::common::file_lock {

namespace {

using namespace std::chrono_literals;

// Neither lock call can wait with a time limit, so a waiter polls. Short naps keep
// a waiter in the race for a lock that is let go and taken again at once.
constexpr auto kFirstNap = 1ms;
constexpr auto kLongestNap = 4ms;

std::optional<std::int64_t> read_holder(const fs::path& path) {
    const auto bytes = file_io::read_bytes(path);
    if (!bytes) {
        return std::nullopt;
    }
    const auto digits = text::trim(*bytes);
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

// Polls until the lock on `handle` is taken: true, false once `deadline` passed.
std::expected<bool, std::error_code> FileLock::take(Handle handle, Clock::time_point deadline) {
    auto nap = std::chrono::duration_cast<Clock::duration>(kFirstNap);
    for (;;) {
        const auto taken = try_lock(handle);
        if (!taken || *taken) {
            return taken;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min(nap, deadline - now));
        nap = std::min<Clock::duration>(nap * 2, kLongestNap);
    }
}

std::expected<FileLock, LockFailure> FileLock::acquire(const fs::path& path,
                                                       std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    // Waiters queue at a gate, and its holder waits for the lock itself. A holder
    // that lets go and wants the lock straight back must pass the gate first: it
    // cannot overtake the waiter there, who would otherwise lose every race to it.
    fs::path gate_path = path;
    gate_path += ".gate";
    auto gate_handle = open_file(gate_path);
    if (!gate_handle) {
        return std::unexpected(LockFailure{gate_handle.error(), std::nullopt});
    }
    const FileLock gate(*gate_handle);
    auto handle = open_file(path);
    if (!handle) {
        return std::unexpected(LockFailure{handle.error(), std::nullopt});
    }
    FileLock lock(*handle);
    auto taken = take(gate.handle_, deadline);
    if (taken && *taken) {
        taken = take(lock.handle_, deadline);
    }
    if (!taken) {
        return std::unexpected(LockFailure{taken.error(), std::nullopt});
    }
    if (!*taken) {
        return std::unexpected(LockFailure{
            std::make_error_code(std::errc::resource_unavailable_try_again), read_holder(path)});
    }
    write_holder(lock.handle_);
    return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNone) {
            close(handle_);
        }
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != kNone) {
        close(handle_);
    }
}

}  // namespace vorn::common::file_lock
