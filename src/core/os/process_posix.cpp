// Child processes on POSIX: posix_spawnp, a process group per child, pipes that
// are close-on-exec, and draining with poll().
#include "core/os/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vorn::common::process {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

// Children not yet reaped, so that a terminating signal can end them (and what
// they started) before it ends this process. Read from a signal handler, hence
// lock-free slots; a child that finds no free slot is simply not tracked.
std::array<std::atomic<pid_t>, 64> running_children{};

void track(pid_t pid) {
    for (auto& slot : running_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) {
            return;
        }
    }
}

void untrack(pid_t pid) {
    for (auto& slot : running_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

void signal_group(pid_t pid, int signal) {
    ::kill(-pid, signal);
    // In case the child left its group.
    ::kill(pid, signal);
}

constexpr std::array<int, 3> kTerminatingSignals{SIGINT, SIGTERM, SIGHUP};

// Each child still running after the grace; everything here is async-signal-safe.
void wait_out_grace(std::array<pid_t, running_children.size()>& asked) {
    constexpr long kNap = 5'000'000;  // nanoseconds
    constexpr auto kNaps = kInterruptGrace.count() * 1'000'000 / kNap;
    for (long nap = 0; nap < kNaps; ++nap) {
        bool any_running = false;
        for (auto& pid : asked) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
                any_running = true;
            } else {
                // Ended (and now reaped, which no longer matters): its group alone
                // is left to make sure of.
                pid = pid > 0 ? -pid : pid;
            }
        }
        if (!any_running) {
            return;
        }
        timespec pause{0, kNap};
        ::nanosleep(&pause, nullptr);
    }
}

extern "C" void end_children_then_die(int signal) {
    const int saved_errno = errno;
    std::array<pid_t, running_children.size()> asked{};
    for (std::size_t i = 0; i < running_children.size(); ++i) {
        asked[i] = running_children[i].load();
        if (asked[i] > 0) {
            signal_group(asked[i], SIGTERM);
        }
    }
    wait_out_grace(asked);
    for (const pid_t pid : asked) {
        if (pid > 0) {
            signal_group(pid, SIGKILL);
        } else if (pid < 0) {
            ::kill(pid, SIGKILL);  // the group of a child that ended
        }
    }
    errno = saved_errno;
    // The handler was reset on entry: delivered again once this returns, the
    // signal ends the process as it would have without us.
    ::raise(signal);
}

// Holds the terminating signals off this thread while a child is started and
// tracked, so that no handler runs between the two.
class TerminatingSignalsBlocked {
  public:
    TerminatingSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : kTerminatingSignals) {
            sigaddset(&blocked, signal);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~TerminatingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
    TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

  private:
    sigset_t previous_{};
};

// A session of its own: no controlling terminal, so neither the child nor what it
// starts (ssh, a credential helper) can prompt on the user's terminal, and the
// terminal's signals do not reach it. Its process group is its own, too.
#ifdef POSIX_SPAWN_SETSID
constexpr short kNewSession = POSIX_SPAWN_SETSID;
#else
constexpr short kNewSession = POSIX_SPAWN_SETPGROUP;
#endif

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

// Both ends close-on-exec from the start, so no other child can inherit them.
std::error_code open_pipe(Pipe& pipe) {
    std::array<int, 2> fds{};
#ifdef __APPLE__
    if (::pipe(fds.data()) != 0) {
        return last_error();
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return last_error();
    }
#endif
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Keeps a write to a pipe whose reader is gone from raising SIGPIPE in this
// thread, without touching the process-wide disposition.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_mask_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr); }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    // After EPIPE: swallow the signal our write raised, but not one that was
    // already pending for someone else.
    void consume() const {
#ifndef __APPLE__
        if (was_pending_) {
            return;
        }
        const timespec zero{};
        while (sigtimedwait(&pipe_signal_, nullptr, &zero) < 0 && errno == EINTR) {
        }
#endif
    }

  private:
    sigset_t pipe_signal_;
    sigset_t previous_mask_;
    bool was_pending_ = false;
};

std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> entries;
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](std::string_view name) {
        return std::ranges::find(command.unset_env, name) != command.unset_env.end() ||
               std::ranges::any_of(command.set_env,
                                   [&](const auto& change) { return change.first == name; });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!overridden(name_of(*entry))) {
            entries.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : command.set_env) {
        std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == name; });
        entries.push_back(name);
        entries.back().append("=").append(value);
    }
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& items) {
    std::vector<char*> pointers;
    pointers.reserve(items.size() + 1);
    for (auto& item : items) {
        pointers.push_back(item.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // A stream of the child: a pipe end, or the null device when `fd` is negative.
    int stream(int target, int fd, int null_flags) {
        if (fd < 0) {
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        }
        // dup2 clears close-on-exec on the copy only.
        return posix_spawn_file_actions_adddup2(&actions, fd, target);
    }

    // The child starts with no signal blocked and SIGPIPE at its default, whatever
    // the calling thread has.
    int signals(short extra_flags) {
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        const auto flags =
            static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
        if (const int error = posix_spawnattr_setsigmask(&attributes, &empty); error != 0) {
            return error;
        }
        if (const int error = posix_spawnattr_setsigdefault(&attributes, &defaults); error != 0) {
            return error;
        }
        return posix_spawnattr_setflags(&attributes, flags);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

std::expected<pid_t, std::error_code> spawn_with(const Command& command, SpawnSetup& setup) {
    std::vector<std::string> argv_items;
    argv_items.reserve(command.args.size() + 1);
    argv_items.push_back(command.program);
    argv_items.insert(argv_items.end(), command.args.begin(), command.args.end());
    auto argv = pointers_to(argv_items);
    auto env_items = child_environment(command);
    auto envp = pointers_to(env_items);

    pid_t pid = -1;
    // glibc (since 2.24), musl and macOS report a failed exec here rather than as
    // exit status 127, so a missing program is an error of the spawn.
    const int error = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                                   argv.data(), envp.data());
    if (error != 0) {
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    return pid;
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    int input_fd = -1;
    int output_fd = -1;
    int error_fd = -1;
    std::string input;
    std::size_t input_written = 0;
    std::string out;
    std::string err;
    bool waited = false;
    std::optional<int> exit_code;

    ~State() {
        close_fd(input_fd);
        close_fd(output_fd);
        close_fd(error_fd);
    }

    // Writes the input and reads both outputs as each becomes ready. Returns when
    // the input is done (or, with `to_end`, when both outputs have ended too).
    std::error_code pump(bool to_end);
    void write_input();
    static std::error_code read_from(int& fd, std::string& into);
};

void Child::State::write_input() {
    SigpipeGuard guard;
    while (input_written < input.size()) {
        const ssize_t written =
            ::write(input_fd, input.data() + input_written, input.size() - input_written);
        if (written >= 0) {
            input_written += static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        if (errno == EPIPE) {
            guard.consume();
        }
        // The child stopped reading; what it does without the rest is its business.
        break;
    }
    close_fd(input_fd);
}

std::error_code Child::State::read_from(int& fd, std::string& into) {
    std::array<char, 65536> buffer{};
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
        close_fd(fd);
    } else if (errno != EINTR && errno != EAGAIN) {
        return last_error();
    }
    return {};
}

std::error_code Child::State::pump(bool to_end) {
    while (true) {
        if (input_fd >= 0) {
            write_input();
        }
        if (input_fd < 0 && (!to_end || (output_fd < 0 && error_fd < 0))) {
            return {};
        }
        std::array<pollfd, 3> fds{{{.fd = input_fd, .events = POLLOUT, .revents = 0},
                                   {.fd = output_fd, .events = POLLIN, .revents = 0},
                                   {.fd = error_fd, .events = POLLIN, .revents = 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            close_fd(input_fd);  // the child closed its end: the rest has nowhere to go
        }
        if (fds[1].revents != 0) {
            if (auto error = read_from(output_fd, out)) {
                return error;
            }
        }
        if (fds[2].revents != 0) {
            if (auto error = read_from(error_fd, err)) {
                return error;
            }
        }
    }
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
    if (auto refused = find_nul_byte(command)) {
        return std::unexpected(refused);
    }
    Pipe input;
    Pipe output;
    Pipe error;
    if (command.input) {
        if (auto failure = open_pipe(input)) {
            return std::unexpected(failure);
        }
    }
    if (command.capture_stdout) {
        if (auto failure = open_pipe(output)) {
            return std::unexpected(failure);
        }
    }
    if (command.capture_stderr) {
        if (auto failure = open_pipe(error)) {
            return std::unexpected(failure);
        }
    }

    SpawnSetup setup;
    int failure = setup.stream(STDIN_FILENO, input.read, O_RDONLY);
    if (failure == 0) {
        failure = setup.stream(STDOUT_FILENO, output.write, O_WRONLY);
    }
    if (failure == 0) {
        failure = setup.stream(STDERR_FILENO, error.write, O_WRONLY);
    }
    if (failure == 0) {
        // Led by the child, so that terminate() reaches everything it starts.
        failure = setup.signals(kNewSession);
    }
    if (failure != 0) {
        return std::unexpected(std::error_code(failure, std::system_category()));
    }
    const TerminatingSignalsBlocked blocked;
    auto pid = spawn_with(command, setup);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    track(*pid);

    auto* state = new State;
    state->pid = *pid;
    std::swap(state->input_fd, input.write);
    std::swap(state->output_fd, output.read);
    std::swap(state->error_fd, error.read);
    if (command.input) {
        state->input = *command.input;
        ::fcntl(state->input_fd, F_SETFL, ::fcntl(state->input_fd, F_GETFL) | O_NONBLOCK);
#ifdef F_SETNOSIGPIPE
        ::fcntl(state->input_fd, F_SETNOSIGPIPE, 1);
#endif
    }
    return Child(state);
}

Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Child::~Child() {
    if (state_ == nullptr) {
        return;
    }
    if (!state_->waited) {
        terminate();
    }
    // Untracked only once it is dead or ended, and reaped only after that: the id
    // (and so the process group) stays ours for as long as it can be signalled.
    untrack(state_->pid);
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    delete state_;
}

void Child::feed_input() {
    // Outputs are read meanwhile, so a child that writes before it reads cannot
    // block the input.
    if (auto error = state_->pump(false)) {
        close_fd(state_->input_fd);
    }
}

std::expected<Output, std::error_code> Child::communicate() {
    if (!state_->waited) {
        if (auto error = state_->pump(true)) {
            return std::unexpected(error);
        }
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped: its id cannot be reused while a
        // watchdog may still signal it.
        while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) {
                return std::unexpected(last_error());
            }
        }
        state_->waited = true;
        if (info.si_code == CLD_EXITED) {
            state_->exit_code = info.si_status;
        }
    }
    return Output{.exit_code = state_->exit_code, .out = state_->out, .err = state_->err};
}

int Child::id() const {
    return static_cast<int>(state_->pid);
}

void Child::terminate() noexcept {
    signal_group(state_->pid, SIGKILL);
}

void Child::interrupt() noexcept {
    signal_group(state_->pid, SIGTERM);
}

void end_children_on_terminating_signals() {
    for (const int signal : kTerminatingSignals) {
        struct sigaction current {};
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = end_children_then_die;
        sigemptyset(&handler.sa_mask);
        for (const int held : kTerminatingSignals) {
            sigaddset(&handler.sa_mask, held);
        }
        handler.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &handler, nullptr);
    }
}

std::thread start_thread_without_stop_signals(std::function<void()> body) {
    // A thread starts with the signal mask of the one that makes it.
    const TerminatingSignalsBlocked blocked;
    return std::thread(std::move(body));
}

std::expected<void, std::error_code> spawn_detached(const Command& command) {
    if (auto refused = find_nul_byte(command)) {
        return std::unexpected(refused);
    }
    SpawnSetup setup;
    int failure = setup.stream(STDIN_FILENO, -1, O_RDONLY);
    if (failure == 0) {
        failure = setup.stream(STDOUT_FILENO, -1, O_WRONLY);
    }
    if (failure == 0) {
        failure = setup.stream(STDERR_FILENO, -1, O_WRONLY);
    }
    if (failure == 0) {
        failure = setup.signals(kNewSession);
    }
    if (failure != 0) {
        return std::unexpected(std::error_code(failure, std::system_category()));
    }
    // The child stays a zombie until this process ends; it is reaped then.
    auto pid = spawn_with(command, setup);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    return {};
}

}  // namespace vorn::common::process
