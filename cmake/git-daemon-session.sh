#!/bin/sh
# The host's git daemon for the Windows tests under wine, which cannot start one
# of their own: started apart from every test and shared by the run. It serves
# every absolute path, pushes included, on 127.0.0.1 only; the port it took is
# written to <state dir>/port.
#   git-daemon-session.sh start|stop <state dir>
set -eu
action=$1
dir=$2
pid_file=$dir/pid
port_file=$dir/port

# Neither the machine's git configuration nor its home takes part.
export HOME="$dir/home" GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

daemon_pid() {
    cat "$pid_file" 2>/dev/null || true
}

# Only the daemon this state dir started, never a process that took its pid later.
ours() {
    case $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) in
    *daemon*"--pid-file=$pid_file"*) return 0 ;;
    *) return 1 ;;
    esac
}

stop_daemon() {
    rm -f "$port_file"
    pid=$(daemon_pid)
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

# The daemon binds only after it has detached, so a port someone else holds shows
# as a daemon that died, and the one that answers must still be ours.
answers() {
    tries=0
    while [ "$tries" -lt 100 ]; do
        tries=$((tries + 1))
        pid=$(daemon_pid)
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            return 1
        fi
        case $(timeout 5 git ls-remote "git://127.0.0.1:$1/no-such" 2>&1) in
        *"repository not exported: /no-such"*)
            pid=$(daemon_pid)
            if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
                return 0
            fi
            return 1
            ;;
        esac
        sleep 0.1
    done
    return 1
}

case "$action" in
start)
    # A daemon left behind by an interrupted run goes first.
    stop_daemon
    mkdir -p "$dir/home"
    exec_path=$(git --exec-path 2>/dev/null) || exec_path=
    if [ -z "$exec_path" ] || [ ! -x "$exec_path/git-daemon" ]; then
        echo "no git daemon on this host: the Windows tests of git:// skip"
        exit 0
    fi
    for attempt in 1 2 3 4 5; do
        port=$(random_port)
        if listened_on "$port"; then
            continue
        fi
        # ctest waits for every holder of the test's output to close it.
        git daemon --listen=127.0.0.1 --port="$port" --reuseaddr --export-all \
            --enable=receive-pack --detach --pid-file="$pid_file" </dev/null >/dev/null 2>&1
        if answers "$port"; then
            echo "$port" >"$port_file"
            echo "git daemon $(daemon_pid) on 127.0.0.1:$port (attempt $attempt)"
            exit 0
        fi
        stop_daemon
    done
    echo "git daemon did not start on 127.0.0.1" >&2
    exit 1
    ;;
stop)
    stop_daemon
    ;;
*)
    echo "usage: $0 start|stop <state dir>" >&2
    exit 2
    ;;
esac
