#include "support/servers.hpp"

#include "support/kit.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vorn::test::servers {

using namespace std::chrono_literals;

namespace {

// Applies to each attempt, not to the whole launch. The failure text in launch() spells out "10
// s", so the two have to change together.
constexpr auto kStartLimit = 10s;
// A port found free may be taken by someone else before the server binds it.
constexpr int kStartAttempts = 3;

// A file that cannot be opened reads as an empty string, with no error. launch() then shows an
// empty log, and shared_port() finds no number.
std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

#ifndef _WIN32
std::expected<void, std::string> write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    // Buffered bytes may reach the disk only at close, so the stream is checked after it; a full
    // disk would otherwise go unnoticed.
    file.close();
    if (!file) {
        return std::unexpected("cannot write " + path.string());
    }
    return {};
}
#endif

// Runs a helper program to its end and folds three outcomes into one error text: it could not be
// run, it took longer than 30 s, or it reported failure. Callers that get a value know the program
// succeeded.
std::expected<process::Output, std::string> run(
    const std::string& program, std::vector<std::string> args,
    const std::vector<std::pair<std::string, std::string>>& env = {}) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.set_env = env;
    auto result = process::run(command, 30s);
    if (!result) {
        return std::unexpected("cannot start " + program + ": " + result.error().message());
    }
    // Tested before the exit status, so that a hung program is reported as hung and not as failed.
    if (result->timed_out) {
        return std::unexpected(program + " did not finish");
    }
    if (!result->output.success()) {
        return std::unexpected(program + " failed: " + result->output.err);
    }
    return result->output;
}

// Cuts line ends and spaces from the back only: "9418\r\n" becomes "9418", while leading blanks
// and trailing tabs stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr std::string_view kProgramSuffix = ".exe";
#else
constexpr char kPathSeparator = ':';
// Empty here, so that callers can append it to a program name on every platform.
constexpr std::string_view kProgramSuffix;
#endif

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_executable(const fs::path& path) {
    std::error_code error;
#ifdef _WIN32
    return fs::is_regular_file(path, error);
#else
    // X_OK also holds for a folder one may enter, so the file type is checked as well.
    return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path, error);
#endif
}

// The program's absolute path: `program` itself when it is one, else found on PATH.
std::optional<fs::path> find_program(std::string_view program) {
    const fs::path as_given(program);
    // An absolute path is taken as it stands: PATH is not searched and no suffix is added, so on
    // Windows the caller has to include ".exe".
    if (as_given.is_absolute()) {
        return is_executable(as_given) ? std::optional(as_given) : std::nullopt;
    }
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    std::istringstream entries(path == nullptr ? "" : path);
    const auto file = std::string(program) + std::string(kProgramSuffix);
    for (std::string entry; std::getline(entries, entry, kPathSeparator);) {
        // An empty entry, as in the middle of "/usr/bin::/bin", means the current folder to a
        // POSIX shell. It is skipped here, so a program lying in the working directory is not
        // picked up.
        if (!entry.empty() && is_executable(fs::path(entry) / file)) {
            return fs::path(entry) / file;
        }
    }
    return std::nullopt;
}

// Asks git for the folder of its helper programs, such as git-http-backend, which need not be on
// PATH. Every call runs a git process; any failure gives nullopt.
std::optional<fs::path> git_exec_path() {
    const auto output = run("git", {"--exec-path"});
    if (!output) {
        return std::nullopt;
    }
    return fs::path(trimmed(output->out));
}

#ifndef _WIN32
// Follows the convention of the unavailable() functions: a text says why the program cannot be
// used, and nullopt means that it can. git itself is looked up first so that its absence gets a
// message of its own.
std::optional<std::string> missing_git_program(std::string_view name) {
    if (!find_program("git")) {
        return "git is not on PATH";
    }
    const auto exec_path = git_exec_path();
    if (!exec_path ||
        !is_executable(*exec_path / (std::string(name) + std::string(kProgramSuffix)))) {
        return std::string(name) + " is not in git's exec path";
    }
    return std::nullopt;
}
#endif

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;

void close_socket(NativeSocket socket) {
    ::closesocket(socket);
}

// Reads the thread's last error, which a later socket call may overwrite, so it has to be called
// right after the call that failed.
std::string socket_error() {
    return std::system_category().message(::WSAGetLastError());
}

NativeSocket open_socket() {
    // Winsock has to be started before the first socket is made. The static runs this once per
    // process, even with several threads, and remembers the result: after a failure every later
    // call returns kNoSocket.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : kNoSocket;
}
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;

void close_socket(NativeSocket socket) {
    ::close(socket);
}

std::string socket_error() {
    return std::system_category().message(errno);
}

NativeSocket open_socket() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}
#endif

// Closes a socket on every way out.
class Socket {
  public:
    // Takes ownership of the handle. kNoSocket is accepted, so the result of open_socket() can be
    // wrapped first and tested with valid() afterwards.
    explicit Socket(NativeSocket socket) : socket_(socket) {}
    ~Socket() {
        if (valid()) {
            close_socket(socket_);
        }
    }
    // Two copies would close the same handle twice, and the second close could hit a socket opened
    // in between.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool valid() const { return socket_ != kNoSocket; }
    NativeSocket get() const { return socket_; }
    // Hands the handle to the caller and leaves kNoSocket behind, so the destructor closes
    // nothing.
    NativeSocket release() { return std::exchange(socket_, kNoSocket); }

  private:
    NativeSocket socket_;
};

// Port 0 is allowed and lets the system choose a free port at bind. Port and address are stored in
// network byte order, as the socket calls expect.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

#ifndef _WIN32
// Makes a new socket for each probe, since one whose connect failed cannot portably be used again.
// A successful connection is closed on return without a byte sent, so the server sees a client
// that leaves at once.
bool accepts_connections(int port) {
    const Socket probe(open_socket());
    if (!probe.valid()) {
        return false;
    }
    const auto address = loopback(port);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}
#endif

// Single quotes for a POSIX shell: the text comes back as one word.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the word is closed, an
            // escaped quote added and the word reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Double quotes with backslash escapes, as lighttpd's and sshd's configuration
// files read them.
std::string config_quote(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // Only the quote and the backslash need escaping: a"b becomes "a\"b".
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

#ifndef _WIN32
// A fresh folder for a server's configuration, keys and logs, deleted with it.
std::expected<std::unique_ptr<TempDir>, std::string> make_config_dir(std::string_view kind) {
    try {
        // The folder's name contains a space, so each path below it has to be quoted wherever a
        // configuration file or a shell reads it.
        return std::make_unique<TempDir>("vorn-" + std::string(kind) + " server");
    } catch (const fs::filesystem_error& error) {
        return std::unexpected(std::string("cannot create a folder for the server: ") +
                               error.what());
    }
}
#endif

// Environment for the servers and the git they run: none of the machine's own
// git configuration applies.
const std::vector<std::pair<std::string, std::string>>& isolated_git_env() {
    // An empty global file and no system file leave the repository's own configuration in force,
    // which is where bare_repo() puts http.receivepack. The static lets callers hold the returned
    // reference for the whole run.
    static const std::vector<std::pair<std::string, std::string>> env{
        {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return env;
}

}  // namespace

// --- running servers -----------------------------------------------------------

struct detail::Running::State {
    // The thread starts in the body, after all members exist, because it uses child, err and ended
    // at once. It holds `this`, so a State must stay at one address; it lives behind a unique_ptr
    // and cannot be copied.
    State(process::Child server, std::unique_ptr<TempDir> dir)
        : child(std::move(server)), owned_dir(std::move(dir)) {
        drain = std::thread([this] {
            // Reading goes on for the server's whole life: a server whose output nobody takes
            // would block once a pipe is full.
            auto output = child.communicate();
            if (output) {
                err = std::move(output->err);
            }
            // Set even when reading failed. launch() polls this flag to notice a server that
            // exited before it listened.
            ended = true;
        });
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The folder goes after the server has stopped.
    ~State() { stop(); }

    // Stops the server and everything it started; yields what it wrote to stderr.
    std::string stop() {
        // Terminating the child lets communicate() return in the other thread, which is what
        // allows the join to finish. A second call is fine, as when launch() stops a server and
        // the destructor follows: the thread is then no longer joinable and the same text is
        // returned.
        child.terminate();
        if (drain.joinable()) {
            drain.join();
        }
        // The thread writes err without a lock, so it may be read only after the join.
        return err;
    }

    process::Child child;
    // Null until launch() has seen the server accept a connection, and for good when the server
    // needs no folder, as with the git daemon.
    std::unique_ptr<TempDir> owned_dir;
    std::string err;
    std::atomic<bool> ended{false};
    std::thread drain;
};

// The state may be null: on Windows such an object stands for a server that belongs to the whole
// run, and destroying it stops nothing.
detail::Running::Running(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move constructor and the destructor are defined here because unique_ptr needs the complete
// State to delete it.
detail::Running::Running(Running&& other) noexcept = default;
detail::Running::~Running() = default;

#ifndef _WIN32

namespace {

// The port travels beside the running server because launch() may have picked it itself, and every
// URL needs it.
struct Started {
    detail::Running running;
    int port;
};

// Starts the server that `command_for(port)` describes on a free port and waits
// until that port accepts connections. `log` names a file the server writes its
// complaints to, besides stderr. `owned_dir` goes with the server.
std::expected<Started, std::string> launch(
    std::string_view what,
    const std::function<std::expected<process::Command, std::string>(int)>& command_for,
    const fs::path& log, std::unique_ptr<TempDir> owned_dir,
    std::optional<int> fixed_port = std::nullopt) {
    std::string failure;
    // Another attempt is made only after a server exited by itself, which is what a port taken in
    // the meantime looks like. All other failures leave the loop, and a fixed port gets one try
    // because there is no other to move to.
    for (int attempt = 0; attempt < (fixed_port ? 1 : kStartAttempts); ++attempt) {
        const int port = fixed_port.value_or(free_loopback_port());
        if (port <= 0) {
            failure = "no free port on 127.0.0.1";
            break;
        }
        // Called anew for each attempt, since the callback may write the port into configuration
        // files as well as into the arguments.
        auto command = command_for(port);
        if (!command) {
            failure = command.error();
            break;
        }
        // Both streams are captured and drained by State's thread; stderr ends up in the failure
        // text.
        command->capture_stdout = true;
        command->capture_stderr = true;
        auto child = process::Child::spawn(*command);
        if (!child) {
            failure = "cannot start " + std::string(what) + " (" + command->program +
                      "): " + child.error().message();
            break;
        }
        // The folder is not handed over yet. A failed attempt destroys its State, and the folder
        // would go with it, although the next attempt and the reading of the log still need it.
        auto state = std::make_unique<detail::Running::State>(std::move(*child), nullptr);
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        // The flag ends the wait early when the server has died, so a port that was taken costs a
        // moment rather than ten seconds.
        while (!state->ended && std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(port)) {
                // From here on the folder shares the server's life. On every failing path it stays
                // with this function and is deleted on return.
                state->owned_dir = std::move(owned_dir);
                return Started{detail::Running(std::move(state)), port};
            }
            std::this_thread::sleep_for(20ms);
        }
        // Has to be read before stop(): stopping makes the thread set the flag too, and a server
        // that merely hung would then look as if it had exited.
        const bool ended = state->ended;
        failure = std::string(what) + (ended ? " exited at start" : " did not listen within 10 s") +
                  " on port " + std::to_string(port) + "; stderr: " + state->stop();
        // The git daemon passes an empty path, as it has no log file. For the others the log still
        // exists here, because the folder is held by this function.
        if (!log.empty()) {
            failure += "; log: " + read_all(log);
        }
        // A server that ran for the full limit without listening is unlikely to do better on
        // another port, so giving up keeps a failing test near 10 s instead of 30 s.
        if (!ended) {
            break;
        }
    }
    // Holds the text of the last attempt only; each one overwrites that of the one before.
    return std::unexpected(failure);
}

}  // namespace

#endif

// --- helpers -------------------------------------------------------------------

int free_loopback_port() {
    // Binds to port 0, asks which port the system chose and closes the socket on return. The port
    // is therefore free but not reserved, which is why launch() may have to try again. Failure
    // gives -1.
    const Socket listener(open_socket());
    if (!listener.valid()) {
        return -1;
    }
    auto address = loopback(0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), generic, sizeof address) != 0 ||
        ::getsockname(listener.get(), generic, &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// The name may contain folders: for "private/a.git" the folder "private" is made here and git
// makes the rest. Unlike the start functions this one reports failure by an exception, so a test
// can use the path directly.
fs::path bare_repo(const fs::path& root, std::string_view name) {
    const auto repo = root / name;
    std::error_code error;
    fs::create_directories(repo.parent_path(), error);
    if (error) {
        throw std::runtime_error("cannot create " + repo.parent_path().string() + ": " +
                                 error.message());
    }
    // Open repositories take pushes from anyone; behind a login the web server's
    // user would be enough, but one rule for all is simpler.
    for (auto args :
         {std::vector<std::string>{"init", "--quiet", "--bare", repo.string()},
          std::vector<std::string>{"-C", repo.string(), "config", "http.receivepack", "true"}}) {
        // The isolated environment matters here too: settings of the machine, such as a template
        // folder for new repositories, would otherwise shape the repository. The init has to come
        // first, as the second command needs a repository to configure.
        if (auto done = run("git", std::move(args), isolated_git_env()); !done) {
            throw std::runtime_error(done.error());
        }
    }
    return repo;
}

std::optional<std::string> http_client_unavailable() {
    // Worked out once and kept, because asking git starts a process. Later changes to PATH are not
    // noticed.
    static const auto why_not = []() -> std::optional<std::string> {
        const auto exec_path = git_exec_path();
        if (!exec_path) {
            return "git --exec-path failed";
        }
        // git hands http and https URLs to a separate helper program, so a git that runs perfectly
        // well may still lack this transport.
        if (!is_executable(*exec_path / ("git-remote-http" + std::string(kProgramSuffix)))) {
            return "git has no HTTP transport here (no git-remote-http in " + exec_path->string() +
                   ": a git built without curl)";
        }
        return std::nullopt;
    }();
    return why_not;
}

std::optional<std::string> ssh_client_unavailable() {
    if (!find_program("ssh")) {
        return "ssh is not on PATH, so git has no ssh client here";
    }
    return std::nullopt;
}

// --- git daemon ------------------------------------------------------------------

#ifdef _WIN32

namespace {

// Wine's kernel32 export that names a Windows path on the host; its string comes
// from the process heap.
using UnixFileName = char*(__cdecl*)(const wchar_t*);

// Gives null on a real Windows, where kernel32 has no such export; host_server_unavailable() uses
// that to tell whether wine is present. The cast goes through void* because compilers warn about a
// direct cast between unlike function types.
UnixFileName wine_unix_file_name() {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) {
        return nullptr;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "wine_get_unix_file_name")));
}

// With wine's usual Z: drive, Z:\tmp\repos becomes /tmp/repos. Trailing slashes are cut because
// the URL functions add their own, but a lone "/" is kept.
std::optional<std::string> host_path(const fs::path& path) {
    const auto convert = wine_unix_file_name();
    if (convert == nullptr) {
        return std::nullopt;
    }
    char* name = convert(path.c_str());
    if (name == nullptr) {
        return std::nullopt;
    }
    // Copied before the buffer goes back to the heap it came from.
    std::string text(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// A server on the host that a fixture of the test run started for Windows programs
// (tests/CMakeLists.txt), and the variable that names the file with its port.
struct HostServer {
    // The variable's value is a path to a file, not the port itself. The other two fields only
    // serve the messages.
    const char* port_file_variable;
    const char* fixture;
    const char* name;
};

constexpr HostServer kHostGitDaemon{"VORN_TEST_GIT_DAEMON_PORT_FILE", "git_daemon", "git daemon"};
constexpr HostServer kHostHttp{"VORN_TEST_HTTP_PORT_FILE", "http_server", "web server"};
constexpr HostServer kHostHttps{"VORN_TEST_HTTPS_PORT_FILE", "http_server", "web server for https"};
// The authority that signed the certificate of the host's web server for https.
constexpr const char* kHostCertificateAuthority = "VORN_TEST_HTTPS_CA_FILE";

// Reads the file afresh on each call. An unset variable, an empty file, anything besides digits or
// a port outside 1 to 65535 all give nullopt.
std::optional<int> shared_port(const HostServer& server) {
    const char* port_file =
        std::getenv(server.port_file_variable);  // NOLINT(concurrency-mt-unsafe)
    if (port_file == nullptr) {
        return std::nullopt;
    }
    const auto text = trimmed(read_all(port_file));
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The end pointer has to reach the end of the text: "9418" passes, while "9418x" parses as
    // 9418 but stops before the x and is rejected.
    if (error != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// The checks go from the variable to wine to the port, so the message names the first thing that
// is absent. When this returns nullopt, shared_port() has just found a port; the start functions
// dereference it on that ground.
std::optional<std::string> host_server_unavailable(const HostServer& server) {
    const char* port_file =
        std::getenv(server.port_file_variable);  // NOLINT(concurrency-mt-unsafe)
    if (port_file == nullptr) {
        return std::string(server.port_file_variable) + " is not set: only the tests' " +
               server.fixture + " fixture under wine starts a " + server.name +
               " for Windows programs";
    }
    if (wine_unix_file_name() == nullptr) {
        return std::string(
                   "not under wine (kernel32 has no wine_get_unix_file_name), so no host ") +
               server.name + " can be given a path";
    }
    if (!shared_port(server)) {
        return std::string("no port in ") + port_file + ": the host's " + server.name +
               " did not start";
    }
    return std::nullopt;
}

// The path is made absolute before the conversion, because the host's server has a working
// directory of its own and a relative path would mean nothing to it.
std::expected<std::string, std::string> root_on_host(const fs::path& root) {
    if (!fs::is_directory(root)) {
        return std::unexpected("the root " + root.string() + " is not a directory");
    }
    std::error_code error;
    const auto absolute = fs::absolute(root, error);
    const auto on_host = error ? std::nullopt : host_path(absolute);
    if (!on_host) {
        return std::unexpected("wine has no host path for " + root.string());
    }
    return *on_host;
}

}  // namespace

std::optional<std::string> GitDaemon::unavailable() {
    return host_server_unavailable(kHostGitDaemon);
}

std::expected<GitDaemon, std::string> GitDaemon::start(const fs::path& root,
                                                       std::optional<int> /*port*/) {
    // Passing this check is what permits the unconditional use of shared_port() below. The wanted
    // port is ignored on this platform, since the daemon already listens on one.
    if (auto missing = unavailable()) {
        return std::unexpected(*missing);
    }
    auto on_host = root_on_host(root);
    if (!on_host) {
        return std::unexpected(on_host.error());
    }
    // The daemon belongs to the whole run; this object starts and owns nothing.
    return GitDaemon(detail::Running(nullptr), *shared_port(kHostGitDaemon), std::move(*on_host));
}

#else

// Some systems package git-daemon apart from git, so finding git alone is not enough.
std::optional<std::string> GitDaemon::unavailable() {
    return missing_git_program("git-daemon");
}

std::expected<GitDaemon, std::string> GitDaemon::start(const fs::path& root,
                                                       std::optional<int> on_port) {
    if (auto missing = unavailable()) {
        return std::unexpected(*missing);
    }
    if (!fs::is_directory(root)) {
        return std::unexpected("the root " + root.string() + " is not a directory");
    }
    // Without a fixed port the system picks one. Asking for a particular port lets a test stop the
    // daemon and start it again under the same URL.
    auto started = launch(
        "git daemon",
        [&](int port) -> std::expected<process::Command, std::string> {
            process::Command command;
            command.program = "git";
            // The base path makes /a.git in a URL mean a.git under the root. --export-all serves
            // repositories that lack the git-daemon-export-ok file, and receive-pack has to be
            // enabled because the daemon refuses pushes by default. --reuseaddr lets a restart
            // bind the port while old connections are still winding down.
            command.args = {"daemon",
                            "--reuseaddr",
                            "--listen=127.0.0.1",
                            "--port=" + std::to_string(port),
                            "--base-path=" + root.string(),
                            "--export-all",
                            "--enable=receive-pack"};
            command.set_env = isolated_git_env();
            return command;
        },
        {}, nullptr, on_port);
    if (!started) {
        return std::unexpected(started.error());
    }
    return GitDaemon(std::move(started->running), started->port, {});
}

#endif

std::string GitDaemon::url(std::string_view repo) const {
    return "git://127.0.0.1:" + std::to_string(port_) + root_in_url_ + "/" + std::string(repo);
}

// --- smart HTTP ------------------------------------------------------------------

namespace {

#ifndef _WIN32
constexpr std::string_view kLighttpd = "/usr/sbin/lighttpd";

// The fixed path is tried first because /usr/sbin is often not on an ordinary user's PATH.
std::optional<fs::path> lighttpd_program() {
    if (is_executable(fs::path(kLighttpd))) {
        return fs::path(kLighttpd);
    }
    return find_program("lighttpd");
}

// lighttpd loads its modules from <prefix>/lib/lighttpd.
bool lighttpd_has_tls(const fs::path& lighttpd) {
    std::error_code error;
    // Two steps up from the program give the prefix: /usr/sbin/lighttpd leads to
    // /usr/lib/lighttpd/mod_openssl.so. An installation laid out otherwise counts as having no
    // TLS.
    return fs::is_regular_file(
        lighttpd.parent_path().parent_path() / "lib" / "lighttpd" / "mod_openssl.so", error);
}

// Holds paths only. The files lie in the server's folder and vanish with it, so clients can use
// the authority only while the server lives.
struct TlsFiles {
    fs::path certificate_authority;
    fs::path certificate;
    fs::path key;
};

// An authority made for this server alone and the certificate it signs for
// 127.0.0.1, and an authority that signs nothing (unrelated-ca.pem beside the
// first). curl on schannel matches an address only against DNS names, so the
// address is one of those as well.
std::expected<TlsFiles, std::string> make_certificates(const fs::path& dir) {
    const TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // The signing step takes the certificate's extensions from this file, not from the request, so
    // the names a client checks have to be written here.
    const auto extensions = dir / "server.ext";
    if (auto written = write_all(extensions,
                                 "subjectAltName = DNS:127.0.0.1, IP:127.0.0.1\n"
                                 "basicConstraints = CA:FALSE\n"
                                 "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                 "extendedKeyUsage = serverAuth\n");
        !written) {
        return std::unexpected(written.error());
    }
    // A self-signed authority, good for two days.
    const auto authority = [](const fs::path& key, const fs::path& certificate,
                              std::string_view name) {
        // -x509 makes req sign with the new key itself instead of writing a request, and -nodes
        // leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
        std::vector<std::string> args{"req",    "-x509", "-newkey", "rsa:2048",
                                      "-nodes", "-days", "2"};
        args.insert(args.end(), {"-keyout", key.string(), "-out", certificate.string()});
        args.insert(args.end(), {"-subj", "/CN=" + std::string(name)});
        args.insert(args.end(), {"-addext", "basicConstraints=critical,CA:TRUE"});
        args.insert(args.end(), {"-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        return args;
    };
    const auto ca_key = (dir / "ca.key").string();
    const auto request = (dir / "server.csr").string();
    // The order counts: the last command signs with the first authority's key and reads the
    // request made just before it. The fixed serial number spares openssl a serial file. The
    // list's elements are const, so each is copied before it is moved into run().
    for (auto args : {
             authority(ca_key, files.certificate_authority, "vorn test authority"),
             authority(dir / "unrelated-ca.key", dir / "unrelated-ca.pem",
                       "vorn unrelated test authority"),
             std::vector<std::string>{"req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      files.key.string(), "-out", request, "-subj",
                                      "/CN=127.0.0.1"},
             std::vector<std::string>{"x509", "-req", "-in", request, "-CA",
                                      files.certificate_authority.string(), "-CAkey", ca_key,
                                      "-set_serial", "1", "-days", "2", "-extfile",
                                      extensions.string(), "-out", files.certificate.string()},
         }) {
        if (auto done = run("openssl", std::move(args)); !done) {
            return std::unexpected(done.error());
        }
    }
    return files;
}
#endif

// "%XX" for everything but the unreserved characters of a URL and `keep`.
std::string percent_encoded(std::string_view text, std::string_view keep = {}) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // A plain char may be negative for bytes above 0x7F, which isalnum does not accept and
        // which would index outside kHex. As an unsigned byte, a space (0x20) gives digits 2 and
        // 0, hence "%20"; "é" in UTF-8 becomes "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
            keep.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4U];
            encoded += kHex[byte & 0xFU];
        }
    }
    return encoded;
}

#ifndef _WIN32
std::string lighttpd_config(const fs::path& dir, const fs::path& root, const fs::path& backend,
                            int port, const std::optional<TlsFiles>& tls) {
    std::ostringstream config;
    // A request for /git/a.git/info/refs is mapped by the alias to the backend program, with the
    // rest of the path passed on for it to find under GIT_PROJECT_ROOT. The empty cgi.assign pair
    // makes lighttpd execute the mapped file itself, without an interpreter. Paths go through
    // config_quote() because the folder's name has a space and the root may hold anything.
    config << "server.modules = (\"mod_alias\", \"mod_auth\", \"mod_authn_file\", \"mod_cgi\", "
              "\"mod_setenv\""
           << (tls ? ", \"mod_openssl\"" : "") << ")\n"
           << "server.bind = \"127.0.0.1\"\n"
           << "server.port = " << port << "\n";
    if (tls) {
        config << "ssl.engine = \"enable\"\n"
               << "ssl.pemfile = " << config_quote(tls->certificate.string()) << "\n"
               << "ssl.privkey = " << config_quote(tls->key.string()) << "\n";
    }
    config << "server.document-root = " << config_quote((dir / "htdocs").string()) << "\n"
           << "server.errorlog = " << config_quote((dir / "error.log").string()) << "\n"
           << "server.upload-dirs = (" << config_quote((dir / "uploads").string())
           << ")\n"
           // A refused login is answered at once rather than after the usual pause
           // against guessing, so that the client's own handling is what is timed.
           << "server.feature-flags = (\"auth.delay-invalid-creds\" => \"disable\")\n"
           << "alias.url = (\"/git\" => " << config_quote(backend.string()) << ")\n"
           << "auth.backend = \"plain\"\n"
           << "auth.backend.plain.userfile = " << config_quote((dir / "users").string()) << "\n"
           << "$HTTP[\"url\"] =~ \"^/git/\" {\n"
           << "    cgi.assign = (\"\" => \"\")\n"
           << "    setenv.add-environment = (\n"
           << "        \"GIT_PROJECT_ROOT\" => " << config_quote(root.string()) << ",\n"
           << "        \"GIT_HTTP_EXPORT_ALL\" => \"1\",\n";
    // The command that starts lighttpd sets no environment, so this block is how the isolated git
    // settings reach the backend.
    for (const auto& [name, value] : isolated_git_env()) {
        config << "        " << config_quote(name) << " => " << config_quote(value) << ",\n";
    }
    // Only URLs below /git/private/ ask for a login; repositories elsewhere under the root are
    // open. The prefix stands outside the condition above and has to match the path that
    // base_url() builds.
    config << "    )\n"
           << "}\n"
           << "auth.require = (\"/git/private/\" => (\"method\" => \"basic\", \"realm\" => "
              "\"vorn\", \"require\" => \"valid-user\"))\n";
    return config.str();
}
#endif

}  // namespace

std::optional<std::string> HttpGitServer::unavailable(Scheme scheme) {
#ifdef _WIN32
    if (auto missing = http_client_unavailable()) {
        return missing;
    }
    if (scheme == Scheme::Http) {
        return host_server_unavailable(kHostHttp);
    }
    // Besides the port, https needs both authorities: the one that signed the certificate, and the
    // unrelated one, which unrelated_certificate_authority() expects in the same folder.
    if (auto missing = host_server_unavailable(kHostHttps)) {
        return missing;
    }
    const char* authority =
        std::getenv(kHostCertificateAuthority);  // NOLINT(concurrency-mt-unsafe)
    std::error_code error;
    if (authority == nullptr || !fs::is_regular_file(authority, error) ||
        !fs::is_regular_file(fs::path(authority).parent_path() / "unrelated-ca.pem", error)) {
        return std::string(kHostCertificateAuthority) +
               " names no file with unrelated-ca.pem beside it: the host's web server for https "
               "has no certificate authorities";
    }
    return std::nullopt;
#else
    // Only the server's side is checked on POSIX; whether git can speak HTTP as a client is the
    // question for http_client_unavailable(). The two TLS checks are made for https alone, so
    // plain http still works without them.
    const auto lighttpd = lighttpd_program();
    if (!lighttpd) {
        return "lighttpd is not installed";
    }
    if (scheme == Scheme::Https) {
        if (!lighttpd_has_tls(*lighttpd)) {
            return "lighttpd has no mod_openssl (Debian: lighttpd-mod-openssl)";
        }
        if (!find_program("openssl")) {
            return "openssl, which makes the certificates, is not on PATH";
        }
    }
    return missing_git_program("git-http-backend");
#endif
}

std::expected<HttpGitServer, std::string> HttpGitServer::start(const fs::path& root,
                                                               Scheme scheme) {
    if (auto missing = unavailable(scheme)) {
        return std::unexpected(*missing);
    }
#ifdef _WIN32
    // The host path becomes part of the URL, so it is percent-encoded below with its slashes kept:
    // "/tmp/my repos" turns into "/tmp/my%20repos".
    auto on_host = root_on_host(root);
    if (!on_host) {
        return std::unexpected(on_host.error());
    }
    const bool https = scheme == Scheme::Https;
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* authority = https ? std::getenv(kHostCertificateAuthority) : nullptr;
    // The web server belongs to the whole run; this object starts and owns nothing.
    return HttpGitServer(
        detail::Running(nullptr), scheme, *shared_port(https ? kHostHttps : kHostHttp),
        percent_encoded(*on_host, "/"), authority == nullptr ? fs::path() : fs::path(authority));
#else
    if (!fs::is_directory(root)) {
        return std::unexpected("the root " + root.string() + " is not a directory");
    }
    const auto exec_path = git_exec_path();
    if (!exec_path) {
        return std::unexpected("git --exec-path failed");
    }
    auto made_dir = make_config_dir("http");
    if (!made_dir) {
        return std::unexpected(made_dir.error());
    }
    auto owned_dir = std::move(*made_dir);
    // A copy of the path, because the folder's owner is moved into launch() while the callback and
    // the code after it still use the path.
    const fs::path dir = owned_dir->path();
    std::error_code error;
    fs::create_directories(dir / "htdocs", error);
    fs::create_directories(dir / "uploads", error);
    // One "user:password" line, the form that lighttpd's plain backend reads, so the password must
    // stay free of line breaks.
    const std::string users = std::string(kUser) + ":" + std::string(kPassword) + "\n";
    if (auto written = write_all(dir / "users", users); !written) {
        return std::unexpected(written.error());
    }
    // Made once, before any port is chosen: the certificate names the address and not the port, so
    // it holds for every attempt. The callback captures it by reference and finds it empty for
    // plain http.
    std::optional<TlsFiles> tls;
    if (scheme == Scheme::Https) {
        auto made = make_certificates(dir);
        if (!made) {
            return std::unexpected(made.error());
        }
        tls = std::move(*made);
    }
    const auto config = dir / "lighttpd.conf";
    auto started = launch(
        "lighttpd",
        [&](int port) -> std::expected<process::Command, std::string> {
            // The port stands in the configuration file, so the file is rewritten for every
            // attempt.
            const auto text =
                lighttpd_config(dir, root, *exec_path / "git-http-backend", port, tls);
            if (auto written = write_all(config, text); !written) {
                return std::unexpected(written.error());
            }
            process::Command command;
            // unavailable() has already found the program, hence the direct dereference.
            command.program = lighttpd_program()->string();
            // -D keeps lighttpd in the foreground. If it went to the background, the process that
            // launch() watches would exit at once and be taken for a failed start.
            command.args = {"-D", "-f", config.string()};
            return command;
        },
        dir / "error.log", std::move(owned_dir));
    if (!started) {
        return std::unexpected(started.error());
    }
    return HttpGitServer(std::move(started->running), scheme, started->port, {},
                         tls ? tls->certificate_authority : fs::path());
#endif
}

// Lets a test check that a client rejects a certificate whose signer it does not know. Empty for
// plain http, where there are no authorities.
fs::path HttpGitServer::unrelated_certificate_authority() const {
    if (certificate_authority_.empty()) {
        return {};
    }
    return certificate_authority_.parent_path() / "unrelated-ca.pem";
}

std::string HttpGitServer::base_url(std::string_view login) const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://" + std::string(login) +
           "127.0.0.1:" + std::to_string(port_) + "/git" + root_in_url_ + "/";
}

std::string HttpGitServer::url(std::string_view repo) const {
    return base_url("") + std::string(repo);
}

// User and password are encoded separately, so that a ":" or "@" inside them is not read as a
// separator: "p@ss" becomes "p%40ss".
std::string HttpGitServer::url(std::string_view repo, std::string_view user,
                               std::string_view password) const {
    return base_url(percent_encoded(user) + ":" + percent_encoded(password) + "@") +
           std::string(repo);
}

// --- sshd ------------------------------------------------------------------------

namespace {

// An absolute path, not a search of PATH, because sshd refuses to run when it is started under a
// relative name.
constexpr std::string_view kSshd = "/usr/sbin/sshd";

#ifndef _WIN32
// Writes the private key to `path` and the public one beside it with ".pub" added. The empty
// passphrase avoids a prompt. The path must not exist yet, since ssh-keygen would ask before
// overwriting it.
std::expected<void, std::string> make_key(const fs::path& path, std::string_view comment) {
    auto made = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", std::string(comment),
                                   "-f", path.string()});
    if (!made) {
        return std::unexpected(made.error());
    }
    return {};
}

// OpenSSH's version from the client, which comes from the same release as sshd
// on every system we know; 0.0 when it cannot be read.
std::pair<int, int> openssh_version() {
    const auto output = run("ssh", {"-V"});
    if (!output) {
        return {0, 0};
    }
    // ssh prints its version on stderr; stdout is added in case a build uses that instead.
    const auto text = output->err + output->out;
    const auto at = text.find("OpenSSH_");
    int major = 0;
    int minor = 0;
    if (at != std::string::npos) {
        // Skips the 8 characters of "OpenSSH_". From "OpenSSH_9.6p1" the stream reads 9, the dot
        // and 6, and stops at the p. Without the marker both numbers stay 0.
        std::istringstream version(text.substr(at + 8));
        char dot = 0;
        version >> major >> dot >> minor;
    }
    return {major, minor};
}

// '%' starts a token in sshd's file paths.
std::string sshd_path(const fs::path& path) {
    // The sign is doubled so that sshd takes it literally: /tmp/a%b is written as /tmp/a%%b before
    // the quotes go on.
    std::string text;
    for (const char c : path.string()) {
        text += c;
        if (c == '%') {
            text += '%';
        }
    }
    return config_quote(text);
}

// The effective user is the one sshd will run as, and an sshd without root rights can log in no
// other user, so this name also goes into the URL. The entry lies in static storage, hence the
// copy.
std::optional<std::string> current_user() {
    const passwd* entry = ::getpwuid(::geteuid());  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr || entry->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(entry->pw_name);
}

std::string sshd_config(const fs::path& dir, int port) {
    std::ostringstream config;
    // Public keys are the one way in. StrictModes is off because sshd would otherwise refuse an
    // authorized_keys file whose parent folders others may write to, as can happen below a
    // temporary folder. No pid file is written, as the default place may be closed to an ordinary
    // user.
    config << "ListenAddress 127.0.0.1\n"
           << "Port " << port << "\n"
           << "HostKey " << sshd_path(dir / "host_key") << "\n"
           << "AuthorizedKeysFile " << sshd_path(dir / "authorized_keys") << "\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "HostbasedAuthentication no\n"
           << "UsePAM no\n"
           << "StrictModes no\n"
           << "PidFile none\n"
           << "PermitRootLogin prohibit-password\n"
           << "PermitUserRC no\n"
           << "PermitUserEnvironment no\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "UseDNS no\n"
           << "X11Forwarding no\n"
           << "AllowTcpForwarding no\n"
           << "AllowAgentForwarding no\n"
           << "Banner none\n"
           // Fleets of clients connect at once; none is dropped before it logs in.
           << "MaxStartups 200\n"
           << "MaxSessions 200\n"
           // The session's shell and git read this home, never the user's own.
           << "SetEnv " << config_quote("HOME=" + (dir / "home").string());
    // These join the SetEnv line left open above. sshd keeps the first value it meets for a
    // keyword, so a second SetEnv line would have no effect.
    for (const auto& [name, value] : isolated_git_env()) {
        config << " " << config_quote(name + "=" + value);
    }
    config << "\n";
    // Newer releases shut out an address after failed logins, which the tests
    // make on purpose.
    if (openssh_version() >= std::pair{9, 8}) {
        config << "PerSourcePenalties no\n";
    }
    return config.str();
}
#endif

}  // namespace

std::optional<std::string> SshGitServer::unavailable() {
#ifdef _WIN32
    // Both ways out of this branch yield a reason, and start() relies on that when it dereferences
    // the result on Windows.
    if (auto missing = ssh_client_unavailable()) {
        return missing;
    }
    return "no sshd runs for Windows programs";
#else
    if (!is_executable(fs::path(kSshd))) {
        return std::string(kSshd) + " is not installed";
    }
    for (const auto* program : {"ssh", "ssh-keygen"}) {
        if (!find_program(program)) {
            return std::string(program) + " is not on PATH";
        }
    }
    // Checked here so that start() can dereference current_user() at its end.
    if (!current_user()) {
        return "the current user has no name";
    }
    return std::nullopt;
#endif
}

std::expected<SshGitServer, std::string> SshGitServer::start(const fs::path& root) {
#ifdef _WIN32
    (void)root;
    return std::unexpected(*unavailable());
#else
    if (auto missing = unavailable()) {
        return std::unexpected(*missing);
    }
    // The root has to be absolute because url() places it in the URL's path, which git on the far
    // side reads from the file system's top.
    if (!fs::is_directory(root) || !root.is_absolute()) {
        return std::unexpected("the root " + root.string() + " is not an absolute directory");
    }
    std::error_code error;
    // sshd started by root separates privileges into this directory.
    if (::geteuid() == 0 && !fs::is_directory("/run/sshd")) {
        // sshd insists that this folder is not writable by group or others. The permissions below
        // amount to 0755 and are set explicitly, because the umask decides what a new folder gets.
        fs::create_directories("/run/sshd", error);
        fs::permissions("/run/sshd",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
    }
    auto made_dir = make_config_dir("ssh");
    if (!made_dir) {
        return std::unexpected(made_dir.error());
    }
    auto owned_dir = std::move(*made_dir);
    const fs::path dir = owned_dir->path();
    fs::create_directories(dir / "home", error);
    // Of the three keys, host_key identifies the server and user_key is the one let in.
    // refused_key is a sound key that goes into no authorized_keys file, so a login with it fails
    // on the server's side.
    for (const auto& [key, comment] :
         {std::pair{"host_key", "vorn-test-host"}, std::pair{"user_key", "vorn-test-user"},
          std::pair{"refused_key", "vorn-test-refused"}}) {
        if (auto made = make_key(dir / key, comment); !made) {
            return std::unexpected(made.error());
        }
    }
    if (auto written = write_all(dir / "authorized_keys", read_all(dir / "user_key.pub"));
        !written) {
        return std::unexpected(written.error());
    }
    // Left empty, so that to a client using this file the server is a host it has not met.
    if (auto written = write_all(dir / "unknown_hosts", ""); !written) {
        return std::unexpected(written.error());
    }
    const auto config = dir / "sshd_config";
    const auto log = dir / "sshd.log";
    auto started = launch(
        "sshd",
        [&](int port) -> std::expected<process::Command, std::string> {
            // Both this file and known_hosts below contain the port, so they are rewritten for
            // each attempt; the keys are not.
            if (auto written = write_all(config, sshd_config(dir, port)); !written) {
                return std::unexpected(written.error());
            }
            // "[host]:port type key comment", the host key's public half.
            const auto known =
                "[127.0.0.1]:" + std::to_string(port) + " " + read_all(dir / "host_key.pub");
            if (auto written = write_all(dir / "known_hosts", known); !written) {
                return std::unexpected(written.error());
            }
            process::Command command;
            command.program = std::string(kSshd);
            // -D keeps sshd in the foreground so that launch() watches the real server, and -E
            // sends its messages to the file that launch() adds to a failure text.
            command.args = {"-D", "-f", config.string(), "-E", log.string()};
            return command;
        },
        log, std::move(owned_dir));
    if (!started) {
        return std::unexpected(started.error());
    }
    return SshGitServer(std::move(started->running), started->port, root, dir, *current_user());
#endif
}

std::string SshGitServer::url(std::string_view repo) const {
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + root_.generic_string() + "/" +
           std::string(repo);
}

// Builds a command line for a shell, with `key` and `known_hosts` as file names in the server's
// folder. The known-hosts option is quoted twice: config_quote() inside for ssh's own parser,
// shell_quote() outside for the shell, which removes the outer layer. IdentitiesOnly limits ssh to
// the given key, so a refused key is not rescued by another. UpdateHostKeys=no stops ssh from
// adding keys to the file, and BatchMode=no leaves it free to ask questions.
std::string SshGitServer::ssh_with(std::string_view key, std::string_view known_hosts,
                                   std::string_view host_key_checking) const {
    // No configuration file, agent or default key of the machine takes part. ssh
    // splits a known-hosts option at spaces unless the path is in double quotes.
    return "ssh -F /dev/null -i " + shell_quote((config_dir_ / key).string()) +
           " -o IdentitiesOnly=yes -o IdentityAgent=none -o " +
           shell_quote("UserKnownHostsFile=" + config_quote((config_dir_ / known_hosts).string())) +
           " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=" +
           std::string(host_key_checking) + " -o UpdateHostKeys=no -o BatchMode=no";
}

std::string SshGitServer::ssh_command() const {
    // Strict checking passes because start() wrote the host's key for this very port into
    // known_hosts.
    return ssh_with("user_key", "known_hosts", "yes");
}

std::string SshGitServer::ssh_command_with_refused_key() const {
    // The host is known here, so the connection gets past the host check and fails at the login.
    return ssh_with("refused_key", "known_hosts", "yes");
}

// The key is one the server accepts, so the question about the host is the one obstacle left.
std::string SshGitServer::ssh_command_with_unknown_host() const {
    // "ask" is what a user's ssh does with a host it has never seen.
    return ssh_with("user_key", "unknown_hosts", "ask");
}

// --- silent server -------------------------------------------------------------

std::optional<std::string> SilentServer::unavailable() {
    // Needs nothing but a socket, so no program has to be installed.
    return std::nullopt;
}

// Opens a listening socket and accepts nothing. The system completes the handshake of clients in
// the backlog, so they connect and then wait for an answer that does not come. No process or
// thread is involved.
std::expected<SilentServer, std::string> SilentServer::start() {
    Socket listener(open_socket());
    if (!listener.valid()) {
        return std::unexpected("socket: " + socket_error());
    }
    auto address = loopback(0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    // The backlog holds every connection a test makes, each one left unanswered.
    if (::bind(listener.get(), generic, sizeof address) != 0 || ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), generic, &length) != 0) {
        // The text is built before the listener's destructor closes the socket, so the error code
        // is still that of the failed call.
        return std::unexpected("cannot listen on 127.0.0.1: " + socket_error());
    }
    const int port = ntohs(address.sin_port);
    // release() keeps the local Socket from closing the listener on return; from here the
    // SilentServer owns it. intptr_t has room for the handle on both platforms.
    return SilentServer(static_cast<std::intptr_t>(listener.release()), port);
}

// The source is left with -1, so that only one of the two objects closes the socket.
SilentServer::SilentServer(SilentServer&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), port_(other.port_) {}

SilentServer::~SilentServer() {
    // -1 is what kNoSocket becomes as an intptr_t on either platform, and marks an object that was
    // moved from.
    if (socket_ != -1) {
        close_socket(static_cast<NativeSocket>(socket_));
    }
}

}  // namespace vorn::test::servers
