#!/usr/bin/env bash
# Runs a program in a session of its own and fails when anything it started
# is still running once it has ended: a benchmark or a tool that leaves its
# private Xvfb or PulseAudio behind. What is left is named, then ended by its
# process id (SIGTERM, SIGKILL after 5 s).
#   leaves_nothing_running.sh [--interrupt-after S] [--expect-status N] PROGRAM [ARGS...]
# With --interrupt-after the program gets SIGINT after S seconds (a user's
# Ctrl-C). Its own status must be N (0 by default).
set -uo pipefail
usage="usage: leaves_nothing_running.sh [--interrupt-after S] [--expect-status N] PROGRAM [ARGS...]"
expect=0
interrupt_after=""
while [ $# -ge 2 ]; do
    case "$1" in
        --expect-status) expect=$2; shift 2 ;;
        --interrupt-after) interrupt_after=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "$usage"; exit 2; }

# Not a process group leader in the background, so setsid makes the
# program's own process the leader of a new session: its id is the session's.
setsid "$@" &
sid=$!
if [ -n "$interrupt_after" ]; then
    deadline=$((SECONDS + interrupt_after))
    while kill -0 "$sid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    kill -INT "$sid" 2>/dev/null
fi
wait "$sid"
status=$?

# Left in the session; a process on its way out gets a moment.
left_in_session() { ps -e -o pid=,sid=,stat=,comm= | awk -v s="$sid" '$2 == s && $3 !~ /^Z/ { print $1 "(" $4 ")" }'; }
left=$(left_in_session)
for _ in $(seq 25); do
    [ -z "$left" ] && break
    sleep 0.2
    left=$(left_in_session)
done
if [ -n "$left" ]; then
    echo "FAIL: left running after the program ended:" $left
    for p in $left; do kill -TERM "${p%%(*}" 2>/dev/null; done
    sleep 5
    for p in $left; do kill -KILL "${p%%(*}" 2>/dev/null; done
    exit 1
fi
if [ "$status" -ne "$expect" ]; then
    echo "FAIL: the program ended with status $status, not $expect"
    exit 1
fi
echo "ended with status $status and left nothing running"
