// Whole-file I/O through the C library, which (unlike streams) says why it failed.
#include "common/file_io.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vorn::common::file_io {

namespace {

struct FileCloser {
    // Only readers and failed writes close here: a successful write checks its own close.
    void operator()(std::FILE* file) const { static_cast<void>(std::fclose(file)); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::error_code last_error() {
    const int code = errno;
    return {code != 0 ? code : EIO, std::generic_category()};
}

#ifndef _WIN32
// Closes what was written; the first failure, of the writes or of the close, wins.
std::expected<void, std::error_code> close_after(int fd, std::error_code failure) {
    if (::close(fd) != 0 && !failure) {
        failure = last_error();
    }
    if (failure) {
        return std::unexpected(failure);
    }
    return {};
}
#endif

File open(const std::filesystem::path& path, bool for_writing) {
    errno = 0;
#ifdef _WIN32
    return File(_wfopen(path.c_str(), for_writing ? L"wb" : L"rb"));
#else
    return File(std::fopen(path.c_str(), for_writing ? "wb" : "rb"));
#endif
}

}  // namespace

std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path) {
    File file = open(path, false);
    if (!file) {
        return std::unexpected(last_error());
    }
    std::string bytes;
    std::array<char, 16384> buffer{};
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        bytes.append(buffer.data(), count);
    }
    if (std::ferror(file.get()) != 0) {
        return std::unexpected(last_error());
    }
    return bytes;
}

std::expected<void, std::error_code> write_bytes(const std::filesystem::path& path,
                                                 std::string_view bytes) {
    File file = open(path, true);
    if (!file) {
        return std::unexpected(last_error());
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return std::unexpected(last_error());
    }
    // Buffered data reaches the file only at close, so its failure counts too.
    if (std::fclose(file.release()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

std::filesystem::path private_temp_path(const std::filesystem::path& target) {
#ifdef _WIN32
    const auto process = static_cast<long long>(_getpid());
#else
    const auto process = static_cast<long long>(::getpid());
#endif
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    std::filesystem::path temp = target;
    temp += ".tmp-" + std::to_string(process) + "-" + std::to_string(thread);
    return temp;
}

namespace {

// Where a chain of symbolic links starting at `path` ends, existing or not.
std::expected<std::filesystem::path, std::error_code> follow_links(std::filesystem::path path) {
    // As many hops as the kernels allow before they give up on a loop.
    constexpr int kMaxHops = 40;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        if (status.type() == std::filesystem::file_type::not_found) {
            return path;
        }
        if (error) {
            return std::unexpected(error);
        }
        if (!std::filesystem::is_symlink(status)) {
            return path;
        }
        auto next = std::filesystem::read_symlink(path, error);
        if (error) {
            return std::unexpected(error);
        }
        path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

#ifdef _WIN32
// Windows files take their ACLs from the folder, as before.
std::expected<void, std::error_code> write_temp(const std::filesystem::path& temp,
                                                const std::filesystem::path& /*target*/,
                                                std::string_view bytes) {
    return write_bytes(temp, bytes);
}
#else
// The file may hold secrets (a token in a URL): what its owner allowed stays as
// it was, and a new one is readable by its owner alone.
mode_t mode_for(const std::filesystem::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        return existing.st_mode & 07777;
    }
    return S_IRUSR | S_IWUSR;
}

std::expected<void, std::error_code> write_temp(const std::filesystem::path& temp,
                                                const std::filesystem::path& target,
                                                std::string_view bytes) {
    errno = 0;
    // Owner-only from the start, so the bytes are never open to others meanwhile.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    std::error_code failure;
    // fchmod is not narrowed by the umask, unlike the mode given to open.
    if (::fchmod(fd, mode_for(target)) != 0) {
        failure = last_error();
    }
    while (!failure && !bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno != EINTR) {
                failure = last_error();
            }
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return close_after(fd, failure);
}
#endif

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& link_or_target,
                                                  std::string_view bytes) {
    // Renaming over a link would put a plain file in its place.
    const auto target = follow_links(link_or_target);
    if (!target) {
        return std::unexpected(target.error());
    }
    const auto temp = private_temp_path(*target);
    auto done = write_temp(temp, *target, bytes);
    if (done) {
        std::error_code error;
        std::filesystem::rename(temp, *target, error);
        if (!error) {
            return {};
        }
        done = std::unexpected(error);
    }
    // Only a file this call wrote: whatever else stands there is not ours.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(temp, ignored))) {
        std::filesystem::remove(temp, ignored);
    }
    return done;
}

#ifdef _WIN32
std::expected<void, std::error_code> append_line(const std::filesystem::path& path,
                                                 std::string_view line) {
    const std::string bytes = std::string(line) + "\n";
    if (bytes.size() > MAXDWORD) {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    // FILE_APPEND_DATA alone makes every write land at the end of the file.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(file);
    if (!ok) {
        return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (written != bytes.size()) {
        return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return {};
}
#else
std::expected<void, std::error_code> append_line(const std::filesystem::path& path,
                                                 std::string_view line) {
    const std::string bytes = std::string(line) + "\n";
    int fd = -1;
    do {
        errno = 0;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    ssize_t written = -1;
    do {
        errno = 0;
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    std::error_code failure;
    if (written < 0) {
        failure = last_error();
    } else if (static_cast<std::size_t>(written) != bytes.size()) {
        failure = std::make_error_code(std::errc::no_space_on_device);
    }
    return close_after(fd, failure);
}
#endif

}  // namespace vorn::common::file_io
