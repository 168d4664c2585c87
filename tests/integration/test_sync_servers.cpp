// Sync against real git servers on 127.0.0.1 (git daemon, smart HTTP behind a web
// server, also over TLS, sshd): round trips between two homes, a repository that
// does not exist, refused logins and certificates that must fail at once without
// asking anyone, and a server that never answers. Each case runs through the
// library and through the vorn program.
#include "core/git/git.hpp"
#include "core/home/settings.hpp"
#include "core/home/vornery.hpp"
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"
#include "core/store/tracked.hpp"
#include "core/sync/sync.hpp"
#include "support/servers.hpp"
#include "support/test_support.hpp"
#include "support/vorn_home.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
using common::git::GitError;
using common::process::Command;
using common::process::Output;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace sync = common::sync;
namespace tracked = common::tracked;
namespace vornery = common::vornery;

constexpr std::string_view kAgent = "tovik";
constexpr std::string_view kBranch = "a-tovik";
// A prompt nobody answers waits for ever (here: until a 30 s limit); a refusal
// takes about a second at most, even under the sanitizers on a busy machine. Under
// wine, where each of the sync's git starts costs many times more, the bound grows
// by the factor the run stretches every limit by.
std::chrono::milliseconds prompt_free_bound() {
    const auto factor = get_env("VORN_TEST_LIMIT_STRETCH").value_or("1");
    unsigned stretch = 1;
    if (std::from_chars(factor.data(), factor.data() + factor.size(), stretch).ec != std::errc{} ||
        stretch == 0) {
        stretch = 1;
    }
    return std::chrono::milliseconds(5s) * stretch;
}

std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Why vorn cannot be run on a terminal of its own here (util-linux script); nothing
// when it can. Windows has no terminal device: a console of its own stands in.
std::optional<std::string> terminal_unavailable() {
#ifdef _WIN32
    return std::nullopt;
#else
    const auto path = get_env("PATH").value_or("");
    std::istringstream entries(path);
    for (std::string entry; std::getline(entries, entry, ':');) {
        std::error_code error;
        if (!entry.empty() && fs::is_regular_file(fs::path(entry) / "script", error)) {
            return std::nullopt;
        }
    }
    return "util-linux script is not installed";
#endif
}

// Cases are named by their table entry, in test names and in messages alike.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

template <class Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// --- servers -----------------------------------------------------------------------

enum class Transport : std::uint8_t { Git, Http, Https, Ssh };

std::string to_string(Transport transport) {
    switch (transport) {
        case Transport::Git:
            return "git";
        case Transport::Http:
            return "http";
        case Transport::Https:
            return "https";
        case Transport::Ssh:
            return "ssh";
    }
    return "?";
}

std::optional<std::string> unavailable(Transport transport) {
    switch (transport) {
        case Transport::Git:
            return servers::GitDaemon::unavailable();
        case Transport::Http:
            return servers::HttpGitServer::unavailable();
        case Transport::Https:
            return servers::HttpGitServer::unavailable(servers::HttpGitServer::Scheme::Https);
        case Transport::Ssh:
            return servers::SshGitServer::unavailable();
    }
    return "unknown transport";
}

#define REQUIRE_SERVER(transport)                                \
    VORN_REQUIRE_GIT();                                          \
    if (const auto why_not = unavailable(transport); !why_not) { \
    } else                                                       \
        GTEST_SKIP() << to_string(transport) << " server: " << *why_not

// Every git of the test, vorn's included, runs with a home of its own and none of
// the machine's configuration, keys, agent, password helpers or certificates.
class IsolatedGit {
  public:
    IsolatedGit() {
        fs::create_directories(dir_ / "home");
        write_file(global(), "");
        env_.emplace_back("HOME", (dir_ / "home").string());
        env_.emplace_back("GIT_CONFIG_GLOBAL", global().string());
        env_.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
        for (const char* name :
             {"GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
              "DISPLAY", "SSH_AUTH_SOCK", "GIT_TERMINAL_PROMPT", "QEL_HOME", "COMPUTERNAME",
              "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "GIT_SSL_NO_VERIFY"}) {
            env_.emplace_back(name, std::nullopt);
        }
    }

    // The user's git trusts this certificate authority alone, as a user sets it up
    // for a server of their own; git for Windows set to its own TLS (schannel, as
    // its installer does) heeds the file only with schannelUseSSLCAInfo.
    void trust(const fs::path& authority) const {
        write_file(global(), "[http]\n\tsslCAInfo = " + quoted(authority) +
                                 "\n\tschannelUseSSLCAInfo = true\n");
    }

    // The user's global configuration, in git's own words.
    void configure(std::string_view text) const { write_file(global(), text); }

    // A path as a value of git's configuration.
    static std::string quoted(const fs::path& path) {
        std::string text = "\"";
        for (const char c : path.generic_string()) {
            if (c == '"' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
        return text + "\"";
    }

  private:
    fs::path global() const { return dir_ / "global.gitconfig"; }

    TempDir dir_;
    std::deque<ScopedEnv> env_;
};

// One user's machine: its tool home, its machine name and its user home, where
// vorn can also run on a terminal of its own.
class Machine : public Home {
  public:
    explicit Machine(std::string name) : Home(std::move(name)) {}

    Output vorn_with_env(std::vector<std::string> args,
                         const std::vector<std::pair<std::string, std::string>>& more_env) const {
        auto command = this->command(std::move(args));
        command.set_env.insert(command.set_env.end(), more_env.begin(), more_env.end());
        return run_to_end(command);
    }

    // vorn on a terminal of its own: a git or ssh that asked there would wait for an
    // answer until the limit, and on POSIX the typescript would hold the question.
    struct OnTerminal {
        Output output;
        std::string typescript;
        std::chrono::steady_clock::duration took;
    };
#ifdef _WIN32
    // A console of its own (git asks on CONIN$ and CONOUT$), with the standard
    // streams in a file: the typescript is what vorn wrote there. Under wine no
    // console opens for git's question, so there only the outcome is shown.
    OnTerminal vorn_on_terminal(const std::vector<std::string>& args) const {
        std::deque<ScopedEnv> home_env;
        for (const auto& [name, value] : env()) {
            home_env.emplace_back(name, value);
        }
        const auto typescript = path() / "typescript";
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE output = CreateFileW(typescript.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherited, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(output, INVALID_HANDLE_VALUE);
        EXPECT_NE(input, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = output;
        auto line = common::os_text::utf8_to_utf16(
                        common::process::build_windows_command_line(VORN_EXE, args))
                        .value_or(std::wstring());
        PROCESS_INFORMATION info{};
        const auto began = std::chrono::steady_clock::now();
        const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                            CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info);
        CloseHandle(input);
        CloseHandle(output);
        OnTerminal result{{}, {}, {}};
        if (!started) {
            ADD_FAILURE() << "cannot start vorn on a console: error " << GetLastError();
            return result;
        }
        // A prompt that nobody answers waits here until the limit.
        if (WaitForSingleObject(info.hProcess, 30'000) == WAIT_TIMEOUT) {
            ADD_FAILURE() << "vorn on a console did not return within 30 s";
            TerminateProcess(info.hProcess, 1);
            WaitForSingleObject(info.hProcess, INFINITE);
        }
        result.took = std::chrono::steady_clock::now() - began;
        DWORD exit_code = 0;
        GetExitCodeProcess(info.hProcess, &exit_code);
        result.output.exit_code = static_cast<int>(exit_code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        result.typescript = read_file(typescript);
        return result;
    }
#else
    OnTerminal vorn_on_terminal(const std::vector<std::string>& args) const {
        std::string line = shell_quote(VORN_EXE);
        for (const auto& arg : args) {
            line.append(" ").append(shell_quote(arg));
        }
        const auto typescript = path() / "typescript";
        Command command;
        command.program = "script";
        command.args = {"-q", "-e", "-f", "-c", line, typescript.string()};
        command.set_env = env();
        const auto began = std::chrono::steady_clock::now();
        // A prompt that nobody answers waits here until the limit.
        auto run = common::process::run(command, 30s);
        OnTerminal result{{}, {}, std::chrono::steady_clock::now() - began};
        if (!run) {
            ADD_FAILURE() << "cannot run script: " << run.error().message();
            return result;
        }
        EXPECT_FALSE(run->timed_out) << "vorn on a terminal did not return within 30 s";
        result.output = run->output;
        std::error_code error;
        if (fs::exists(typescript, error)) {
            result.typescript = read_file(typescript);
        }
        return result;
    }
#endif

    // Creates the agent's worktree; yields it, or nothing when that failed.
    fs::path ensure_worktree() const {
        const auto ensured = vorn({"agent", "ensure", std::string(kAgent)});
        if (ensured.exit_code != 0 || ensured.out.empty()) {
            ADD_FAILURE() << "vorn agent ensure failed: " << ensured.err;
            return {};
        }
        return fs::path(std::string(text_trim(ensured.out)));
    }

    // Creates the agent's worktree and writes a file there; yields the worktree.
    fs::path write_in_worktree(std::string_view name, std::string_view contents) const {
        const auto worktree = ensure_worktree();
        if (!worktree.empty()) {
            write_file(worktree / name, contents);
        }
        return worktree;
    }

  private:
    static std::string_view text_trim(std::string_view text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        return text;
    }
};

// The library works on the home that QEL_HOME names, as the machine COMPUTERNAME names.
class InHome {
  public:
    explicit InHome(const Machine& home)
        : qel_("QEL_HOME", home.qel().string()), machine_("COMPUTERNAME", home.machine()) {}

  private:
    ScopedEnv qel_;
    ScopedEnv machine_;
};

// Served repositories live in a folder whose name has a space, which every
// server's configuration must cope with.
class ServerTest : public ::testing::Test {
  protected:
    // Starts the transport's server; fails the test when it cannot.
    void start(Transport transport) {
        switch (transport) {
            case Transport::Git: {
                auto started = servers::GitDaemon::start(root_);
                ASSERT_TRUE(started) << started.error();
                git_.emplace(std::move(*started));
                break;
            }
            case Transport::Http: {
                auto started = servers::HttpGitServer::start(root_);
                ASSERT_TRUE(started) << started.error();
                http_.emplace(std::move(*started));
                break;
            }
            case Transport::Https: {
                auto started =
                    servers::HttpGitServer::start(root_, servers::HttpGitServer::Scheme::Https);
                ASSERT_TRUE(started) << started.error();
                http_.emplace(std::move(*started));
                isolated_.trust(http_->certificate_authority());
                break;
            }
            case Transport::Ssh: {
                auto started = servers::SshGitServer::start(root_);
                ASSERT_TRUE(started) << started.error();
                ssh_.emplace(std::move(*started));
                ssh_env_.emplace("GIT_SSH_COMMAND", ssh_->ssh_command());
                break;
            }
        }
    }

    std::string url(Transport transport, std::string_view repo) const {
        switch (transport) {
            case Transport::Git:
                return git_->url(repo);
            case Transport::Http:
            case Transport::Https:
                return http_->url(repo);
            case Transport::Ssh:
                return ssh_->url(repo);
        }
        return {};
    }

    fs::path bare(std::string_view name) const { return servers::bare_repo(root_, name); }

    std::string remote_subjects(const fs::path& repo) const {
        return git_ok(repo, {"log", "--format=%s", std::string(kBranch)});
    }

    void SetUp() override { fs::create_directories(root_); }

    IsolatedGit isolated_;
    TempDir scratch_;
    fs::path root_ = scratch_ / "served repos";
    std::optional<servers::GitDaemon> git_;
    std::optional<servers::HttpGitServer> http_;
    std::optional<servers::SshGitServer> ssh_;
    std::optional<ScopedEnv> ssh_env_;
};

void expect_no_failures(const vornery::SyncSettings& settings) {
    EXPECT_EQ(settings.state, vornery::SyncState::Enabled);
    EXPECT_EQ(settings.consecutive_failures, 0U);
    EXPECT_EQ(settings.last_failure_reason, std::nullopt);
    EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
}

void enable(const std::string& url) {
    vornery::SyncSettings settings;
    settings.state = vornery::SyncState::Enabled;
    settings.remote_url = url;
    ASSERT_TRUE(vornery::save_sync_settings(settings).has_value());
}

// Library: the agent's worktree with `name` committed through the payload path,
// which syncs after the commit.
fs::path commit_through_library(std::string_view name, std::string_view contents,
                                std::string_view message) {
    const auto worktree = tracked::ensure_agent_worktree(kAgent);
    EXPECT_TRUE(worktree) << (worktree ? "" : tracked::to_string(worktree.error()));
    if (!worktree) {
        return {};
    }
    write_file(*worktree / name, contents);
    const std::vector<std::string> files{std::string(name)};
    const auto committed = tracked::commit_agent_payload(kAgent, files, message);
    EXPECT_TRUE(committed) << (committed ? "" : tracked::to_string(committed.error()));
    return *worktree;
}

// --- round trips -------------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    Transport transport;
    // Under root/private/, which asks for a login; the URL then carries it.
    bool with_login;
};

class RoundTrip : public ServerTest, public ::testing::WithParamInterface<RoundTripCase> {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        REQUIRE_SERVER(GetParam().transport);
        ASSERT_NO_FATAL_FAILURE(start(GetParam().transport));
        const std::string repo = GetParam().with_login ? "private/shared.git" : "shared.git";
        origin_ = bare(repo);
        url_ = GetParam().with_login ? http_->url(repo, servers::HttpGitServer::kUser,
                                                  servers::HttpGitServer::kPassword)
                                     : url(GetParam().transport, repo);
    }

    fs::path origin_;
    std::string url_;
    Machine alpha_{"alpha"};
    Machine beta_{"beta"};
};

TEST_P(RoundTrip, ThroughTheLibrary) {
    fs::path alpha_worktree;
    {
        const InHome in(alpha_);
        enable(url_);
        alpha_worktree = commit_through_library("notes.md", "from alpha\n", "alpha's notes");
        expect_no_failures(vornery::load_sync_settings());
    }
    ASSERT_THAT(remote_subjects(origin_), StartsWith("alpha's notes\n"));
    {
        const InHome in(beta_);
        enable(url_);
        const auto worktree = tracked::ensure_agent_worktree(kAgent);
        ASSERT_TRUE(worktree);
        const auto pulled = sync::sync_pull(kBranch, *worktree);
        ASSERT_TRUE(pulled) << describe(pulled.error());
        EXPECT_EQ(read_file(*worktree / "notes.md"), "from alpha\n");
        commit_through_library("reply.md", "from beta\n", "beta's reply");
        expect_no_failures(vornery::load_sync_settings());
    }
    {
        const InHome in(alpha_);
        const auto pulled = sync::sync_pull(kBranch, alpha_worktree);
        ASSERT_TRUE(pulled) << describe(pulled.error());
        EXPECT_EQ(read_file(alpha_worktree / "reply.md"), "from beta\n");
        expect_no_failures(vornery::load_sync_settings());
    }
    EXPECT_THAT(remote_subjects(origin_), StartsWith("beta's reply\nalpha's notes\n"));
}

TEST_P(RoundTrip, ThroughVorn) {
    for (const Machine* home : {&alpha_, &beta_}) {
        const auto enabled = home->vorn({"sync", "enable", url_});
        ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
        EXPECT_THAT(enabled.out, HasSubstr("\nthe remote answers\n"));
        EXPECT_EQ(enabled.err, "");
    }
    const auto alpha_worktree = alpha_.write_in_worktree("notes.md", "from alpha\n");
    const auto committed =
        alpha_.vorn({"agent", "commit", std::string(kAgent), "-m", "alpha's notes", "notes.md"});
    ASSERT_EQ(committed.exit_code, 0) << committed.err;
    EXPECT_EQ(alpha_.status()["consecutive_failures"], 0);
    ASSERT_THAT(remote_subjects(origin_), StartsWith("alpha's notes\n"));

    // sync-pull stashes what is not committed, so the reply is written after it.
    ASSERT_EQ(beta_.vorn({"agent", "ensure", std::string(kAgent)}).exit_code, 0);
    const auto pulled = beta_.vorn({"sync-pull", "--agent", std::string(kAgent)});
    ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "synced a-tovik with origin\n");
    const auto beta_worktree = beta_.write_in_worktree("reply.md", "from beta\n");
    EXPECT_EQ(read_file(beta_worktree / "notes.md"), "from alpha\n");
    const auto replied =
        beta_.vorn({"agent", "commit", std::string(kAgent), "-m", "beta's reply", "reply.md"});
    ASSERT_EQ(replied.exit_code, 0) << replied.err;

    const auto back = alpha_.vorn({"sync-pull", "--agent", std::string(kAgent)});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(read_file(alpha_worktree / "reply.md"), "from beta\n");
    for (const Machine* home : {&alpha_, &beta_}) {
        const auto status = home->status();
        EXPECT_EQ(status["consecutive_failures"], 0) << status;
        EXPECT_TRUE(status["last_failure_reason"].is_null()) << status;
    }
    EXPECT_THAT(remote_subjects(origin_), StartsWith("beta's reply\nalpha's notes\n"));
    const auto reached = alpha_.doctor_check("remote");
    EXPECT_EQ(reached["status"], "ok") << reached;
    EXPECT_THAT(reached.dump(), Not(HasSubstr(std::string(servers::HttpGitServer::kPassword))));
}

INSTANTIATE_TEST_SUITE_P(Servers, RoundTrip,
                         ::testing::Values(RoundTripCase{"git", Transport::Git, false},
                                           RoundTripCase{"http", Transport::Http, false},
                                           RoundTripCase{"http_login", Transport::Http, true},
                                           RoundTripCase{"https", Transport::Https, false},
                                           RoundTripCase{"ssh", Transport::Ssh, false}),
                         CaseName{});

// --- the user's own git configuration ---------------------------------------------

// Bytes that any conversion would change (line ends, text beyond ASCII, a keyword
// git can expand), in files a user's ignore file names, and attributes in the tree
// that name the user's filter.
const std::vector<std::pair<std::string, std::string>> kUntouchable{
    {"notes.md", "erste Zeile\nzweite Zeile f\xC3\xBCr alpha\n"},
    {"crlf.txt", "windows\r\nline\r\n"},
    {"ident.txt", "$Id$\n"},
    {"run.log", "log line\n"},
    {".env", "SECRET=1\n"},
    {".gitattributes", "*.md eol=crlf ident filter=shout\n"},
};

// Each home's git reads a global configuration that, heeded by the store, would
// change what it commits, checks out and reads back; its url rewrite is how the
// user reaches the remote, which must keep working.
class UsersOwnConfiguration : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        REQUIRE_SERVER(Transport::Git);
        ASSERT_NO_FATAL_FAILURE(start(Transport::Git));
        origin_ = bare("shared.git");
        const fs::path dir = scratch_ / "config";
        fs::create_directories(dir / "template" / "info");
        write_file(dir / "ignore", "*.log\n.env\n");
        write_file(dir / "attributes", "* text=auto eol=crlf ident filter=shout\n");
        write_file(dir / "template" / "info" / "exclude", "*.txt\n");
        const auto filter = IsolatedGit::quoted(filter_.program());
        isolated_.configure("[core]\n\texcludesFile = " + IsolatedGit::quoted(dir / "ignore") +
                            "\n\tattributesFile = " + IsolatedGit::quoted(dir / "attributes") +
                            "\n\tautocrlf = true\n\teol = crlf\n\tsafecrlf = true"
                            "\n\tuntrackedCache = true\n\tsplitIndex = true"
                            "\n[init]\n\ttemplateDir = " +
                            IsolatedGit::quoted(dir / "template") +
                            "\n[filter \"shout\"]\n\tclean = " + filter + "\n\tsmudge = " + filter +
                            "\n[color]\n\tui = always"
                            "\n[rerere]\n\tenabled = true\n\tautoUpdate = true"
                            "\n[rebase]\n\tautoStash = true\n\tupdateRefs = true\n\tbackend = apply"
                            "\n[log]\n\tshowSignature = true"
                            "\n[commit]\n\tcleanup = verbatim"
                            "\n[status]\n\tshowUntrackedFiles = no\n\tbranch = true"
                            "\n[diff]\n\tnoprefix = true\n\trelative = true"
                            "\n[index]\n\tversion = 4"
                            "\n[i18n]\n\tcommitEncoding = ISO-8859-1"
                            "\n[merge]\n\tconflictStyle = diff3"
                            "\n[url \"" +
                            url(Transport::Git, "") + "\"]\n\tinsteadOf = users-own:\n");
    }

    // Every file of the agent's worktree but git's own, with its bytes.
    static std::map<std::string, std::string> files_of(const fs::path& worktree) {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(worktree);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
            } else if (it->is_regular_file()) {
                files[fs::relative(it->path(), worktree).generic_string()] = read_file(it->path());
            }
        }
        return files;
    }

    fs::path origin_;
    PlannedProgram filter_{"shout", {}, PlannedProgram::always().out("SHOUTED ").copy_input()};
    Machine alpha_{"alpha"};
    Machine beta_{"beta"};
};

TEST_F(UsersOwnConfiguration, ChangesNothingTheStoreKeepsAndStillReachesTheRemote) {
    const std::string agent(kAgent);
    for (const Machine* home : {&alpha_, &beta_}) {
        const auto enabled = home->vorn({"sync", "enable", "users-own:shared.git"});
        ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
    }
    const auto alpha_worktree = alpha_.ensure_worktree();
    ASSERT_FALSE(alpha_worktree.empty());
    std::vector<std::string> commit{"agent", "commit", agent, "-m", "notes f\xC3\xBCr alpha  "};
    for (const auto& [name, bytes] : kUntouchable) {
        write_file(alpha_worktree / name, bytes);
        commit.push_back(name);
    }
    const auto committed = alpha_.vorn(commit);
    ASSERT_EQ(committed.exit_code, 0) << committed.err;
    for (const auto& [name, bytes] : kUntouchable) {
        EXPECT_EQ(git_in(origin_, {"cat-file", "blob", std::string(kBranch) + ":" + name}).out,
                  bytes)
            << name;
    }
    // Messages are UTF-8, cleaned up as git does by default.
    const auto raw = git_in(origin_, {"cat-file", "commit", std::string(kBranch)}).out;
    EXPECT_THAT(raw, HasSubstr("\n\nnotes f\xC3\xBCr alpha\n\nMachine: alpha\n"));
    EXPECT_THAT(raw, Not(HasSubstr("\nencoding ")));

    const auto beta_worktree = beta_.ensure_worktree();
    ASSERT_FALSE(beta_worktree.empty());
    const auto pulled = beta_.vorn({"sync-pull", "--agent", agent});
    ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
    EXPECT_EQ(files_of(beta_worktree),
              (std::map<std::string, std::string>(kUntouchable.begin(), kUntouchable.end())));
    write_file(beta_worktree / "notes.md", kUntouchable[0].second + "dritte Zeile von beta\r\n");
    const auto replied = beta_.vorn({"agent", "commit", agent, "-m", "beta's line", "notes.md"});
    ASSERT_EQ(replied.exit_code, 0) << replied.err;
    // Replayed on top of beta's line by alpha's sync, then brought to beta.
    write_file(alpha_worktree / "later.md", "later\n");
    const auto later = alpha_.vorn({"agent", "commit", agent, "-m", "alpha later", "later.md"});
    ASSERT_EQ(later.exit_code, 0) << later.err;
    const auto back = beta_.vorn({"sync-pull", "--agent", agent});
    ASSERT_EQ(back.exit_code, 0) << back.err;

    const auto alpha_files = files_of(alpha_worktree);
    EXPECT_EQ(alpha_files, files_of(beta_worktree));
    EXPECT_EQ(alpha_files.size(), kUntouchable.size() + 1);
    EXPECT_EQ(read_file(alpha_worktree / "notes.md"),
              kUntouchable[0].second + "dritte Zeile von beta\r\n");
    EXPECT_EQ(git_ok(origin_, {"-c", "i18n.logOutputEncoding=UTF-8", "log", "--format=%s",
                               std::string(kBranch)}),
              "alpha later\nbeta's line\nnotes f\xC3\xBCr alpha\ninit: tracked seed");
    for (const Machine* home : {&alpha_, &beta_}) {
        const auto status = home->status();
        EXPECT_EQ(status["consecutive_failures"], 0) << status;
        EXPECT_EQ(home->vorn({"agent", "set-aside", agent}).out, "nothing set aside from a-tovik\n")
            << home->machine();
    }
    EXPECT_THAT(filter_.calls(), IsEmpty()) << "the user's filter ran";
}

// --- a repository that does not exist ----------------------------------------------

// What git 2.39 says when it pushes to a repository the server does not have. None
// of it is one of the "remote not found" texts, so each is recorded as an ordinary
// failure that is retried later, not as "remote-404".
struct MissingCase {
    const char* name;
    Transport transport;
    std::function<std::string(const std::string& url, const fs::path& root)> stderr_text;
};

class MissingRepository : public ServerTest, public ::testing::WithParamInterface<MissingCase> {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        REQUIRE_SERVER(GetParam().transport);
        ASSERT_NO_FATAL_FAILURE(start(GetParam().transport));
        url_ = url(GetParam().transport, "missing.git");
        expected_reason_ = "nonzero: " + GetParam().stderr_text(url_, root_);
    }

    std::string url_;
    std::string expected_reason_;
    Machine home_{"alpha"};
};

TEST_P(MissingRepository, IsRecordedAsAnOrdinaryFailureThroughTheLibrary) {
    const InHome in(home_);
    enable(url_);
    commit_through_library("notes.md", "notes\n", "notes");
    const auto settings = vornery::load_sync_settings();
    EXPECT_EQ(settings.state, vornery::SyncState::Enabled);
    EXPECT_EQ(settings.consecutive_failures, 1U);
    EXPECT_EQ(settings.last_failure_reason, expected_reason_);
    EXPECT_TRUE(settings.next_retry_after_ts.has_value());
}

TEST_P(MissingRepository, IsRecordedAsAnOrdinaryFailureThroughVorn) {
    ASSERT_EQ(home_.vorn({"sync", "enable", url_}).exit_code, 0);
    const auto pulled = home_.vorn({"sync-pull", "--agent", std::string(kAgent)});
    EXPECT_EQ(pulled.exit_code, 1);
    EXPECT_THAT(pulled.err, StartsWith("sync of a-tovik failed: push: fatal: "));
    const auto status = home_.status();
    EXPECT_EQ(status["state"], "enabled");
    EXPECT_EQ(status["consecutive_failures"], 1);
    EXPECT_EQ(status["last_failure_reason"], expected_reason_);
}

TEST_P(MissingRepository, IsNamedByEnableAndTheDoctor) {
    const auto enabled = home_.vorn({"sync", "enable", url_});
    EXPECT_EQ(enabled.exit_code, 0);
    EXPECT_THAT(enabled.err, HasSubstr("cannot be reached now: not found ("));
    const auto reached = home_.doctor_check("remote");
    EXPECT_EQ(reached["status"], "fail") << reached;
    EXPECT_THAT(reached["detail"].get<std::string>(), HasSubstr(": not found ("));
    EXPECT_THAT(reached["fix"].get<std::string>(), HasSubstr("create the repository"));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, MissingRepository,
    ::testing::Values(
        // The daemon names the path as the URL gives it.
        MissingCase{"git", Transport::Git,
                    [](const std::string& url, const fs::path&) {
                        return "fatal: remote error: access denied or repository not exported: " +
                               url.substr(url.find('/', std::string_view("git://").size()));
                    }},
        MissingCase{"http", Transport::Http,
                    [](const std::string& url, const fs::path&) {
                        return "fatal: repository '" + url + "/' not found";
                    }},
        MissingCase{"https", Transport::Https,
                    [](const std::string& url, const fs::path&) {
                        return "fatal: repository '" + url + "/' not found";
                    }},
        MissingCase{"ssh", Transport::Ssh,
                    [](const std::string&, const fs::path& root) {
                        return "fatal: '" + (root / "missing.git").generic_string() +
                               "' does not appear to be a git repository\n"
                               "fatal: Could not read from remote repository.\n\n"
                               "Please make sure you have the correct access rights\n"
                               "and the repository exists.";
                    }}),
    CaseName{});

// --- refused logins --------------------------------------------------------------------

// A login the server refuses, or a host nobody the user trusts has vouched for (an
// unknown host key, a certificate from another authority): git must fail at once
// with its own words, and never ask on a terminal.
enum class Login : std::uint8_t {
    None,
    WrongPassword,
    // A token in the user part, as hosting services take one, that this server does not.
    TokenOnly,
    RefusedKey,
    UnknownHost,
    OtherAuthority
};

// How the git here refuses a certificate: git for Windows through schannel, Debian's
// git through GnuTLS.
#ifdef _WIN32
constexpr const char* kUntrustedCertificate = "CERT_TRUST_IS_PARTIAL_CHAIN";
#else
constexpr const char* kUntrustedCertificate = "server certificate verification failed";
#endif

struct RefusalCase {
    const char* name;
    Transport transport;
    Login login;
    const char* git_says;
    // How enable and the doctor name it.
    const char* trouble;
};

class Refusal : public ServerTest, public ::testing::WithParamInterface<RefusalCase> {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        REQUIRE_SERVER(GetParam().transport);
        ASSERT_NO_FATAL_FAILURE(start(GetParam().transport));
        bare("private/shared.git");
        bare("shared.git");
        switch (GetParam().login) {
            case Login::None:
                url_ = url(Transport::Http, "private/shared.git");
                break;
            case Login::WrongPassword:
                url_ = http_->url("private/shared.git", servers::HttpGitServer::kUser,
                                  "not-the-password");
                break;
            case Login::TokenOnly:
                url_ = url(Transport::Http, "private/shared.git");
                url_.insert(url_.find("://") + 3, "s3cret-token@");
                break;
            case Login::RefusedKey:
                url_ = url(Transport::Ssh, "shared.git");
                ssh_env_.reset();
                ssh_env_.emplace("GIT_SSH_COMMAND", ssh_->ssh_command_with_refused_key());
                break;
            case Login::UnknownHost:
                url_ = url(Transport::Ssh, "shared.git");
                ssh_env_.reset();
                ssh_env_.emplace("GIT_SSH_COMMAND", ssh_->ssh_command_with_unknown_host());
                break;
            case Login::OtherAuthority:
                url_ = url(Transport::Https, "shared.git");
                isolated_.trust(http_->unrelated_certificate_authority());
                break;
        }
    }

    void expect_reason(const std::optional<std::string>& reason) const {
        ASSERT_TRUE(reason.has_value());
        EXPECT_THAT(*reason, AllOf(StartsWith("nonzero: "), HasSubstr(GetParam().git_says)));
    }

    std::string url_;
    Machine home_{"alpha"};
};

// git's own refusal ("could not read Username for '...': terminal prompts
// disabled") names the question it did not ask.
std::string without_refusals(std::string typescript) {
    for (const std::string_view refusal :
         {"could not read Username for", "could not read Password for"}) {
        for (auto at = typescript.find(refusal); at != std::string::npos;
             at = typescript.find(refusal)) {
            typescript.erase(at, refusal.size());
        }
    }
    return typescript;
}

TEST_P(Refusal, FailsAtOnceThroughTheLibrary) {
    const InHome in(home_);
    enable(url_);
    // The store is made first, so that the time is the commit's and its sync's.
    ASSERT_TRUE(tracked::ensure_agent_worktree(kAgent));
    const auto began = std::chrono::steady_clock::now();
    commit_through_library("notes.md", "notes\n", "notes");
    EXPECT_LT(std::chrono::steady_clock::now() - began, prompt_free_bound());
    const auto settings = vornery::load_sync_settings();
    EXPECT_EQ(settings.consecutive_failures, 1U);
    expect_reason(settings.last_failure_reason);
}

TEST_P(Refusal, FailsAtOnceAndAsksNothingOnATerminal) {
    if (const auto why_not = terminal_unavailable()) {
        GTEST_SKIP() << *why_not;
    }
    ASSERT_EQ(home_.vorn({"sync", "enable", url_}).exit_code, 0);
    ASSERT_EQ(home_.vorn({"agent", "ensure", std::string(kAgent)}).exit_code, 0);
    const auto run = home_.vorn_on_terminal({"sync-pull", "--agent", std::string(kAgent)});
    EXPECT_EQ(run.output.exit_code, 1) << run.typescript;
    EXPECT_LT(run.took, prompt_free_bound());
    for (const char* question :
         {"Username for", "Password for", "passphrase", "continue connecting"}) {
        EXPECT_THAT(without_refusals(run.typescript), Not(HasSubstr(question)));
    }
    EXPECT_THAT(run.typescript, HasSubstr("sync of a-tovik failed: push: "));
    const auto status = home_.status();
    EXPECT_EQ(status["consecutive_failures"], 1);
    ASSERT_TRUE(status["last_failure_reason"].is_string()) << status;
    expect_reason(status["last_failure_reason"].get<std::string>());
}

// At once, with no prompt, and with no password or token shown, then or later.
TEST_P(Refusal, IsNamedByEnableAndTheDoctor) {
    const auto enabled = home_.vorn({"sync", "enable", url_});
    EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_THAT(enabled.err,
                HasSubstr("cannot be reached now: " + std::string(GetParam().trouble) + " ("));
    const auto began = std::chrono::steady_clock::now();
    const auto reached = home_.doctor_check("remote");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * prompt_free_bound());
    EXPECT_EQ(reached["status"], "fail") << reached;
    EXPECT_THAT(reached["detail"].get<std::string>(),
                HasSubstr(": " + std::string(GetParam().trouble) + " ("));
    EXPECT_TRUE(reached["fix"].is_string()) << reached;
    const auto pulled = home_.vorn({"sync-pull", "--agent", std::string(kAgent)});
    EXPECT_EQ(pulled.exit_code, 1);
    const auto status = home_.vorn({"sync", "status"});
    const auto log = home_.vorn({"sync", "log"});
    const auto log_json = home_.vorn({"sync", "log", "--json"});
    for (const auto& said : {enabled.out + enabled.err, reached.dump(), pulled.err, status.out,
                             home_.status().dump(), log.out, log_json.out}) {
        for (const auto* secret : {"not-the-password", "s3cret-token"}) {
            EXPECT_THAT(said, Not(HasSubstr(secret)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Refusal,
    ::testing::Values(RefusalCase{"http_without_login", Transport::Http, Login::None,
                                  "terminal prompts disabled", "login needed"},
                      RefusalCase{"http_wrong_password", Transport::Http, Login::WrongPassword,
                                  "Authentication failed for", "login needed"},
                      RefusalCase{"http_token_only", Transport::Http, Login::TokenOnly,
                                  "terminal prompts disabled", "login needed"},
                      RefusalCase{"ssh_refused_key", Transport::Ssh, Login::RefusedKey,
                                  "Permission denied (publickey)", "login needed"},
                      RefusalCase{"ssh_unknown_host", Transport::Ssh, Login::UnknownHost,
                                  "Host key verification failed", "host key unknown"},
                      RefusalCase{"https_other_authority", Transport::Https, Login::OtherAuthority,
                                  kUntrustedCertificate, "certificate not trusted"}),
    CaseName{});

// --- askpass programs -------------------------------------------------------------------

// Each place git or ssh looks for an askpass program names one that leaves a mark
// and answers whatever it is asked the way that lets the sync through: only the
// mark's absence, and the sync's failure, show that nobody was asked.
enum class Asker : std::uint8_t { GitAskpass, CoreAskpass, SshAskpassDisplay, SshAskpassRequired };

struct AskpassCase {
    const char* name;
    Transport transport;
    Asker asker;
};

class AskpassPrograms : public ServerTest, public ::testing::WithParamInterface<AskpassCase> {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        REQUIRE_SERVER(GetParam().transport);
        ASSERT_NO_FATAL_FAILURE(start(GetParam().transport));
        if (GetParam().transport == Transport::Http) {
            bare("private/shared.git");
            url_ = url(Transport::Http, "private/shared.git");
        } else {
            bare("shared.git");
            url_ = url(Transport::Ssh, "shared.git");
            ssh_env_.reset();
            ssh_env_.emplace("GIT_SSH_COMMAND", ssh_->ssh_command_with_unknown_host());
        }
    }

    // The user's global configuration, and the environment vorn runs with.
    std::vector<std::pair<std::string, std::string>> environment(std::string config) const {
        std::vector<std::pair<std::string, std::string>> env{
            {"GIT_CONFIG_GLOBAL", global_.string()}};
        switch (GetParam().asker) {
            case Asker::GitAskpass:
                env.emplace_back("GIT_ASKPASS", askpass_.program().string());
                break;
            case Asker::CoreAskpass:
                config += "[core]\n\taskPass = " + askpass_.program().generic_string() + "\n";
                break;
            case Asker::SshAskpassDisplay:
                env.emplace_back("SSH_ASKPASS", askpass_.program().string());
                env.emplace_back("DISPLAY", ":0");
                break;
            case Asker::SshAskpassRequired:
                env.emplace_back("SSH_ASKPASS", askpass_.program().string());
                env.emplace_back("SSH_ASKPASS_REQUIRE", "force");
                break;
        }
        write_file(global_, config);
        return env;
    }

    // Enables sync and runs one; yields the sync's outcome.
    Output sync(const std::vector<std::pair<std::string, std::string>>& env) const {
        const auto enabled = home_.vorn_with_env({"sync", "enable", url_}, env);
        EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
        const auto ensured = home_.vorn_with_env({"agent", "ensure", std::string(kAgent)}, env);
        EXPECT_EQ(ensured.exit_code, 0) << ensured.err;
        return home_.vorn_with_env({"sync-pull", "--agent", std::string(kAgent)}, env);
    }

    // Every question put to the askpass program, a line each.
    std::vector<std::string> asked() const { return askpass_.calls(); }

    PlannedProgram askpass_{"askpass",
                            {PlannedProgram::when_contains("Username")
                                 .out(std::string(servers::HttpGitServer::kUser) + "\n"),
                             PlannedProgram::when_contains("Password")
                                 .out(std::string(servers::HttpGitServer::kPassword) + "\n")},
                            PlannedProgram::always().out("yes\n")};
    fs::path global_ = scratch_ / "global.gitconfig";
    std::string url_;
    Machine home_{"alpha"};
};

TEST_P(AskpassPrograms, AreNeverStarted) {
    const auto synced = sync(environment(""));
    EXPECT_EQ(synced.exit_code, 1) << synced.out;
    EXPECT_THAT(synced.err, StartsWith("sync of a-tovik failed: push: "));
    EXPECT_THAT(asked(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AskpassPrograms,
    ::testing::Values(AskpassCase{"http_git_askpass", Transport::Http, Asker::GitAskpass},
                      AskpassCase{"http_core_askpass", Transport::Http, Asker::CoreAskpass},
                      AskpassCase{"http_ssh_askpass_with_display", Transport::Http,
                                  Asker::SshAskpassDisplay},
                      AskpassCase{"ssh_unknown_host_askpass_with_display", Transport::Ssh,
                                  Asker::SshAskpassDisplay},
                      AskpassCase{"ssh_unknown_host_askpass_required", Transport::Ssh,
                                  Asker::SshAskpassRequired}),
    CaseName{});

// A credential helper answers on its own: its login is used, and still nothing
// is asked.
class AskpassProgramsBesideAHelper : public AskpassPrograms {};

TEST_P(AskpassProgramsBesideAHelper, LeaveTheHelperWorking) {
    const PlannedProgram helper{
        "credential-helper",
        {PlannedProgram::when_arg(1, "get").out(
            "username=" + std::string(servers::HttpGitServer::kUser) +
            "\npassword=" + std::string(servers::HttpGitServer::kPassword) + "\n")},
        PlannedProgram::always()};
    // An absolute path: git runs it with the operation as its argument (through the
    // shell, so the path is kept free of blanks).
    const auto synced =
        sync(environment("[credential]\n\thelper = " + helper.program().generic_string() + "\n"));
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_THAT(helper.calls(), Contains("get"));
    EXPECT_THAT(asked(), IsEmpty());
    EXPECT_EQ(home_.status()["consecutive_failures"], 0);
    EXPECT_EQ(git_ok(root_ / "private" / "shared.git",
                     {"log", "--format=%s", "-1", std::string(kBranch)}),
              "init: tracked seed");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AskpassProgramsBesideAHelper,
    ::testing::Values(AskpassCase{"http_git_askpass", Transport::Http, Asker::GitAskpass},
                      AskpassCase{"http_core_askpass", Transport::Http, Asker::CoreAskpass},
                      AskpassCase{"http_ssh_askpass_with_display", Transport::Http,
                                  Asker::SshAskpassDisplay}),
    CaseName{});

// --- a server that never answers -----------------------------------------------------

#ifdef __linux__
// Processes other than this one whose command line has an argument that names
// `dir` or the port.
std::vector<std::string> processes_mentioning(const std::string& dir, int port) {
    const auto port_text = std::to_string(port);
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid())) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string line;
        bool mentions = false;
        std::string shown;
        for (std::string arg; std::getline(file, arg, '\0');) {
            shown += arg + " ";
            mentions = mentions || arg == port_text || arg.find(dir) != std::string::npos ||
                       arg.find(":" + port_text) != std::string::npos;
        }
        if (mentions) {
            found.push_back(pid + ": " + shown);
        }
    }
    return found;
}
#endif

// A case per transport, so that one the git here cannot speak skips alone.
struct SilentCase {
    const char* name;  // the URL's scheme
    const char* user;
    const char* path;
    std::optional<std::string> (*client_unavailable)();
};

std::optional<std::string> always_available() {
    return std::nullopt;
}

class SilentServers : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentServers, FetchTimesOutAndLeavesNoProcessBehind) {
    VORN_REQUIRE_GIT();
    if (const auto why_not = servers::SilentServer::unavailable()) {
        GTEST_SKIP() << *why_not;
    }
    if (const auto why_not = GetParam().client_unavailable()) {
        GTEST_SKIP() << *why_not;
    }
    const IsolatedGit isolated;
    auto server = servers::SilentServer::start();
    ASSERT_TRUE(server) << server.error();
    const TempDir scratch;
    const auto url = std::string(GetParam().name) + "://" + GetParam().user +
                     "127.0.0.1:" + std::to_string(server->port()) + GetParam().path;
    // The ssh client gets no greeting, so it never gets as far as a key; the one it
    // is given does not exist, which keeps it from looking for the user's own.
    const ScopedEnv ssh("GIT_SSH_COMMAND",
                        "ssh -F /dev/null -i " + shell_quote((scratch / "no-key").string()) +
                            " -o IdentitiesOnly=yes -o IdentityAgent=none"
                            " -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null"
                            " -o StrictHostKeyChecking=yes -o BatchMode=yes");
    const auto worktree = scratch / GetParam().name;
    git_ok(scratch.path(), {"init", "-q", worktree.string()});
    git_ok(worktree, {"remote", "add", "origin", url});

    const std::vector<std::string> args{"-C", worktree.string(), "fetch", "origin", "a-x"};
    const auto began = std::chrono::steady_clock::now();
    const auto fetched = common::git::run_git(args, std::nullopt, 1500ms);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(fetched) << "the fetch from a silent server succeeded";
    EXPECT_EQ(fetched.error().kind(), GitError::Kind::TimedOut) << describe(fetched.error());
    EXPECT_LT(took, 10s);

#ifdef __linux__
    // A killed process vanishes a moment after the signal, longer on a busy machine.
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] {
        left = processes_mentioning(scratch.path().string(), server->port());
        return left.empty();
    })) << ::testing::PrintToString(left);
#endif
}

// Within the doctor's own limit, named as a person acts on it.
TEST(SilentServer, IsNamedTimedOutByTheDoctor) {
    VORN_REQUIRE_GIT();
    if (const auto why_not = servers::SilentServer::unavailable()) {
        GTEST_SKIP() << *why_not;
    }
    const IsolatedGit isolated;
    auto server = servers::SilentServer::start();
    ASSERT_TRUE(server) << server.error();
    const Machine home{"alpha"};
    const auto url = "git://127.0.0.1:" + std::to_string(server->port()) + "/x.git";
    // Enabled by hand: enable's own try would wait out the same limit once more.
    fs::create_directories(home.qel());
    write_file(home.qel() / "settings.json",
               nlohmann::json{{"sync", {{"state", "enabled"}, {"remote_url", url}}}}.dump());
    const auto reached = home.doctor_check("remote");
    EXPECT_EQ(reached["status"], "fail") << reached;
    EXPECT_THAT(reached["detail"].get<std::string>(), HasSubstr(": timed out ("));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SilentServers,
    ::testing::Values(SilentCase{"git", "", "/x.git", always_available},
                      SilentCase{"http", "", "/git/x.git", servers::http_client_unavailable},
                      SilentCase{"ssh", "nobody@", "/x.git", servers::ssh_client_unavailable}),
    CaseName{});

}  // namespace
}  // namespace vorn::test
