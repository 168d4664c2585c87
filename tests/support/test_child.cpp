// A child process whose behaviour the tests script through its arguments, so
// that the faults of a child (hangs, floods, bad bytes, lingering grandchildren)
// are real on every platform. Steps run in order:
//
//   out <text>             write text to standard output (\n, \t, \\ and \xHH escapes)
//   err <text>             the same on standard error
//   out-repeat <n> <text>  write text n times to standard output
//   err-repeat <n> <text>  the same on standard error
//   stdin                  copy standard input to standard output until its end
//   env <name>             write the variable's value, or "<unset>", and a line feed
//   sleep <ms>             sleep
//   grandchild <ms>        start a copy of this program that sleeps <ms> while holding
//                          the inherited standard output and error, then go on
//   exit <code>            exit at once with that code
//   args                   write every remaining argument followed by a NUL byte; ends
//                          the script
//
// With VORN_TEST_CHILD_SCRIPT set, the steps are its lines instead and the arguments
// are left alone: `args` then writes all of them. So the program can stand in for a
// program with arguments of its own (git); its grandchildren do not see the script.
//
// Without an `exit` step the program exits with 0. A malformed script exits with 99.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int kUsageError = 99;

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "test_child: %s\n", why.c_str());
    std::exit(kUsageError);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    usage(std::string("bad hex digit ") + c);
}

std::string unescape(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
            continue;
        }
        const char kind = text[++i];
        if (kind == 'n') {
            bytes += '\n';
        } else if (kind == 't') {
            bytes += '\t';
        } else if (kind == 'x' && i + 2 < text.size()) {
            bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            bytes += kind;
        }
    }
    return bytes;
}

void write_all(std::FILE* stream, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() ||
        std::fflush(stream) != 0) {
        std::exit(kUsageError);
    }
}

long number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') {
        usage(std::string("not a number: ") + text);
    }
    return value;
}

void copy_stdin() {
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        write_all(stdout, std::string_view(buffer, count));
    }
}

#ifdef _WIN32
void start_grandchild(const char* milliseconds) {
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
        usage("cannot find myself");
    }
    std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep ";
    for (const char* c = milliseconds; *c != '\0'; ++c) {
        command_line += static_cast<wchar_t>(*c);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
        usage("cannot start a grandchild");
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}
#else
void start_grandchild(const char* milliseconds) {
    const long sleep_ms = number(milliseconds);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        usage("cannot start a grandchild");
    }
    if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        _exit(0);
    }
}
#endif

#ifdef _WIN32
// The arguments as UTF-8, whatever the console's code page.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    for (int n = 0; n < count; ++n) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[n], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[n], -1, text.data(), size, nullptr, nullptr);
        text.pop_back();
        result.push_back(std::move(text));
    }
    LocalFree(wide);
    return result;
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
    return {argv, argv + argc};
}
#endif

constexpr const char* kScriptVariable = "VORN_TEST_CHILD_SCRIPT";

// The steps of the script variable, which it then removes; absent when it is unset.
std::optional<std::vector<std::string>> script_steps() {
    const char* script = std::getenv(kScriptVariable);
    if (script == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> steps;
    std::string line;
    for (const char* c = script; *c != '\0'; ++c) {
        if (*c == '\n') {
            steps.push_back(std::move(line));
            line.clear();
        } else {
            line += *c;
        }
    }
    steps.push_back(std::move(line));
#ifdef _WIN32
    SetEnvironmentVariableA(kScriptVariable, nullptr);
#else
    unsetenv(kScriptVariable);
#endif
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> command_line = arguments(argc, argv);
    const auto script = script_steps();
    // The script's steps behind a stand-in for the program's name, so that
    // indices work alike for both sources.
    std::vector<std::string> args = {command_line.front()};
    if (script) {
        args.insert(args.end(), script->begin(), script->end());
    } else {
        args.insert(args.end(), command_line.begin() + 1, command_line.end());
    }
    std::size_t i = 1;
    auto operand = [&]() -> const char* {
        if (i >= args.size()) {
            usage("missing operand of " + args[i - 1]);
        }
        return args[i++].c_str();
    };
    while (i < args.size()) {
        const std::string_view step = args[i++];
        if (step == "out" || step == "err") {
            write_all(step == "out" ? stdout : stderr, unescape(operand()));
        } else if (step == "out-repeat" || step == "err-repeat") {
            const long count = number(operand());
            const std::string text = unescape(operand());
            std::string block;
            for (long n = 0; n < count; ++n) {
                block += text;
            }
            write_all(step == "out-repeat" ? stdout : stderr, block);
        } else if (step == "stdin") {
            copy_stdin();
        } else if (step == "env") {
            const char* value = std::getenv(operand());
            write_all(stdout, std::string(value != nullptr ? value : "<unset>") + "\n");
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(operand())));
        } else if (step == "grandchild") {
            start_grandchild(operand());
        } else if (step == "exit") {
            std::exit(static_cast<int>(number(operand())));
        } else if (step == "args") {
            // Without a script the steps are the command line itself.
            const std::size_t first = script ? 1 : i;
            for (std::size_t n = first; n < command_line.size(); ++n) {
                write_all(stdout,
                          std::string_view(command_line[n].c_str(), command_line[n].size() + 1));
            }
            break;
        } else {
            usage("unknown step " + std::string(step));
        }
    }
    return 0;
}
