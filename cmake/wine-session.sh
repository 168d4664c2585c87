#!/bin/sh
# The wine session of the Windows tests: one server and the system's own Windows
# processes, started apart from every test. Whatever process starts them hands
# them its standard output and error, and ctest waits for a test's output to
# close, so a test that started them would last until the session ends.
#   wine-session.sh start|stop <wine> <wineserver>
# WINEPREFIX and the rest of wine's settings come from the environment.
set -eu
action=$1
wine=$2
wineserver=$3

case "$action" in
start)
    # A session left behind by an interrupted run of these tests goes first.
    "$wineserver" --kill 2>/dev/null || true
    # Creates the prefix on first use; the server it starts ends soon after.
    "$wine" wineboot --init </dev/null
    "$wineserver" --wait
    # Outlives short gaps between tests; the stop step ends it sooner.
    "$wineserver" --persistent=120 </dev/null >/dev/null 2>&1
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
stop)
    # Nothing to end when the session has already timed out.
    "$wineserver" --kill 2>/dev/null || true
    ;;
*)
    echo "usage: $0 start|stop <wine> <wineserver>" >&2
    exit 2
    ;;
esac
