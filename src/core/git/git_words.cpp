// A git failure in words: for a person, and as the reason code the sync records.
#include "core/base/text.hpp"
#include "core/git/git.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace vorn::common::git {

namespace {

// git's own explanation: the first "fatal:" or "error:" line, else its first line.
std::string git_complaint(std::string_view stderr_text) {
    const auto said = text::decode_lossy(stderr_text);
    std::string_view rest = said;
    std::string first;
    while (!rest.empty()) {
        const auto line = text::first_line(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto trimmed = text::trim(line);
        if (trimmed.starts_with("fatal:") || trimmed.starts_with("error:")) {
            return std::string(trimmed);
        }
        if (first.empty()) {
            first = std::string(trimmed);
        }
    }
    return first.empty() ? "git exited unsuccessfully" : first;
}

}  // namespace

std::string describe(const GitError& error) {
    switch (error.kind()) {
        case GitError::Kind::Unavailable:
            return "git unavailable";
        case GitError::Kind::TimedOut:
            return "git timed out";
        case GitError::Kind::Failed:
            return git_complaint(error.stderr_text());
        case GitError::Kind::Io:
            return "io error: " + error.io_error().message();
    }
    return "git failed";
}

std::string failure_reason(const GitError& error) {
    switch (error.kind()) {
        case GitError::Kind::Unavailable:
            return "spawn-failed";
        case GitError::Kind::TimedOut:
            return "timeout";
        case GitError::Kind::Failed: {
            if (is_remote_not_found(error.stderr_text())) {
                return "remote-404";
            }
            const auto said = text::decode_lossy(error.stderr_text());
            const auto trimmed = text::trim(said);
            return "nonzero: " + (trimmed.empty() ? "git said nothing" : std::string(trimmed));
        }
        case GitError::Kind::Io:
            return "io: " + error.io_error().message();
    }
    return "nonzero: ";
}

bool is_remote_not_found(std::string_view error_text) {
    static constexpr std::array<std::string_view, 4> kNotFound{
        "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};
    return std::ranges::any_of(kNotFound, [&](std::string_view needle) {
        return error_text.find(needle) != std::string_view::npos;
    });
}

}  // namespace vorn::common::git
