// The machine stamp appended to the tracked store's commit messages: where the
// work behind a commit was done. Gathering it never fails and never waits long.
#include "core/git/stamp.hpp"

#include "core/base/text.hpp"
#include "core/git/git.hpp"
#include "core/os/console.hpp"
#include "core/os/os_text.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::git {

namespace {

constexpr std::size_t kSubjectScalars = 72;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kNoGitWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only";

std::atomic<bool> no_git_warned{false};

bool is_drive_prefix(std::string_view text) {
    return text.size() == 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The last component of a path as git prints it, with either slash separating
// components. A path ending in a root, a drive prefix or ".." has none.
std::optional<std::string> last_component(std::string_view path) {
    auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::size_t start = 0;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        start = 2;  // a network share's server and share name form its prefix
        for (int part = 0; part < 2 && start < path.size(); ++part) {
            while (start < path.size() && !is_separator(path[start])) {
                ++start;
            }
            while (start < path.size() && is_separator(path[start])) {
                ++start;
            }
        }
    } else if (path.size() >= 2 && is_drive_prefix(path.substr(0, 2))) {
        start = 2;
    }
    std::optional<std::string_view> last;
    std::size_t i = start;
    while (i < path.size()) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        const auto component = path.substr(i, end - i);
        if (!component.empty() && component != ".") {
            last = component;
        }
        i = end + 1;
    }
    if (!last || *last == "..") {
        return std::nullopt;
    }
    return std::string(*last);
}

// The stamped directory's own last component, by the platform's path rules.
std::optional<std::string> directory_name(const fs::path& dir) {
    std::optional<fs::path> last;
    for (const auto& component : dir.relative_path()) {
        if (!component.empty() && component != ".") {
            last = component;
        }
    }
    if (!last || *last == "..") {
        return std::nullopt;
    }
    auto name = os_text::path_to_utf8(*last);
    if (!name) {
        return std::nullopt;
    }
    return std::move(*name);
}

// Asks git about `dir` within the quick limit. A question git answers with a
// failure (no repository there, no commit yet) is an answer; a git that did not
// start or did not finish is not, and the questions after it are not asked.
class Asker {
  public:
    explicit Asker(const fs::path& dir) {
        if (auto git = Git::outside(dir, kQuickLimit)) {
            git_.emplace(std::move(*git));
        }
    }

    std::optional<std::string> operator()(std::vector<std::string> args) {
        if (!git_ || git_missing_) {
            return std::nullopt;
        }
        const auto output = git_->raw(std::move(args));
        if (!output) {
            git_missing_ = true;
            return std::nullopt;
        }
        if (!output->success() || !text::is_valid_utf8(output->out)) {
            return std::nullopt;
        }
        return std::string(text::trim(output->out));
    }

    [[nodiscard]] bool git_missing() const { return git_missing_; }

  private:
    std::optional<Git> git_;
    bool git_missing_ = false;
};

std::string shorten_subject(std::string_view subject) {
    const auto line = text::trim(text::first_line(subject));
    if (text::scalar_count(line) <= kSubjectScalars) {
        return std::string(line);
    }
    return std::string(text::scalar_prefix(line, kSubjectScalars)) + std::string(kEllipsis);
}

std::string line_value(std::string_view value) {
    return std::string(text::trim_end(text::first_line(value)));
}

}  // namespace

MachineStamp MachineStamp::collect(const fs::path& dir) {
    MachineStamp stamp;
    stamp.machine = machine_name();

    Asker ask(dir);
    std::optional<std::string> project;
    if (auto top = ask({"rev-parse", "--show-toplevel"})) {
        project = last_component(*top);
    }
    if (!project) {
        project = directory_name(dir);
    }
    stamp.project = project.value_or("unknown");

    // One git start for both: on Windows each costs more than the question.
    if (auto head = ask({"rev-parse", "HEAD", "--abbrev-ref", "HEAD"})) {
        if (const auto newline = head->find('\n'); newline != std::string::npos) {
            stamp.head_sha = std::string(text::trim(std::string_view(*head).substr(0, newline)));
            stamp.branch = std::string(text::trim(std::string_view(*head).substr(newline + 1)));
        }
    }
    if (auto subject = ask({"log", "-1", "--pretty=%s"})) {
        stamp.head_subject = shorten_subject(*subject);
    }

    if (ask.git_missing() && !no_git_warned.exchange(true)) {
        console::write_line(kNoGitWarning);
    }
    return stamp;
}

MachineStamp MachineStamp::current() {
    std::error_code error;
    auto dir = fs::current_path(error);
    return collect(error ? fs::path(".") : dir);
}

std::string MachineStamp::render(bool omit_project) const {
    std::string block = "Machine: " + line_value(machine);
    if (!omit_project) {
        block += "\nProject: " + line_value(project);
    }
    if (branch) {
        block += "\nBranch: " + line_value(*branch);
    }
    if (head_sha) {
        block += "\nHead-SHA: " + line_value(*head_sha);
    }
    if (head_subject) {
        block += "\nHead-Subject: " + line_value(*head_subject);
    }
    return block;
}

}  // namespace vorn::common::git
