// Windows command-line quoting: the line built from a program and its arguments
// splits, by the C runtime's rules, into exactly that program and those
// arguments. NUL separates the items of the input (no argument can hold one);
// the program loses its quotes (no path holds one).
#include "core/os/process.hpp"
#include "fuzz/fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace process = vorn::common::process;
using vorn::fuzz::require;

std::vector<std::string> items_of(std::string_view input) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = input.find('\0', start);
        items.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) {
            return items;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vorn::fuzz::as_text(data, size);
    // Any text at all splits without harm.
    (void)process::split_windows_command_line(std::string(input));

    std::vector<std::string> items = items_of(input);
    std::erase(items.front(), '"');
    const std::string program = items.front();
    const std::vector<std::string> args(items.begin() + 1, items.end());

    const std::string line = process::build_windows_command_line(program, args);
    require(process::split_windows_command_line(line) == items,
            "the built line splits into the program and its arguments");
    for (const auto& argument : args) {
        const std::vector<std::string> expected{"p", argument};
        require(process::split_windows_command_line(
                    "p " + process::quote_windows_argument(argument)) == expected,
                "a quoted argument splits back into itself");
    }
    return 0;
}
