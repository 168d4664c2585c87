/*
 * Gives tests files, real git and programs that act out a written plan. Each method of a Rule
 * appends one tab-separated line to its conditions or its steps; the PlannedProgram constructor
 * writes those lines to a file beside a copy of the test child, and calls() reads the log kept
 * there. The path of real git is looked up once and then shared, so the first lookup must come
 * before a fake git is put on PATH. Where a copy, a path operand or a start fails, GoogleTest
 * records the failure and an empty value is handed on, so the calling test keeps running.
 */
#include "support/test_support.hpp"

#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vorn::test {

namespace {

#ifdef _WIN32
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // A failed ASSERT returns from this function only; the calling test is marked as failed but
    // goes on with its next statement. Binary mode above keeps Windows from turning line feeds
    // into CR LF.
    ASSERT_TRUE(file) << "cannot write " << path;
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file) << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::ostringstream contents;
    // Inserting an empty buffer sets the fail bit of `contents`, which does no harm here: str()
    // still yields the empty string, for an empty file as for one that could not be opened.
    contents << file.rdbuf();
    return contents.str();
}

// The search runs on the first call and its result is kept for the whole process, the fallback
// "git" included. Later changes of PATH, such as FakeGit's, therefore do not alter the answer.
std::string real_git_path() {
    static const std::string found = [] {
        std::istringstream path(get_env("PATH").value_or(""));
        std::string dir;
        while (std::getline(path, dir, kPathSeparator)) {
#ifdef _WIN32
            const fs::path candidate = fs::path(dir) / "git.exe";
#else
            const fs::path candidate = fs::path(dir) / "git";
#endif
            std::error_code error;
            // An empty PATH entry would turn the candidate into a bare relative "git", so it is
            // passed over. The error_code overload makes an unreadable directory count as no match
            // instead of throwing.
            if (!dir.empty() && fs::is_regular_file(candidate, error)) {
                return candidate.string();
            }
        }
        return std::string("git");
    }();
    return found;
}

bool has_shape(std::string_view text, std::string_view shape) {
    // Texts of different length are never equal, so "2024-1-02" fails against "####-##-##" (9
    // characters against 10).
    return std::ranges::equal(text, shape, [](char c, char wanted) {
        return wanted == '#' ? c >= '0' && c <= '9' : c == wanted;
    });
}

bool git_can_start() {
    static const bool answers = [] {
        const process::Command command{.program = real_git_path(), .args = {"--version"}};
        const auto result = process::run(command, std::chrono::seconds(30));
        // The printed text is checked as well as the exit code, so a program that starts and
        // succeeds without being git does not count.
        return result && !result->timed_out && result->output.success() &&
               result->output.out.starts_with("git version");
    }();
    return answers;
}

namespace {

// A copy of `program` named `name` (an executable's suffix added) in `dir`; empty,
// and the test failed, when it cannot be made.
fs::path install_copy(const fs::path& program, const fs::path& dir, std::string_view name) {
#ifdef _WIN32
    const fs::path copy = dir / (std::string(name) + ".exe");
#else
    const fs::path copy = dir / name;
#endif
    std::error_code error;
    // Without an overwrite option copy_file reports an existing target as an error, so `dir` must
    // not hold a program of that name yet.
    if (fs::copy_file(program, copy, error); error) {
        ADD_FAILURE() << "cannot copy " << program << ": " << error.message();
        return {};
    }
    return copy;
}

void put_first_on_path(std::optional<ScopedEnv>& path_env, const fs::path& dir) {
    // The old PATH is read before emplace changes the variable, and stays behind the new
    // directory: "/usr/bin" becomes "/tmp/x:/usr/bin" on POSIX, so other programs are still found.
    path_env.emplace("PATH", dir.string() + kPathSeparator + get_env("PATH").value_or(""));
}

// A text operand of a plan line: backslashes, tabs, line feeds and every byte
// that is not printable ASCII escaped as the test child reads them.
std::string escaped(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Plain char may be signed; without the cast a byte such as 0xE9 would be negative and
        // index outside kHex. As unsigned it gives 0xE9 >> 4 = 14 and 0xE9 & 0xF = 9, hence
        // "\xe9".
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte >= 0x7F) {
            text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        } else {
            text += c;
        }
    }
    return text;
}

// A path operand goes as UTF-8, unescaped: Windows paths are full of backslashes.
std::string path_operand(const fs::path& path) {
    const auto text = common::os_text::path_to_utf8(path);
    if (!text) {
        ADD_FAILURE() << "no plan can hold " << common::os_text::path_to_utf8_lossy(path);
        return {};
    }
    // Tabs part the words of a plan line and line feeds end it, so an unescaped path holding
    // either would be read as something else. The check fails the test but still returns the text.
    EXPECT_EQ(text->find_first_of("\t\n"), std::string::npos) << "no plan can hold " << *text;
    return *text;
}

// Joins words by tabs without escaping them, so {"arg-count", "2"} becomes "arg-count", a tab and
// "2". Free text must have gone through escaped() first.
std::string plan_line(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t n = 0; n < words.size(); ++n) {
        line += (n == 0 ? "" : "\t") + words[n];
    }
    return line;
}

std::string milliseconds(std::chrono::milliseconds duration) {
    return std::to_string(duration.count());
}

}  // namespace

PlannedProgram::Rule& PlannedProgram::Rule::and_contains(std::string_view text) {
    // Conditions and steps are kept in separate lists, so a condition added after a step still
    // stands before it in the plan.
    conditions_.push_back(plan_line({"when", "contains", escaped(text)}));
    return *this;
}

PlannedProgram::Rule& PlannedProgram::Rule::and_arg(int n, std::string_view value) {
    conditions_.push_back(plan_line({"when", "arg", std::to_string(n), escaped(value)}));
    return *this;
}

PlannedProgram::Rule& PlannedProgram::Rule::and_any_arg(std::string_view value) {
    conditions_.push_back(plan_line({"when", "any-arg", escaped(value)}));
    return *this;
}

PlannedProgram::Rule& PlannedProgram::Rule::and_arg_count(int count) {
    conditions_.push_back(plan_line({"when", "arg-count", std::to_string(count)}));
    return *this;
}

// Every step method ends here. Steps are stored in the order of the calls, which is the order they
// run in, so out() before sleep() is not the same rule as sleep() before out().
PlannedProgram::Rule& PlannedProgram::Rule::line(std::vector<std::string> words) {
    steps_.push_back(plan_line(words));
    return *this;
}

PlannedProgram::Rule& PlannedProgram::Rule::out(std::string_view bytes) {
    return line({"out", escaped(bytes)});
}

PlannedProgram::Rule& PlannedProgram::Rule::err(std::string_view bytes) {
    return line({"err", escaped(bytes)});
}

PlannedProgram::Rule& PlannedProgram::Rule::exit(int code) {
    return line({"exit", std::to_string(code)});
}

PlannedProgram::Rule& PlannedProgram::Rule::sleep(std::chrono::milliseconds duration) {
    return line({"sleep", milliseconds(duration)});
}

PlannedProgram::Rule& PlannedProgram::Rule::wait_for(const fs::path& file,
                                                     std::chrono::milliseconds at_most) {
    return line({"wait-for", path_operand(file), milliseconds(at_most)});
}

PlannedProgram::Rule& PlannedProgram::Rule::write_file(const fs::path& file,
                                                       std::string_view text) {
    return line({"write-file", path_operand(file), escaped(text)});
}

PlannedProgram::Rule& PlannedProgram::Rule::touch(const fs::path& file,
                                                  std::chrono::milliseconds every,
                                                  std::chrono::milliseconds during) {
    return line({"touch", path_operand(file), milliseconds(every), milliseconds(during)});
}

PlannedProgram::Rule& PlannedProgram::Rule::ignore_stop() {
    return line({"ignore-stop"});
}

PlannedProgram::Rule& PlannedProgram::Rule::copy_input() {
    return line({"stdin"});
}

PlannedProgram::Rule& PlannedProgram::Rule::args() {
    return line({"args"});
}

PlannedProgram::Rule& PlannedProgram::Rule::bracketed_args() {
    return line({"bracketed-args"});
}

PlannedProgram::Rule& PlannedProgram::Rule::env(std::string_view name) {
    // The name goes in unescaped, so it must hold no tab or line feed.
    return line({"env", std::string(name)});
}

PlannedProgram::Rule& PlannedProgram::Rule::own_session() {
    return line({"own-session"});
}

PlannedProgram::Rule& PlannedProgram::Rule::grandchild(std::chrono::milliseconds sleeping) {
    return line({"grandchild", milliseconds(sleeping)});
}

PlannedProgram::Rule& PlannedProgram::Rule::save_args(const fs::path& file) {
    return line({"save-args", path_operand(file)});
}

PlannedProgram::Rule& PlannedProgram::Rule::pass() {
    // The path is fixed when the rule is built, not when the child runs, because by then the first
    // git on PATH may be the fake itself. FakeGit's default argument calls this before its
    // constructor begins.
    return line({"pass", real_git_path()});
}

// program_ is built from dir_.path(), which works only because dir_ is declared first in the
// class. An empty program_ means that the copy failed and was reported, and then no plan is
// written.
PlannedProgram::PlannedProgram(std::string_view name, const std::vector<Rule>& rules,
                               const Rule& otherwise)
    : name_(name), program_(install_copy(VORN_TEST_CHILD, dir_.path(), name)) {
    if (program_.empty()) {
        return;
    }
    std::string plan;
    const auto add = [&plan](const Rule& rule) {
        plan += "rule\n";
        for (const auto& line : rule.conditions_) {
            plan += line + "\n";
        }
        for (const auto& line : rule.steps_) {
            plan += line + "\n";
        }
    };
    // Order decides which rule answers, so `otherwise` goes last. A rule for a first argument
    // "push" that exits with 1 becomes the lines "rule", "when arg 1 push" and "exit 1", with tabs
    // between the words.
    std::ranges::for_each(rules, add);
    add(otherwise);
    vorn::test::write_file(dir_.path() / (name_ + ".plan"), plan);
}

std::vector<std::string> PlannedProgram::calls() const {
    std::vector<std::string> lines;
    // Before the first call there may be no log; the stream then fails to open, the loop does not
    // run and the list is empty.
    std::ifstream log(dir_.path() / (name_ + ".log"), std::ios::binary);
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

FakeGit::FakeGit(const std::vector<Rule>& rules, const Rule& otherwise)
    : PlannedProgram("git", rules, otherwise) {
    // Found before this fake is.
    real_git_path();
    // If the copy failed, PATH is left alone and path_env_ stays empty. As a member of the derived
    // class, path_env_ is destroyed before the base's directory that PATH points into.
    if (!program().empty()) {
        put_first_on_path(path_env_, dir());
    }
}

// PATH is replaced, not extended, so other programs cannot be found through it either. empty_ must
// stay declared before path_env_, which takes its path.
NoGitOnPath::NoGitOnPath() : path_env_("PATH", empty_.path().string()) {}

process::Output git_in(const fs::path& dir, std::initializer_list<std::string_view> args) {
    process::Command command{.program = real_git_path(), .args = {"-C", dir.string()}};
    for (const auto arg : args) {
        command.args.emplace_back(arg);
    }
    auto result = process::run(command, std::nullopt);
    if (!result) {
        ADD_FAILURE() << "git spawn failed: " << result.error().message();
        return {};
    }
    return result->output;
}

std::string git_ok(const fs::path& dir, std::initializer_list<std::string_view> args) {
    auto output = git_in(dir, args);
    EXPECT_EQ(output.exit_code, 0) << "git failed in " << dir << ": " << output.err;
    auto text = output.out;
    // Only the end is trimmed: leading blanks carry meaning in output such as that of "git status
    // --porcelain", where " M file" must keep its first column.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

namespace {

// A path in the quoted form of git's import stream, which takes any byte.
std::string import_quoted(std::string_view path) {
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            const auto byte = static_cast<unsigned char>(c);
            quoted += '\\';
            // Three octal digits, as the quoted form wants: a line feed (10) gives 0, 1 and 2,
            // hence "\012". Bytes from 0x80 up are copied unchanged.
            quoted += static_cast<char>('0' + (byte >> 6U));
            quoted += static_cast<char>('0' + ((byte >> 3U) & 7U));
            quoted += static_cast<char>('0' + (byte & 7U));
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string import_data(std::string_view bytes) {
    // The byte count comes first, so the contents need no escaping and may hold line feeds: "abc"
    // becomes "data 3", a line feed, "abc" and a closing line feed that is not part of the data.
    return "data " + std::to_string(bytes.size()) + "\n" + std::string(bytes) + "\n";
}

}  // namespace

void commit_by_plumbing(const fs::path& repo, std::string_view branch,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        std::string_view subject) {
    const std::string ref = "refs/heads/" + std::string(branch);
    // The branch must already exist: "^0" makes fast-import start from its current commit in the
    // repository, where the bare name would refer the branch to itself. With committer and time
    // fixed, the same parent, files and subject give the same commit id.
    std::string stream = "commit " + ref +
                         "\ncommitter other <other@localhost> 1700000000 +0000\n" +
                         import_data(subject) + "from " + ref + "^0\n";
    for (const auto& [path, contents] : files) {
        // Mode 100644 is a regular file that is not executable; "inline" means that its contents
        // follow at once as a data block.
        stream += "M 100644 inline " + import_quoted(path) + "\n" + import_data(contents);
    }
    // Names that differ only in letter case stay apart, whatever the repository's
    // file system would make of them.
    const auto output = run_to_end(
        {.program = real_git_path(),
         .args = {"-C", repo.string(), "-c", "core.ignorecase=false", "fast-import", "--quiet"},
         .input = stream});
    EXPECT_EQ(output.exit_code, 0) << "git fast-import failed: " << output.err;
}

void age_file(const fs::path& path, int seconds) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
    // This overload throws when the time cannot be set, for example because the file does not
    // exist.
    fs::last_write_time(path, when);
}

#ifdef __linux__
namespace {

// Empty when the process is gone, also when it ends in the middle of the read
// (which a stream would report by throwing).
std::string read_whole(const fs::path& path) {
    return common::file_io::read_bytes(path).value_or(std::string());
}

// The state letter of /proc/<pid>/stat comes after the command's closing parenthesis.
bool is_zombie(const fs::path& proc_entry) {
    const std::string stat = read_whole(proc_entry / "stat");
    // The last parenthesis is sought because a command name may hold some itself: in "42 (a) b) S
    // 1" the state is the S two places after the last one. An empty or cut-off entry counts as a
    // zombie, so a process that has just ended is left out.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace
#endif

std::optional<std::vector<std::string>> processes_under(const fs::path& dir) {
#ifdef __linux__
    std::error_code error;
    // The kernel reports working directories with symbolic links resolved, so `dir` is resolved
    // too; otherwise a temporary directory reached through a link would match nothing.
    const std::string root = fs::weakly_canonical(dir, error).string();
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        // Entries of /proc that are not all digits, such as "self", are no process ids. The test
        // program leaves itself out, as it may well work under `dir`.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self ||
            is_zombie(entry.path())) {
            continue;
        }
        std::string command = read_whole(entry.path() / "cmdline");
        // The arguments in cmdline are separated by NUL bytes; spaces make them one readable line.
        std::replace(command.begin(), command.end(), '\0', ' ');
        std::error_code cwd_error;
        // The link cannot be read for a process that has ended or belongs to another user; cwd is
        // then empty and the command line alone decides.
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", cwd_error).string();
        // The added slash keeps "/tmp/ab" from counting as a directory under "/tmp/a".
        if (cwd == root || cwd.starts_with(root + "/") || command.find(root) != std::string::npos) {
            found.push_back(pid + ": " + command);
        }
    }
    // When /proc cannot be opened the loop sees no entries; the error tells that case apart from a
    // list that is truly empty.
    if (error) {
        return std::nullopt;
    }
    return found;
#else
    (void)dir;
    return std::nullopt;
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final line feed adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and "",
    // and an empty text gives none.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

process::Output run_to_end(const process::Command& command) {
    auto run = process::run(command, std::chrono::seconds(90));
    if (!run) {
        ADD_FAILURE() << "cannot run " << command.program << ": " << run.error().message();
        return {};
    }
    // A timeout fails the test but the output is still returned. The exit code is not judged here;
    // callers that need success, such as commit_by_plumbing, check it themselves.
    EXPECT_FALSE(run->timed_out) << command.program << " did not return";
    return run->output;
}

}  // namespace vorn::test
