// Real git servers for the tests, each on a free port of 127.0.0.1: git's own
// daemon, git's smart HTTP backend behind a web server, and sshd. Each object
// owns the server process and everything it starts; destroying it stops them.
// Repositories are served from a root folder the caller owns; `bare_repo`
// creates one there. Servers run on POSIX systems; a Windows program under wine
// uses the host's git daemon that the test run started (its port is in the file
// VORN_TEST_GIT_DAEMON_PORT_FILE names) and the silent server. Elsewhere (and
// where a program is missing) `unavailable()` says why and `start` fails.
#pragma once

#include "common/process.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::test::servers {

namespace fs = std::filesystem;
namespace process = common::process;

namespace detail {

// A started server: its process (stopped with everything it started when this
// is destroyed) and a folder of the fixture's, removed after the server stops.
class Running {
  public:
    struct State;
    explicit Running(std::unique_ptr<State> state);
    Running(Running&& other) noexcept;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

  private:
    std::unique_ptr<State> state_;
};

}  // namespace detail

// A port of 127.0.0.1 that was free at the time of the call.
int free_loopback_port();

// Creates an empty bare repository `root/name` (parents included) that every
// server here accepts pushes into; returns its path. Throws std::runtime_error
// with git's message when git fails.
fs::path bare_repo(const fs::path& root, std::string_view name);

// Why the git here cannot fetch over http:// or over ssh://; nothing when it can.
std::optional<std::string> http_client_unavailable();
std::optional<std::string> ssh_client_unavailable();

// git:// with push enabled for every repository under the root.
class GitDaemon {
  public:
    static std::expected<GitDaemon, std::string> start(const fs::path& root);
    // Why this server cannot run here; nothing when it can.
    static std::optional<std::string> unavailable();

    // git://127.0.0.1:<port>/<repo>, or under wine
    // git://127.0.0.1:<port><the root's path on the host>/<repo>
    std::string url(std::string_view repo) const;
    int port() const { return port_; }

  private:
    GitDaemon(detail::Running server, int port, std::string root_in_url)
        : server_(std::move(server)), port_(port), root_in_url_(std::move(root_in_url)) {}
    detail::Running server_;
    int port_;
    std::string root_in_url_;
};

// http:// through git's smart HTTP backend. Repositories under `root/private`
// ask for a login (basic authentication: kUser / kPassword); the rest are open.
class HttpGitServer {
  public:
    static constexpr std::string_view kUser = "fleet";
    static constexpr std::string_view kPassword = "loopback-only";

    static std::expected<HttpGitServer, std::string> start(const fs::path& root);
    static std::optional<std::string> unavailable();

    // http://127.0.0.1:<port>/git/<repo>, or with "user:password@" when a login is given.
    std::string url(std::string_view repo) const;
    std::string url(std::string_view repo, std::string_view user, std::string_view password) const;
    int port() const { return port_; }

  private:
    HttpGitServer(detail::Running server, int port) : server_(std::move(server)), port_(port) {}
    detail::Running server_;
    int port_;
};

// ssh:// through OpenSSH's sshd, with a host key and a user key made for it.
// Nothing of the machine's own keys or ~/.ssh is read or written.
class SshGitServer {
  public:
    static std::expected<SshGitServer, std::string> start(const fs::path& root);
    static std::optional<std::string> unavailable();

    // ssh://<user>@127.0.0.1:<port><root>/<repo>
    std::string url(std::string_view repo) const;
    int port() const { return port_; }

    // Values for GIT_SSH_COMMAND: ssh that trusts this server's host key and logs
    // in with the accepted key; one with a key the server does not accept; one
    // that does not know the server's host key.
    std::string ssh_command() const;
    std::string ssh_command_with_refused_key() const;
    std::string ssh_command_with_unknown_host() const;

  private:
    SshGitServer(detail::Running server, int port, fs::path root, fs::path config_dir,
                 std::string user)
        : server_(std::move(server)),
          port_(port),
          root_(std::move(root)),
          config_dir_(std::move(config_dir)),
          user_(std::move(user)) {}
    std::string ssh_with(std::string_view key, std::string_view known_hosts,
                         std::string_view host_key_checking) const;
    detail::Running server_;
    int port_;
    fs::path root_;
    fs::path config_dir_;
    std::string user_;
};

// Accepts connections on 127.0.0.1 and never answers: a server that hangs. It is
// a listening socket that is never accepted from; the system completes each
// connection's handshake on its own.
class SilentServer {
  public:
    static std::expected<SilentServer, std::string> start();
    static std::optional<std::string> unavailable();
    int port() const { return port_; }

    SilentServer(SilentServer&& other) noexcept;
    SilentServer& operator=(SilentServer&&) = delete;
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer();

  private:
    // A POSIX descriptor or a Winsock SOCKET; -1 for none on both.
    SilentServer(std::intptr_t socket, int port) : socket_(socket), port_(port) {}
    std::intptr_t socket_;
    int port_;
};

}  // namespace vorn::test::servers
