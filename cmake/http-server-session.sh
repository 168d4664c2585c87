#!/bin/sh
# The host's web server with git's smart HTTP backend for the Windows tests under
# wine, which cannot start one of their own: started apart from every test and
# shared by the run. It serves every absolute path under /git/, pushes included, on
# 127.0.0.1 only; a path with a folder named "private" in it asks for the login
# <user>:<password> (basic authentication). The port it took for http is written to
# <state dir>/port. Where lighttpd has TLS and openssl is at hand, it also serves
# https on the port in <state dir>/https-port, with a certificate for 127.0.0.1 that
# an authority made for this run alone signed (<state dir>/ca.pem); a second one,
# <state dir>/unrelated-ca.pem, signed nothing.
#   http-server-session.sh start <state dir> <user> <password>
#   http-server-session.sh stop <state dir>
set -eu
action=$1
dir=$2
pid_file=$dir/pid
port_file=$dir/port
https_port_file=$dir/https-port
config=$dir/lighttpd.conf

# Neither the machine's git configuration nor its home takes part.
export HOME="$dir/home" GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

server_pid() {
    cat "$pid_file" 2>/dev/null || true
}

# Only the server this state dir started, never a process that took its pid later.
ours() {
    case $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) in
    *lighttpd*"$config"*) return 0 ;;
    *) return 1 ;;
    esac
}

stop_server() {
    rm -f "$port_file" "$https_port_file"
    pid=$(server_pid)
    if [ -n "$pid" ] && ours "$pid"; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -f "$pid_file"
}

random_port() {
    n=$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')
    echo $((20000 + n % 40000))
}

listened_on() {
    hex=$(printf '%04X' "$1")
    grep -Eq "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Double quotes with backslash escapes, as lighttpd's configuration reads them.
quoted() {
    printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"
}

# make_authority <name> <subject>: <state dir>/<name>.pem and its key.
make_authority() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$1.key" -out "$dir/$1.pem" \
        -days 2 -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# An authority and the certificate it signs for 127.0.0.1, and one that signs
# nothing. curl on schannel matches an address only against DNS names, so the
# address is one of those as well.
make_certificates() {
    printf '%s\n' "subjectAltName = DNS:127.0.0.1, IP:127.0.0.1" "basicConstraints = CA:FALSE" \
        "keyUsage = critical, digitalSignature, keyEncipherment" \
        "extendedKeyUsage = serverAuth" >"$dir/server.ext"
    make_authority ca "vorn test authority" &&
        make_authority unrelated-ca "vorn unrelated test authority" &&
        openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
            -subj "/CN=127.0.0.1" 2>/dev/null &&
        openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
            -set_serial 1 -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# write_config <http port> <backend> [<https port>]
write_config() {
    tls_module=
    if [ -n "${3:-}" ]; then
        tls_module=', "mod_openssl"'
    fi
    cat >"$config" <<EOF
server.modules = ("mod_alias", "mod_auth", "mod_authn_file", "mod_cgi", "mod_setenv"$tls_module)
server.bind = "127.0.0.1"
server.port = $1
server.pid-file = $(quoted "$pid_file")
server.document-root = $(quoted "$dir/htdocs")
server.errorlog = $(quoted "$dir/error.log")
server.upload-dirs = ($(quoted "$dir/uploads"))
# A refused login is answered at once, not after the pause against guessing.
server.feature-flags = ("auth.delay-invalid-creds" => "disable")
alias.url = ("/git" => $(quoted "$2"))
auth.backend = "plain"
auth.backend.plain.userfile = $(quoted "$dir/users")
\$HTTP["url"] =~ "^/git/" {
    cgi.assign = ("" => "")
    setenv.add-environment = (
        "GIT_PROJECT_ROOT" => "/",
        "GIT_HTTP_EXPORT_ALL" => "1",
        "GIT_CONFIG_GLOBAL" => "/dev/null",
        "GIT_CONFIG_NOSYSTEM" => "1",
    )
}
\$HTTP["url"] =~ "^/git/(.*/)?private/" {
    auth.require = ("" => ("method" => "basic", "realm" => "vorn", "require" => "valid-user"))
}
EOF
    if [ -n "${3:-}" ]; then
        cat >>"$config" <<EOF
\$SERVER["socket"] == "127.0.0.1:$3" {
    ssl.engine = "enable"
    ssl.pemfile = $(quoted "$dir/server.pem")
    ssl.privkey = $(quoted "$dir/server.key")
}
EOF
    fi
}

# answers <scheme> <port>: the server answers for git's backend, and the one that
# answers is still ours.
answers() {
    case $(GIT_SSL_CAINFO="$dir/ca.pem" timeout 10 git ls-remote "$1://127.0.0.1:$2/git/no-such" 2>&1) in
    *"repository '$1://127.0.0.1:$2/git/no-such/' not found"*)
        pid=$(server_pid)
        [ -n "$pid" ] && ours "$pid"
        return
        ;;
    esac
    return 1
}

case "$action" in
start)
    user=$3
    password=$4
    # A server left behind by an interrupted run goes first.
    stop_server
    mkdir -p "$dir/home" "$dir/htdocs" "$dir/uploads"
    lighttpd=/usr/sbin/lighttpd
    if [ ! -x "$lighttpd" ]; then
        lighttpd=$(command -v lighttpd || true)
    fi
    exec_path=$(git --exec-path 2>/dev/null) || exec_path=
    if [ -z "$lighttpd" ] || [ -z "$exec_path" ] || [ ! -x "$exec_path/git-http-backend" ]; then
        echo "no lighttpd or git-http-backend on this host: the Windows tests of http:// skip"
        exit 0
    fi
    (umask 077 && printf '%s:%s\n' "$user" "$password" >"$dir/users")
    rm -f "$dir/ca.pem" "$dir/unrelated-ca.pem"
    tls=false
    if [ -f "$(dirname "$(dirname "$lighttpd")")/lib/lighttpd/mod_openssl.so" ] &&
        command -v openssl >/dev/null 2>&1; then
        if make_certificates; then
            tls=true
        else
            echo "openssl could not make the certificates: the Windows tests of https:// skip"
        fi
    else
        echo "no mod_openssl for lighttpd or no openssl on this host: the Windows tests of https:// skip"
    fi
    for attempt in 1 2 3 4 5; do
        port=$(random_port)
        https_port=
        if $tls; then
            https_port=$(random_port)
        fi
        if listened_on "$port" || [ "$port" = "$https_port" ] ||
            { [ -n "$https_port" ] && listened_on "$https_port"; }; then
            continue
        fi
        write_config "$port" "$exec_path/git-http-backend" "$https_port"
        # It detaches once it listens; ctest waits for every holder of the test's
        # output to close it.
        if "$lighttpd" -f "$config" </dev/null >/dev/null 2>&1 && answers http "$port" &&
            { [ -z "$https_port" ] || answers https "$https_port"; }; then
            echo "$port" >"$port_file"
            echo "lighttpd $(server_pid) on 127.0.0.1:$port (attempt $attempt)"
            if [ -n "$https_port" ]; then
                echo "$https_port" >"$https_port_file"
                echo "https on 127.0.0.1:$https_port"
            fi
            exit 0
        fi
        stop_server
    done
    echo "lighttpd did not start on 127.0.0.1; its log:" >&2
    cat "$dir/error.log" >&2 2>/dev/null || true
    exit 1
    ;;
stop)
    stop_server
    ;;
*)
    echo "usage: $0 start <state dir> <user> <password> | stop <state dir>" >&2
    exit 2
    ;;
esac
