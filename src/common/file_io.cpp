// Whole-file I/O through the C library, which (unlike streams) says why it failed.
#include "common/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vorn::common::file_io {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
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
    char buffer[16384];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.append(buffer, count);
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

}  // namespace vorn::common::file_io
