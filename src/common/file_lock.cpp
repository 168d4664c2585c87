// Waiting for a file lock, and naming its holder to a caller that gave up.
#include "common/file_lock.hpp"

#include "common/file_io.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::common::file_lock {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

std::expected<FileLock, LockFailure> FileLock::acquire(const fs::path& path,
                                                       std::chrono::milliseconds wait) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    auto handle = open_file(path);
    if (!handle) {
        return std::unexpected(LockFailure{handle.error(), std::nullopt});
    }
    FileLock lock(*handle);
    const auto deadline = Clock::now() + wait;
    auto nap = std::chrono::duration_cast<Clock::duration>(kFirstNap);
    for (;;) {
        const auto taken = try_lock(lock.handle_);
        if (!taken) {
            return std::unexpected(LockFailure{taken.error(), std::nullopt});
        }
        if (*taken) {
            write_holder(lock.handle_);
            return lock;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return std::unexpected(
                LockFailure{std::make_error_code(std::errc::resource_unavailable_try_again),
                            read_holder(path)});
        }
        std::this_thread::sleep_for(std::min(nap, deadline - now));
        nap = std::min<Clock::duration>(nap * 2, kLongestNap);
    }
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
