// Wiring vorn into the assistant host: the entry of the host's settings file that
// runs `vorn hook-prompt` on every prompt, added, updated, removed and looked at.
#include "cli/commands.hpp"
#include "cli/platform.hpp"
#include "core/home/vornery.hpp"
#include "core/os/file_io.hpp"
#include "core/os/os_text.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

using namespace vorn::common;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Keeps one kind of entry in a JSON settings file: a command hook that runs this program with the
// subcommand below. Install, uninstall and the lookup behind status share one path: settings_file
// picks the file, read_document parses it into a Document, event_groups finds the list for the
// event, and our_program decides which entries belong here. Edits are made in memory through
// pointers into that Document, and write_document puts them on disk only once every check has
// passed. An early error therefore leaves the file as it was.
constexpr std::string_view kEvent = "UserPromptSubmit";
// Written into the command by hook_command and matched as its ending by our_program. Changing it
// would make entries already installed unrecognisable, so install would add a second one and
// uninstall would find nothing.
constexpr std::string_view kSubcommand = "hook-prompt";

// Where a parse stopped, for a person to find it.
class ErrorPlace : public nlohmann::json_sax<Json> {
  public:
    std::size_t byte = 0;

    // Returning true tells the parser to go on, so the value handlers all let the text pass until
    // parse_error ends the run.
    bool null() override { return true; }
    bool boolean(bool /*value*/) override { return true; }
    bool number_integer(number_integer_t /*value*/) override { return true; }
    bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
    bool string(string_t& /*value*/) override { return true; }
    bool binary(binary_t& /*value*/) override { return true; }
    bool start_object(std::size_t /*size*/) override { return true; }
    bool key(string_t& /*value*/) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t /*size*/) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        // The library counts the bytes read so far, including the one it stopped at, so this is a
        // length of text rather than a zero-based index.
        byte = position;
        return false;
    }
};

// "line L, column C" of the byte at which a parse of `text` failed.
std::string place_of_error(const std::string& text) {
    ErrorPlace place;
    // A second parse, needed because read_document parses without exceptions and gets only a
    // discarded value, with no position. The returned bool says nothing new here.
    static_cast<void>(Json::sax_parse(text, &place));
    const auto before = std::string_view(text).substr(0, std::min(place.byte, text.size()));
    const auto line_start = before.rfind('\n');
    const auto line = std::ranges::count(before, '\n') + 1;
    const auto column =
        line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
    // The column comes out as 0 when the prefix is empty or ends in a newline, and is raised to 1
    // because columns are counted from 1.
    return "line " + std::to_string(line) + ", column " +
           std::to_string(std::max<std::size_t>(column, 1));
}

// The host's settings file: the user's, or a project's.
std::expected<fs::path, std::string> settings_file(const std::optional<std::string>& project) {
    if (project) {
        auto dir = os_text::path_from_utf8(*project);
        if (!dir) {
            return std::unexpected("the project folder is no valid path");
        }
        std::error_code error;
        const auto absolute = fs::absolute(*dir, error);
        // The folder has to exist already. write_document creates missing parent folders, so a
        // mistyped project path would otherwise become a new directory tree with a settings file
        // in it.
        if (error || !fs::is_directory(absolute, error)) {
            return std::unexpected(vornery::normalize_path(*dir) + " is no folder");
        }
        return absolute / ".claude" / "settings.json";
    }
    const auto home = os_text::user_home();
    if (!home) {
        return std::unexpected(
            "the user's home folder is not known (HOME, USERPROFILE on Windows)");
    }
    return *home / ".claude" / "settings.json";
}

// The command the host runs, through its shell, for this program.
std::expected<std::string, std::string> hook_command() {
    const auto self = self_executable();
    if (!self) {
        return std::unexpected("cannot find the running executable: " + self.error().message());
    }
    // The path ends up in a JSON string, and the library's dump throws on invalid UTF-8. A path
    // with no UTF-8 form is refused here, before any file is read.
    const auto program = os_text::path_to_utf8(*self);
    if (!program) {
        return std::unexpected("the running executable's path is no valid text");
    }
#ifdef _WIN32
    // cmd takes a quoted path whole; no Windows path holds a double quote.
    return "\"" + *program + "\" " + std::string(kSubcommand);
#else
    // Within single quotes a POSIX shell takes every character literally except the single quote
    // itself, so that one closes the quotes, adds an escaped quote and opens them again:
    // /opt/it's/vorn becomes '/opt/it'\''s/vorn'. our_program undoes exactly this, so the two must
    // change together.
    std::string quoted = "'";
    for (const char c : *program) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "' " + std::string(kSubcommand);
#endif
}

// The program a hook command of ours runs: the command without " hook-prompt",
// unquoted; none when the command is not one of ours.
std::optional<std::string> our_program(const Json& hook) {
    // The order of the tests matters: value() throws on anything but an object, and operator[] on
    // a const object needs the key to be present.
    if (!hook.is_object() || hook.value("type", "") != "command" || !hook.contains("command") ||
        !hook["command"].is_string()) {
        return std::nullopt;
    }
    const auto& command = hook["command"].get_ref<const std::string&>();
    const std::string suffix = " " + std::string(kSubcommand);
    if (!command.ends_with(suffix)) {
        return std::nullopt;
    }
    // The suffix includes its leading space, so "'/opt/vorn' hook-prompt" leaves "'/opt/vorn'"
    // with the quotes still on.
    std::string program = command.substr(0, command.size() - suffix.size());
    // The length test keeps a lone quote from counting as both the opening and the closing one. A
    // command without quotes skips this block and is taken as it stands.
    if (program.size() >= 2 && (program.front() == '\'' || program.front() == '"') &&
        program.back() == program.front()) {
        program = program.substr(1, program.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < program.size(); ++i) {
            // Four characters stand for one quote: i moves on by 3 here and by 1 in the loop
            // header, so it'\''s becomes it's.
            if (program.compare(i, 4, "'\\''") == 0) {
                unescaped += '\'';
                i += 3;
            } else {
                unescaped += program[i];
            }
        }
        program = std::move(unescaped);
    }
    // Only the file name is compared, not the folder. That is how install recognises the entry of
    // a vorn that has since moved and points it at the new place; whether the program still exists
    // is left to find_hook_entries.
    const auto name =
        os_text::path_to_utf8_lossy(os_text::path_from_utf8_lossy(program).filename());
    if (name != "vorn" && name != "vorn.exe" && name != "vorn_for_tests" &&
        name != "vorn_for_tests.exe") {
        return std::nullopt;
    }
    return program;
}

// A settings file in memory. The defaults describe a file that does not exist, which callers can
// handle like one holding an empty object; only the status report looks at exists. The ordered
// JSON type keeps the keys in the order they were read.
struct Document {
    fs::path path;
    bool exists = false;
    Json json = Json::object();
};

// Only a missing file counts as empty. Any other read or parse failure is an error, because going
// on with an empty object would let install overwrite settings it could not read.
std::expected<Document, std::string> read_document(const fs::path& path) {
    Document document{.path = path};
    const auto bytes = file_io::read_bytes(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return document;
        }
        return std::unexpected("cannot read " + vornery::normalize_path(path) + ": " +
                               bytes.error().message());
    }
    document.exists = true;
    // The false turns exceptions off, so bad input yields a discarded value. Comments are not
    // accepted, and an empty file is not valid JSON either.
    auto parsed = Json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected(vornery::normalize_path(path) + " is not valid JSON (" +
                               place_of_error(*bytes) + "); nothing changed");
    }
    // Valid JSON such as [] or 3 has no keys, and event_groups relies on an object at the top.
    if (!parsed.is_object()) {
        return std::unexpected(vornery::normalize_path(path) +
                               " holds no JSON object; nothing changed");
    }
    document.json = std::move(parsed);
    return document;
}

// The event's list of groups, made where missing; an error where the file gives
// either a shape the host would not read.
std::expected<Json*, std::string> event_groups(Document& document, bool make) {
    // The result points into document.json, so it is good only while the document lives and that
    // part of it is not erased. With make false, a missing level gives a null pointer, which
    // callers must test apart from the error. With make true, the levels are added in memory only.
    auto& json = document.json;
    if (!json.contains("hooks")) {
        if (!make) {
            return nullptr;
        }
        json["hooks"] = Json::object();
    }
    // Subscripting a non-const JSON object inserts a null for an absent key, so each lookup here
    // comes after a contains test.
    auto& hooks = json["hooks"];
    if (!hooks.is_object()) {
        return std::unexpected("\"hooks\" in " + vornery::normalize_path(document.path) +
                               " is not an object; nothing changed");
    }
    const std::string event(kEvent);
    if (!hooks.contains(event)) {
        if (!make) {
            return nullptr;
        }
        hooks[event] = Json::array();
    }
    auto& groups = hooks[event];
    if (!groups.is_array()) {
        return std::unexpected("\"hooks\"." + event + " in " +
                               vornery::normalize_path(document.path) +
                               " is not a list; nothing changed");
    }
    return &groups;
}

// A group's list of hooks; none where the group is not of the host's shape.
Json* hook_list(Json& group) {
    // contains comes before the subscript for the same reason as in event_groups: looking at
    // someone else's group must not add a key to it.
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
        return nullptr;
    }
    return &group["hooks"];
}

std::expected<void, std::string> write_document(const Document& document) {
    // This error is not examined; the write that follows needs the folder and gives the error that
    // is reported.
    std::error_code error;
    fs::create_directories(document.path.parent_path(), error);
    // The whole document is printed anew with an indent of two, so edits must be complete by now.
    if (auto written = vornery::write_atomic(document.path, document.json.dump(2) + "\n");
        !written) {
        return std::unexpected("cannot write " + vornery::normalize_path(document.path) + ": " +
                               written.error().message());
    }
    return {};
}

int fail(const std::string& text) {
    std::cerr << "vorn: " << text << '\n';
    return kExitFailed;
}

}  // namespace

// Running it twice is harmless: the second run finds its own entry with the same command, changes
// nothing and does not write.
int hooks_install(const std::optional<std::string>& project) {
    const auto path = settings_file(project);
    if (!path) {
        return fail(path.error());
    }
    const auto command = hook_command();
    if (!command) {
        return fail(command.error());
    }
    auto document = read_document(*path);
    if (!document) {
        return fail(document.error());
    }
    auto groups = event_groups(*document, true);
    if (!groups) {
        return fail(groups.error());
    }
    // Together the two flags choose the outcome: found but unchanged means already installed,
    // found and changed means updated, and not found means a new entry.
    bool found = false;
    bool changed = false;
    // The loop does not stop at the first match, so when the file holds several entries of vorn,
    // all of them get the current command. Groups of another shape are passed over and kept.
    for (auto& group : **groups) {
        auto* hooks = hook_list(group);
        if (hooks == nullptr) {
            continue;
        }
        for (auto& hook : *hooks) {
            if (our_program(hook)) {
                found = true;
                if (hook["command"] != *command) {
                    hook["command"] = *command;
                    changed = true;
                }
            }
        }
    }
    // The new entry gets a group of its own, with no other keys: {"hooks": [{"type": "command",
    // "command": "'/opt/vorn' hook-prompt"}]}. Uninstall can then drop the group whole without
    // touching hooks of others.
    if (!found) {
        (*groups)->push_back(
            {{"hooks", Json::array({{{"type", "command"}, {"command", *command}}})}});
        changed = true;
    }
    const auto shown = vornery::normalize_path(*path);
    if (!changed) {
        std::cout << "already installed in " << shown << '\n';
        return kExitOk;
    }
    if (auto written = write_document(*document); !written) {
        return fail(written.error());
    }
    std::cout << (found ? "updated " : "installed ") << "the prompt hook in " << shown << ": "
              << *command << '\n';
    return kExitOk;
}

int hooks_uninstall(const std::optional<std::string>& project) {
    const auto path = settings_file(project);
    if (!path) {
        return fail(path.error());
    }
    auto document = read_document(*path);
    if (!document) {
        return fail(document.error());
    }
    // With make false nothing is added to the document, so a file without the event reaches the
    // "no prompt hook" message unchanged.
    auto groups = event_groups(*document, false);
    if (!groups) {
        return fail(groups.error());
    }
    const auto shown = vornery::normalize_path(*path);
    std::size_t removed = 0;
    if (*groups != nullptr) {
        auto& list = **groups;
        // Erasing invalidates iterators, so neither loop header steps forward; each branch takes
        // its next position from erase or std::next.
        for (auto group = list.begin(); group != list.end();) {
            auto* list_of_hooks = hook_list(*group);
            if (list_of_hooks == nullptr) {
                ++group;
                continue;
            }
            auto& hooks = *list_of_hooks;
            // The size before tells a group emptied here from one that was empty already. [ours]
            // goes from 1 to 0 and the group is erased; [ours, other] goes from 2 to 1 and stays;
            // a group that was empty to begin with stays too.
            const auto before = hooks.size();
            for (auto hook = hooks.begin(); hook != hooks.end();) {
                hook = our_program(*hook) ? hooks.erase(hook) : std::next(hook);
            }
            removed += before - hooks.size();
            // A group left empty by that was the one install added.
            group = before != hooks.size() && hooks.empty() ? list.erase(group) : std::next(group);
        }
        auto& all = document->json["hooks"];
        // Cleaning up goes from the inside out, as the hooks object can only become empty once the
        // event key is gone. The removed test spares empty containers that were there before.
        // After the erase, list refers to nothing and must not be used.
        if (removed > 0 && list.empty()) {
            all.erase(std::string(kEvent));
        }
        if (removed > 0 && all.empty()) {
            document->json.erase("hooks");
        }
    }
    // Nothing was removed, so the file is not rewritten, nor created if it was missing, and the
    // command still succeeds.
    if (removed == 0) {
        std::cout << "no prompt hook of vorn in " << shown << '\n';
        return kExitOk;
    }
    if (auto written = write_document(*document); !written) {
        return fail(written.error());
    }
    std::cout << "removed the prompt hook from " << shown << '\n';
    return kExitOk;
}

std::expected<HookEntries, std::string> find_hook_entries(
    const std::optional<std::string>& project) {
    const auto path = settings_file(project);
    if (!path) {
        return std::unexpected(path.error());
    }
    const auto shown = vornery::normalize_path(*path);
    auto document = read_document(*path);
    if (!document) {
        return std::unexpected(document.error());
    }
    HookEntries found{.file = shown, .file_exists = document->exists, .programs = {}};
    auto groups = event_groups(*document, false);
    // A "hooks" value of the wrong shape is reported like an absent one, with no programs. An
    // unreadable file or invalid JSON has already returned an error above.
    if (!groups || *groups == nullptr) {
        return found;
    }
    for (auto& group : **groups) {
        if (const auto* hooks = hook_list(group)) {
            for (const auto& hook : *hooks) {
                if (auto program = our_program(hook)) {
                    std::error_code error;
                    // Worked out before the program string is moved away below. With the
                    // error-code overload a failed lookup does not throw and counts as not
                    // present; a symbolic link to a regular file counts as present.
                    const bool present =
                        fs::is_regular_file(os_text::path_from_utf8_lossy(*program), error);
                    found.programs.push_back({std::move(*program), present});
                }
            }
        }
    }
    return found;
}

int hooks_status(const std::optional<std::string>& project) {
    // The user's file is looked at in any case, and a project adds a second place instead of
    // replacing the first. Success needs at least one entry in each place and an existing program
    // behind each entry, so a hook in the user's file alone fails a check that names a project.
    std::vector<std::optional<std::string>> places{std::nullopt};
    if (project) {
        places.push_back(project);
    }
    bool all_hold = true;
    for (const auto& place : places) {
        const auto found = find_hook_entries(place);
        if (!found) {
            // Printed among the findings rather than through fail, so that the next place is still
            // reported.
            std::cout << found.error() << '\n';
            all_hold = false;
            continue;
        }
        if (found->programs.empty()) {
            std::cout << found->file << ": no prompt hook of vorn"
                      << (found->file_exists ? "" : " (no file)") << '\n';
            all_hold = false;
        }
        for (const auto& [program, present] : found->programs) {
            std::cout << found->file << ": runs " << program
                      << (present ? "" : " (missing: run vorn hooks install again)") << '\n';
            all_hold = all_hold && present;
        }
    }
    return all_hold ? kExitOk : kExitFailed;
}

}  // namespace vorn::cli
