// The few things the command line needs from the operating system.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vorn::cli {

namespace fs = std::filesystem;

// Standard input, output and error as plain bytes: Windows would otherwise write
// every line feed as CR LF and read CR LF (and end the input at Ctrl-Z) as text.
void use_binary_standard_streams();

// The running executable, so that background work starts the same build.
[[nodiscard]] std::expected<fs::path, std::error_code> self_executable();

// The command line as UTF-8 texts, program name first (Windows hands main() a
// lossy code-page conversion, so the wide command line is read instead).
[[nodiscard]] std::vector<std::string> utf8_arguments(int argc, char** argv);

// Reads standard input as bytes; nullopt when it holds more than `limit` bytes.
[[nodiscard]] std::optional<std::string> read_stdin(std::size_t limit);

}  // namespace vorn::cli
