// The platform-independent half of the child-process layer: the watchdog, the
// run-to-completion helper and the Windows command-line rules (kept pure so that
// every platform tests them).
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorn::common::process {

namespace {
std::atomic<unsigned> limit_stretch{1};
}  // namespace

void stretch_limits_for_tests_from_environment() {
    const auto factor = os_text::getenv_utf8("VORN_TEST_LIMIT_STRETCH");
    unsigned value = 0;
    if (factor &&
        std::from_chars(factor->data(), factor->data() + factor->size(), value).ec == std::errc{} &&
        value > 0) {
        limit_stretch = value;
    }
}

Watchdog::Watchdog(Child& child, std::chrono::milliseconds limit) {
    limit *= limit_stretch.load();
    try {
        thread_ = start_thread_without_stop_signals([this, &child, limit] { watch(child, limit); });
    } catch (const std::system_error& error) {
        // Without a watchdog nothing bounds the child: that is not an outcome a
        // caller could handle.
        static_cast<void>(
            std::fprintf(stderr, "fatal: cannot start a watchdog thread: %s\n", error.what()));
        child.terminate();
        std::abort();
    }
}

Watchdog::~Watchdog() {
    (void)finish();
}

void Watchdog::watch(Child& child, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (completed_.wait_for(lock, limit, [this] { return completion_sent_; })) {
        return;
    }
    timed_out_ = true;
    child.interrupt();
    // Whatever outlasts the grace (a git stuck in a filter, a grandchild that
    // ignores the request) is ended for sure.
    if (!completed_.wait_for(lock, kInterruptGrace, [this] { return completion_sent_; })) {
        lock.unlock();
        child.terminate();
    }
}

bool Watchdog::finish() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            completion_sent_ = true;
        }
        completed_.notify_one();
        thread_.join();
    }
    return timed_out_;
}

namespace {

// One value carries the item's kind and position (times four), so the message can
// name it; a kind is never zero, as a zero value would mean no error.
enum class NulItem : int { Argument = 1, SetEnv = 2, UnsetEnv = 3 };

class NulByteCategory : public std::error_category {
  public:
    [[nodiscard]] const char* name() const noexcept override { return "vorn.nul_byte"; }

    [[nodiscard]] std::string message(int value) const override {
        const auto position = std::to_string(value / 4);
        switch (static_cast<NulItem>(value % 4)) {
            case NulItem::Argument:
                return value / 4 == 0 ? "the program name holds a NUL byte"
                                      : "argument " + position + " holds a NUL byte";
            case NulItem::SetEnv:
                return "environment variable " + position + " to set holds a NUL byte";
            case NulItem::UnsetEnv:
                return "environment variable " + position + " to unset holds a NUL byte";
        }
        return "a NUL byte in a command";
    }

    [[nodiscard]] std::error_condition default_error_condition(
        int /*value*/) const noexcept override {
        return std::errc::invalid_argument;
    }
};

bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::error_code refusal(NulItem item, std::size_t position) {
    return {static_cast<int>(position * 4) + static_cast<int>(item), nul_byte_category()};
}

}  // namespace

const std::error_category& nul_byte_category() {
    static const NulByteCategory category;
    return category;
}

std::error_code find_nul_byte(const Command& command) {
    if (holds_nul(command.program)) {
        return refusal(NulItem::Argument, 0);
    }
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        if (holds_nul(command.args[i])) {
            return refusal(NulItem::Argument, i + 1);
        }
    }
    for (std::size_t i = 0; i < command.set_env.size(); ++i) {
        if (holds_nul(command.set_env[i].first) || holds_nul(command.set_env[i].second)) {
            return refusal(NulItem::SetEnv, i);
        }
    }
    for (std::size_t i = 0; i < command.unset_env.size(); ++i) {
        if (holds_nul(command.unset_env[i])) {
            return refusal(NulItem::UnsetEnv, i);
        }
    }
    return {};
}

std::expected<RunResult, std::error_code> run(const Command& command,
                                              std::optional<std::chrono::milliseconds> limit) {
    auto child = Child::spawn(command);
    if (!child) {
        return std::unexpected(child.error());
    }
    // The limit bounds everything here, feeding the input included.
    std::optional<Watchdog> watchdog;
    if (limit) {
        watchdog.emplace(*child, *limit);
    }
    child->feed_input();
    auto output = child->communicate();
    const bool timed_out = watchdog && watchdog->finish();
    if (!output) {
        return std::unexpected(output.error());
    }
    return RunResult{.output = std::move(*output), .timed_out = timed_out};
}

namespace {

bool needs_quotes(const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

}  // namespace

std::string quote_windows_argument(const std::string& argument) {
    if (!needs_quotes(argument)) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote.
        const std::size_t escaped = c == '"' ? backslashes * 2 + 1 : backslashes;
        quoted.append(escaped, '\\');
        quoted += c;
        backslashes = 0;
    }
    // The closing quote must not be escaped by trailing backslashes.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string build_windows_command_line(const std::string& program,
                                       const std::vector<std::string>& args) {
    // The program name is split without escapes: up to the next quote when it
    // starts with one, else up to white space. A path holds no quotes.
    std::string line = program.empty() || program.find_first_of(" \t") != std::string::npos
                           ? "\"" + program + "\""
                           : program;
    for (const auto& argument : args) {
        line += ' ';
        line += quote_windows_argument(argument);
    }
    return line;
}

std::vector<std::string> split_windows_command_line(const std::string& command_line) {
    std::vector<std::string> items;
    std::size_t i = 0;
    const std::size_t size = command_line.size();
    auto is_blank = [&](std::size_t at) {
        return command_line[at] == ' ' || command_line[at] == '\t';
    };

    std::string program;
    if (i < size && command_line[i] == '"') {
        for (++i; i < size && command_line[i] != '"'; ++i) {
            program += command_line[i];
        }
        if (i < size) {
            ++i;
        }
    } else {
        for (; i < size && !is_blank(i); ++i) {
            program += command_line[i];
        }
    }
    items.push_back(std::move(program));

    while (true) {
        while (i < size && is_blank(i)) {
            ++i;
        }
        if (i == size) {
            break;
        }
        std::string item;
        bool in_quotes = false;
        for (; i < size && (in_quotes || !is_blank(i)); ++i) {
            std::size_t backslashes = 0;
            while (i < size && command_line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < size && command_line[i] == '"') {
                item.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    item += '"';
                } else if (in_quotes && i + 1 < size && command_line[i + 1] == '"') {
                    // A doubled quote inside quotes stands for one quote.
                    item += '"';
                    ++i;
                } else {
                    in_quotes = !in_quotes;
                }
                continue;
            }
            item.append(backslashes, '\\');
            if (i == size || (!in_quotes && is_blank(i))) {
                break;
            }
            item += command_line[i];
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace vorn::common::process
