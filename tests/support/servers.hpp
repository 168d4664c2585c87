// Real git servers for the tests, each on a free port of 127.0.0.1: git's own
// daemon, git's smart HTTP backend behind a web server, and sshd. Each object
// owns the server process and everything it starts; destroying it stops them.
// Repositories are served from a root folder the caller owns; `bare_repo`
// creates one there. Servers run on POSIX systems; a Windows program under wine
// uses the host's git daemon and web server that the test run started (their
// ports are in the files VORN_TEST_GIT_DAEMON_PORT_FILE, VORN_TEST_HTTP_PORT_FILE
// and VORN_TEST_HTTPS_PORT_FILE name) and the silent server. Elsewhere (and where a
// program is missing) `unavailable()` says why and `start` fails.
#pragma once

#include "core/os/process.hpp"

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
    // On `port` when given (a restart where the clients know it; POSIX only), else
    // on a free one.
    static std::expected<GitDaemon, std::string> start(const fs::path& root,
                                                       std::optional<int> port = std::nullopt);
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

// http:// or https:// through git's smart HTTP backend. Repositories under
// `root/private` ask for a login (basic authentication: kUser / kPassword); the
// rest are open. The host's web server under wine is given the same login
// (tests/CMakeLists.txt reads it from here). Over https the server's certificate
// (for 127.0.0.1) is signed by a certificate authority made for the server alone,
// which no client trusts unless told to; a second authority made with it signed
// nothing the server shows.
class HttpGitServer {
  public:
    static constexpr std::string_view kUser = "fleet";
    static constexpr std::string_view kPassword = "loopback-only";

    enum class Scheme : std::uint8_t { Http, Https };

    static std::expected<HttpGitServer, std::string> start(const fs::path& root,
                                                           Scheme scheme = Scheme::Http);
    static std::optional<std::string> unavailable(Scheme scheme = Scheme::Http);

    // <scheme>://127.0.0.1:<port>/git/<repo>, or under wine
    // <scheme>://127.0.0.1:<port>/git<the root's path on the host>/<repo>; with
    // "user:password@" when a login is given.
    std::string url(std::string_view repo) const;
    std::string url(std::string_view repo, std::string_view user, std::string_view password) const;
    int port() const { return port_; }
    // The PEM files of the authority that signed the https server's certificate and
    // of the one that signed nothing of it; empty for http.
    const fs::path& certificate_authority() const { return certificate_authority_; }
    fs::path unrelated_certificate_authority() const;

  private:
    HttpGitServer(detail::Running server, Scheme scheme, int port, std::string root_in_url,
                  fs::path certificate_authority)
        : server_(std::move(server)),
          scheme_(scheme),
          port_(port),
          root_in_url_(std::move(root_in_url)),
          certificate_authority_(std::move(certificate_authority)) {}
    std::string base_url(std::string_view login) const;
    detail::Running server_;
    Scheme scheme_;
    int port_;
    std::string root_in_url_;
    fs::path certificate_authority_;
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
