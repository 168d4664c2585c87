// `vorn`: parses the command line and hands over to one subcommand.
#include "cli/commands.hpp"
#include "cli/platform.hpp"
#include "core/home/vornery.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

using namespace vorn::cli;
namespace tracked = vorn::common::tracked;

// Turns the command line into one call and runs it. The add_ functions declare the subcommands and
// bind their options to variables owned by main; while parsing, the callback of the chosen
// subcommand stores a closure here, and run calls it once parsing has succeeded. The closures hold
// references to those variables, which must outlive the call. A bare hook-prompt skips the parser
// and goes to run directly. Numbers and ages pass through validators first, so the option handlers
// can use the converted value without testing it again.
struct Selected {
    // Empty until a callback sets it, which run tests for, since calling an empty std::function
    // throws.
    std::function<int()> run;
    // The host's hooks must never fail it, whatever happens.
    bool hook = false;
};

// Counts and entry numbers are plain decimal digits. CLI11 would also take a
// sign, white space or a "0x" prefix, and wrap what does not fit.
constexpr std::size_t kLargestNumber = 1'000'000'000;

// The length test comes first and bounds what from_chars has to convert: the limit has ten digits,
// so "12345678901" fails on length and "9999999999" on value. Leading zeros count towards the
// length, so "007" gives 7 but eleven digits are refused even if they spell 1.
std::optional<std::size_t> decimal_number(std::string_view text) {
    if (text.empty() || text.size() > std::to_string(kLargestNumber).size() ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t value = 0;
    // The result code is not needed, as the text is known to be digits only and short.
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > kLargestNumber) {
        return std::nullopt;
    }
    return value;
}

// In CLI11 an empty string from a validator means the value is accepted, and other text becomes
// the error message. Validators run before an option's own function, which is why the handlers
// below may dereference decimal_number's result at once.
const CLI::Validator kDecimalNumber(
    [](const std::string& text) -> std::string {
        if (decimal_number(text)) {
            return {};
        }
        return "expected a whole number from 0 to " + std::to_string(kLargestNumber) + ", got '" +
               text + "'";
    },
    "NUMBER");

int usage_error(const CLI::App& app, const CLI::ParseError& error) {
    // The library signals help and version output by throwing as well, with exit code 0. app.exit
    // prints the text and returns that code, so neither is reported as an error.
    if (error.get_exit_code() == 0) {
        return app.exit(error);  // --help
    }
    std::string text = error.what();
    // Some of the library's messages span lines; joining them keeps the report to one line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::cerr << "vorn: " << text << " (see --help)\n";
    return kExitUsage;
}

// The lambdas here and in the functions below capture reference parameters by reference, which
// binds them to main's variables and not to this function's frame. They stay valid after it
// returns, and option values are read when the command runs.
void add_hook_commands(CLI::App& app, Selected& selected, std::string& agent_id, bool& background) {
    auto* async = app.add_subcommand(
        "sync-pull-async",
        "Start a background sync of an agent's branch when sync is enabled and due; "
        "returns at once and always exits 0");
    async->add_option("--agent", agent_id, "Agent id")->required();
    // The true marks a hook: run then turns an exception into exit code 0.
    async->callback([&] { selected = {[&] { return sync_pull_async(agent_id); }, true}; });

    auto* prompt = app.add_subcommand(
        "hook-prompt",
        "Read the host's prompt event on standard input and start background syncs for "
        "the live agents when sync is due; always exits 0");
    prompt->callback([&] { selected = {[] { return hook_prompt(); }, true}; });

    auto* pull =
        app.add_subcommand("sync-pull", "Pull and push an agent's branch now, in the foreground");
    pull->add_option("--agent", agent_id, "Agent id")->required();
    pull->add_flag("--background", background,
                   "As the hooks start it: do nothing (and exit 0) while another process holds "
                   "the agent's worktree or while no sync is due; after a sync, maintain the "
                   "store when it holds many loose objects");
    // Not marked as a hook, even with --background, so an exception here shows in the exit code.
    pull->callback([&] { selected = {[&] { return sync_pull(agent_id, background); }, false}; });
}

// as_json is shared with other subcommands that print JSON. That works because one invocation
// selects a single command.
void add_sync_commands(CLI::App& app, Selected& selected, bool& as_json, std::string& url,
                       std::optional<std::string>& status_agent) {
    auto* sync = app.add_subcommand("sync", "Show or switch synchronisation with a remote");
    // Exactly one subcommand must follow. The minimum this sets is also what makes
    // unknown_subcommand examine the word after "sync".
    sync->require_subcommand(1);

    auto* status = sync->add_subcommand(
        "status",
        "Show state, remote, failures, last failure and next retry time, and each agent's "
        "worktree against origin; reads only, no network");
    status->add_flag("--json", as_json, "Print as JSON");
    // The optional stays empty when the option is absent, which sync_status receives as no agent
    // chosen.
    status->add_option("--agent", status_agent, "Only this agent's worktree");
    status->callback([&] {
        selected = {[&] { return sync_status(as_json, status_agent); }, false};
    });

    auto* enable = sync->add_subcommand(
        "enable", "Sync with the given remote; clears recorded failures and their backoff");
    enable->add_option("url", url, "Remote repository URL or path")->required();
    enable->callback([&] { selected = {[&] { return sync_enable(url); }, false}; });

    auto* disable = sync->add_subcommand("disable", "Stop syncing (state declined)");
    disable->callback([&] { selected = {[] { return sync_disable(); }, false}; });
}

void add_sync_log_command(CLI::App& app, Selected& selected, SyncLogOptions& options) {
    // get_subcommand throws when the name is not registered, so add_sync_commands must have run on
    // this app before.
    auto* log = app.get_subcommand("sync")->add_subcommand(
        "log", "Show the last sync runs, oldest first, with each step's outcome");
    // Taken as a string and converted by hand, so that the library's own, looser number parsing
    // never sees it.
    log->add_option_function<std::string>(
           "-n", [&](const std::string& text) { options.count = *decimal_number(text); },
           "How many entries (default 20)")
        ->check(kDecimalNumber);
    log->add_option("--agent", options.agent_id, "Only this agent's runs");
    log->add_flag("--json", options.as_json, "Print as a JSON array");
    log->callback([&] { selected = {[&] { return sync_log(options); }, false}; });
}

void add_set_aside_commands(CLI::App& app, Selected& selected, std::string& agent_id, bool& as_json,
                            std::size_t& entry) {
    // Needs the "agent" subcommand, so add_store_commands has to be called first.
    auto* agent = app.get_subcommand("agent");
    auto* list = agent->add_subcommand(
        "set-aside", "List what sync stashed from the worktree, newest first, with its files");
    list->add_option("id", agent_id, "Agent id")->required();
    list->add_flag("--json", as_json, "Print as JSON");
    list->callback([&] { selected = {[&] { return agent_set_aside(agent_id, as_json); }, false}; });

    auto* restore = agent->add_subcommand(
        "restore", "Re-apply one set-aside entry into the worktree and drop it from the stash");
    restore->add_option("id", agent_id, "Agent id")->required();
    // Without this argument the handler is not called and entry keeps the 0 that main gave it, the
    // newest one.
    restore
        ->add_option_function<std::string>(
            "n", [&](const std::string& text) { entry = *decimal_number(text); },
            "Entry number from set-aside (default 0, the newest)")
        ->check(kDecimalNumber);
    restore->callback([&] { selected = {[&] { return agent_restore(agent_id, entry); }, false}; });
}

// An age in whole days, written with its unit: "30d".
std::optional<std::size_t> days(std::string_view text) {
    // "30d" is cut to "30" and gives 30. "30" has no unit, "d" leaves an empty number and "1.5d"
    // holds a character that is no digit, so all three are refused.
    if (!text.ends_with('d')) {
        return std::nullopt;
    }
    return decimal_number(text.substr(0, text.size() - 1));
}

// Accepts just what days can convert, so the --older-than handler may dereference its result.
const CLI::Validator kDays(
    [](const std::string& text) -> std::string {
        if (days(text)) {
            return {};
        }
        return "expected whole days from 0d to " + std::to_string(kLargestNumber) +
               "d, such as 30d, got '" + text + "'";
    },
    "DAYS");

// Both fields are optional because 0 is a real value for each: entry 0 is the newest and 0d is a
// valid age. A plain number could not tell these from an option that was not given, which matters
// more here than for restore, as dropping cannot be undone.
struct DropSetAside {
    std::optional<std::size_t> entry;
    std::optional<std::size_t> older_than_days;
};

void add_drop_set_aside_command(CLI::App& app, Selected& selected, std::string& agent_id,
                                DropSetAside& drop) {
    auto* command = app.get_subcommand("agent")->add_subcommand(
        "drop-set-aside",
        "Drop set-aside entries for good, the worktree left as it is: entry n, or every entry "
        "older than --older-than (sync never drops one)");
    command->add_option("id", agent_id, "Agent id")->required();
    auto* entry = command
                      ->add_option_function<std::string>(
                          "n", [&](const std::string& text) { drop.entry = *decimal_number(text); },
                          "Entry number from set-aside")
                      ->check(kDecimalNumber);
    auto* older = command
                      ->add_option_function<std::string>(
                          "--older-than",
                          [&](const std::string& text) { drop.older_than_days = *days(text); },
                          "Every entry made more than this many days ago, such as 30d")
                      ->check(kDays);
    // Giving both is a parse error, whichever comes first. Giving neither passes the parser, and
    // agent_drop_set_aside then receives two empty optionals.
    entry->excludes(older);
    command->callback([&] {
        selected = {
            [&] { return agent_drop_set_aside(agent_id, drop.entry, drop.older_than_days); },
            false};
    });
}

void add_store_commands(CLI::App& app, Selected& selected, std::string& agent_id,
                        std::string& message, std::vector<std::string>& files) {
    // Creates the parent that the set-aside, restore and drop-set-aside commands attach to later.
    auto* agent = app.add_subcommand("agent", "An agent's worktree in the tracked store");
    agent->require_subcommand(1);

    auto* ensure = agent->add_subcommand("ensure", "Create or repair the worktree; print its path");
    ensure->add_option("id", agent_id, "Agent id")->required();
    ensure->callback([&] { selected = {[&] { return agent_ensure(agent_id); }, false}; });

    auto* commit = agent->add_subcommand(
        "commit", "Commit files (relative to the worktree) on the agent's branch");
    commit->add_option("id", agent_id, "Agent id")->required();
    commit->add_option("-m,--message", message, "Commit message")->required();
    // Being a vector, this positional takes all the words left after the id, and required means at
    // least one.
    commit->add_option("files", files, "Files to commit")->required();
    commit->callback([&] {
        selected = {[&] { return agent_commit(agent_id, message, files); }, false};
    });

    auto* migrate_cmd = app.add_subcommand(
        "migrate", "Move legacy flat-layout files into worktrees; print how many agents moved");
    migrate_cmd->callback([&] { selected = {[] { return migrate(); }, false}; });
}

void add_maintain_command(CLI::App& app, Selected& selected, bool& background) {
    auto* maintain_cmd = app.add_subcommand(
        "maintain",
        "Maintain the store now, as the prompt hook does about once a day: remove what an "
        "ended maintenance left, then run git's maintenance (packing once the store's gc.auto "
        "says so) within 10 minutes; print what it did");
    // Bound to a variable of its own in main, apart from the flag of the same name on sync-pull.
    maintain_cmd->add_flag("--background", background,
                           "As the prompt hook starts it: do nothing (and exit 0) while another "
                           "maintenance runs");
    maintain_cmd->callback([&] { selected = {[&] { return maintain(background); }, false}; });
}

void add_hooks_commands(CLI::App& app, Selected& selected, std::optional<std::string>& project) {
    auto* hooks = app.add_subcommand(
        "hooks",
        "The entry of the assistant host's settings file that runs `vorn hook-prompt` "
        "on every prompt (~/.claude/settings.json, or a project's)");
    hooks->require_subcommand(1);
    // The three commands share one signature and one option, so a table drives their registration.
    // A new command of that shape needs only a row here.
    const struct {
        const char* name;
        const char* help;
        int (*run)(const std::optional<std::string>&);
    } commands[] = {
        {"install",
         "Add the entry that runs this vorn, or point an entry of a moved vorn at it; "
         "everything else in the file stays as it was",
         hooks_install},
        {"uninstall", "Remove what install added, and nothing else", hooks_uninstall},
        {"status",
         "Say which settings files hold the entry and whether its program exists; exit "
         "1 when one does not",
         hooks_status},
    };
    for (const auto& [name, help, run_command] : commands) {
        auto* command = hooks->add_subcommand(name, help);
        command->add_option("--project", project,
                            "A project's settings file (<dir>/.claude/settings.json) instead of "
                            "the user's");
        // run_command is captured by value because the table is local and gone by the time the
        // closure runs; selected and project belong to main and can be captured by reference.
        command->callback([&selected, &project, run_command] {
            selected = {[&project, run_command] { return run_command(project); }, false};
        });
    }
}

void add_doctor_command(CLI::App& app, Selected& selected, bool& as_json) {
    auto* command = app.add_subcommand(
        "doctor",
        "Check what vorn needs, one line each, with the fix of what fails: git, the home, the "
        "settings, the remote (reached now, within 10 seconds, with no prompt), the host's "
        "hooks, the store and the clock; exit 1 when a check fails");
    command->add_flag("--json", as_json, "Print as JSON");
    // A failing check reaches the shell through doctor's return value, which run passes on
    // unchanged.
    command->callback([&] { selected = {[&] { return doctor(as_json); }, false}; });
}

// The first word that names no subcommand where one is required, looked up before
// parsing: CLI11 would call it an unexpected argument, or a missing subcommand.
std::optional<std::string> unknown_subcommand(const CLI::App& app,
                                              const std::vector<std::string>& arguments) {
    // Walks down the command tree one word at a time. In "agent frob x", "agent" is found at the
    // top and "frob" matches nothing below it, so "frob" is returned.
    const CLI::App* level = &app;
    for (const auto& word : arguments) {
        // The walk ends at the first option, since what follows may be its value, and at a command
        // that requires no subcommand, whose words are arguments: in "agent ensure a1" the id is
        // never looked up as a name. Whatever is wrong from there on is left to the parser.
        if (word.starts_with("-") || level->get_require_subcommand_min() == 0) {
            return std::nullopt;
        }
        // With a filter, get_subcommands searches the declared subcommands; without one it would
        // list those already parsed, and nothing has been parsed yet.
        const auto named = level->get_subcommands(
            [&](const CLI::App* candidate) { return candidate->check_name(word); });
        if (named.empty()) {
            return word;
        }
        level = named.front();
    }
    return std::nullopt;
}

// Each command checks the agent id it is given where it enters, before any git
// runs; the hooks say so in their own way, and exit 0.
int run(const Selected& selected) {
    // Kept as a check of its own so that a parse which selected nothing ends as a usage error and
    // not as an internal one.
    if (!selected.run) {
        std::cerr << "vorn: no subcommand given (see --help)\n";
        return kExitUsage;
    }
    try {
        // A normal return passes through untouched, even for a hook; the hook flag matters only
        // after an exception.
        return selected.run();
    } catch (const vorn::common::vornery::FatalError& error) {
        // A FatalError prints its own text with no prefix, while other exceptions are marked as
        // internal errors.
        std::cerr << error.what() << '\n';
    } catch (const std::exception& error) {
        std::cerr << "vorn: internal error: " << error.what() << '\n';
    }
    // Reached only after one of the handlers above has printed its message.
    return selected.hook ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // The set-up calls from here to the home override come before the hook-prompt shortcut, so
    // that both ways into run start from the same state.
    vorn::cli::use_binary_standard_streams();
    // Git runs in sessions of its own, out of reach of the terminal's signals: a
    // stopped vorn must not leave a hanging fetch behind with no limit to end it.
    vorn::common::process::end_children_on_terminating_signals();
#ifdef VORN_TEST_SEAMS
    vorn::common::process::stretch_limits_for_tests_from_environment();
#endif
    vorn::common::vornery::anchor_home_override();
    // The host runs this on every prompt: it goes straight to work, without first
    // building the parser of every other subcommand.
    if (argc == 2 && std::string_view(argv[1]) == "hook-prompt") {
        // Must match what the hook-prompt callback in add_hook_commands selects, the hook mark
        // included. The shortcut wants exactly one argument, so "hook-prompt --help" still goes
        // through the parser.
        return run({[] { return hook_prompt(); }, true});
    }
    CLI::App app{"Keeps the working state of an assistant's agents in git.", "vorn"};
    app.footer(
        "The home is $QEL_HOME, else $HOME/.qel (Windows: %LOCALAPPDATA%\\qel). A relative "
        "QEL_HOME is taken from the directory vorn starts in, once: the background syncs it "
        "starts use the same home.");
    app.require_subcommand(1);
    // Options are spelled the POSIX way on every platform: a remote path such as
    // "/srv/agents.git" is an argument, never a Windows "/option".
    app.allow_windows_style_options(false);

    // From here to the last add_ call, these locals are the storage that options write to and
    // closures read from. They must stay in main's scope until run returns, and the add_ calls
    // must keep an order in which "sync" and "agent" exist before other functions extend them.
    Selected selected;
    std::string agent_id;
    std::string message;
    std::string url;
    std::vector<std::string> files;
    bool as_json = false;
    bool background = false;
    add_hook_commands(app, selected, agent_id, background);
    std::optional<std::string> status_agent;
    add_sync_commands(app, selected, as_json, url, status_agent);
    SyncLogOptions log_options;
    add_sync_log_command(app, selected, log_options);
    add_store_commands(app, selected, agent_id, message, files);
    // The default for restore when no number is given.
    std::size_t set_aside_entry = 0;
    add_set_aside_commands(app, selected, agent_id, as_json, set_aside_entry);
    // Separate from the entry of restore, because dropping must know whether a number was given at
    // all.
    DropSetAside drop_set_aside;
    add_drop_set_aside_command(app, selected, agent_id, drop_set_aside);
    bool maintain_background = false;
    add_maintain_command(app, selected, maintain_background);
    std::optional<std::string> hooks_project;
    add_hooks_commands(app, selected, hooks_project);
    add_doctor_command(app, selected, as_json);

    // Joined to the text by the preprocessor's literal concatenation, so VORN_VERSION has to be a
    // string literal. The flag ends parsing with an exception that usage_error turns into exit
    // code 0.
    app.set_version_flag("--version", "vorn " VORN_VERSION, "Print the version and exit");

    auto arguments = utf8_arguments(argc, argv);
    if (!arguments.empty()) {
        // This form of parse expects the arguments alone, and unknown_subcommand would otherwise
        // take the program's name for a subcommand. The test covers an empty argument list, where
        // there is nothing to erase.
        arguments.erase(arguments.begin());
    }
    if (const auto unknown = unknown_subcommand(app, arguments)) {
        std::cerr << "vorn: unknown subcommand '" << *unknown << "' (see --help)\n";
        return kExitUsage;
    }
    // CLI11 takes the arguments back to front.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        // "sync log -n 5" is handed over as "5", "-n", "log", "sync". Callbacks fire in here but
        // only fill selected; the command itself runs after this block, so its exceptions go to
        // the handlers in run and are not taken for usage errors.
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error);
    }
    return run(selected);
}
