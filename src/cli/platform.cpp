/*
 * Wraps the points where Windows, macOS and other systems differ, so that callers see paths, UTF-8
 * arguments and raw bytes in one form. The preprocessor picks one variant of each function at
 * build time. The stream mode has to be set before standard input is read, since bytes already
 * translated cannot be recovered.
 */
#include "cli/platform.hpp"

#include <array>
#include <cstdio>
#include <initializer_list>

#ifdef _WIN32
#include "core/os/os_text.hpp"

#include <windows.h>
// shellapi.h builds on windows.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vorn::cli {

#ifdef _WIN32

std::expected<fs::path, std::error_code> self_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::unexpected(
                std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        }
        // A path that does not fit is cut off and the returned length equals the buffer size, so
        // only a smaller length proves it complete. Otherwise the buffer doubles, from 260 to 520
        // and so on.
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    // The array belongs to the caller and is released with LocalFree below; on failure main()'s
    // own arguments are used.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(common::os_text::utf16_to_utf8_lossy(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

#else

std::expected<fs::path, std::error_code> self_executable() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With size 0 this call only reports the size needed, terminator included.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    // Cuts the path at its terminator; leftover zero bytes would become part of the path.
    buffer.resize(buffer.find('\0'));
    std::error_code error;
    auto resolved = fs::canonical(buffer, error);
    if (error) {
        return std::unexpected(error);
    }
    return resolved;
#else
    std::error_code error;
    auto resolved = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(error);
    }
    return resolved;
#endif
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

#endif

void use_binary_standard_streams() {
#ifdef _WIN32
    for (std::FILE* stream : {stdin, stdout, stderr}) {
        _setmode(_fileno(stream), _O_BINARY);
    }
#endif
}

std::optional<std::string> read_stdin(std::size_t limit) {
    std::string bytes;
    // One page: a hook's input is small, and every page touched is paid for at start.
    std::array<char, 4096> chunk{};
    // Reading stops soon after the limit is passed, so endless input cannot fill memory. With a
    // limit of 5000, two full chunks give 8192 bytes and the result is nullopt; input of exactly
    // 5000 bytes is returned.
    while (bytes.size() <= limit) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), stdin);
        if (got == 0) {
            break;
        }
        bytes.append(chunk.data(), got);
    }
    if (bytes.size() > limit) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace vorn::cli
