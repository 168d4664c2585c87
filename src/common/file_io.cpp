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
#else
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

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes) {
    const auto temp = private_temp_path(target);
    auto done = write_bytes(temp, bytes);
    if (done) {
        std::error_code error;
        std::filesystem::rename(temp, target, error);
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

}  // namespace vorn::common::file_io
