// A child process whose behaviour the tests script, so that the faults of a child
// (hangs, floods, bad bytes, lingering grandchildren) are real on every platform,
// and so that it can stand in for git where a test needs git to misbehave. Steps
// run in order:
//
//   out <text>               write text to standard output (\n, \t, \\ and \xHH escapes)
//   err <text>               the same on standard error
//   out-repeat <n> <text>    write text n times to standard output
//   err-repeat <n> <text>    the same on standard error
//   stdin                    copy standard input to standard output until its end
//   env <name>               write the variable's value, or "<unset>", and a line feed
//   own-session              write "own session" when this process leads its session
//                            (always on Windows, which has no sessions), else
//                            "shared session"
//   sleep <ms>               sleep
//   grandchild <ms>          start a copy of this program that sleeps <ms> while holding
//                            the inherited standard output and error, then go on
//   ignore-stop              ignore the polite request to end (SIGTERM); Windows has
//                            none, its programs are only ever terminated
//   wait-for <path> <ms>     wait until the file exists, <ms> at most
//   write-file <path> <text> write text (escaped as for out; {pid} and {ppid} stand for
//                            the ids of this process and of its parent) to <path>.tmp
//                            and rename that to path: no reader sees it half written
//   touch <path> <every> <for>  empty the file, creating it, every <every> ms for <for> ms
//   append <path> <text>     append text (escaped as for out) in one write
//   lock <path> <ms>         take the file lock on path, waiting up to <ms>; exit 3 when
//                            it stays busy, 4 when it cannot be taken at all
//   unlock <path>            let go of the file lock on path
//   exit <code>              exit at once with that code
//   args                     write every argument followed by a NUL byte
//   bracketed-args           write every argument as [argument]
//   save-args <path>         write every argument followed by a NUL byte to the file
//   pass <program>           run the program with the arguments, its folder first on
//                            PATH (what it runs by name, as git runs git, is then its
//                            own, not this stand-in); exit with its exit code
//
// Where the steps come from, first match wins:
// - "--steps" as the first argument: the rest of the command line.
// - A plan beside the executable (<name>.plan for <name>[.exe]), written by a test
//   that installed a copy of this program as, say, git. Each call is first appended
//   to <name>.log as its arguments joined by spaces, on one line. The plan is lines
//   of words separated by tabs: "rule" starts a rule, "when" lines give conditions
//   that must all hold, every other line is a step. The first rule whose conditions
//   hold runs. Conditions (texts escaped as for out):
//     when contains <text>   the joined arguments contain the text
//     when arg <n> <text>    argument n (from 1) is the text
//     when any-arg <text>    some argument is the text
//     when arg-count <n>     there are n arguments
// - Otherwise the command line itself.
// "The arguments" are the program's arguments when the steps come from a plan; on
// a command line they are the words after the step's operands, which end the steps.
//
// Without an `exit` or `pass` step the program exits with 0. A malformed script
// exits with 99.
#include "core/base/text.hpp"
#include "core/os/file_lock.hpp"
#include "core/os/os_text.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "core/os/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kUsageError = 99;
constexpr int kLockBusy = 3;
constexpr int kLockFailed = 4;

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

long number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') {
        usage("not a number: " + text);
    }
    return value;
}

// Paths travel as UTF-8, whatever the system's code page.
fs::path path_of(const std::string& utf8) {
    auto path = vorn::common::os_text::path_from_argument(utf8);
    if (!path) {
        usage("not a path: " + utf8);
    }
    return *path;
}

void copy_stdin() {
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        write_all(stdout, std::string_view(buffer, count));
    }
}

void write_atomically(const fs::path& path, std::string_view bytes) {
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file.flush()) {
            usage("cannot write " + temporary.string());
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        usage("cannot rename to " + path.string() + ": " + error.message());
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

#ifdef _WIN32
// What is no text becomes U+FFFD, both ways.
std::wstring widen(std::string_view text) {
    return vorn::common::os_text::utf8_to_utf16(vorn::common::text::decode_lossy(text))
        .value_or(std::wstring());
}

std::string narrow(std::wstring_view wide) {
    return vorn::common::os_text::utf16_to_utf8_lossy(wide);
}

// Read from the process's own block, which alone can hold an empty value.
std::optional<std::string> variable(const std::string& name) {
    const std::wstring wide_name = widen(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    return narrow(value);
}

fs::path own_path(const std::string&) {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    if (self.empty()) {
        usage("cannot find myself");
    }
    return self;
}

long parent_id() {
    const DWORD self = GetCurrentProcessId();
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    long parent = -1;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent < 0;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = static_cast<long>(entry.th32ParentProcessID);
        }
    }
    CloseHandle(snapshot);
    return parent;
}

long own_id() {
    return static_cast<long>(GetCurrentProcessId());
}

bool leads_own_session() {
    return true;
}

void ignore_stop() {}

STARTUPINFOW inherited_streams() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return startup;
}

// "--steps": a plan beside the copy must not take over its grandchild.
void start_grandchild(const std::string& milliseconds) {
    const std::wstring self = own_path("").wstring();
    std::wstring command_line = L"\"" + self + L"\" --steps sleep " + widen(milliseconds);
    auto startup = inherited_streams();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
        usage("cannot start a grandchild");
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// Within the caller's job: ending this program's job ends the program too.
[[noreturn]] void pass(const std::string& program, const std::vector<std::string>& args) {
    const std::wstring application = widen(program);
    const auto path = variable("PATH");
    const auto folder = path_of(program).parent_path().wstring();
    SetEnvironmentVariableW(L"PATH", (folder + (path ? L";" + widen(*path) : L"")).c_str());
    std::wstring command_line =
        widen(vorn::common::process::build_windows_command_line(program, args));
    auto startup = inherited_streams();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &info)) {
        usage("cannot start " + program);
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = kUsageError;
    GetExitCodeProcess(info.hProcess, &code);
    std::exit(static_cast<int>(code));
}

// One write to a file opened for appending: lines of concurrent calls never mix.
void append(const fs::path& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok =
        file != INVALID_HANDLE_VALUE &&
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!ok) {
        usage("cannot append to " + path.string());
    }
}

// The arguments as UTF-8, whatever the console's code page.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    for (int n = 0; n < count; ++n) {
        result.push_back(narrow(wide[n]));
    }
    LocalFree(wide);
    return result;
}

#else
// The file this program was started from: a test installs copies of it.
fs::path own_path(const std::string& argv0) {
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        return self;
    }
    if (argv0.find('/') != std::string::npos) {
        return fs::absolute(argv0, error);
    }
    // Found on PATH, as whoever started it found it.
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / argv0;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return fs::absolute(candidate, error);
        }
    }
    usage("cannot find myself");
}

long parent_id() {
    return static_cast<long>(::getppid());
}

long own_id() {
    return static_cast<long>(::getpid());
}

bool leads_own_session() {
    return ::getsid(0) == ::getpid();
}

void ignore_stop() {
    std::signal(SIGTERM, SIG_IGN);
}

void start_grandchild(const std::string& milliseconds) {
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

// Replaces this process, so that the program is what its caller signals and waits for.
[[noreturn]] void pass(const std::string& program, const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    const auto folder = fs::path(program).parent_path().string();
    ::setenv("PATH", (folder + (path != nullptr ? ":" + std::string(path) : "")).c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    usage("cannot run " + program);
}

// One write to a file opened for appending: lines of concurrent calls never mix.
void append(const fs::path& path, std::string_view bytes) {
    const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const bool ok = file >= 0 &&
                    ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (file >= 0) {
        ::close(file);
    }
    if (!ok) {
        usage("cannot append to " + path.string());
    }
}

std::vector<std::string> arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

std::optional<std::string> variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}
#endif

// As the shell's "$*".
std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t n = 0; n < args.size(); ++n) {
        line += (n == 0 ? "" : " ") + args[n];
    }
    return line;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool holds(const std::vector<std::string>& condition, const std::vector<std::string>& args) {
    const auto operand = [&](std::size_t n) {
        if (n >= condition.size()) {
            usage("missing operand of condition " + condition.front());
        }
        return condition[n];
    };
    const std::string& kind = condition.front();
    if (kind == "contains") {
        return joined(args).find(unescape(operand(1))) != std::string::npos;
    }
    if (kind == "arg") {
        const long n = number(operand(1));
        return n >= 1 && static_cast<std::size_t>(n) <= args.size() &&
               args[static_cast<std::size_t>(n) - 1] == unescape(operand(2));
    }
    if (kind == "any-arg") {
        const auto value = unescape(operand(1));
        return std::ranges::find(args, value) != args.end();
    }
    if (kind == "arg-count") {
        return static_cast<long>(args.size()) == number(operand(1));
    }
    usage("unknown condition " + kind);
}

// The steps of the plan's first rule that the arguments meet; none when none does.
std::vector<std::string> planned_steps(const std::string& plan,
                                       const std::vector<std::string>& args) {
    bool in_rule = false;
    bool taken = false;
    std::vector<std::string> steps;
    for (const auto& line : split(plan, '\n')) {
        if (line.empty()) {
            continue;
        }
        const auto words = split(line, '\t');
        if (words.front() == "rule") {
            if (taken) {
                break;
            }
            in_rule = taken = true;
            steps.clear();
        } else if (!in_rule) {
            usage("plan line outside a rule: " + line);
        } else if (words.front() == "when") {
            if (words.size() < 2) {
                usage("empty condition");
            }
            taken = taken && holds({words.begin() + 1, words.end()}, args);
        } else if (taken) {
            steps.insert(steps.end(), words.begin(), words.end());
        }
    }
    return taken ? steps : std::vector<std::string>{};
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Runs the steps; in `command_line_mode` the words after a step's operands are
// its arguments, otherwise `args` are.
int run(const std::vector<std::string>& steps, const std::vector<std::string>& args,
        bool command_line_mode) {
    std::size_t i = 0;
    const auto operand = [&]() -> const std::string& {
        if (i >= steps.size()) {
            usage("missing operand of " + steps[i - 1]);
        }
        return steps[i++];
    };
    const auto arguments_of_step = [&]() {
        if (!command_line_mode) {
            return args;
        }
        std::vector<std::string> rest(steps.begin() + static_cast<std::ptrdiff_t>(i), steps.end());
        i = steps.size();
        return rest;
    };
    std::map<fs::path, vorn::common::file_lock::FileLock> locks;
    while (i < steps.size()) {
        const std::string& step = steps[i++];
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
            write_all(stdout, variable(operand()).value_or("<unset>") + "\n");
        } else if (step == "own-session") {
            write_all(stdout, leads_own_session() ? "own session" : "shared session");
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(operand())));
        } else if (step == "grandchild") {
            start_grandchild(operand());
        } else if (step == "ignore-stop") {
            ignore_stop();
        } else if (step == "wait-for") {
            const fs::path file = path_of(operand());
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(number(operand()));
            std::error_code error;
            while (!fs::exists(file, error) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
        } else if (step == "write-file") {
            const fs::path file = path_of(operand());
            auto text = replace_all(unescape(operand()), "{pid}", std::to_string(own_id()));
            write_atomically(file, replace_all(text, "{ppid}", std::to_string(parent_id())));
        } else if (step == "touch") {
            const fs::path file = path_of(operand());
            const std::chrono::milliseconds every(number(operand()));
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(number(operand()));
            while (std::chrono::steady_clock::now() < until) {
                std::ofstream(file, std::ios::binary | std::ios::trunc);
                std::this_thread::sleep_for(every);
            }
        } else if (step == "append") {
            const fs::path file = path_of(operand());
            append(file, unescape(operand()));
        } else if (step == "lock") {
            const fs::path file = path_of(operand());
            auto lock = vorn::common::file_lock::FileLock::acquire(
                file, std::chrono::milliseconds(number(operand())));
            if (!lock) {
                std::exit(lock.error().busy() ? kLockBusy : kLockFailed);
            }
            locks.insert_or_assign(file, std::move(*lock));
        } else if (step == "unlock") {
            locks.erase(path_of(operand()));
        } else if (step == "exit") {
            std::exit(static_cast<int>(number(operand())));
        } else if (step == "args" || step == "save-args") {
            const auto file =
                step == "save-args" ? std::optional(path_of(operand())) : std::nullopt;
            std::string bytes;
            for (const auto& arg : arguments_of_step()) {
                bytes.append(arg.c_str(), arg.size() + 1);
            }
            if (file) {
                write_atomically(*file, bytes);
            } else {
                write_all(stdout, bytes);
            }
        } else if (step == "bracketed-args") {
            for (const auto& arg : arguments_of_step()) {
                write_all(stdout, "[" + arg + "]");
            }
        } else if (step == "pass") {
            const std::string program = operand();
            pass(program, arguments_of_step());
        } else {
            usage("unknown step " + step);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> command_line = arguments(argc, argv);
    const std::vector<std::string> args(command_line.begin() + 1, command_line.end());
    if (!args.empty() && args.front() == "--steps") {
        return run({args.begin() + 1, args.end()}, {}, true);
    }
    const fs::path self = own_path(command_line.front());
    fs::path plan_path = self;
    plan_path.replace_extension(".plan");
    if (const auto plan = read_whole(plan_path)) {
        fs::path log = self;
        append(log.replace_extension(".log"), joined(args) + "\n");
        return run(planned_steps(*plan, args), args, false);
    }
    return run(args, {}, true);
}
