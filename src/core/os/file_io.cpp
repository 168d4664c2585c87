// Whole-file I/O through the system's own calls, which (unlike streams) say why
// they failed.
#include "core/os/file_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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
    // Readers only: nothing they close can lose data.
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

File open_for_reading(const std::filesystem::path& path) {
    errno = 0;
#ifdef _WIN32
    return File(_wfopen(path.c_str(), L"rb"));
#else
    return File(std::fopen(path.c_str(), "rb"));
#endif
}

}  // namespace

std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path) {
    File file = open_for_reading(path);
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
std::error_code windows_error(DWORD code) {
    // As the C library reports them, so that callers compare with std::errc alike.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        default:
            return {static_cast<int>(code), std::system_category()};
    }
}

// Windows files take their ACLs from the folder: there are no bits to keep.
std::expected<void, std::error_code> write_temp(const std::filesystem::path& temp,
                                                const std::filesystem::path& /*target*/,
                                                const ReplaceOptions& /*options*/,
                                                std::string_view bytes, bool& created) {
    // One left by a crash goes: whoever opened it then could read the new bytes.
    // A folder there stays, and the create below fails on it.
    static_cast<void>(::DeleteFileW(temp.c_str()));
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(windows_error(::GetLastError()));
    }
    created = true;
    DWORD failure = ERROR_SUCCESS;
    while (failure == ERROR_SUCCESS && !bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30U));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            failure = ::GetLastError();
        } else if (written == 0) {
            failure = ERROR_HANDLE_DISK_FULL;  // no progress: never loop on it
        }
        bytes.remove_prefix(written);
    }
    // On the disk before the rename, or a power cut could leave the new name on
    // an empty file.
    if (failure == ERROR_SUCCESS && !::FlushFileBuffers(file)) {
        failure = ::GetLastError();
    }
    if (!::CloseHandle(file) && failure == ERROR_SUCCESS) {
        failure = ::GetLastError();
    }
    if (failure != ERROR_SUCCESS) {
        return std::unexpected(windows_error(failure));
    }
    return {};
}

// Write-through: the folder's new entry is on the disk when this returns.
std::expected<void, std::error_code> rename_over(const std::filesystem::path& temp,
                                                 const std::filesystem::path& target) {
    if (!::MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(windows_error(::GetLastError()));
    }
    return {};
}

std::expected<void, std::error_code> flush_folder(const std::filesystem::path& /*target*/) {
    return {};
}
#else
// fsync leaves the data in the drive's own cache on macOS; F_FULLFSYNC does not.
int flush_to_disk(int fd) {
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0) {
        return 0;
    }
#endif
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// The bits of a regular file at `target`; none for anything else (a link that is
// replaced, not followed, gives none).
std::optional<mode_t> replaced_mode(const std::filesystem::path& target) {
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        return existing.st_mode & 07777;
    }
    return std::nullopt;
}

std::expected<void, std::error_code> write_temp(const std::filesystem::path& temp,
                                                const std::filesystem::path& target,
                                                const ReplaceOptions& options,
                                                std::string_view bytes, bool& created) {
    const auto kept = replaced_mode(target);
    std::optional<mode_t> exact;
    if (kept) {
        exact = *kept;
    } else if (options.new_file_perms) {
        exact = static_cast<mode_t>(*options.new_file_perms & std::filesystem::perms::mask);
    }
    // One left by a crash goes: whoever opened it then could read the new bytes.
    // A folder there stays, and the create below fails on it.
    static_cast<void>(::unlink(temp.c_str()));
    // Owner-only from the start when the bits are chosen, so that the bytes are
    // never open to others meanwhile; else as a plain create, narrowed by the umask.
    const mode_t initial = exact ? (S_IRUSR | S_IWUSR) : mode_t{0666};
    errno = 0;
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, initial);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    created = true;
    std::error_code failure;
    // fchmod is not narrowed by the umask, unlike the mode given to open.
    if (exact && ::fchmod(fd, *exact) != 0) {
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
    // On the disk before the rename, or a power cut could leave the new name on
    // an empty file.
    if (!failure && flush_to_disk(fd) != 0) {
        failure = last_error();
    }
    return close_after(fd, failure);
}

std::expected<void, std::error_code> rename_over(const std::filesystem::path& temp,
                                                 const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::rename(temp, target, error);
    if (error) {
        return std::unexpected(error);
    }
    return {};
}

// So that the new name, not only the data, survives a power cut. A folder that
// cannot be opened or synced (no read permission, a file system without the call)
// is left to the system: the data is safe already.
std::expected<void, std::error_code> flush_folder(const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    errno = 0;
    const int fd = ::open(folder.empty() ? "." : folder.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    const auto unsupported = [] {
        return errno == EACCES || errno == EPERM || errno == EINVAL || errno == ENOTSUP ||
               errno == EOPNOTSUPP;
    };
    if (fd < 0) {
        if (unsupported()) {
            return {};
        }
        return std::unexpected(last_error());
    }
    std::error_code failure;
    if (flush_to_disk(fd) != 0 && !unsupported()) {
        failure = last_error();
    }
    return close_after(fd, failure);
}
#endif

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& link_or_target,
                                                  std::string_view bytes,
                                                  const ReplaceOptions& options) {
    std::filesystem::path target = link_or_target;
    if (options.follow_links) {
        // Renaming over a link would put a plain file in its place.
        auto followed = follow_links(link_or_target);
        if (!followed) {
            return std::unexpected(followed.error());
        }
        target = std::move(*followed);
    }
    std::filesystem::path temp = target;
    if (options.temp_suffix.empty()) {
        temp = private_temp_path(target);
    } else {
        temp += options.temp_suffix;
    }
    bool created = false;
    auto done = write_temp(temp, target, options, bytes, created);
    if (done) {
        done = rename_over(temp, target);
        if (done) {
            return flush_folder(target);
        }
    }
    // Only a file this call made: whatever else stands there is not ours.
    if (created) {
        std::error_code ignored;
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
