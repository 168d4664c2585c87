// A stand-in for vorn that misbehaves in the way BAD_VORN_MODE names, so that the
// sync_noop suite can be seen to catch each fault. "keeps-contract" behaves and
// instead checks what the suite hands over: arguments, input, environment and the
// host's files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An unset variable stays distinct from an empty one, and the contract checks compare the
// optionals directly.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An unreadable file yields a text that equals no expected JSON, so the comparison fails and its
// message shows the reason.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return file ? read_all(file) : std::string("<missing>");
}

fs::path qel_home() {
    return fs::path(env("QEL_HOME").value_or("."));
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Empty when everything the suite promised holds, else what did not.
std::string broken_contract(const std::vector<std::string>& args, const std::string& input) {
    const std::vector<std::string> async_args = {"sync-pull-async", "--agent", "tovik"};
    const std::string prompt_event =
        R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
    // The async call must come with empty input, and any other call must be exactly "hook-prompt".
    // So {"hook-prompt"} with any input gets past this line and its input is compared next. Empty
    // arguments are rejected here, which front() below relies on.
    if (args == async_args ? !input.empty() : args != std::vector<std::string>{"hook-prompt"}) {
        return "unexpected arguments or input";
    }
    if (args.front() == "hook-prompt" && input != prompt_event) {
        return "hook-prompt input is not the prompt event: " + input;
    }
    const auto home = env("HOME");
    if (!home || env("USERPROFILE") != home) {
        return "HOME and USERPROFILE differ";
    }
    // Joining through fs::path puts the platform's own separator before ".qel", so the suite's
    // value must use it too.
    if (env("QEL_HOME") != (fs::path(*home) / ".qel").string()) {
        return "QEL_HOME is not HOME/.qel";
    }
    if (env("QEL_TRACE")) {
        return "QEL_TRACE was passed on";
    }
    // The settings are compared as raw text, with the path written in forward slashes:
    // C:\b\vorn.exe is expected as C:/b/vorn.exe, which needs no JSON escapes.
    std::string bin = BAD_VORN_PATH;
    for (char& c : bin) {
        c = c == '\\' ? '/' : c;
    }
    const auto settings = read_file(fs::path(*home) / ".claude" / "settings.json");
    if (settings !=
        R"({"env":{"VORN":")" + bin + R"(","LIVE":")" + bin + R"( live"},"hooks":{}})") {
        return "host settings: " + settings;
    }
    const auto live = read_file(fs::path(*home) / ".claude" / "LIVE_AGENT_IDS.json");
    if (live != R"({"ids":[],"last_used":""})") {
        return "live agent ids: " + live;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Read to the end before any mode acts, so even the failing modes wait until the caller closes
    // the input.
    const std::string input = read_all(std::cin);
    const std::string mode = env("BAD_VORN_MODE").value_or("");

    if (mode == "says-subcommand") {
        std::cerr << "vorn " << (args.empty() ? "" : args.front()) << ": nothing to do\n";
    } else if (mode == "says-rebase") {
        // The two leading bytes are never valid in UTF-8, so the word has to be found in output
        // that does not decode.
        std::cerr << "\xff\xfe note: rebase not needed\n";
    } else if (mode == "says-lookalikes") {
        std::cerr << "Rebase? failing? Sync-Pull? git-push? fetch-origin? Remote-404? no\n";
    } else if (mode == "exits-1") {
        return 1;
    } else if (mode == "hangs") {
        // After the wait the program still ends with 0, so a caller has to notice the hang by its
        // own time limit.
        std::this_thread::sleep_for(std::chrono::minutes(5));
    } else if (mode == "leaves-rebase-state") {
        // An empty folder is enough: git keeps rebase-merge in .git while a rebase is under way.
        fs::create_directories(qel_home() / "psyches" / "tracked" / "agents" / "tovik" / ".git" /
                               "rebase-merge");
    } else if (mode == "records-failure") {
        write_file(qel_home() / "settings.json", R"({"sync":{"consecutive_failures":3}})");
    } else if (mode == "records-reason") {
        write_file(qel_home() / "settings.json", R"({"sync":{"last_failure_reason":"timeout"}})");
    } else if (mode == "keeps-contract") {
        // Exit code 3 means a broken contract and 4 an unknown mode, both distinct from the plain
        // 1 of "exits-1".
        if (const auto broken = broken_contract(args, input); !broken.empty()) {
            std::cerr << "broken contract: " << broken << '\n';
            return 3;
        }
    } else {
        // An unset BAD_VORN_MODE arrives here as the empty string, so a forgotten variable fails
        // instead of passing for good behavior.
        std::cerr << "unknown BAD_VORN_MODE: " << mode << '\n';
        return 4;
    }
    return 0;
}
