#!/usr/bin/env bash
# Runs a program in a session of its own and fails when anything it started
# is still running once it has ended: a benchmark or a tool that leaves its
# private Xvfb or PulseAudio behind. What is left is named, then ended by its
# process id (SIGTERM, SIGKILL after 5 s).
#   leaves_nothing_running.sh [--expect-status N] PROGRAM [ARGS...]
# The program's own status must be N (0 by default).
set -uo pipefail
expect=0
if [ "${1:-}" = --expect-status ]; then
    expect=$2
    shift 2
fi
[ $# -ge 1 ] || { echo "usage: leaves_nothing_running.sh [--expect-status N] PROGRAM [ARGS...]"; exit 2; }

# Not a process group leader in the background, so setsid makes the
# program's own process the leader of a new session: its id is the session's.
setsid "$@" &
sid=$!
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
