// A stand-in for the POSIX shell that a real Windows install of git ships beside it.
// git runs the server side of a remote given as a local path through the shell, as
//   sh -c "git-upload-pack '<path>'"        (or git-receive-pack, with "$@" forms)
// This runs that one command line: words split and quoted the POSIX way, a dashed git
// command turned into `git <command>`, standard streams inherited, exit code passed on.
// Nothing else of a shell is here; anything more is refused with exit code 127.
#include "core/base/text.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace {

// POSIX words of `line`: blanks split, '...' is literal, "..." keeps \" and \\, a
// backslash outside quotes escapes the next character. "$@" stands for `positional`.
// Absent for anything a shell would treat specially (pipes, redirections, variables).
std::optional<std::vector<std::string>> split_words(const std::string& line,
                                                    const std::vector<std::string>& positional) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        if (line.compare(i, 4, "\"$@\"") == 0) {
            words.insert(words.end(), positional.begin(), positional.end());
            i += 4;
            continue;
        }
        std::string word;
        for (; i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n'; ++i) {
            const char c = line[i];
            if (c == '\'') {
                const auto end = line.find('\'', i + 1);
                if (end == std::string::npos) {
                    return std::nullopt;
                }
                word.append(line, i + 1, end - i - 1);
                i = end;
            } else if (c == '"') {
                for (++i; i < line.size() && line[i] != '"'; ++i) {
                    if (line[i] == '$' || line[i] == '`') {
                        return std::nullopt;
                    }
                    if (line[i] == '\\' && i + 1 < line.size() &&
                        (line[i + 1] == '"' || line[i + 1] == '\\')) {
                        ++i;
                    }
                    word += line[i];
                }
                if (i == line.size()) {
                    return std::nullopt;
                }
            } else if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (std::string_view("|&;<>()$`*?[#~=").find(c) != std::string_view::npos) {
                return std::nullopt;
            } else {
                word += c;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// What is no text becomes U+FFFD, both ways.
std::wstring widen(const std::string& text) {
    return vorn::common::os_text::utf8_to_utf16(vorn::common::text::decode_lossy(text))
        .value_or(std::wstring());
}

std::string narrow(const wchar_t* text) {
    return vorn::common::os_text::utf16_to_utf8_lossy(text);
}

int run(const std::vector<std::string>& words) {
    std::string program = words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (program.starts_with("git-")) {
        args.insert(args.begin(), program.substr(4));
        program = "git";
    }
    auto command_line = widen(vorn::common::process::build_windows_command_line(program, args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::fprintf(stderr, "sh: %s: cannot start (error %lu)\n", program.c_str(), GetLastError());
        return 127;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit_code = 1;
    GetExitCodeProcess(info.hProcess, &exit_code);
    CloseHandle(info.hProcess);
    return static_cast<int>(exit_code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || std::wstring_view(argv[1]) != L"-c") {
        std::fputs("usage: sh -c <command line> [<$0> <arguments>...]\n", stderr);
        return 2;
    }
    std::vector<std::string> positional;
    for (int i = 4; i < argc; ++i) {
        positional.push_back(narrow(argv[i]));
    }
    const auto line = narrow(argv[2]);
    const auto words = split_words(line, positional);
    if (!words || words->empty()) {
        std::fprintf(stderr, "sh: only one plain command is understood here: %s\n", line.c_str());
        return 127;
    }
    return run(*words);
}
